// Retained-audio compression figures: Opus encoding and decoding speed of each compressed
// payload format as a multiple of real time, and the compression ratio against the 32-bit float
// PCM a recording stores. Counters: "ratio" (stored PCM bytes / payload bytes), "x_realtime"
// (seconds of audio per second of work). The input is one minute of synthetic voiced speech:
// syllables of a gliding harmonic tone with formant-like weights, pauses and a little noise.
#include "core/compression/AudioPayloadFormat.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <cmath>
#include <numbers>
#include <vector>

using namespace orvella::core;

namespace {

constexpr double seconds = 60.0;

const QByteArray &speechLikePcm()
{
    static const QByteArray pcm = [] {
        const size_t count = size_t(seconds * audioPayloadSampleRate);
        std::vector<float> samples(count);
        QRandomGenerator random(42);
        double phase = 0;
        for (size_t i = 0; i < count; ++i) {
            const double t = double(i) / audioPayloadSampleRate;
            const double syllable = std::fmod(t, 0.25) / 0.25;            // four syllables a second
            const bool pause = std::fmod(t, 3.0) > 2.4;                     // a breath every three seconds
            const double envelope = pause ? 0.0 : std::sin(std::numbers::pi * syllable);
            const double pitch = 120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
            phase += 2 * std::numbers::pi * pitch / audioPayloadSampleRate;
            double voiced = 0;
            for (int h = 1; h <= 20; ++h) {
                const double f = pitch * h;
                const double formants = std::exp(-std::pow((f - 700) / 300, 2)) + 0.6 * std::exp(-std::pow((f - 1800) / 400, 2))
                                        + 0.05;
                voiced += formants * std::sin(h * phase) / h;
            }
            const double noise = (random.generateDouble() - 0.5) * 0.01;
            samples[i] = float(0.3 * envelope * voiced + noise);
        }
        return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(count * sizeof(float)));
    }();
    return pcm;
}

void BM_Encode(benchmark::State &state)
{
    const auto format = AudioPayloadFormat(state.range(0));
    const QByteArray &pcm = speechLikePcm();
    qsizetype payloadBytes = 0;
    for (auto _ : state) {
        const QByteArray payload = encodeAudioPayload(pcm, format);
        payloadBytes = payload.size();
        benchmark::DoNotOptimize(payload.constData());
    }
    state.SetLabel(displayName(format).toStdString());
    state.counters["ratio"] = double(pcm.size()) / double(payloadBytes);
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Decode(benchmark::State &state)
{
    const auto format = AudioPayloadFormat(state.range(0));
    const QByteArray payload = encodeAudioPayload(speechLikePcm(), format);
    for (auto _ : state) {
        const QByteArray pcm = decodeAudioPayload(payload);
        benchmark::DoNotOptimize(pcm.constData());
    }
    state.SetLabel(displayName(format).toStdString());
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void formats(benchmark::internal::Benchmark *benchmark)
{
    for (AudioPayloadFormat format : {AudioPayloadFormat::opusSpeech, AudioPayloadFormat::opusTransparent,
                                      AudioPayloadFormat::opusNarrowband, AudioPayloadFormat::pcmInt16})
        benchmark->Arg(int(format));
}

} // namespace

BENCHMARK(BM_Encode)->Apply(formats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Apply(formats)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
