// The session viewer on a three-hour session (4,000 transcript segments, three hours of
// retained audio in a real encrypted library): the time from `loadSessionById` to the first
// content; the time from `requestAudio` to playable audio with the main thread's longest stall
// meanwhile; the resident memory once the audio is ready, against the recording's PCM (about
// 690 MB), and its peak while the audio is read and prepared. Edits on the same session: a
// range removal from the command to playable audio with the main thread's longest stall; a
// split in the store and its join, with the peak memory they add (the audio is streamed); and
// the building of one speaker's isolation mix.
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "viewer/SessionViewerViewModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>

#include <cmath>
#include <ctime>

using namespace orvella;
using namespace orvella::core;

namespace {

constexpr int kSampleRate = 16000;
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

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
double statusMegabytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Forgets the peak resident size so far (VmHWM starts again from the current size).
void resetPeakResidentSize()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// CPU time the calling thread has used, in milliseconds.
double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The longest time the main thread's event loop did not come round while it runs. On a busy
// machine this includes the time the thread waited for a processor.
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

// One library holding the three-hour session, made once for all benchmarks.
struct ThreeHourLibrary
{
    ThreeHourLibrary()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        const QDateTime start(QDate(2026, 2, 3), QTime(9, 0));
        id = run(service->createSession(start));

        // A speaker turn every 2.7 s, two sources, three speakers of the analysis.
        QList<TranscriptEntry> entries;
        entries.reserve(kSegments);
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
            entry.text = QStringLiteral("we should look at the numbers for the next quarter before friday");
            const QStringList words = entry.text.split(QLatin1Char(' '));
            for (int w = 0; w < words.size(); ++w)
                entry.words.append({words[w], entry.start + entry.duration * w / words.size(),
                                    entry.start + entry.duration * (w + 1) / words.size()});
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
    }

    std::unique_ptr<SessionViewerViewModel> makeModel() const
    {
        return std::make_unique<SessionViewerViewModel>(service, nullptr, nullptr, nullptr, provider, memory, nullptr);
    }

    static ThreeHourLibrary &shared()
    {
        static ThreeHourLibrary library;
        return library;
    }

    QTemporaryDir dir;
    std::shared_ptr<BenchmarkKeys> keys = std::make_shared<BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    std::shared_ptr<ImportedAudioPlaybackProvider> provider;
    QString id;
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
        run(model->loadSessionById(library.id));
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stall = std::max(stall, monitor.longestMilliseconds());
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
    const double pcmMegabytes = double(kSeconds) * kSampleRate * 4 / (1024.0 * 1024.0);
    double stall = 0;
    double mainCpu = 0;
    double ready = 0;
    double peak = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto model = library.makeModel();
        run(model->loadSessionById(library.id));
        malloc_trim(0);
        baseline = statusMegabytes("VmRSS:");
        resetPeakResidentSize();

        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        run(model->requestAudio());
        mainCpu = std::max(mainCpu, threadCpuMilliseconds() - cpuBefore);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stall = std::max(stall, monitor.longestMilliseconds());
        if (!model->hasAudio() || model->pcmSamples().size() != qsizetype(kSeconds) * kSampleRate) {
            state.SkipWithError("the audio did not become ready");
            return;
        }
        malloc_trim(0);
        ready = statusMegabytes("VmRSS:");
        peak = statusMegabytes("VmHWM:");
        model->cleanup();
        model.reset();
        malloc_trim(0);
    }
    state.counters["longest_stall_ms"] = stall;
    state.counters["main_thread_cpu_ms"] = mainCpu;
    state.counters["pcm_MB"] = pcmMegabytes;
    state.counters["rss_ready_MB"] = ready;
    state.counters["rss_before_MB"] = baseline;
    state.counters["ready_over_pcm_MB"] = ready - pcmMegabytes;
    state.counters["peak_MB"] = peak;
    state.counters["peak_over_before_per_pcm"] = (peak - baseline) / pcmMegabytes;
}

void BM_RemoveAnHourFromThreeHours(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    double stall = 0;
    double mainCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = library.makeModel();
        run(model->loadSessionById(library.id));
        run(model->requestAudio());
        model->selectTimeRange({3600, 7200});
        state.ResumeTiming();
        StallMonitor monitor;
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMilliseconds();
        run(model->removeSelection());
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
        run(library.service->saveExclusionRanges({}, library.id));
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
        const double baseline = statusMegabytes("VmRSS:");
        resetPeakResidentSize();
        QElapsedTimer timer;
        timer.start();
        const SessionSplitResult result = run(library.service->splitSession(library.id, 5400));
        splitMs = std::max(splitMs, double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        run(library.service->unsplitSession(result.beforeSessionId, result.afterSessionId));
        joinMs = std::max(joinMs, double(timer.nsecsElapsed()) / 1e6);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9 + splitMs / 1e3);
        peakOver = std::max(peakOver, statusMegabytes("VmHWM:") - baseline);
    }
    state.counters["split_ms"] = splitMs;
    state.counters["join_ms"] = joinMs;
    state.counters["pcm_MB"] = pcmMegabytes;
    state.counters["peak_over_before_MB"] = peakOver;
}

void BM_BuildAnIsolationMixOfThreeHours(benchmark::State &state)
{
    auto &library = ThreeHourLibrary::shared();
    const RetainedAudio audio = run(library.service->readRetainedAudio(library.id, CancellationToken::none()));
    const SampleBuffer samples = SampleBuffer::fromPcm(audio.pcm);
    // One speaker of three: a third of the turns.
    QList<TimeInterval> turns;
    const double spacing = double(kSeconds) / kSegments;
    for (int i = 0; i < kSegments; i += 3)
        turns.append({i * spacing, i * spacing + spacing * 0.8});
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const SampleBuffer mix = SessionViewerViewModel::isolatedSamples(samples, turns, kSampleRate);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        benchmark::DoNotOptimize(mix.data());
    }
    state.counters["turns"] = double(turns.size());
}

} // namespace

BENCHMARK(BM_LoadThreeHourSessionToFirstContent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RequestThreeHoursOfAudio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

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
BENCHMARK(BM_RemoveAnHourFromThreeHours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_SplitThreeHoursAndJoinAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_BuildAnIsolationMixOfThreeHours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
