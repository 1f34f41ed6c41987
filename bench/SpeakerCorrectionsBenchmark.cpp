// Moving every segment of a three-hour session (4,000 system-audio segments in a real encrypted
// library) to one stored speaker: the store's single write, and the viewer's whole correction
// (the write, the snapshot read back and its publication) with the main thread's CPU time and
// longest stall meanwhile.
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "viewer/SessionViewerViewModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageAuthenticationCode>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <ctime>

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
    QByteArray master = QByteArray(32, '\x3c');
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

double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The longest time the main thread's event loop did not come round while it runs.
class StallMonitor
{
public:
    StallMonitor()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.nsecsElapsed());
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start();
    }
    double longestMilliseconds() const { return double(m_longest) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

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
            entry.speaker = QStringLiteral("S%1").arg(i % 3);
            entry.text = QStringLiteral("we should look at the numbers for the next quarter before friday");
            const QStringList words = entry.text.split(QLatin1Char(' '));
            for (int w = 0; w < words.size(); ++w)
                entry.words.append({words[w], entry.start + entry.duration * w / words.size(),
                                    entry.start + entry.duration * (w + 1) / words.size()});
            entries.append(entry);
            ids.append(entry.id);
        }
        LibrarySession session;
        session.id = id;
        session.startedAt = start;
        session.duration = kSeconds;
        run(service->saveSession(session, entries));
        speakers = {run(memory->enrollSpeaker(QStringLiteral("Alice"), {1, 0}, QStringLiteral("bench-v1"), 30)),
                    run(memory->enrollSpeaker(QStringLiteral("Bob"), {0, 1}, QStringLiteral("bench-v1"), 30))};
    }

    static ThreeHourSession &shared()
    {
        static ThreeHourSession session;
        return session;
    }

    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    QString id;
    QList<int> ids;
    QList<StoredSpeaker> speakers;
};

void BM_StoreReassignsAllSegmentsOfThreeHours(benchmark::State &state)
{
    auto &session = ThreeHourSession::shared();
    int turn = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        run(session.service->reassignSegmentSpeakers(session.id, session.ids, session.speakers[turn++ % 2].id));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["segments"] = kSegments;
}

void BM_ViewerReassignsAllSegmentsOfThreeHours(benchmark::State &state)
{
    auto &session = ThreeHourSession::shared();
    SessionViewerViewModel model(session.service, nullptr, nullptr, nullptr, nullptr, session.memory, nullptr);
    run(model.loadSessionById(session.id));
    if (model.segments().size() != kSegments) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    const QSet<int> all(session.ids.cbegin(), session.ids.cend());
    double stall = 0;
    double mainCpu = 0;
    int turn = 0;
    for (auto _ : state) {
        const StoredSpeaker &speaker = session.speakers[turn++ % 2];
        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        run(model.reassignSegments(all, speaker));
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stall = std::max(stall, monitor.longestMilliseconds());
        if (model.actionErrorMessage() || model.segments().constLast().speakerIdentity != SpeakerTimelineIdentity::storedSpeaker(speaker.id)) {
            state.SkipWithError("the segments were not moved");
            return;
        }
    }
    state.counters["segments"] = kSegments;
    state.counters["longest_stall_ms"] = stall;
    state.counters["main_thread_cpu_ms"] = mainCpu;
}

} // namespace

BENCHMARK(BM_StoreReassignsAllSegmentsOfThreeHours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ViewerReassignsAllSegmentsOfThreeHours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
