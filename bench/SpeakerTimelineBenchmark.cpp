// The speaker timeline on a three-hour session (about 4,000 segments of four speakers, and the
// whole recording's envelope, in a real encrypted library), offscreen: one frame while playing
// (the engine's position moves, the timeline repaints what changed) with the whole session shown
// and zoomed to a minute with following (the window moves with every tick, so the lanes are drawn
// anew); median and worst frame of each. Also the first paint of the whole timeline.
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/playback/AudioPlaybackEngine.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SpeakerTimelineView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

using namespace orvella;
using namespace orvella::core;

namespace {

constexpr int kSeconds = 3 * 3600;
constexpr int kSegments = 4000;
constexpr int kSampleRate = 16000;
constexpr int kFrames = 400;
// A playback tick: the engine reports its position about 20 times a second.
constexpr double kTickSeconds = 0.05;

class BenchmarkKeys : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return master; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, master, QCryptographicHash::Sha256);
    }
    QByteArray master = QByteArray(32, '\x5a');
};

void run(QCoro::Task<> task)
{
    QEventLoop loop;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        co_await task;
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
}

template<typename T> T run(QCoro::Task<T> task)
{
    std::optional<T> value;
    run([&]() -> QCoro::Task<> { value.emplace(co_await task); }());
    return std::move(*value);
}

// The three-hour session with its audio, loaded into a model once for every benchmark.
struct ThreeHourSession
{
    ThreeHourSession()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        const QDateTime start(QDate(2026, 2, 3), QTime(9, 0));
        id = run(service->createSession(start));
        QList<TranscriptEntry> entries;
        entries.reserve(kSegments);
        const double spacing = double(kSeconds) / kSegments;
        for (int i = 0; i < kSegments; ++i) {
            TranscriptEntry entry;
            entry.id = i + 1;
            entry.start = i * spacing;
            entry.duration = spacing * 0.8;
            entry.timestamp = start.addMSecs(qint64(entry.start * 1000));
            entry.source = AudioSource::systemAudio;
            entry.phase = TranscriptEntryPhase::final;
            entry.speaker = QStringLiteral("S%1").arg(i % 4);
            entry.text = QStringLiteral("the budget review moves to thursday afternoon");
            entries.append(entry);
        }
        LibrarySession session;
        session.id = id;
        session.startedAt = start;
        session.duration = kSeconds;
        run(service->saveSession(session, entries));
        auto writer = service->openRetainedAudioWriter(id);
        QByteArray second(kSampleRate * 4, Qt::Uninitialized);
        auto *data = reinterpret_cast<float *>(second.data());
        for (qint64 s = 0; s < kSeconds; ++s) {
            for (int i = 0; i < kSampleRate; ++i)
                data[i] = 0.2f * std::sin(float((s * kSampleRate + i) % 100000) * 0.031f);
            writer->append(second);
        }
        writer->finish();
        provider = std::make_shared<ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
        model = std::make_unique<SessionViewerViewModel>(service, nullptr, nullptr, nullptr, provider, memory, nullptr);
        run(model->loadSessionById(id));
        run(model->requestAudio());
    }

    static ThreeHourSession &shared()
    {
        static ThreeHourSession session;
        return session;
    }

    bool ready() const
    {
        return model->segments().size() == kSegments && model->hasAudio() && model->speakerTimeline().lanes().size() == 4
            && model->timelineEnvelope().duration() > kSeconds - 1;
    }

    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    std::shared_ptr<ImportedAudioPlaybackProvider> provider;
    QString id;
    std::unique_ptr<SessionViewerViewModel> model;
};

// The timeline as the viewer shows it, in a window of the detail column's size.
std::unique_ptr<HistoricalSpeakerTimelineView> shownTimeline(SessionViewerViewModel &model)
{
    auto timeline = std::make_unique<HistoricalSpeakerTimelineView>(&model, 800);
    timeline->resize(900, 300);
    timeline->show();
    QCoreApplication::processEvents();
    return timeline;
}

// Frames of playback: each tick reports the engine's next position as its ticker does, and the
// frame ends when the timeline has painted what changed.
void playFrames(benchmark::State &state, bool zoomed)
{
    ThreeHourSession &session = ThreeHourSession::shared();
    if (!session.ready()) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    core::AudioPlaybackEngine *engine = session.model->playbackEngine();
    QList<double> frames;
    for (auto _ : state) {
        auto timeline = shownTimeline(*session.model);
        double time = 1800;
        if (zoomed)
            timeline->setNavigation(timeline->navigation().zoomedIn(time, std::nullopt));
        QCoreApplication::processEvents();
        const int drawnBefore = timeline->laneTracks().value(0)->contentRenderCount();
        frames.clear();
        for (int i = 0; i < kFrames; ++i) {
            time += kTickSeconds;
            QElapsedTimer timer;
            timer.start();
            Q_EMIT engine->currentTimeChanged(time);
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            frames.append(double(timer.nsecsElapsed()) / 1e6);
        }
        const int drawn = timeline->laneTracks().value(0)->contentRenderCount() - drawnBefore;
        state.counters["lane_redraws"] = drawn;
        if (zoomed != (drawn > 0)) {
            state.SkipWithError(zoomed ? "following did not move the window" : "a tick redrew the lanes");
            return;
        }
    }
    std::sort(frames.begin(), frames.end());
    state.counters["frames"] = double(frames.size());
    state.counters["median_ms"] = frames[frames.size() / 2];
    state.counters["p95_ms"] = frames[frames.size() * 95 / 100];
    state.counters["worst_ms"] = frames.last();
}

void BM_PlayingFrameWholeSession(benchmark::State &state)
{
    playFrames(state, false);
}
BENCHMARK(BM_PlayingFrameWholeSession)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlayingFrameZoomedFollowing(benchmark::State &state)
{
    playFrames(state, true);
}
BENCHMARK(BM_PlayingFrameZoomedFollowing)->Unit(benchmark::kMillisecond)->Iterations(1);

// The first paint of the whole timeline: every lane and the waveform drawn from nothing.
void BM_FirstPaintWholeSession(benchmark::State &state)
{
    ThreeHourSession &session = ThreeHourSession::shared();
    if (!session.ready()) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    for (auto _ : state) {
        auto timeline = std::make_unique<HistoricalSpeakerTimelineView>(session.model.get(), 800);
        timeline->resize(900, 300);
        QElapsedTimer timer;
        timer.start();
        timeline->show();
        timeline->repaint();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_FirstPaintWholeSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
