// Transcription figures, each measured in one run so that ratios compare like with like:
// - the real-time factor (seconds of decoding per second of speech) of each engine, for one
//   source alone and per source while both sources decode at once, on one 30-second segment
//   and on 10 minutes of speech cut by voice activity, at 2 threads and at every core, with
//   the segments decoded one after the other as they come or handed over all at once;
// - an import of the 10 minutes on the decoder pool, and one utterance by its length;
// - the processor time of 2, 4 and 7 decoders decoding at once beside one alone, and of a
//   second decoder beside the first for the engine's sources, its decoders, PocketSphinx called
//   directly by a program of its own and a loop that touches no memory;
// - Whisper with a generated model of base.en's dimensions and random weights, its decoder
//   held to 3 tokens a second of audio (what real speech yields) and no temperature fallback,
//   beside PocketSphinx on the same audio;
// - the time to load each model and the resident memory it adds;
// - whisper.cpp called directly, one source and two at once, with the threading library's own
//   spin count and with a short one.
// - PocketSphinx's word error rate and processor time with the engine's search limits and with
//   the library's own search, on sentences of several voices, clean and through a telephone
//   line, noise or a room.
// Speech comes from espeak-ng (and festival's voices where they are installed), resampled to
// 16 kHz with sox. Whisper's accuracy needs the real models, which this machine cannot download.
#include "core/audio/VoiceActivitySegmenter.h"
#include "core/transcription/SpeechEngineModule.h"
#include "core/transcription/TranscriptionEngine.h"
#include "core/transcription/TranscriptionPool.h"
#include "core/speakers/SpeakerEvaluation.h"
#include "support/GeneratedWhisperModel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <numeric>
#include <optional>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <sys/resource.h>

using namespace orvella::core;

namespace {

std::vector<float> speech(const QString &text)
{
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("raw.wav"));
    const QString pcm = dir.filePath(QStringLiteral("speech.raw"));
    QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"), raw, text});
    QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-R"), QStringLiteral("-D"), raw, QStringLiteral("-r"),
                                              QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                              QStringLiteral("-e"), QStringLiteral("floating-point"), QStringLiteral("-b"),
                                              QStringLiteral("32"), QStringLiteral("-t"), QStringLiteral("raw"), pcm});
    QFile file(pcm);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

const std::vector<float> &sentence()
{
    static const std::vector<float> samples =
        speech(QStringLiteral("Good morning everyone. Let us review the release plan for next week, the open customer "
                              "issues and the hiring budget. Then we will agree on the owners for each action item."));
    return samples;
}

// One 30-second segment: the sentence repeated with short pauses.
SpeechSegment thirtySeconds(AudioSource source)
{
    SpeechSegment segment;
    segment.source = source;
    while (segment.samples.size() < size_t(30 * kCaptureSampleRate)) {
        segment.samples.insert(segment.samples.end(), sentence().begin(), sentence().end());
        segment.samples.insert(segment.samples.end(), kCaptureSampleRate / 2, 0.0f);
    }
    segment.samples.resize(size_t(30 * kCaptureSampleRate));
    return segment;
}

// Another sentence, for a second source that says something else.
const std::vector<float> &otherSentence()
{
    static const std::vector<float> samples =
        speech(QStringLiteral("Thanks for joining. The quarterly numbers came in above the forecast, but support tickets "
                              "doubled after the last update, so the team will fix the login problems first."));
    return samples;
}

// Ten minutes of speech with pauses (`spoken` over and over), cut the way a recording cuts it.
std::vector<SpeechSegment> tenMinutes(AudioSource source, const std::vector<float> &spoken = sentence())
{
    std::vector<float> audio;
    while (audio.size() < size_t(600 * kCaptureSampleRate)) {
        audio.insert(audio.end(), spoken.begin(), spoken.end());
        audio.insert(audio.end(), kCaptureSampleRate * 3 / 2, 0.0f);
    }
    audio.resize(size_t(600 * kCaptureSampleRate));
    VoiceActivitySegmenter segmenter(source, VoiceActivitySettings::forConfiguration(OrvellaConfiguration{}));
    std::vector<SpeechSegment> segments = segmenter.process(audio);
    for (SpeechSegment &segment : segmenter.flush())
        segments.push_back(std::move(segment));
    return segments;
}

double seconds(const std::vector<SpeechSegment> &segments)
{
    double total = 0;
    for (const SpeechSegment &segment : segments)
        total += segment.durationSeconds();
    return total;
}

struct Models
{
    Models()
    {
        base = std::make_unique<orvella::test::GeneratedWhisperCatalog>(orvella::test::GeneratedWhisperModel::baseEnglishSized());
    }
    std::unique_ptr<orvella::test::GeneratedWhisperCatalog> base;
};

Models &models()
{
    static Models instance;
    return instance;
}

TranscriptionEngineConfiguration configurationFor(bool whisper, int threads)
{
    TranscriptionEngineConfiguration configuration;
    if (whisper) {
        configuration.model = WhisperModel(orvella::test::GeneratedWhisperCatalog::identifier());
        configuration.maximumTokensPerSecond = 3.0;
        configuration.temperatureFallback = false;
    }
    // The engine splits its threads between the two sources.
    configuration.threads = threads * 2;
    return configuration;
}

double processCpuSeconds()
{
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

struct Timing
{
    std::vector<double> wall;      // seconds each source's decoding took
    double cpu = 0;                // processor seconds of the whole run, every thread
    std::vector<double> threadCpu; // processor seconds of each source's own thread (decodeSources)
};

double threadCpuSeconds();

// Decodes `segments` of each source, the sources side by side.
Timing decodeSources(TranscriptionEngine &engine, const std::vector<std::vector<SpeechSegment>> &sources)
{
    const double cpuBefore = processCpuSeconds();
    std::vector<std::future<std::pair<double, double>>> runs;
    for (const auto &segments : sources) {
        runs.push_back(std::async(std::launch::async, [&engine, &segments] {
            QElapsedTimer timer;
            timer.start();
            const double cpuBefore = threadCpuSeconds();
            for (const SpeechSegment &segment : segments)
                benchmark::DoNotOptimize(engine.transcribe(segment));
            return std::pair{double(timer.nsecsElapsed()) / 1e9, threadCpuSeconds() - cpuBefore};
        }));
    }
    Timing timing;
    for (auto &run : runs) {
        const auto [wall, cpu] = run.get();
        timing.wall.push_back(wall);
        timing.threadCpu.push_back(cpu);
    }
    timing.cpu = processCpuSeconds() - cpuBefore;
    return timing;
}

QCoro::Task<> decodeAndNote(TranscriptionEngine *engine, SpeechSegment segment, std::function<void()> done)
{
    auto decoding = engine->transcribeAsync(std::move(segment));
    benchmark::DoNotOptimize(co_await decoding);
    done();
}

// Hands every segment of each source to the engine at once, as a recording's decoder finds
// them once it has fallen behind: each source's lane decodes its backlog in order, the
// utterances that fit one window together.
Timing decodeQueued(TranscriptionEngine &engine, const std::vector<std::vector<SpeechSegment>> &sources)
{
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    Timing timing;
    timing.wall.assign(sources.size(), 0.0);
    std::vector<size_t> remaining;
    for (const auto &segments : sources)
        remaining.push_back(segments.size());
    size_t left = 0;
    for (size_t count : remaining)
        left += count;
    QEventLoop loop;
    std::vector<QCoro::Task<>> tasks;
    for (size_t source = 0; source < sources.size(); ++source) {
        for (const SpeechSegment &segment : sources[source]) {
            tasks.push_back(decodeAndNote(&engine, segment, [&, source] {
                if (--remaining[source] == 0)
                    timing.wall[source] = double(timer.nsecsElapsed()) / 1e9;
                if (--left == 0)
                    loop.quit();
            }));
        }
    }
    // Nothing more comes: the last utterances do not wait for company.
    engine.finishGathering();
    if (left > 0)
        loop.exec();
    timing.cpu = processCpuSeconds() - cpuBefore;
    return timing;
}

struct LiveTiming
{
    double cpu = 0;         // processor seconds of the whole run, every thread
    double meanLatency = 0; // seconds from an utterance's end to its entry
    double maxLatency = 0;
};

// Hands each utterance to the engine when it ends, in real time from the first utterance's
// start, as a recording does, and waits for every entry.
LiveTiming decodeAsTheyCome(TranscriptionEngine &engine, const std::vector<SpeechSegment> &segments)
{
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    const double origin = segments.empty() ? 0 : segments.front().startSeconds;
    std::vector<double> latencies;
    size_t left = segments.size();
    QEventLoop loop;
    std::vector<QCoro::Task<>> tasks;
    for (const SpeechSegment &segment : segments) {
        const double end = segment.startSeconds + segment.durationSeconds() - origin;
        QTimer::singleShot(std::chrono::milliseconds(qint64(end * 1000)), Qt::PreciseTimer, &loop, [&, segment, end] {
            tasks.push_back(decodeAndNote(&engine, segment, [&, end] {
                latencies.push_back(double(clock.nsecsElapsed()) / 1e9 - end);
                if (--left == 0)
                    loop.quit();
            }));
        });
    }
    if (left > 0)
        loop.exec();
    LiveTiming timing;
    timing.cpu = processCpuSeconds() - cpuBefore;
    if (!latencies.empty()) {
        timing.meanLatency = std::accumulate(latencies.begin(), latencies.end(), 0.0) / double(latencies.size());
        timing.maxLatency = *std::max_element(latencies.begin(), latencies.end());
    }
    return timing;
}

void noteLoad(benchmark::State &state);

// Arguments: engine (0 PocketSphinx, 1 Whisper), audio (0: one 30-second segment, 1: ten
// minutes), threads per source (0: every core split between the sources), delivery (0: each
// segment decoded as it comes, after the one before, as while the decoder keeps up with the
// speech; 1: all waiting at once, as once it has fallen behind).
void BM_RealTimeFactorOneSourceAndTwo(benchmark::State &state)
{
    const bool whisper = state.range(0) == 1;
    const bool longSpeech = state.range(1) == 1;
    const int cores = QThread::idealThreadCount();
    const int threads = state.range(2) > 0 ? int(state.range(2)) : std::max(1, cores / 2);
    const bool queued = state.range(3) == 1;
    if (sentence().empty()) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    if (whisper && !models().base->isValid()) {
        state.SkipWithError("the generated model could not be written");
        return;
    }
    auto audio = [&](AudioSource source) {
        return longSpeech ? tenMinutes(source) : std::vector<SpeechSegment>{thirtySeconds(source)};
    };
    const auto microphone = audio(AudioSource::microphone);
    const auto systemAudio = audio(AudioSource::systemAudio);
    TranscriptionEngine engine(configurationFor(whisper, threads));
    engine.loadModel();
    double alone = 0;
    double together = 0;
    double cpuAlone = 0;
    double cpuPerSourceTogether = 0;
    double cpuAloneBefore = 0;
    double cpuAloneAfter = 0;
    double slowerWallVsCpu = 0;
    double threadCpuRatio = 0;
    for (auto _ : state) {
        // One source alone just before and just after both, so that a machine whose pace
        // drifts over the minutes of the run weighs on both figures alike.
        auto decode = [&](const std::vector<std::vector<SpeechSegment>> &sources) {
            return queued ? decodeQueued(engine, sources) : decodeSources(engine, sources);
        };
        const Timing before = decode({microphone});
        const Timing both = decode({microphone, systemAudio});
        const Timing after = decode({microphone});
        alone = (before.wall.front() + after.wall.front()) / 2;
        together = std::max(both.wall[0], both.wall[1]);
        cpuAlone = (before.cpu + after.cpu) / 2;
        cpuPerSourceTogether = both.cpu / 2;
        cpuAloneBefore = before.cpu;
        cpuAloneAfter = after.cpu;
        if (!queued) {
            // Of the source that took longer with both: wall time over its thread's processor
            // time. 1 when it never waited for a core; above, the time it was held up.
            const size_t slower = both.wall[0] >= both.wall[1] ? 0 : 1;
            slowerWallVsCpu = both.wall[slower] / both.threadCpu[slower];
            threadCpuRatio = std::max(both.threadCpu[0], both.threadCpu[1]) / std::min(both.threadCpu[0], both.threadCpu[1]);
        }
    }
    const double speechSeconds = seconds(microphone);
    state.counters["speech_s"] = speechSeconds;
    state.counters["threads_per_source"] = threads;
    state.counters["rtf_one_source"] = alone / speechSeconds;
    state.counters["rtf_per_source_two_at_once"] = together / speechSeconds;
    state.counters["two_vs_one"] = together / alone;
    // Processor time per source: what the engine costs, whatever else the computer runs.
    state.counters["cpu_two_vs_one"] = cpuPerSourceTogether / cpuAlone;
    state.counters["cpu_per_speech_s_one_source"] = cpuAlone / speechSeconds;
    state.counters["cpu_per_speech_s_per_source_two_at_once"] = cpuPerSourceTogether / speechSeconds;
    state.counters["cpu_alone_after_vs_before"] = cpuAloneAfter / cpuAloneBefore;
    if (!queued) {
        state.counters["two_at_once_slower_wall_vs_its_cpu"] = slowerWallVsCpu;
        state.counters["two_at_once_thread_cpu_larger_vs_smaller"] = threadCpuRatio;
    }
    noteLoad(state);
}
BENCHMARK(BM_RealTimeFactorOneSourceAndTwo)
    ->ArgNames({"whisper", "ten_minutes", "threads", "queued"})
    ->Args({0, 0, 1, 0})
    ->Args({1, 0, 2, 0})
    ->Args({1, 0, 0, 0})
    ->Args({0, 1, 1, 0})
    ->Args({1, 1, 2, 0})
    ->Args({1, 1, 0, 0})
    ->Args({1, 1, 2, 1})
    ->Args({1, 1, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// An import of the ten minutes of speech: the pool's decoders share the cores (all of them
// but one) and each takes whole windows of consecutive utterances.
void BM_ImportPool(benchmark::State &state)
{
    const bool whisper = state.range(0) == 1;
    if (sentence().empty() || (whisper && !models().base->isValid())) {
        state.SkipWithError("espeak-ng, sox and the generated model are needed");
        return;
    }
    const auto segments = tenMinutes(AudioSource::microphone);
    TranscriptionEngineConfiguration configuration = configurationFor(whisper, 1);
    configuration.threads.reset(); // every core
    TranscriptionEngine engine(configuration);
    engine.loadModel();
    double wall = 0;
    double cpu = 0;
    int decoders = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer timer;
        timer.start();
        auto pool = engine.makePool({});
        decoders = pool->decoderCount();
        for (const SpeechSegment &segment : segments)
            pool->submit(segment);
        benchmark::DoNotOptimize(pool->finish());
        wall = double(timer.nsecsElapsed()) / 1e9;
        cpu = processCpuSeconds() - cpuBefore;
    }
    const double speechSeconds = seconds(segments);
    state.counters["speech_s"] = speechSeconds;
    state.counters["decoders"] = decoders;
    state.counters["rtf"] = wall / speechSeconds;
    state.counters["cpu_per_speech_s"] = cpu / speechSeconds;
}
BENCHMARK(BM_ImportPool)->ArgName("whisper")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void noteLoad(benchmark::State &state);

double threadCpuSeconds()
{
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// Each of `count` PocketSphinx decoders of one loaded model, on a thread of its own, decodes
// `segments` at the same time as the others; the mean of their threads' processor seconds per
// second of speech. The decoders are made before the clock starts.
double decodersAtOnce(SpeechRecognitionModel &model, const std::vector<SpeechSegment> &segments, int count)
{
    std::vector<std::unique_ptr<SpeechDecoder>> decoders;
    for (int i = 0; i < count; ++i)
        decoders.push_back(model.makeDecoder(SpeechDecodingOptions{}));
    std::vector<double> cpu(size_t(count), 0.0);
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const double before = threadCpuSeconds();
            for (const SpeechSegment &segment : segments)
                benchmark::DoNotOptimize(decoders[size_t(i)]->decode(segment, orvella::CancellationToken::none()));
            cpu[size_t(i)] = threadCpuSeconds() - before;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return std::accumulate(cpu.begin(), cpu.end(), 0.0) / double(count) / seconds(segments);
}

// Whether an import's decoders slow one another: they share no data (each holds its own copy
// of the model), only the processor's caches and the memory bus. Each of N decoders decodes
// the same minute of speech at once, beside one decoder alone just before and just after in
// the same run. Processor time of the decoding threads only, so that a busy machine, which
// delays the threads, changes the figure only as far as it slows their work.
void BM_DecodersAtOnce(benchmark::State &state)
{
    if (sentence().empty()) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    std::vector<SpeechSegment> segments = tenMinutes(AudioSource::systemAudio);
    double minute = 0;
    size_t kept = 0;
    while (kept < segments.size() && minute < 60.0)
        minute += segments[kept++].durationSeconds();
    segments.resize(kept);
    const WhisperModel model = TranscriptionEngineConfiguration{}.model;
    const SpeechModelFiles files{model.engine(), model.identifier(), model.displayName(), model.engineFiles()};
    const std::shared_ptr<SpeechRecognitionModel> loaded = speechEngineModule(files).load(files);
    const int count = int(state.range(0));
    double alone = 0;
    double together = 0;
    for (auto _ : state) {
        const double aloneBefore = decodersAtOnce(*loaded, segments, 1);
        together = decodersAtOnce(*loaded, segments, count);
        alone = (aloneBefore + decodersAtOnce(*loaded, segments, 1)) / 2;
    }
    state.counters["speech_s"] = seconds(segments);
    state.counters["decoders"] = count;
    state.counters["cpu_per_speech_s_alone"] = alone;
    state.counters["cpu_per_speech_s_each_at_once"] = together;
    state.counters["at_once_vs_alone"] = together / alone;
    noteLoad(state);
}
BENCHMARK(BM_DecodersAtOnce)->ArgName("decoders")->Arg(2)->Arg(4)->Arg(7)->Iterations(1)->Unit(benchmark::kSecond);

// One utterance of the given length decoded alone, every core the source may use: Whisper's
// encoder reads at least 10 seconds of audio whatever the utterance's length, so short
// utterances cost more per second of speech than long ones.
void BM_UtteranceLength(benchmark::State &state)
{
    const double length = double(state.range(0));
    if (sentence().empty() || !models().base->isValid()) {
        state.SkipWithError("espeak-ng, sox and the generated model are needed");
        return;
    }
    SpeechSegment segment = thirtySeconds(AudioSource::microphone);
    segment.samples.resize(size_t(length * kCaptureSampleRate));
    TranscriptionEngine engine(configurationFor(true, std::max(1, QThread::idealThreadCount() / 2)));
    engine.loadModel();
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        const Timing timing = decodeSources(engine, {{segment}});
        wall += timing.wall.front();
        cpu += timing.cpu;
    }
    state.counters["rtf"] = wall / double(state.iterations()) / length;
    state.counters["cpu_per_speech_s"] = cpu / double(state.iterations()) / length;
}
BENCHMARK(BM_UtteranceLength)->ArgName("seconds")->Arg(3)->Arg(10)->Arg(30)->Iterations(2)->Unit(benchmark::kSecond);

// The system's load averages over 1 and 15 minutes, reported beside each figure: the
// computer is shared, and figures taken on a busy one say so.
void noteLoad(benchmark::State &state)
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        state.counters["load_1min"] = load[0];
        state.counters["load_15min"] = load[2];
    }
    state.counters["processors"] = QThread::idealThreadCount();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The environment this process was started with, which the yardstick program gets: the
// threading library's defaults unless the person running the benchmark chose otherwise.
QProcessEnvironment &yardstickEnvironment()
{
    static QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    return environment;
}

// The numbers the bench program `name` prints, one a line, run once for each list of
// `arguments`, all started at once; in the order of `arguments`, none when one failed.
std::optional<std::vector<double>> numbersPrintedAtOnce(const QString &name, const QList<QStringList> &arguments,
                                                        const QProcessEnvironment &environment)
{
    std::vector<std::unique_ptr<QProcess>> programs;
    for (const QStringList &programArguments : arguments) {
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(environment);
        program->start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name, programArguments);
        programs.push_back(std::move(program));
    }
    std::vector<double> numbers;
    for (const auto &program : programs) {
        if (!program->waitForFinished(1800000) || program->exitStatus() != QProcess::NormalExit
            || program->exitCode() != 0)
            return std::nullopt;
        for (const QByteArray &line : program->readAllStandardOutput().trimmed().split('\n')) {
            bool ok = false;
            numbers.push_back(line.toDouble(&ok));
            if (!ok)
                return std::nullopt;
        }
    }
    return numbers;
}

// The yardstick's wall seconds for one decode of `audioFile` by each of `count` programs
// started at once (see support/RawWhisperProgram.cpp), none when one failed.
std::optional<std::vector<double>> rawWhisperSecondsAtOnce(const QString &audioFile, int threads, int count,
                                                           const QProcessEnvironment &environment,
                                                           int audioContext = 0)
{
    const QStringList arguments{models().base->modelPath(), audioFile, QString::number(threads), QStringLiteral("1"),
                                QString::number(audioContext)};
    return numbersPrintedAtOnce(QStringLiteral("orvella_bench_raw_whisper"), QList<QStringList>(count, arguments),
                                environment);
}

std::optional<double> rawWhisperSeconds(const QString &audioFile, int threads, int audioContext = 0)
{
    const auto seconds = rawWhisperSecondsAtOnce(audioFile, threads, 1, yardstickEnvironment(), audioContext);
    return seconds ? std::optional<double>(seconds->front()) : std::nullopt;
}

// Processor seconds of the child programs that have ended so far.
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The 30-second segment in a file of 16 kHz mono 32-bit floats in `dir`; empty when it could
// not be written.
QString writtenSegment(const QTemporaryDir &dir)
{
    const SpeechSegment segment = thirtySeconds(AudioSource::microphone);
    const QString path = dir.filePath(QStringLiteral("speech.f32"));
    QFile file(path);
    const qint64 bytes = qint64(segment.samples.size() * sizeof(float));
    if (!file.open(QIODevice::WriteOnly) || file.write(reinterpret_cast<const char *>(segment.samples.data()), bytes) != bytes)
        return {};
    return path;
}

// `segments` in a file for the PocketSphinx yardstick (see support/RawPocketSphinxProgram.cpp):
// each a 32-bit sample count and its 16-bit samples, converted and dithered as the engine's
// decoder does it. Empty when it could not be written.
QString writtenUtterances(const QTemporaryDir &dir, const std::vector<SpeechSegment> &segments)
{
    const QString path = dir.filePath(QStringLiteral("utterances.s16"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    for (const SpeechSegment &segment : segments) {
        std::mt19937 dither(1);
        std::vector<qint16> pcm(segment.samples.size());
        std::transform(segment.samples.begin(), segment.samples.end(), pcm.begin(), [&](float sample) {
            const int value = int(std::lrint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)) + ((dither() >> 1) % 4 == 0 ? 1 : 0);
            return qint16(std::min(value, 32767));
        });
        const quint32 count = quint32(pcm.size());
        const qint64 bytes = qint64(pcm.size() * sizeof(qint16));
        if (file.write(reinterpret_cast<const char *>(&count), sizeof count) != qint64(sizeof count)
            || file.write(reinterpret_cast<const char *>(pcm.data()), bytes) != bytes)
            return {};
    }
    return path;
}

// The yardstick's processor seconds, as it prints them, of programs started at once, one for
// each file of `audio` with `decoders` decoders in `mode` (see support/RawPocketSphinxProgram.cpp);
// in paired mode one program whose second decoder decodes the second file. None when one failed.
std::optional<std::vector<double>> rawPocketSphinxCpuSeconds(const QStringList &audio, int decoders, const QString &mode)
{
    const WhisperModel::EngineFiles files = TranscriptionEngineConfiguration{}.model.engineFiles();
    const QStringList perProgram = mode == QStringLiteral("paired") ? QStringList{audio.join(QLatin1Char(','))} : audio;
    QList<QStringList> arguments;
    for (const QString &audioFiles : perProgram)
        arguments.append({files.acousticModel, files.languageModel, files.dictionary, audioFiles,
                          QString::number(decoders), mode});
    return numbersPrintedAtOnce(QStringLiteral("orvella_bench_raw_pocketsphinx"), arguments,
                                QProcessEnvironment::systemEnvironment());
}

// Processor seconds per thread of `count` threads at once, each running the same arithmetic on
// 16 KiB of its own (well inside a core's first-level cache): what two cores working at once
// cost each other on this computer with no memory traffic to share.
double computeLoopAtOnce(int count)
{
    std::vector<double> cpu(size_t(count), 0.0);
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            std::vector<float> data(4096, 1.0f);
            start.arrive_and_wait();
            const double before = threadCpuSeconds();
            float sum = 0;
            for (int round = 0; round < 200000; ++round) {
                for (float &value : data) {
                    value = value * 0.9999f + 0.0001f;
                    sum += value;
                }
            }
            benchmark::DoNotOptimize(sum);
            cpu[size_t(i)] = threadCpuSeconds() - before;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return std::accumulate(cpu.begin(), cpu.end(), 0.0) / double(count);
}

struct Paired
{
    double alone = 0;  // processor seconds per second of speech of the first decoder alone
    double atOnce = 0; // of the first decoder while the second decodes beside it
    double ratio() const { return atOnce / alone; }
};

// The first decoder decodes `first`, utterance by utterance, alone and with the second decoder
// decoding other speech beside it (as a second source does), in turns, so that a busy computer
// weighs on both figures alike and the first decoder's own history is the same in both. The
// two start each utterance together, and the second may end before the first: the figure is
// the cost of a neighbour within an utterance, which can come out below what two decoders
// working without pause cost each other (the two programs' figure of BM_DecodersAtOnceVsRaw).
// `decode(u, both)` returns the first decoder's processor seconds for `first[u]`.
Paired paired(const std::vector<SpeechSegment> &first, const std::function<double(size_t, bool)> &decode)
{
    double alone = 0, aloneSpeech = 0, atOnce = 0, atOnceSpeech = 0;
    for (size_t u = 0; u < first.size(); ++u) {
        // Alone, both, both, alone: utterances alternate in kind where a pause cuts the
        // sentence in two, and each kind gets both turns alike.
        const bool both = u % 4 == 1 || u % 4 == 2;
        (both ? atOnce : alone) += decode(u, both);
        (both ? atOnceSpeech : aloneSpeech) += first[u].durationSeconds();
    }
    return {alone / aloneSpeech, atOnce / atOnceSpeech};
}

// Two of the model's decoders on threads of their own; processor seconds of the first one's
// thread.
Paired pairedDecoders(SpeechRecognitionModel &model, const std::vector<SpeechSegment> &first,
                      const std::vector<SpeechSegment> &second)
{
    std::vector<std::unique_ptr<SpeechDecoder>> decoders;
    for (int i = 0; i < 2; ++i)
        decoders.push_back(model.makeDecoder(SpeechDecodingOptions{}));
    auto timed = [&](int i, const SpeechSegment &segment) {
        const double before = threadCpuSeconds();
        benchmark::DoNotOptimize(decoders[size_t(i)]->decode(segment, orvella::CancellationToken::none()));
        return threadCpuSeconds() - before;
    };
    return paired(first, [&](size_t u, bool both) {
        std::future<double> other;
        if (both)
            other = std::async(std::launch::async, timed, 1, std::cref(second[u % second.size()]));
        const double cpu = std::async(std::launch::async, timed, 0, std::cref(first[u])).get();
        if (both)
            other.get();
        return cpu;
    });
}

// The engine's two sources: the microphone's lane, alone and with the system audio's lane
// decoding beside it. A lane decodes on the thread that hands it the segment, so the processor
// seconds are those of the microphone's thread.
Paired pairedSources(TranscriptionEngine &engine, const std::vector<SpeechSegment> &microphone,
                     const std::vector<SpeechSegment> &systemAudio)
{
    auto timed = [&](const SpeechSegment &segment) {
        const double before = threadCpuSeconds();
        benchmark::DoNotOptimize(engine.transcribe(segment));
        return threadCpuSeconds() - before;
    };
    return paired(microphone, [&](size_t u, bool both) {
        std::future<double> other;
        if (both)
            other = std::async(std::launch::async, timed, std::cref(systemAudio[u % systemAudio.size()]));
        const double cpu = std::async(std::launch::async, timed, std::cref(microphone[u])).get();
        if (both)
            other.get();
        return cpu;
    });
}

// Where the second source's extra processor time comes from. On a minute of speech as in
// BM_DecodersAtOnce, the processor seconds of a first decoder alone and while a second decodes
// other speech beside it:
// - the engine's two sources (its lanes and their decoders), the microphone's;
// - two of the engine's decoders on threads of their own, without the engine around them;
// - PocketSphinx called directly (the yardstick program): two decoders as threads of one
//   program, and two programs of one decoder each, which share nothing but the computer and
//   the model's files the library maps;
// - a loop of arithmetic that touches no memory beyond the first-level cache: what two busy
//   cores cost each other on this computer, whatever they run.
// All but the two programs take turns utterance by utterance (see `paired`); the two programs
// alternate with one program alone. Each ratio is the median over the iterations.
void BM_DecodersAtOnceVsRaw(benchmark::State &state)
{
    if (sentence().empty()) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    auto firstMinute = [](std::vector<SpeechSegment> segments) {
        double minute = 0;
        size_t kept = 0;
        while (kept < segments.size() && minute < 60.0)
            minute += segments[kept++].durationSeconds();
        segments.resize(kept);
        return segments;
    };
    const std::vector<SpeechSegment> microphone = firstMinute(tenMinutes(AudioSource::microphone));
    const std::vector<SpeechSegment> systemAudio = firstMinute(tenMinutes(AudioSource::systemAudio, otherSentence()));
    const double speechSeconds = seconds(microphone);
    QTemporaryDir first;
    QTemporaryDir second;
    const QString firstFile = writtenUtterances(first, microphone);
    const QString secondFile = writtenUtterances(second, systemAudio);
    if (firstFile.isEmpty() || secondFile.isEmpty()) {
        state.SkipWithError("the audio could not be written");
        return;
    }
    const WhisperModel model = TranscriptionEngineConfiguration{}.model;
    const SpeechModelFiles files{model.engine(), model.identifier(), model.displayName(), model.engineFiles()};
    const std::shared_ptr<SpeechRecognitionModel> loaded = speechEngineModule(files).load(files);
    TranscriptionEngine engine(configurationFor(false, 1));
    engine.loadModel();
    std::vector<double> engineRatio, decodersRatio, threadsRatio, programsRatio, loopRatio;
    std::vector<double> engineAlone, decodersAlone, rawAlone;
    for (auto _ : state) {
        const Paired sources = pairedSources(engine, microphone, systemAudio);
        const Paired decoders = pairedDecoders(*loaded, microphone, systemAudio);
        const auto rawThreads = rawPocketSphinxCpuSeconds({firstFile, secondFile}, 2, QStringLiteral("paired"));
        const auto rawOne = rawPocketSphinxCpuSeconds({firstFile}, 1, QStringLiteral("together"));
        const auto rawPrograms = rawPocketSphinxCpuSeconds({firstFile, secondFile}, 1, QStringLiteral("together"));
        if (!rawThreads || rawThreads->size() != 2 || !rawOne || !rawPrograms) {
            state.SkipWithError("the yardstick program failed");
            return;
        }
        const double loopOne = computeLoopAtOnce(1);
        const double loopTwo = computeLoopAtOnce(2);
        engineAlone.push_back(sources.alone);
        decodersAlone.push_back(decoders.alone);
        rawAlone.push_back((*rawThreads)[0]);
        engineRatio.push_back(sources.ratio());
        decodersRatio.push_back(decoders.ratio());
        threadsRatio.push_back((*rawThreads)[1] / (*rawThreads)[0]);
        programsRatio.push_back(rawPrograms->front() / rawOne->front());
        loopRatio.push_back(loopTwo / loopOne);
    }
    state.counters["speech_s"] = speechSeconds;
    state.counters["engine_cpu_per_speech_s_one_source"] = median(engineAlone);
    state.counters["decoder_cpu_per_speech_s_alone"] = median(decodersAlone);
    state.counters["raw_cpu_per_speech_s_alone"] = median(rawAlone);
    state.counters["decoder_vs_raw_alone"] = median(decodersAlone) / median(rawAlone);
    state.counters["engine_two_sources_vs_one"] = median(engineRatio);
    state.counters["decoders_two_vs_one"] = median(decodersRatio);
    state.counters["raw_two_threads_vs_one"] = median(threadsRatio);
    state.counters["raw_two_programs_vs_one"] = median(programsRatio);
    state.counters["compute_loop_two_vs_one"] = median(loopRatio);
    noteLoad(state);
}
BENCHMARK(BM_DecodersAtOnceVsRaw)->Iterations(3)->Unit(benchmark::kSecond);

// The Whisper decoder's thread count, decode by decode, from its debug messages while this
// lives; printed when it ends.
class DecodeThreadCounts
{
public:
    DecodeThreadCounts()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("orvella.whisper.threads.debug=true"));
        s_counts = this;
        m_previous = qInstallMessageHandler(&DecodeThreadCounts::handle);
    }
    ~DecodeThreadCounts()
    {
        qInstallMessageHandler(m_previous);
        s_counts = nullptr;
        QLoggingCategory::setFilterRules(QStringLiteral("orvella.whisper.threads.debug=false"));
        QStringList counts;
        for (const QString &line : std::as_const(m_lines))
            counts << line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('='), 1);
        std::fprintf(stderr, "Whisper decodes' threads, in order: %s\n", qPrintable(counts.join(QLatin1Char(' '))));
        for (const QString &line : std::as_const(m_lines))
            std::fprintf(stderr, "  %s\n", qPrintable(line));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (qstrcmp(context.category, "orvella.whisper.threads") == 0 && s_counts) {
            QMutexLocker lock(&s_counts->m_mutex);
            s_counts->m_lines << message;
            return;
        }
        if (s_counts && s_counts->m_previous)
            s_counts->m_previous(type, context, message);
    }

    static inline DecodeThreadCounts *s_counts = nullptr;
    QtMessageHandler m_previous = nullptr;
    QMutex m_mutex;
    QStringList m_lines;
};

// The engine against whisper.cpp called directly by a program of its own: the same model,
// threads, audio (one 30-second segment) and decoding parameters, the encoder reading its
// whole window in both. Decodes alternate, engine then yardstick, and the ratio is taken pair
// by pair. Run it on a quiet computer and on a busy one: on a quiet one the engine keeps its
// threads (no slower than the yardstick), on a busy one its team shrinks to the processors it
// gets while the yardstick's keeps spinning (not slower either). Each decode's thread count is
// printed at the end.
void BM_EngineVsRawWhisper(benchmark::State &state)
{
    const DecodeThreadCounts decodeThreads;
    const int threads = int(state.range(0));
    if (sentence().empty() || !models().base->isValid()) {
        state.SkipWithError("espeak-ng, sox and the generated model are needed");
        return;
    }
    const SpeechSegment segment = thirtySeconds(AudioSource::microphone);
    QTemporaryDir dir;
    const QString audioFile = writtenSegment(dir);
    if (audioFile.isEmpty()) {
        state.SkipWithError("the audio could not be written");
        return;
    }
    TranscriptionEngineConfiguration configuration = configurationFor(true, threads);
    configuration.fullEncoderWindow = true;
    TranscriptionEngine engine(configuration);
    engine.loadModel();
    benchmark::DoNotOptimize(engine.transcribe(segment)); // warm-up
    std::vector<double> engineSeconds;
    std::vector<double> rawSeconds;
    std::vector<double> ratios;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        const Timing timing = decodeSources(engine, {{segment}});
        cpu += processCpuSeconds() - cpuBefore;
        const std::optional<double> raw = rawWhisperSeconds(audioFile, threads);
        if (!raw) {
            state.SkipWithError("the yardstick program failed");
            return;
        }
        engineSeconds.push_back(timing.wall.front());
        rawSeconds.push_back(*raw);
        ratios.push_back(timing.wall.front() / *raw);
    }
    state.counters["threads"] = threads;
    state.counters["engine_s"] = median(engineSeconds);
    state.counters["raw_whisper_s"] = median(rawSeconds);
    state.counters["engine_vs_raw"] = median(ratios);
    state.counters["engine_vs_raw_max"] = *std::max_element(ratios.begin(), ratios.end());
    // Processor seconds per wall second: about the threads when they all work.
    state.counters["engine_cpu_per_wall_s"] = cpu / std::accumulate(engineSeconds.begin(), engineSeconds.end(), 0.0);
    noteLoad(state);
}
BENCHMARK(BM_EngineVsRawWhisper)->ArgName("threads")->Arg(2)->Arg(4)->Iterations(5)->Unit(benchmark::kSecond);

// How whisper.cpp's threads waiting for each other cost it, one source and two at once: the
// yardstick (whisper.cpp called directly) decodes the 30-second segment alone and as two
// programs at once (as the two sources), with the threading library's own spin count and with
// the given short one (GOMP_SPINCOUNT). A waiting thread spins that many rounds before it
// sleeps; while the processors are taken, a team's threads spin while the one they wait for
// waits for a processor. The library reads the count once, when it is loaded, and every Qt
// program loads it before its own code runs (Qt Core's BLAKE2 library links it), so a count
// can only come from the environment the program is started with: these figures are what
// such a setting would change, on a quiet computer and on a busy one. Runs alternate, the
// library's count then the short one, and ratios are taken run by run. Processor seconds
// are the programs' own, the model's loading included.
void BM_RawWhisperSpinCount(benchmark::State &state)
{
    const int threads = int(state.range(0));
    const QString spinCount = QString::number(state.range(1));
    if (sentence().empty() || !models().base->isValid()) {
        state.SkipWithError("espeak-ng, sox and the generated model are needed");
        return;
    }
    QTemporaryDir dir;
    const QString audioFile = writtenSegment(dir);
    if (audioFile.isEmpty()) {
        state.SkipWithError("the audio could not be written");
        return;
    }
    QProcessEnvironment shortSpin = yardstickEnvironment();
    shortSpin.insert(QStringLiteral("GOMP_SPINCOUNT"), spinCount);
    QProcessEnvironment ownSpin = yardstickEnvironment();
    ownSpin.remove(QStringLiteral("GOMP_SPINCOUNT"));
    struct Figures
    {
        std::vector<double> one, two, cpuOne, cpuTwo; // wall seconds; processor seconds per source
    };
    Figures own, brief;
    std::vector<double> shortVsOwnOne, shortVsOwnTwo;
    auto measure = [&](const QProcessEnvironment &environment, Figures &figures) {
        double cpuBefore = childrenCpuSeconds();
        const auto one = rawWhisperSecondsAtOnce(audioFile, threads, 1, environment);
        const double cpuOne = childrenCpuSeconds() - cpuBefore;
        cpuBefore = childrenCpuSeconds();
        const auto two = rawWhisperSecondsAtOnce(audioFile, threads, 2, environment);
        const double cpuTwo = childrenCpuSeconds() - cpuBefore;
        if (!one || !two)
            return false;
        figures.one.push_back(one->front());
        figures.two.push_back(std::max((*two)[0], (*two)[1]));
        figures.cpuOne.push_back(cpuOne);
        figures.cpuTwo.push_back(cpuTwo / 2);
        return true;
    };
    for (auto _ : state) {
        if (!measure(ownSpin, own) || !measure(shortSpin, brief)) {
            state.SkipWithError("the yardstick program failed");
            return;
        }
        shortVsOwnOne.push_back(brief.one.back() / own.one.back());
        shortVsOwnTwo.push_back(brief.two.back() / own.two.back());
    }
    state.counters["threads"] = threads;
    state.counters["short_spin_count"] = double(state.range(1));
    state.counters["own_one_s"] = median(own.one);
    state.counters["own_two_at_once_s"] = median(own.two);
    state.counters["own_two_vs_one"] = median(own.two) / median(own.one);
    state.counters["own_cpu_two_vs_one"] = median(own.cpuTwo) / median(own.cpuOne);
    state.counters["short_one_s"] = median(brief.one);
    state.counters["short_two_at_once_s"] = median(brief.two);
    state.counters["short_two_vs_one"] = median(brief.two) / median(brief.one);
    state.counters["short_cpu_two_vs_one"] = median(brief.cpuTwo) / median(brief.cpuOne);
    state.counters["short_vs_own_one"] = median(shortVsOwnOne);
    state.counters["short_vs_own_two_at_once"] = median(shortVsOwnTwo);
    state.counters["short_vs_own_cpu_per_source_two_at_once"] = median(brief.cpuTwo) / median(own.cpuTwo);
    noteLoad(state);
}
BENCHMARK(BM_RawWhisperSpinCount)
    ->ArgNames({"threads", "spin_count"})
    ->Args({2, 10000})
    ->Args({4, 10000})
    ->Args({2, 100})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

// A minute of speech cut into utterances of 4 to 5 seconds, the way a recording cuts it.
std::vector<SpeechSegment> aMinuteOfUtterances(AudioSource source)
{
    static const std::vector<float> utterance =
        speech(QStringLiteral("Good morning everyone. Let us review the release plan for next week."));
    std::vector<float> audio;
    while (audio.size() < size_t(60 * kCaptureSampleRate)) {
        audio.insert(audio.end(), utterance.begin(), utterance.end());
        audio.insert(audio.end(), kCaptureSampleRate * 3 / 2, 0.0f);
    }
    audio.resize(size_t(60 * kCaptureSampleRate));
    VoiceActivitySegmenter segmenter(source, VoiceActivitySettings::forConfiguration(OrvellaConfiguration{}));
    std::vector<SpeechSegment> segments = segmenter.process(audio);
    for (SpeechSegment &segment : segmenter.flush())
        segments.push_back(std::move(segment));
    return segments;
}

// The live path against a joint decode of the same minute of speech, in one run:
// - live: each utterance handed over as it ends, in real time, the way a recording hands them
//   over: the engine lets an utterance wait a little for the next ones and decodes them
//   together (its processor time, and how long after its end each utterance's entry came);
//   and the same with each utterance decoded alone as soon as it comes, as before;
// - back to back: each utterance decoded alone, one after the other without pause (what the
//   live path costs at most per second of speech), with the encoder reading the utterance's
//   length and with it reading its whole 30-second window each time;
// - joint: every utterance handed over at once, decoded together in shared windows (and the
//   same with whole windows);
// - both sources back to back at once, the cores split between them.
// The generated model's words mean nothing, so what the shorter encoder input costs in
// accuracy shows only as how far its words differ from those of the whole window; accuracy
// itself needs the real models.
void BM_LivePathVsJointDecode(benchmark::State &state)
{
    const int threads = int(state.range(0));
    if (sentence().empty() || !models().base->isValid()) {
        state.SkipWithError("espeak-ng, sox and the generated model are needed");
        return;
    }
    const auto microphone = aMinuteOfUtterances(AudioSource::microphone);
    const auto systemAudio = aMinuteOfUtterances(AudioSource::systemAudio);
    TranscriptionEngine sized(configurationFor(true, threads));
    TranscriptionEngineConfiguration eachAloneConfiguration = configurationFor(true, threads);
    eachAloneConfiguration.liveGatheringDelay = std::chrono::milliseconds::zero();
    TranscriptionEngine eachAlone(eachAloneConfiguration);
    TranscriptionEngineConfiguration wholeWindow = configurationFor(true, threads);
    wholeWindow.fullEncoderWindow = true;
    TranscriptionEngine fixed(wholeWindow);
    TranscriptionEngine split(configurationFor(true, std::max(1, threads / 2)));
    sized.loadModel();
    eachAlone.loadModel();
    fixed.loadModel();
    split.loadModel();
    // A first decode on each lane: the first one after a load costs far more (its threads and
    // buffers are set up), and whichever figure came first paid it.
    for (TranscriptionEngine *engine : {&sized, &eachAlone, &fixed})
        decodeQueued(*engine, {{microphone.front()}});
    decodeQueued(split, {{microphone.front()}, {systemAudio.front()}});
    LiveTiming live, liveEachAlone;
    double backToBack = 0, backToBackWholeWindow = 0, joint = 0, jointCpu = 0, jointWholeWindow = 0, twoAtOnce = 0;
    double sameText = 0, sameWords = 0, words = 0;
    for (auto _ : state) {
        live = decodeAsTheyCome(sized, microphone);
        liveEachAlone = decodeAsTheyCome(eachAlone, microphone);
        backToBack = decodeSources(sized, {microphone}).wall.front();
        backToBackWholeWindow = decodeSources(fixed, {microphone}).wall.front();
        const Timing jointTiming = decodeQueued(sized, {microphone});
        joint = jointTiming.wall.front();
        jointCpu = jointTiming.cpu;
        jointWholeWindow = decodeQueued(fixed, {microphone}).wall.front();
        const Timing both = decodeSources(split, {microphone, systemAudio});
        twoAtOnce = std::max(both.wall[0], both.wall[1]);
        sameText = sameWords = words = 0;
        for (const SpeechSegment &segment : microphone) {
            const TranscriptEntry a = sized.transcribe(segment);
            const TranscriptEntry b = fixed.transcribe(segment);
            sameText += a.text == b.text ? 1 : 0;
            for (qsizetype i = 0; i < b.words.size(); ++i)
                sameWords += i < a.words.size() && a.words[i].text == b.words[i].text ? 1 : 0;
            words += double(b.words.size());
        }
    }
    const double speechSeconds = 60.0;
    state.counters["utterances"] = double(microphone.size());
    state.counters["threads"] = threads;
    // Processor seconds per second of speech, the live path beside the joint decode.
    state.counters["live_cpu_per_speech_s"] = live.cpu / speechSeconds;
    state.counters["live_each_alone_cpu_per_speech_s"] = liveEachAlone.cpu / speechSeconds;
    state.counters["joint_cpu_per_speech_s"] = jointCpu / speechSeconds;
    state.counters["live_vs_joint_cpu"] = live.cpu / jointCpu;
    state.counters["live_each_alone_vs_joint_cpu"] = liveEachAlone.cpu / jointCpu;
    state.counters["live_latency_mean_s"] = live.meanLatency;
    state.counters["live_latency_max_s"] = live.maxLatency;
    state.counters["live_each_alone_latency_mean_s"] = liveEachAlone.meanLatency;
    state.counters["back_to_back_rtf"] = backToBack / speechSeconds;
    state.counters["back_to_back_whole_window_rtf"] = backToBackWholeWindow / speechSeconds;
    state.counters["joint_rtf"] = joint / speechSeconds;
    state.counters["joint_whole_window_rtf"] = jointWholeWindow / speechSeconds;
    state.counters["back_to_back_vs_joint"] = backToBack / joint;
    state.counters["back_to_back_rtf_per_source_two_at_once"] = twoAtOnce / speechSeconds;
    state.counters["same_text_share"] = sameText / double(microphone.size());
    state.counters["same_word_share"] = words > 0 ? sameWords / words : 1.0;
    noteLoad(state);
}
BENCHMARK(BM_LivePathVsJointDecode)->ArgName("threads")->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * 4096 : 0;
}

// Sentences that no setting of the engine was chosen on, none of them in the benchmark's other
// speech.
const QStringList &wordErrorTexts()
{
    static const QStringList texts{
        QStringLiteral("The new office opens next month and everyone gets a desk by the window."),
        QStringLiteral("Please write down the questions that the client asked during the demo."),
        QStringLiteral("Our delivery times improved after we moved the warehouse closer to the city."),
        QStringLiteral("I will call the bank tomorrow morning and ask about the loan."),
        QStringLiteral("The printer on the third floor has been broken since last week."),
        QStringLiteral("We should test the new version with a small group of users first."),
        QStringLiteral("She said the report would be ready before the board meeting."),
        QStringLiteral("Let us keep the agenda short and leave time for questions at the end."),
        QStringLiteral("The training session covers security, privacy and the new expense rules."),
        QStringLiteral("If the weather is good we can have lunch outside on the terrace."),
    };
    return texts;
}

// The voices of the word error figures: two of espeak-ng's and festival's English voices, those
// of festival only where installed.
const QStringList &wordErrorVoices()
{
    static const QStringList voices{QStringLiteral("en-us"), QStringLiteral("en-gb-x-rp+m4"),
                                    QStringLiteral("festival:kal_diphone"), QStringLiteral("festival:ked_diphone"),
                                    QStringLiteral("festival:cmu_us_slt_arctic_hts")};
    return voices;
}

QStringList wordsOf(const QString &text)
{
    QString plain;
    for (const QChar c : text.toLower())
        plain += c.isLetter() || c == QLatin1Char('\'') ? c : QLatin1Char(' ');
    return plain.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Word errors (substitutions, deletions and insertions) of `hypothesis` against `reference`.
int wordErrors(const QStringList &reference, const QStringList &hypothesis)
{
    std::vector<int> row(size_t(hypothesis.size()) + 1);
    std::iota(row.begin(), row.end(), 0);
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1,
                                       diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

// PocketSphinx's word error rate on wordErrorTexts spoken by wordErrorVoices through a channel
// (0 clean, 1 telephone line, 2 pink noise at 20 dB, 3 at 10 dB, 4 a reverberant room), each
// sentence one utterance:
// - through the engine's decoder, with its search limits;
// - through the yardstick program with the library's own search (both passes, its limit on
//   active HMMs), and with the engine's limits: their processor seconds side by side, the same
//   program around both.
void BM_PocketSphinxWordErrors(benchmark::State &state)
{
    using namespace orvella::testing;
    const std::vector<evaluation::Channel> channels{evaluation::Channel::clean, evaluation::Channel::telephoneLine,
                                                    evaluation::Channel::noise, evaluation::Channel::noise10dB,
                                                    evaluation::Channel::reverberant};
    const evaluation::Channel channel = channels.at(size_t(state.range(0)));
    QTemporaryDir dir;
    std::vector<SpeechSegment> utterances;
    std::vector<QStringList> references;
    int voices = 0;
    for (const QString &voice : wordErrorVoices()) {
        bool spoke = false;
        for (const QString &text : wordErrorTexts()) {
            const QString raw = dir.filePath(QStringLiteral("raw.wav")), wav = dir.filePath(QStringLiteral("speech.wav"));
            int code = -1;
            if (!evaluation::synthesiseInto(voice, text, 160, raw))
                break;
            runCommand(QStringLiteral("sox"), {QStringLiteral("-R"), QStringLiteral("-D"), raw, QStringLiteral("-r"),
                                               QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                               QStringLiteral("-b"), QStringLiteral("16"), wav},
                       &code);
            SpeechSegment segment;
            segment.source = AudioSource::microphone;
            segment.samples = code == 0 ? readWavSamples(wav) : std::vector<float>{};
            evaluation::passThrough(segment.samples, channel, evaluation::seedOf(voice + text));
            if (segment.samples.empty())
                break;
            utterances.push_back(std::move(segment));
            references.push_back(wordsOf(text));
            spoke = true;
        }
        voices += spoke ? 1 : 0;
    }
    if (utterances.empty()) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    const QString audio = writtenUtterances(dir, utterances);
    const WhisperModel::EngineFiles files = TranscriptionEngineConfiguration{}.model.engineFiles();
    // The yardstick's processor seconds and what it recognised, an utterance a line.
    auto yardstick = [&](bool librarySearch) -> std::optional<std::pair<double, QStringList>> {
        const QString text = dir.filePath(librarySearch ? QStringLiteral("library.txt") : QStringLiteral("engine.txt"));
        QStringList arguments{files.acousticModel, files.languageModel, files.dictionary, audio, QStringLiteral("1"),
                              QStringLiteral("together"), text};
        if (librarySearch)
            arguments << QStringLiteral("library-search");
        const auto cpu = numbersPrintedAtOnce(QStringLiteral("orvella_bench_raw_pocketsphinx"), {arguments},
                                              QProcessEnvironment::systemEnvironment());
        QFile file(text);
        if (!cpu || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return std::pair{cpu->front(), QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))};
    };
    TranscriptionEngine engine(configurationFor(false, 1));
    engine.loadModel();
    int referenceWords = 0, engineErrors = 0, libraryErrors = 0;
    double engineCpu = 0, rawEngineCpu = 0, rawLibraryCpu = 0;
    for (auto _ : state) {
        referenceWords = engineErrors = libraryErrors = 0;
        engineCpu = 0;
        for (size_t u = 0; u < utterances.size(); ++u) {
            const double before = threadCpuSeconds();
            const TranscriptEntry entry = engine.transcribe(utterances[u]);
            engineCpu += threadCpuSeconds() - before;
            referenceWords += int(references[u].size());
            engineErrors += wordErrors(references[u], wordsOf(entry.text));
        }
        const auto library = yardstick(true);
        const auto limited = yardstick(false);
        if (!library || !limited || library->second.size() < qsizetype(utterances.size())) {
            state.SkipWithError("the PocketSphinx yardstick failed");
            return;
        }
        rawLibraryCpu = library->first;
        rawEngineCpu = limited->first;
        for (size_t u = 0; u < utterances.size(); ++u)
            libraryErrors += wordErrors(references[u], wordsOf(library->second.at(qsizetype(u))));
    }
    const double speechSeconds = seconds(utterances);
    state.counters["voices"] = voices;
    state.counters["speech_s"] = speechSeconds;
    state.counters["words"] = referenceWords;
    state.counters["wer_engine_pct"] = 100.0 * engineErrors / referenceWords;
    state.counters["wer_library_search_pct"] = 100.0 * libraryErrors / referenceWords;
    state.counters["cpu_per_speech_s_engine"] = engineCpu / speechSeconds;
    state.counters["cpu_per_speech_s_yardstick_engine_limits"] = rawEngineCpu / speechSeconds;
    state.counters["cpu_per_speech_s_yardstick_library_search"] = rawLibraryCpu / speechSeconds;
    state.counters["cpu_engine_limits_vs_library_search"] = rawEngineCpu / rawLibraryCpu;
    noteLoad(state);
}
BENCHMARK(BM_PocketSphinxWordErrors)->ArgName("channel")->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kSecond);

// Loading a model with the decoders of both sources, and the resident memory that adds.
void BM_ModelLoad(benchmark::State &state)
{
    const bool whisper = state.range(0) == 1;
    if (whisper && !models().base->isValid()) {
        state.SkipWithError("the generated model could not be written");
        return;
    }
    qint64 added = 0;
    for (auto _ : state) {
        const qint64 before = residentBytes();
        TranscriptionEngine engine(configurationFor(whisper, 2));
        engine.loadModel();
        added = residentBytes() - before;
    }
    state.counters["resident_MiB_added"] = double(added) / (1 << 20);
}
BENCHMARK(BM_ModelLoad)->ArgName("whisper")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    yardstickEnvironment(); // as this process was started
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    models().base.reset();
    return 0;
}
