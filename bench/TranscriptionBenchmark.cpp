// Real-time factor of offline transcription: seconds of decoding per second of speech, for one
// source alone and for both sources sharing the engine's one worker (each source's speech is
// decoded in turn, so the factor per source doubles). Speech comes from espeak-ng, resampled
// to 16 kHz with sox.
#include "core/transcription/TranscriptionEngine.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

using namespace orvella::core;

namespace {

std::vector<float> speech(const QString &text)
{
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("raw.wav"));
    const QString wav = dir.filePath(QStringLiteral("speech.raw"));
    QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"), raw, text});
    QProcess::execute(QStringLiteral("sox"), {raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                              QStringLiteral("1"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                                              QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-t"),
                                              QStringLiteral("raw"), wav});
    QFile file(wav);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

void BM_TranscriptionRealTimeFactor(benchmark::State &state)
{
    const int sources = int(state.range(0));
    SpeechSegment microphone;
    microphone.source = AudioSource::microphone;
    microphone.samples = speech(QStringLiteral("good morning everyone, let us review the plan for the next release and "
                                               "decide who takes care of the open questions before friday"));
    SpeechSegment system = microphone;
    system.source = AudioSource::systemAudio;
    if (microphone.samples.empty()) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    TranscriptionEngine engine;
    engine.loadModel();
    double decodeSeconds = 0;
    double speechSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(engine.transcribe(microphone));
        if (sources == 2)
            benchmark::DoNotOptimize(engine.transcribe(system));
        decodeSeconds += double(timer.nsecsElapsed()) / 1e9;
        speechSeconds += microphone.durationSeconds();
    }
    state.counters["real_time_factor_per_source"] = decodeSeconds / speechSeconds;
    state.counters["speech_seconds"] = microphone.durationSeconds();
}
BENCHMARK(BM_TranscriptionRealTimeFactor)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ModelLoad(benchmark::State &state)
{
    for (auto _ : state) {
        TranscriptionEngine engine;
        engine.loadModel();
    }
}
BENCHMARK(BM_ModelLoad)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
