// Memory of a long recording through the real recording service: generated audio for both
// sources goes through speech detection, transcription, the retained-audio mix and the
// encrypted library writes, faster than real time. Resident memory is sampled after the first
// simulated minute, after a warm-up and at the end; the growth is reported per simulated hour
// of recording, from each. Beside it, what the growth is made of: the heap in use (freed memory
// the allocator keeps is the rest), and the voice frames set aside on disk instead of memory.
//
// Arguments after the benchmark's own: none. ORVELLA_BENCH_RECORDING_MINUTES sets the
// simulated length (default 60). ORVELLA_BENCH_SMAPS_DIR names a folder where the memory
// benchmarks leave the process's memory maps at each moment they measure (idle.smaps,
// after-60s.smaps; recording-1min.smaps, recording-end.smaps) and the allocator's account of
// its heaps (idle.heaps and so on): which mappings hold what stays, and how much of each
// thread's heap is free.
#include "core/library/KeyProviding.h"
#include "core/library/LibraryStartup.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "core/transcription/DecodingLane.h"
#include "core/transcription/TranscriptionEngine.h"
#include "support/GeneratedWhisperModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QDir>
#include <QRegularExpression>
#include <QMessageAuthenticationCode>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#include "support/BenchmarkMain.h"
#endif

using namespace orvella;
using namespace orvella::core;

namespace {

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// A field of /proc/self/smaps_rollup ("Anonymous", "Pss") in MiB, or -1.
double smapsRollupMiB(const QByteArray &field)
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// The number of threads of this process.
int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// The allocator's heaps over every thread's arena, in MiB: what it has handed out and not had
// back (with the chunks it mapped on their own), and what it holds free. -1 where unknown.
struct HeapAccount
{
    double inUse = -1;
    double free = -1;
};

HeapAccount heapAccount()
{
    HeapAccount account;
#ifdef __GLIBC__
    // mallinfo2 counts the main arena only; malloc_info tells each arena.
    char *text = nullptr;
    size_t size = 0;
    std::FILE *stream = open_memstream(&text, &size);
    if (!stream)
        return account;
    malloc_info(0, stream);
    std::fclose(stream);
    const QString info = QString::fromUtf8(text, qsizetype(size));
    std::free(text);
    double system = 0, freeBytes = 0;
    static const QRegularExpression heapPattern(QStringLiteral("<heap nr=\"\\d+\">(.*?)</heap>"),
                                                QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression freePattern(QStringLiteral("<total type=\"(?:fast|rest)\" count=\"\\d+\" size=\"(\\d+)\""));
    static const QRegularExpression systemPattern(QStringLiteral("<system type=\"current\" size=\"(\\d+)\""));
    static const QRegularExpression mappedPattern(QStringLiteral("<total type=\"mmap\" count=\"\\d+\" size=\"(\\d+)\""));
    for (const auto &heap : heapPattern.globalMatch(info)) {
        const QString body = heap.captured(1);
        for (const auto &chunk : freePattern.globalMatch(body))
            freeBytes += chunk.captured(1).toDouble();
        system += systemPattern.match(body).captured(1).toDouble();
    }
    const double mapped = mappedPattern.match(info, int(info.lastIndexOf(QStringLiteral("</heap>")))).captured(1).toDouble();
    account.inUse = (system - freeBytes + mapped) / (1024.0 * 1024.0);
    account.free = freeBytes / (1024.0 * 1024.0);
#endif
    return account;
}

// The bytes of this process's open files of no name in `folder` (the sealed spool files: the
// voice frames, and the audio waiting for a decoder, none here), in MiB.
double unnamedFilesMiB(const QString &folder)
{
    double bytes = 0;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        char link[4096];
        const ssize_t length = ::readlink(QFile::encodeName(descriptors.filePath(entry)).constData(), link, sizeof link - 1);
        if (length <= 0)
            continue;
        const QString target = QFile::decodeName(QByteArray(link, qsizetype(length)));
        if (target.startsWith(folder + QLatin1Char('/')) && target.endsWith(QStringLiteral(" (deleted)"))) {
            struct stat status{};
            if (::fstat(entry.toInt(), &status) == 0)
                bytes += double(status.st_size);
        }
    }
    return bytes / (1024.0 * 1024.0);
}

// Leaves /proc/self/smaps in ORVELLA_BENCH_SMAPS_DIR/<name>.smaps when that is set.
void keepMemoryMaps(const char *name)
{
    const QString folder = qEnvironmentVariable("ORVELLA_BENCH_SMAPS_DIR");
    if (folder.isEmpty())
        return;
    QFile maps(QStringLiteral("/proc/self/smaps"));
    QFile copy(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".smaps"));
    if (maps.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly))
        copy.write(maps.readAll());
#ifdef __GLIBC__
    // The allocator's own account of each thread's heap: what is in use, what is free.
    if (std::FILE *heaps = std::fopen(QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".heaps")).constData(), "w")) {
        malloc_info(0, heaps);
        std::fclose(heaps);
    }
#endif
}

class BenchmarkKeys : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    QByteArray libraryMasterKey() const override { return m_key; }
    QByteArray deriveKey(const QByteArray &context) const override
    {
        return QMessageAuthenticationCode::hash(context, m_key, QCryptographicHash::Sha256);
    }

private:
    QByteArray m_key = QByteArray(32, '\x5a');
};

// Generated audio as fast as the service takes it: quiet noise on both sources, and every 30
// simulated seconds a voiced burst of 1.5 seconds on one source, alternating.
class GeneratedCapture : public AudioCaptureProviding
{
public:
    static constexpr int blockSamples = kCaptureSampleRate / 10;

    explicit GeneratedCapture(qint64 totalSamples)
        : m_totalSamples(totalSamples)
    {
    }
    ~GeneratedCapture() override { stop(); }

    void start(const AudioCaptureOptions &, AudioHandler onAudio, WarningHandler) override
    {
        m_stop = false;
        m_thread = std::thread([this, onAudio] { run(onAudio); });
    }
    void stop() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool isCapturing(AudioSource) const override { return m_thread.joinable() && !m_stop; }
    std::optional<AudioCaptureError> captureWarning() const override { return std::nullopt; }

    std::atomic<qint64> generated{0};
    std::atomic<bool> finished{false};
    StreamingOrvellaService *service = nullptr;

private:
    void run(const AudioHandler &onAudio)
    {
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.0015f);
        std::vector<float> block(blockSamples);
        const qint64 period = 30 * kCaptureSampleRate;
        const qint64 burst = 3 * kCaptureSampleRate / 2;
        for (qint64 position = 0; position < m_totalSamples && !m_stop; position += blockSamples) {
            // Keep the queues short: the measure is the service's own memory, not a backlog.
            while (!m_stop && service && (service->queuedAudioBlocks() > 40 || service->pendingTranscriptions() > 1))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (AudioSource source : {AudioSource::microphone, AudioSource::systemAudio}) {
                const bool voicedSource = (position / period) % 2 == (source == AudioSource::microphone ? 0 : 1);
                for (int i = 0; i < blockSamples; ++i) {
                    const qint64 t = position + i;
                    float sample = noise(random);
                    if (voicedSource && t % period < burst) {
                        const float seconds = float(t) / kCaptureSampleRate;
                        const float envelope = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 4.0f * seconds);
                        sample += 0.2f * envelope
                                  * (std::sin(2.0f * float(M_PI) * 140.0f * seconds)
                                     + 0.5f * std::sin(2.0f * float(M_PI) * 700.0f * seconds)
                                     + 0.3f * std::sin(2.0f * float(M_PI) * 1200.0f * seconds));
                    }
                    block[size_t(i)] = sample;
                }
                onAudio(source, position, block);
            }
            generated = position + blockSamples;
        }
        finished = true;
    }

    qint64 m_totalSamples;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

template<typename T> void await(QCoro::Task<T> task)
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

void runEventsUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void BM_LongRecordingMemory(benchmark::State &state)
{
    const int minutes = qEnvironmentVariableIsSet("ORVELLA_BENCH_RECORDING_MINUTES")
                            ? qEnvironmentVariableIntValue("ORVELLA_BENCH_RECORDING_MINUTES")
                            : 60;
    const qint64 totalSamples = qint64(minutes) * 60 * kCaptureSampleRate;
    const qint64 warmUpSamples = std::min<qint64>(totalSamples / 6, 10LL * 60 * kCaptureSampleRate);

    for (auto _ : state) {
        QTemporaryDir dir;
        auto keys = std::make_shared<BenchmarkKeys>();
        auto memory = std::make_shared<SpeakerMemoryService>();
        EncryptedLibraryStores stores;
        await([&]() -> QCoro::Task<> {
            auto opening = LibraryStartup::open(dir.path(), keys, memory);
            stores = co_await opening;
        }());
        auto manager = std::make_shared<TranscriptManager>(std::nullopt, keys, stores.sessionIndex);
        auto capture = std::make_shared<GeneratedCapture>(totalSamples);
        StreamingOrvellaService service(OrvellaConfiguration{}, capture, manager);
        capture->service = &service;
        int entries = 0;
        service.onSegmentCountChanged = [&](int count) { entries = count; };

        QElapsedTimer wall;
        wall.start();
        await(service.start([] { return true; }));
        runEventsUntil([&] { return capture->generated >= std::min<qint64>(totalSamples, 60LL * kCaptureSampleRate); });
        const double minuteRss = residentMiB();
        const HeapAccount minuteHeap = heapAccount();
        const qint64 minuteSamples = capture->generated;
        keepMemoryMaps("recording-1min");
        runEventsUntil([&] { return capture->generated >= warmUpSamples; });
        const double warmRss = residentMiB();
        const qint64 warmSamples = capture->generated;
        runEventsUntil([&] { return capture->finished.load(); });
        runEventsUntil([&] { return service.queuedAudioBlocks() == 0 && service.pendingTranscriptions() == 0; });
        const double endRss = residentMiB();
        const HeapAccount endHeap = heapAccount();
        const double setAsideMiB = unnamedFilesMiB(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
        const qint64 endSamples = capture->generated;
        keepMemoryMaps("recording-end");
        QElapsedTimer saving;
        saving.start();
        await(service.stop());
        const double saveSeconds = saving.elapsed() / 1000.0;
        const double wallSeconds = wall.elapsed() / 1000.0;

        const double simulatedHours = double(endSamples - warmSamples) / kCaptureSampleRate / 3600.0;
        const double hoursAfterMinute = double(endSamples - minuteSamples) / kCaptureSampleRate / 3600.0;
        auto perHour = [](double growth, double hours) { return hours > 0 ? growth / hours : 0; };
        state.counters["simulated_minutes"] = double(endSamples) / kCaptureSampleRate / 60.0;
        state.counters["rss_after_1min_MiB"] = minuteRss;
        state.counters["rss_after_warmup_MiB"] = warmRss;
        state.counters["rss_at_end_MiB"] = endRss;
        state.counters["rss_growth_MiB_per_hour"] = perHour(endRss - warmRss, simulatedHours);
        state.counters["rss_growth_after_1min_MiB_per_hour"] = perHour(endRss - minuteRss, hoursAfterMinute);
        // Of that growth: what the heaps hold in use, and freed memory they keep (spread over
        // the threads' arenas); and the voice frames that went to disk instead of memory.
        state.counters["heap_in_use_growth_after_1min_MiB_per_hour"] = perHour(endHeap.inUse - minuteHeap.inUse, hoursAfterMinute);
        state.counters["heap_free_kept_growth_after_1min_MiB_per_hour"] = perHour(endHeap.free - minuteHeap.free, hoursAfterMinute);
        state.counters["voice_frames_set_aside_MiB_per_hour"] = perHour(setAsideMiB, double(endSamples) / kCaptureSampleRate / 3600.0);
        state.counters["speed_x_realtime"] = double(endSamples) / kCaptureSampleRate / wallSeconds;
        state.counters["entries"] = entries;
        state.counters["save_s"] = saveSeconds;
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) == 3)
            state.counters["load_1min"] = load[0];
        if (service.sessionSaveFailure())
            state.SkipWithError(qPrintable(service.sessionSaveFailure()->localizedDescription()));
    }
}

BENCHMARK(BM_LongRecordingMemory)->Unit(benchmark::kSecond)->Iterations(1);

// A source's decoder that falls behind for good: utterances of 4 s with a pause of 1 s come in
// (simulated) real time, and each decode takes 1.5 times its audio's length, as on a machine
// too loaded for the model. Simulated time runs 200 times faster than the clock (1 s: 5 ms).
// The audio waiting for the decoder, in memory, and resident memory after the first minute and
// at the end of 30 simulated minutes: the lane as the transcription engine makes it (arg 1),
// and beside it, the same lane with no bound (arg 0, what every waiting utterance would hold).
class BehindDecoder : public SpeechDecoder
{
public:
    static constexpr double kSlowdown = 1.5;
    static constexpr double kWallPerSimulatedSecond = 0.005;

    TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &) override
    {
        std::this_thread::sleep_for(std::chrono::duration<double>(segment.durationSeconds() * kSlowdown * kWallPerSimulatedSecond));
        TranscriptEntry entry;
        entry.start = segment.startSeconds;
        entry.duration = segment.durationSeconds();
        entry.text = QStringLiteral("words");
        return entry;
    }
};

void BM_DecoderBehindWaitingAudio(benchmark::State &state)
{
    const bool bounded = state.range(0) != 0;
    constexpr double utteranceSeconds = 4;
    constexpr double everySeconds = 5;
    constexpr int minutes = 30;
    const int utterances = int(minutes * 60 / everySeconds);
    const int firstMinute = int(60 / everySeconds);
    for (auto _ : state) {
        QTemporaryDir spool;
        DecodingLane::WaitingAudio waiting{.spoolDirectory = spool.path()};
        if (!bounded)
            waiting.samplesInMemory = std::numeric_limits<qint64>::max();
        DecodingLane lane([] { return std::make_unique<BehindDecoder>(); }, {}, waiting);
        std::vector<QCoro::Task<TranscriptEntry>> decodes;
        decodes.reserve(size_t(utterances));
        const double idleRss = residentMiB();
        double minuteWaitingMiB = 0, minuteRss = 0, peakWaitingMiB = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < utterances; ++i) {
            SpeechSegment segment;
            segment.startSeconds = i * everySeconds;
            segment.samples.assign(size_t(utteranceSeconds * kCaptureSampleRate), 0.01f * float(i % 50));
            decodes.push_back(lane.decodeAsync(std::move(segment), {}));
            const double waitingMiB = double(lane.waitingSamplesInMemory()) * sizeof(float) / (1024.0 * 1024.0);
            peakWaitingMiB = std::max(peakWaitingMiB, waitingMiB);
            if (i + 1 == firstMinute) {
                minuteWaitingMiB = waitingMiB;
                minuteRss = residentMiB();
            }
            const auto next = qint64((i + 1) * everySeconds * BehindDecoder::kWallPerSimulatedSecond * 1e9);
            while (clock.nsecsElapsed() < next)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        const double endWaitingMiB = double(lane.waitingSamplesInMemory()) * sizeof(float) / (1024.0 * 1024.0);
        const double endRss = residentMiB();
        state.counters["waiting_in_memory_1min_MiB"] = minuteWaitingMiB;
        state.counters["waiting_in_memory_end_MiB"] = endWaitingMiB;
        state.counters["waiting_in_memory_peak_MiB"] = peakWaitingMiB;
        state.counters["spooled_utterances_end"] = double(lane.spooledUtterances());
        state.counters["rss_idle_MiB"] = idleRss;
        state.counters["rss_1min_MiB"] = minuteRss;
        state.counters["rss_end_MiB"] = endRss;
        state.counters["rss_growth_after_1min_MiB_per_min"] = (endRss - minuteRss) / (minutes - 1);
        // The backlog is decoded before the lane goes; not part of the figures.
        lane.finishGathering();
        for (auto &decode : decodes)
            await(std::move(decode));
    }
}
BENCHMARK(BM_DecoderBehindWaitingAudio)->ArgName("bounded")->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);

// Resident memory around one recording of both sources with a Whisper model (generated, of
// base.en's dimensions): idle with the model preloaded, at the end of the recording, once the
// decoders are let go after the stop, and a minute after the stop. What is left a minute after
// the stop, beyond the idle figure before it, is what the program keeps of a recording.
// ORVELLA_BENCH_RECORDING_MINUTES sets the length (default 10).
void BM_MemoryAfterTwoSourceRecording(benchmark::State &state)
{
    const int minutes = qEnvironmentVariableIsSet("ORVELLA_BENCH_RECORDING_MINUTES")
                            ? qEnvironmentVariableIntValue("ORVELLA_BENCH_RECORDING_MINUTES")
                            : 10;
    orvella::test::GeneratedWhisperCatalog catalog(orvella::test::GeneratedWhisperModel::baseEnglishSized());
    if (!catalog.isValid()) {
        state.SkipWithError("the generated model could not be written");
        return;
    }
    for (auto _ : state) {
        QTemporaryDir dir;
        auto keys = std::make_shared<BenchmarkKeys>();
        auto memory = std::make_shared<SpeakerMemoryService>();
        EncryptedLibraryStores stores;
        await([&]() -> QCoro::Task<> {
            auto opening = LibraryStartup::open(dir.path(), keys, memory);
            stores = co_await opening;
        }());
        auto manager = std::make_shared<TranscriptManager>(std::nullopt, keys, stores.sessionIndex);
        auto capture = std::make_shared<GeneratedCapture>(qint64(minutes) * 60 * kCaptureSampleRate);
        OrvellaConfiguration configuration;
        configuration.general.selectedModel = orvella::test::GeneratedWhisperCatalog::identifier();
        StreamingOrvellaService service(configuration, capture, manager);
        capture->service = &service;
        int entries = 0;
        service.onSegmentCountChanged = [&](int count) { entries = count; };

        await(service.preloadModelIfNeeded());
        const auto engine = service.transcriptionEngine();
        if (!engine || !engine->isModelLoaded()) {
            state.SkipWithError("the model could not be preloaded");
            return;
        }
        const double idleRss = residentMiB();
        const double idleAnonymous = smapsRollupMiB("Anonymous");
        const int idleThreads = threadCount();
        keepMemoryMaps("idle");
        await(service.start([] { return true; }));
        runEventsUntil([&] { return capture->finished.load(); });
        runEventsUntil([&] { return service.queuedAudioBlocks() == 0 && service.pendingTranscriptions() == 0; });
        const double recordingRss = residentMiB();
        QElapsedTimer sinceStop;
        sinceStop.start();
        await(service.stop());
        runEventsUntil([&] {
            return !engine->hasDecoder(AudioSource::microphone) && !engine->hasDecoder(AudioSource::systemAudio);
        });
        const double releasedAfter = sinceStop.elapsed() / 1000.0;
        const double releasedRss = residentMiB();
        QEventLoop minute;
        QTimer::singleShot(std::max<qint64>(0, 60000 - sinceStop.elapsed()), &minute, &QEventLoop::quit);
        minute.exec();
        const double minuteRss = residentMiB();
        const double minuteAnonymous = smapsRollupMiB("Anonymous");
        const int minuteThreads = threadCount();
        keepMemoryMaps("after-60s");
#ifdef __GLIBC__
        // What a trim now would give back is freed memory the allocator still holds; what
        // stays after it is in use, or the unreturnable tops of the threads' heaps.
        malloc_trim(0);
        state.counters["kept_after_trim_at_60s_MiB"] = residentMiB() - idleRss;
#endif

        state.counters["minutes"] = minutes;
        state.counters["entries"] = entries;
        state.counters["rss_idle_preloaded_MiB"] = idleRss;
        state.counters["rss_recording_end_MiB"] = recordingRss;
        state.counters["rss_decoders_released_MiB"] = releasedRss;
        state.counters["released_s_after_stop"] = releasedAfter;
        state.counters["rss_60s_after_stop_MiB"] = minuteRss;
        state.counters["kept_after_60s_MiB"] = minuteRss - idleRss;
        // What no file backs (heaps, thread stacks), and the threads left running.
        state.counters["kept_anonymous_MiB"] = minuteAnonymous - idleAnonymous;
        state.counters["threads_idle"] = idleThreads;
        state.counters["threads_60s_after_stop"] = minuteThreads;
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) == 3) {
            state.counters["load_1min"] = load[0];
            state.counters["load_15min"] = load[2];
        }
        if (service.sessionSaveFailure())
            state.SkipWithError(qPrintable(service.sessionSaveFailure()->localizedDescription()));
    }
}

BENCHMARK(BM_MemoryAfterTwoSourceRecording)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
