// Speaker analysis: how fast a voice embedding is made (as a real-time factor on one core),
// how long grouping the turns of a three-hour meeting takes and how much memory it needs, and
// a whole analysis of three hours of audio. The audio is synthetic: voiced sources at each
// speaker's pitch through formant resonators, in turns of one to six seconds with pauses.
#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"

#include <benchmark/benchmark.h>

#include <QFile>

#include <cmath>
#include <numbers>
#include <random>

using namespace orvella;
using namespace orvella::core;

namespace {

struct Voice
{
    double pitch;
    double formantScale;
};

// Voiced speech-like audio of one voice: a pulse train whose pitch drifts, through three
// resonators that move between vowel targets every 120 ms.
void speak(std::vector<float> &out, const Voice &voice, double seconds, std::mt19937 &random)
{
    static const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                       {570, 840, 2410},  {440, 1020, 2240}, {300, 870, 2240}};
    std::uniform_int_distribution<int> pick(0, 5);
    const int count = int(seconds * 16000);
    double phase = 0;
    double state[3][2] = {};
    const double *target = vowels[pick(random)];
    for (int n = 0; n < count; ++n) {
        if (n % 1920 == 0)
            target = vowels[pick(random)];
        const double t = n / 16000.0;
        const double pitch = voice.pitch * (1.0 + 0.12 * std::sin(2 * std::numbers::pi * 0.7 * t));
        phase += pitch / 16000.0;
        double x = phase - std::floor(phase) < 0.1 ? 1.0 : 0.0;
        for (int f = 0; f < 3; ++f) {
            const double frequency = target[f] * voice.formantScale;
            const double r = std::exp(-std::numbers::pi * (60 + 40 * f) / 16000.0);
            const double c = 2 * r * std::cos(2 * std::numbers::pi * frequency / 16000.0);
            const double y = (1 - r) * x + c * state[f][0] - r * r * state[f][1];
            state[f][1] = state[f][0];
            state[f][0] = y;
            x = y;
        }
        out.push_back(float(std::clamp(x * 4.0, -1.0, 1.0)));
    }
}

// A meeting of `voices` taking turns for `seconds`; the turns are returned as well.
std::vector<float> meeting(double seconds, int voices, QList<SpeakerTurn> *turns = nullptr)
{
    const Voice all[] = {{105, 1.0}, {190, 1.15}, {125, 0.95}, {215, 1.2}, {95, 1.05}, {165, 1.1}};
    std::mt19937 random(42);
    std::uniform_real_distribution<double> length(1.0, 6.0), pause(0.3, 0.8);
    std::uniform_int_distribution<int> who(0, voices - 1);
    std::vector<float> audio;
    audio.reserve(size_t(seconds * 16000) + 16000 * 8);
    while (audio.size() < size_t(seconds * 16000)) {
        audio.insert(audio.end(), size_t(pause(random) * 16000), 0.0f);
        const double start = audio.size() / 16000.0;
        speak(audio, all[who(random)], length(random), random);
        if (turns)
            turns->append({start, audio.size() / 16000.0});
    }
    return audio;
}

long peakResidentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

} // namespace

// Seconds of work per second of audio, on the calling thread.
static void BM_EmbeddingRealTimeFactor(benchmark::State &state)
{
    const double seconds = double(state.range(0));
    std::vector<float> audio;
    std::mt19937 random(1);
    speak(audio, {140, 1.05}, seconds, random);
    for (auto _ : state)
        benchmark::DoNotOptimize(SpeakerEmbeddingExtractor::embed(audio));
    state.counters["realTimeFactor"] =
        benchmark::Counter(double(state.iterations()) * seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmbeddingRealTimeFactor)->Arg(3)->Arg(15)->Unit(benchmark::kMillisecond);

// Grouping the turns of a three-hour meeting: 4,000 turns or more, six voices, embeddings as
// the extractor makes them from the synthetic audio's turns.
static void BM_ClusterThreeHourMeeting(benchmark::State &state)
{
    static const QList<QList<float>> embeddings = [] {
        QList<SpeakerTurn> turns;
        const std::vector<float> audio = meeting(3 * 3600, 6, &turns);
        QList<QList<float>> result;
        for (const SpeakerTurn &turn : turns) {
            const auto cut = std::span<const float>(audio).subspan(size_t(turn.start * 16000),
                                                                   size_t((turn.end - turn.start) * 16000));
            if (const auto features = SpeakerEmbeddingExtractor::measure(cut))
                result.append(SpeakerEmbeddingExtractor::embedding(*features));
        }
        return result;
    }();
    std::vector<const QList<float> *> pointers;
    for (const auto &embedding : embeddings)
        pointers.push_back(&embedding);
    const long before = peakResidentKilobytes();
    int groups = 0;
    for (auto _ : state) {
        const std::vector<int> labels = SpeakerLabelingService::cluster(pointers, 0.72f);
        groups = 1 + *std::max_element(labels.begin(), labels.end());
    }
    state.counters["turns"] = double(pointers.size());
    state.counters["groups"] = groups;
    state.counters["peakGrowthMB"] = double(peakResidentKilobytes() - before) / 1024.0;
}
BENCHMARK(BM_ClusterThreeHourMeeting)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole analysis of a three-hour meeting from memory: turns, embeddings, grouping.
static void BM_AnalyzeThreeHourMeeting(benchmark::State &state)
{
    static const std::vector<float> audio = meeting(3 * 3600, 6);
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    int speakers = 0;
    for (auto _ : state) {
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260101-090000"), audio, {}, {}, CancellationToken::none());
        speakers = bundle.speakerCount();
    }
    state.counters["speakers"] = speakers;
    state.counters["realTimeFactor"] = benchmark::Counter(double(state.iterations()) * 3 * 3600,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnalyzeThreeHourMeeting)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
