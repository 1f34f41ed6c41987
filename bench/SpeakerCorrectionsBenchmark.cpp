// Moving every segment of a three-hour session (4,000 system-audio segments in a real encrypted
// library) to one stored speaker: the store's single write, and the viewer's whole correction
// (the write, the snapshot read back and its publication) with the main thread's CPU time and
// longest stall meanwhile.
#include "support/BenchmarkLibrary.h"

#include "viewer/SessionViewerViewModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::bench;

namespace {

// Times the same bulk reassignment at two levels, the service call alone and the viewer model's
// whole operation, on one session that both benchmarks share. Every iteration sends all entries to
// the other of two stored speakers, so the segments change hands each time. The assignment left by
// one benchmark is where the next one starts. Work is awaited on the main thread, so an
// application object must exist before the shared session is first used.
constexpr int kSegments = ThreeHourSessionLibrary::segments;

// The session (three speakers of the analysis, system audio, timed words) and two stored
// speakers to move its segments to.
struct ThreeHourSession : ThreeHourSessionLibrary
{
    ThreeHourSession()
        : ThreeHourSessionLibrary(ThreeHourSessionShape{
              .texts = {QStringLiteral("we should look at the numbers for the next quarter before friday")},
              .speakers = 3,
              .timedWords = true,
          })
    {
        // The two embeddings are orthogonal, so the speakers have nothing in common by cosine
        // similarity.
        speakers = {await(memory->enrollSpeaker(QStringLiteral("Alice"), {1, 0}, QStringLiteral("bench-v1"), 30)),
                    await(memory->enrollSpeaker(QStringLiteral("Bob"), {0, 1}, QStringLiteral("bench-v1"), 30))};
    }

    static ThreeHourSession &shared()
    {
        // Created on the first call, which both benchmarks make before their timed loops.
        static ThreeHourSession session;
        return session;
    }

    QList<StoredSpeaker> speakers;
};

void BM_StoreReassignsAllSegmentsOfThreeHours(benchmark::State &state)
{
    auto &session = ThreeHourSession::shared();
    int turn = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Iteration 0 moves everything to Alice, iteration 1 to Bob. Ten iterations end on Bob, so
        // a benchmark that follows and starts with Alice again changes every segment from its
        // first iteration.
        await(session.service->reassignSegmentSpeakers(session.id, session.entryIds, session.speakers[turn++ % 2].id));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["segments"] = kSegments;
}

void BM_ViewerReassignsAllSegmentsOfThreeHours(benchmark::State &state)
{
    auto &session = ThreeHourSession::shared();
    SessionViewerViewModel model(session.service, nullptr, nullptr, nullptr, nullptr, session.memory, nullptr);
    await(model.loadSessionById(session.id));
    // A partly loaded session would make the correction look cheaper than it is.
    if (model.segments().size() != kSegments) {
        state.SkipWithError("the session did not load whole");
        return;
    }
    const QSet<int> all(session.entryIds.cbegin(), session.entryIds.cend());
    // Both figures keep the worst iteration, not the mean.
    double stall = 0;
    double mainCpu = 0;
    int turn = 0;
    for (auto _ : state) {
        const StoredSpeaker &speaker = session.speakers[turn++ % 2];
        // A fresh monitor per iteration confines the stall to this one correction.
        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        await(model.reassignSegments(all, speaker));
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stall = std::max(stall, monitor.longestMilliseconds());
        // Checked after the time is recorded. As the target alternates, a snapshot that was not
        // republished would still show the previous speaker on the last segment.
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
    return runRegisteredBenchmarks(argc, argv);
}
