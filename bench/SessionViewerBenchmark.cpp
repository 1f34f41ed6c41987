// The session viewer on a three-hour session (4,000 transcript segments, three hours of
// retained audio in a real encrypted library): the time from `loadSessionById` to the first
// content; the time from `requestAudio` to playable audio with the main thread's longest stall
// meanwhile; the resident memory once the audio is ready, against the recording's PCM (about
// 690 MB), and its peak while the audio is read and prepared. Edits on the same session: a
// range removal from the command to playable audio with the main thread's longest stall; a
// split in the store and its join, with the peak memory they add (the audio is streamed); and
// the building of one speaker's isolation mix. The resident memory after opening the audio of
// twenty one-hour sessions one after another, each in a viewer of its own that is then closed,
// against one session's PCM (about 230 MB): what an opened session leaves behind.
#include "support/BenchmarkLibrary.h"

#include "viewer/SessionViewerViewModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <malloc.h>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using namespace orvella::bench;

namespace {

// Taken from the library that generates the session, so the size checks and PCM figures below
// follow it if its shape changes.
constexpr int kSampleRate = ThreeHourSessionLibrary::sampleRate;
constexpr int kSeconds = ThreeHourSessionLibrary::seconds;
constexpr int kSegments = ThreeHourSessionLibrary::segments;

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
double statusMegabytes(const char *field)
{
    // A file that cannot be opened and a field that is not found both give 0, so a counter reading
    // 0 means no figure, not an empty process.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The field is passed with its colon, so skipping its length plus one also drops the tab
        // after it. "VmRSS:", a tab and "204800 kB" leave "204800", which divided by 1024 gives
        // 200 MB.
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Forgets the peak resident size so far (VmHWM starts again from the current size).
void resetPeakResidentSize()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs makes the kernel lower VmHWM to the current resident size. Without
    // it the peak would still hold that of earlier benchmarks or of making the library.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// One library holding the three-hour session (a speaker turn every 2.7 s, two sources, three
// speakers of the analysis, timed words, the audio), made once for all benchmarks.
struct ThreeHourLibrary : ThreeHourSessionLibrary
{
    ThreeHourLibrary()
        : ThreeHourSessionLibrary(ThreeHourSessionShape{
              .texts = {QStringLiteral("we should look at the numbers for the next quarter before friday")},
              .speakers = 3,
              .microphoneEvery = 5,
              .timedWords = true,
              .retainedAudio = true,
          })
    {
    }

    // Each call gives a new viewer model over the same service, provider and speaker memory, so an
    // iteration starts with no session loaded in its model while the stored session is reused.
    std::unique_ptr<SessionViewerViewModel> makeModel() const
    {
        return std::make_unique<SessionViewerViewModel>(service, nullptr, nullptr, nullptr, provider, memory, nullptr);
    }

    static ThreeHourLibrary &shared()
    {
        // Built on the first call, which each benchmark makes before its timing loop, so making
        // the library is in no measured time. Since all benchmarks share the one stored session,
        // those that edit it have to put it back.
        static ThreeHourLibrary library;
        return library;
    }
};

void BM_LoadThreeHourSessionToFirstContent(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    double stall = 0;
    double mainCpu = 0;
    for (auto _ : state) {
        auto model = library.makeModel();
        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        await(model->loadSessionById(library.id));
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        // Registered with UseManualTime, the benchmark reports this figure in seconds, so making
        // the model above and the checks below are not counted.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // The longest stall over all iterations is kept, not an average, so one bad iteration
        // shows in the counter.
        stall = std::max(stall, monitor.longestMilliseconds());
        // A load that failed or stopped early would look fast, so it ends the benchmark with an
        // error instead of giving a time.
        if (model->segments().size() != kSegments || model->errorMessage()) {
            state.SkipWithError("the session did not load whole");
            return;
        }
    }
    state.counters["segments"] = kSegments;
    state.counters["longest_stall_ms"] = stall;
    state.counters["main_thread_cpu_ms"] = mainCpu;
}

void BM_RequestThreeHoursOfAudio(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    // Four bytes for each sample, in units of 1024 * 1024 bytes like statusMegabytes, so the two
    // can be subtracted and divided below.
    const double pcmMegabytes = double(kSeconds) * kSampleRate * 4 / (1024.0 * 1024.0);
    double stall = 0;
    double mainCpu = 0;
    double ready = 0;
    double peak = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto model = library.makeModel();
        await(model->loadSessionById(library.id));
        // Gives freed heap pages back to the system, so that the baseline holds what the loaded
        // session still uses and not leftovers of loading it.
        malloc_trim(0);
        baseline = statusMegabytes("VmRSS:");
        // Has to come after the load and right before the request, so that the peak covers only
        // the reading and preparing of the audio.
        resetPeakResidentSize();

        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        await(model->requestAudio());
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stall = std::max(stall, monitor.longestMilliseconds());
        if (!model->hasAudio() || model->pcmSamples().size() != qsizetype(kSeconds) * kSampleRate) {
            state.SkipWithError("the audio did not become ready");
            return;
        }
        // Trimmed after the time is taken, so its cost is not measured. It drops the scratch
        // memory of preparing the audio from the resident size, while VmHWM still keeps the peak.
        malloc_trim(0);
        ready = statusMegabytes("VmRSS:");
        peak = statusMegabytes("VmHWM:");
        // The model is closed and freed and the heap trimmed before the next iteration, or its
        // samples would raise that iteration's baseline.
        model->cleanup();
        model.reset();
        malloc_trim(0);
    }
    state.counters["longest_stall_ms"] = stall;
    state.counters["main_thread_cpu_ms"] = mainCpu;
    state.counters["pcm_MB"] = pcmMegabytes;
    // The memory figures are those of the last iteration, while the stall and CPU time above are
    // the worst of all.
    state.counters["rss_ready_MB"] = ready;
    state.counters["rss_before_MB"] = baseline;
    state.counters["ready_over_pcm_MB"] = ready - pcmMegabytes;
    state.counters["peak_MB"] = peak;
    // Growth counted in whole recordings: 1.0 means the peak added as much memory as the PCM
    // itself, 2.0 as much as two copies of it.
    state.counters["peak_over_before_per_pcm"] = (peak - baseline) / pcmMegabytes;
}

void BM_RemoveAnHourFromThreeHours(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    double stall = 0;
    double mainCpu = 0;
    for (auto _ : state) {
        // Loading the session and its audio is preparation: the pause keeps it out of the CPU time
        // the benchmark library takes itself, and the manual time starts only at the timer below.
        state.PauseTiming();
        auto model = library.makeModel();
        await(model->loadSessionById(library.id));
        await(model->requestAudio());
        // The middle hour, in seconds. Taking 3600 to 7200 out of 10800 leaves 7200 seconds, the
        // length checked after the edit.
        model->selectTimeRange({3600, 7200});
        state.ResumeTiming();
        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        await(model->removeSelection());
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stall = std::max(stall, monitor.longestMilliseconds());
        if (!model->hasAudio() || model->pcmSamples().size() != qsizetype(2 * 3600) * kSampleRate) {
            state.SkipWithError("the edit did not leave two playable hours");
            return;
        }
        state.PauseTiming();
        model->cleanup();
        model.reset();
        // Saving an empty list of ranges undoes the removal in the store. The next iteration loads
        // the same session and would otherwise not start from three hours.
        await(library.service->saveExclusionRanges({}, library.id));
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["longest_stall_ms"] = stall;
    state.counters["main_thread_cpu_ms"] = mainCpu;
}

void BM_SplitThreeHoursAndJoinAgain(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    const double pcmMegabytes = double(kSeconds) * kSampleRate * 4 / (1024.0 * 1024.0);
    double splitMs = 0;
    double joinMs = 0;
    double peakOver = 0;
    for (auto _ : state) {
        malloc_trim(0);
        // No viewer is open here, so the growth over this baseline comes from the service's split
        // and join alone.
        const double baseline = statusMegabytes("VmRSS:");
        resetPeakResidentSize();
        QElapsedTimer timer;
        timer.start();
        // Split at 5400 seconds, the middle of the 10800.
        const SessionSplitResult result = await(library.service->splitSession(library.id, 5400));
        splitMs = std::max(splitMs, double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        // The join takes the two ids the split returned, earlier half first. It is also what
        // restores the library: the next iteration splits library.id again, and later benchmarks
        // load it.
        await(library.service->unsplitSession(result.beforeSessionId, result.afterSessionId));
        joinMs = std::max(joinMs, double(timer.nsecsElapsed()) / 1e6);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9 + splitMs / 1e3);
        // Read after both steps without a reset in between, so it is the higher peak of the split
        // and the join.
        peakOver = std::max(peakOver, statusMegabytes("VmHWM:") - baseline);
    }
    state.counters["split_ms"] = splitMs;
    state.counters["join_ms"] = joinMs;
    state.counters["pcm_MB"] = pcmMegabytes;
    state.counters["peak_over_before_MB"] = peakOver;
}

// Twenty sessions of an hour each with their retained audio, in one library.
struct HourSessionsLibrary
{
    static constexpr int count = 20;
    static constexpr int seconds = 3600;

    HourSessionsLibrary()
    {
        // The stores are opened first because the service and the playback provider are both made
        // from their session index.
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        provider = std::make_shared<ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
        for (int n = 0; n < count; ++n) {
            // Starts are a minute apart, from 9:00 for the first session to 9:19 for the
            // twentieth, so no two are equal although each session lasts an hour.
            const QDateTime start(QDate(2026, 2, 3), QTime(9, 0).addSecs(n * 60));
            const QString id = await(service->createSession(start));
            TranscriptEntry entry;
            entry.id = 1;
            entry.timestamp = start;
            entry.source = AudioSource::systemAudio;
            entry.phase = TranscriptEntryPhase::final;
            entry.duration = 3;
            entry.text = QStringLiteral("we should look at the numbers");
            LibrarySession session;
            // The id createSession returned is set here so that the save goes to that session, the
            // same one the tone is then written to.
            session.id = id;
            session.startedAt = start;
            session.duration = seconds;
            await(service->saveSession(session, {entry}));
            writeRetainedTone(*service, id, seconds, kSampleRate, n);
            ids.append(id);
        }
    }

    // Declared first, so destroyed last: the temporary directory is removed only after the members
    // that work on files in it are gone.
    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    std::shared_ptr<ImportedAudioPlaybackProvider> provider;
    QStringList ids;
};

void BM_OpenTwentyHourSessionsInTurn(benchmark::State &state)
{
    // Made on the first call and before the baseline is read, so whatever the library itself holds
    // is part of the baseline and not of what the viewers leave behind.
    static HourSessionsLibrary library;
    const double pcmMegabytes = double(HourSessionsLibrary::seconds) * kSampleRate * 4 / (1024.0 * 1024.0);
    double baseline = 0;
    double afterFirst = 0;
    double afterAll = 0;
    for (auto _ : state) {
        malloc_trim(0);
        baseline = statusMegabytes("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        for (qsizetype n = 0; n < library.ids.size(); ++n) {
            auto model = std::make_unique<SessionViewerViewModel>(library.service, nullptr, nullptr, nullptr, library.provider,
                                                                  library.memory, nullptr);
            await(model->loadSessionById(library.ids.at(n)));
            await(model->requestAudio());
            if (!model->hasAudio() || model->pcmSamples().size() != qsizetype(HourSessionsLibrary::seconds) * kSampleRate) {
                state.SkipWithError("the audio did not become ready");
                return;
            }
            // The viewer has to be gone before the trim and the reading below, or its own samples
            // would count as memory left behind.
            model->cleanup();
            model.reset();
            // What is still queued for the main thread once the viewer is gone.
            QCoreApplication::processEvents();
            malloc_trim(0);
            // Separates one-time costs from growth. With 100 MB before, 130 after the first and
            // 132 after all, 30 MB came with the first session and the other nineteen added only
            // 2.
            if (n == 0)
                afterFirst = statusMegabytes("VmRSS:");
        }
        // This time covers the whole round, with the closing of each viewer and the trimming as
        // well as the opening.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        afterAll = statusMegabytes("VmRSS:");
    }
    state.counters["sessions"] = HourSessionsLibrary::count;
    state.counters["pcm_per_session_MB"] = pcmMegabytes;
    state.counters["rss_before_MB"] = baseline;
    state.counters["rss_after_first_MB"] = afterFirst;
    state.counters["rss_after_all_MB"] = afterAll;
    state.counters["kept_over_before_MB"] = afterAll - baseline;
}

void BM_BuildAnIsolationMixOfThreeHours(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    // The audio is read and converted once, outside the loop, so that only the mixing is timed.
    const RetainedAudio audio = await(library.service->readRetainedAudio(library.id, CancellationToken::none()));
    const SampleBuffer samples = SampleBuffer::fromPcm(audio.pcm);
    // One speaker of three: a third of the turns.
    QList<TimeInterval> turns;
    // 10800 seconds over 4000 segments gives 2.7 seconds a turn. Each interval covers 80 percent
    // of its turn: the first is 0 to 2.16, the next, three turns on, 8.1 to 10.26.
    const double spacing = double(kSeconds) / kSegments;
    for (int i = 0; i < kSegments; i += 3)
        turns.append({i * spacing, i * spacing + spacing * 0.8});
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const SampleBuffer mix = SessionViewerViewModel::isolatedSamples(samples, turns, kSampleRate);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // Keeps the compiler from dropping the mix, whose samples nothing else reads.
        benchmark::DoNotOptimize(mix.data());
    }
    state.counters["turns"] = double(turns.size());
}

} // namespace

// The iteration count is fixed because each run is long; otherwise the benchmark library would
// choose one by repeating until its minimum time is reached.
BENCHMARK(BM_LoadThreeHourSessionToFirstContent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RequestThreeHoursOfAudio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

int main(int argc, char **argv)
{
    // Needed before any benchmark runs, since they depend on Qt's event loop.
    QCoreApplication application(argc, argv);
    // Points QStandardPaths at test locations, so that code asking for the user's data or settings
    // folders does not get the real ones.
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
// Registration happens while static objects are initialised, before main is entered, so these four
// are run as well although they stand below it.
BENCHMARK(BM_RemoveAnHourFromThreeHours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_SplitThreeHoursAndJoinAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_BuildAnIsolationMixOfThreeHours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// One iteration already opens all twenty sessions, and the growth over them is the figure wanted.
BENCHMARK(BM_OpenTwentyHourSessionsInTurn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
