// CPU cost of capture alone: the process's CPU time per second of captured audio while both
// sources record (microphone and system audio, each 16 kHz mono float), with the handler doing
// no more than touching the samples. Needs a sound server: run it inside
// scripts/test-session.sh. The players feeding the private devices are separate processes and
// are not counted.
#include "core/audio/AudioCaptureManager.h"

#include <benchmark/benchmark.h>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <ctime>

using namespace orvella::core;

namespace {

// This clock adds up the CPU time of the threads in this process, so capture work counts wherever
// it runs, while time spent blocked adds nothing.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Returns the trimmed output, or an empty string when pactl exits with a non-zero code. After
// load-module the output is the module index, which is kept to unload that module later.
QString pactl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(10000);
    return process.exitCode() == 0 ? QString::fromUtf8(process.readAllStandardOutput()).trimmed() : QString();
}

void BM_CaptureBothSources(benchmark::State &state)
{
    const int fragmentMs = int(state.range(0));
    if (pactl({QStringLiteral("info")}).isEmpty()) {
        state.SkipWithError("no sound server; run inside scripts/test-session.sh");
        return;
    }
    QTemporaryDir dir;
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                              QStringLiteral("-c"), QStringLiteral("2"), tone, QStringLiteral("synth"),
                                              QStringLiteral("4"), QStringLiteral("sine"), QStringLiteral("440")});
    // The process id in the device names keeps two runs on one sound server from clashing.
    const QString tag = QString::number(QCoreApplication::applicationPid());
    const QString speakers = QStringLiteral("orvella_bench_speakers_") + tag;
    const QString feed = QStringLiteral("orvella_bench_feed_") + tag;
    const QString mic = QStringLiteral("orvella_bench_mic_") + tag;
    QStringList modules;
    modules << pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + speakers});
    modules << pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + feed});
    // The remapped source reads the monitor of the feed sink, so a tone played into that sink
    // arrives as microphone input. Its master has to exist first, hence the load order.
    modules << pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("source_name=") + mic,
                      QStringLiteral("master=") + feed + QStringLiteral(".monitor")});

    // Atomics, so that the handler may run on another thread than the one reading the totals.
    std::atomic<qint64> samples{0};
    std::atomic<float> sink{0};
    double cpu = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        AudioCaptureManager manager;
        manager.onAudio = [&](AudioSource, qint64, std::span<const float> block) {
            float sum = 0;
            for (float value : block)
                sum += value;
            sink = sum;
            samples += qint64(block.size());
        };
        AudioCaptureOptions options;
        options.microphoneSourceName = mic;
        options.systemAudioSinkName = speakers;
        options.fragmentMilliseconds = fragmentMs;
        samples = 0;
        QProcess toMic, toSpeakers;
        toMic.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + feed, tone});
        toSpeakers.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + speakers, tone});
        // Taken before start() and read again after stop(), so the cost of opening and closing the
        // streams is part of the figure.
        const double before = processCpuSeconds();
        manager.start(options);
        // The players end once the four-second tone has played, which is what sets the length of
        // the capture.
        toMic.waitForFinished(20000);
        toSpeakers.waitForFinished(20000);
        manager.stop();
        cpu += processCpuSeconds() - before;
        // The handler counts both sources into one total, hence the division by two: 4 s from each
        // at 16 kHz gives 128000 samples, / 16000 / 2 = 4 s.
        audioSeconds += double(samples.load()) / kCaptureSampleRate / 2.0; // per source
    }
    for (const QString &module : modules)
        pactl({QStringLiteral("unload-module"), module});
    benchmark::DoNotOptimize(sink.load());
    // The cost is that of both sources together per second of recording: 0.02 s of CPU over 8 s
    // gives 2.5 ms. Without captured audio the counter is 0 instead of a division by zero.
    state.counters["cpu_ms_per_audio_second"] = audioSeconds > 0 ? 1000.0 * cpu / audioSeconds : 0.0;
    state.counters["audio_seconds_per_source"] = audioSeconds / double(state.iterations());
}
// The argument is the fragment length in milliseconds. Wall time is reported because the benchmark
// thread mostly waits for the players.
BENCHMARK(BM_CaptureBothSources)->Arg(20)->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
