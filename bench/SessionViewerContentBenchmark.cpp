// The session viewer's views on a three-hour session (4,000 transcript segments in a real
// encrypted library): from the viewer's creation to its first painted frame with the whole
// transcript; one search keystroke (filter, rebuild of the text, paint); and the frames of
// scrolling through the transcript a page at a time (median and worst).
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptScrollView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageAuthenticationCode>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>

using namespace orvella;
using namespace orvella::core;

namespace {

constexpr int kSeconds = 3 * 3600;
constexpr int kSegments = 4000;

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

template<typename Predicate> void spinUntil(Predicate done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

struct ThreeHourTranscript
{
    ThreeHourTranscript()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        const QDateTime start(QDate(2026, 2, 3), QTime(9, 0));
        id = run(service->createSession(start));
        const QStringList texts{QStringLiteral("we should look at the numbers for the next quarter before friday"),
                                QStringLiteral("the budget review moves to thursday afternoon"),
                                QStringLiteral("can everyone send their slides by the end of the day please")};
        QList<TranscriptEntry> entries;
        const double spacing = double(kSeconds) / kSegments;
        for (int i = 0; i < kSegments; ++i) {
            TranscriptEntry entry;
            entry.id = i + 1;
            entry.start = i * spacing;
            entry.duration = spacing * 0.8;
            entry.timestamp = start.addMSecs(qint64(entry.start * 1000));
            entry.source = i % 5 == 0 ? AudioSource::microphone : AudioSource::systemAudio;
            entry.phase = TranscriptEntryPhase::final;
            entry.speaker = QStringLiteral("S%1").arg(i % 3);
            entry.text = texts[i % texts.size()];
            entries.append(entry);
        }
        LibrarySession session;
        session.id = id;
        session.startedAt = start;
        session.duration = kSeconds;
        run(service->saveSession(session, entries));
    }

    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    QString id;
};

ThreeHourTranscript &transcript()
{
    static ThreeHourTranscript instance;
    return instance;
}

// A viewer in a window of the library's detail size, shown.
struct OpenViewer
{
    OpenViewer()
        : model(transcript().service, nullptr, nullptr, nullptr, nullptr, transcript().memory, nullptr)
        , viewer(&model, transcript().id, {})
    {
        viewer.resize(900, 800);
        viewer.setReduceMotion(true);
        viewer.show();
    }
    bool transcriptShown() const
    {
        NativeTranscriptTextView *text = viewer.transcriptPane()->textView();
        return text->renderedSnapshot() && text->renderedSnapshot()->rows.size() == kSegments;
    }
    // Paints the viewer now, as the next frame would.
    void paint() { viewer.repaint(); }

    SessionViewerViewModel model;
    SessionViewerContent viewer;
};

void BM_OpenToFirstPaint(benchmark::State &state)
{
    transcript();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        OpenViewer open;
        spinUntil([&] { return open.viewer.currentLayout() == SessionViewerContent::Layout::session && open.transcriptShown(); });
        open.paint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_OpenToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchKeystroke(benchmark::State &state)
{
    OpenViewer open;
    spinUntil([&] { return open.transcriptShown(); });
    open.paint();
    // Typing "budget": each keystroke narrows the rows anew; the last letters match a third.
    const QString word = QStringLiteral("budget");
    int letter = 0;
    for (auto _ : state) {
        const QString query = word.left(letter % word.size() + 1);
        ++letter;
        QElapsedTimer clock;
        clock.start();
        open.viewer.setTranscriptSearchText(query);
        open.viewer.transcriptPane()->flushUpdate();
        open.paint();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["rows"] = double(open.viewer.transcriptPane()->textView()->renderedSnapshot()->rows.size());
}
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(24);

void BM_ScrollingFrames(benchmark::State &state)
{
    OpenViewer open;
    spinUntil([&] { return open.transcriptShown(); });
    open.paint();
    NativeTranscriptTextView *text = open.viewer.transcriptPane()->textView();
    QScrollBar *bar = text->verticalScrollBar();
    QList<double> frames;
    for (auto _ : state) {
        frames.clear();
        bar->setValue(0);
        open.paint();
        // A frame is one step of a quick scroll (a third of the view) and its paint.
        const int step = std::max(1, text->viewport()->height() / 3);
        for (int value = 0; value < bar->maximum(); value += step) {
            QElapsedTimer clock;
            clock.start();
            bar->setValue(value + step);
            text->viewport()->repaint();
            frames.append(double(clock.nsecsElapsed()) / 1e6);
        }
    }
    std::sort(frames.begin(), frames.end());
    state.counters["frames"] = double(frames.size());
    state.counters["median_ms"] = frames.isEmpty() ? 0 : frames[frames.size() / 2];
    state.counters["worst_ms"] = frames.isEmpty() ? 0 : frames.last();
}
BENCHMARK(BM_ScrollingFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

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
