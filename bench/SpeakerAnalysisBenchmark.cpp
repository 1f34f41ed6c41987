// Speaker analysis: how fast a voice embedding is made (as a real-time factor on one core),
// how long grouping the turns of a three-hour meeting takes and how much memory it needs, a
// whole analysis of three hours of audio, and the analysis of a session stored in a library,
// raw and compressed: the memory it adds and its CPU time per second of audio. The audio is
// espeak-ng speech of six voices, cut into turns of 0.8 to 3.6 seconds with short pauses.
#include "support/BenchmarkLibrary.h"

#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"

#include "core/speakers/VoiceFixture.h" // tests/: the synthetic voices of the evaluation

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <cmath>
#include <map>
#include <random>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;

namespace {

// Synthetic speech of six espeak-ng voices, every evaluation text once per voice, made once.
const std::vector<std::vector<float>> &utterances()
{
    static const std::vector<std::vector<float>> all = [] {
        std::vector<std::vector<float>> result;
        const QStringList voices{QStringLiteral("en+m3"), QStringLiteral("en+f2"), QStringLiteral("en-us+m7"),
                                 QStringLiteral("en+f4"), QStringLiteral("en+m1"), QStringLiteral("en+f3")};
        for (const QString &voice : voices)
            for (const QString &text : orvella::testing::evaluationTexts())
                result.push_back(orvella::testing::synthesiseVoice(voice, text));
        return result;
    }();
    return all;
}

// A meeting of `seconds`: turns of 0.8 to 3.6 s cut from random places of the voices'
// utterances (so no two turns are the same audio), 0.2 to 0.6 s apart.
std::vector<float> meeting(double seconds, QList<SpeakerTurn> *turns = nullptr)
{
    const auto &speech = utterances();
    const size_t texts = size_t(orvella::testing::evaluationTexts().size());
    std::mt19937 random(42);
    std::uniform_real_distribution<double> length(0.8, 3.6), pause(0.2, 0.6), place(0.0, 1.0);
    std::uniform_int_distribution<size_t> who(0, speech.size() / texts - 1), what(0, texts - 1);
    std::vector<float> audio;
    audio.reserve(size_t(seconds * 16000) + 16000 * 8);
    while (audio.size() < size_t(seconds * 16000)) {
        audio.insert(audio.end(), size_t(pause(random) * 16000), 0.0f);
        const std::vector<float> &source = speech[who(random) * texts + what(random)];
        const size_t count = std::min(source.size(), size_t(length(random) * 16000));
        const size_t offset = size_t(place(random) * double(source.size() - count));
        const double start = audio.size() / 16000.0;
        audio.insert(audio.end(), source.begin() + qsizetype(offset), source.begin() + qsizetype(offset + count));
        if (turns)
            turns->append({start, audio.size() / 16000.0});
    }
    return audio;
}

long statusKilobytes(const char *field);

long peakResidentKilobytes()
{
    return statusKilobytes("VmHWM:");
}

// Starts the peak over from what is resident now, so a measurement is not hidden under the
// peak of what was made before it (three hours of audio are 690 MB). False when the kernel
// does not allow it.
bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

long statusKilobytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLong();
    return 0;
}

} // namespace

// Seconds of work per second of audio, on the calling thread.
static void BM_EmbeddingRealTimeFactor(benchmark::State &state)
{
    const double seconds = double(state.range(0));
    std::vector<float> audio;
    for (const auto &utterance : utterances()) {
        audio.insert(audio.end(), utterance.begin(), utterance.end());
        if (audio.size() >= size_t(seconds * 16000))
            break;
    }
    audio.resize(size_t(seconds * 16000));
    for (auto _ : state)
        benchmark::DoNotOptimize(SpeakerEmbeddingExtractor::embed(audio));
    state.counters["realTimeFactor"] =
        benchmark::Counter(double(state.iterations()) * seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmbeddingRealTimeFactor)->Arg(3)->Arg(15)->Unit(benchmark::kMillisecond);

// Grouping the turns of a long meeting: six voices, embeddings as the extractor makes them
// from the turns (a turn with under a second of speech has none, so three hours of these turns
// give some 3,500 embedded turns, and three and a half hours more than 4,000). Argument: the
// meeting's minutes.
static void BM_ClusterMeeting(benchmark::State &state)
{
    static std::map<int64_t, std::pair<int, QList<QList<float>>>> made;
    auto &[turnCount, embeddings] = made[state.range(0)];
    if (embeddings.isEmpty()) {
        QList<SpeakerTurn> turns;
        const std::vector<float> audio = meeting(double(state.range(0)) * 60, &turns);
        turnCount = int(turns.size());
        for (const SpeakerTurn &turn : turns) {
            const auto cut = std::span<const float>(audio).subspan(size_t(turn.start * 16000),
                                                                   size_t((turn.end - turn.start) * 16000));
            if (const auto features = SpeakerEmbeddingExtractor::measure(cut))
                embeddings.append(SpeakerEmbeddingExtractor::embedding(*features));
        }
    }
    std::vector<const QList<float> *> pointers;
    for (const auto &embedding : embeddings)
        pointers.push_back(&embedding);
    if (!resetPeakResident()) {
        state.SkipWithError("the peak resident memory cannot be reset here");
        return;
    }
    const long before = statusKilobytes("VmRSS:");
    int groups = 0;
    for (auto _ : state) {
        const std::vector<int> labels = SpeakerLabelingService::cluster(pointers, 0.72f);
        groups = 1 + *std::max_element(labels.begin(), labels.end());
    }
    state.counters["turns"] = turnCount;
    state.counters["embeddedTurns"] = double(pointers.size());
    state.counters["groups"] = groups;
    state.counters["peakGrowthMB"] = double(peakResidentKilobytes() - before) / 1024.0;
}
BENCHMARK(BM_ClusterMeeting)->ArgName("minutes")->Arg(180)->Arg(210)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole analysis of a three-hour meeting from memory: turns, embeddings, grouping.
static void BM_AnalyzeThreeHourMeeting(benchmark::State &state)
{
    static const std::vector<float> audio = meeting(3 * 3600);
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

namespace {

// A meeting of speech stored in a library as a recording leaves it, then compressed to `format`
// (none: kept raw).
struct StoredMeeting
{
    StoredMeeting(int minutes, std::optional<AudioPayloadFormat> format)
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        service = std::make_shared<SessionService>(stores.sessionIndex, keys);
        session.id = bench::await(service->createSession(QDateTime(QDate(2026, 2, 3), QTime(9, 0))));
        {
            const std::vector<float> audio = meeting(minutes * 60.0);
            session.duration = double(audio.size()) / 16000;
            bench::await(service->saveSession(session, {}));
            auto writer = service->openRetainedAudioWriter(session.id);
            for (size_t at = 0; at < audio.size(); at += 16000 * 10) {
                const size_t count = std::min<size_t>(16000 * 10, audio.size() - at);
                writer->append(QByteArray(reinterpret_cast<const char *>(audio.data() + at), qsizetype(count * sizeof(float))));
            }
            writer->finish();
        }
        if (format) {
            AudioCompressConditions conditions;
            conditions.fidelityPolicy = AudioFidelityPolicy::compressAfterAnalysis;
            compressed = !bench::await(service->compressRetainedAudio(session.id, conditions, *format)).has_value();
        }
        provider = std::make_shared<ImportedAudioPlaybackProvider>(keys, stores.sessionIndex);
    }

    QTemporaryDir dir;
    std::shared_ptr<bench::BenchmarkKeys> keys = std::make_shared<bench::BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SessionService> service;
    std::shared_ptr<ImportedAudioPlaybackProvider> provider;
    LibrarySession session;
    bool compressed = false;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

// The analysis of a stored session as the application runs it after a recording: the audio
// read from the encrypted library (and decoded when compressed), turns, embeddings, grouping.
// Arguments: the meeting's minutes; 0 raw audio, 1 Opus speech, 2 Opus high quality.
static void BM_AnalyzeStoredSession(benchmark::State &state)
{
    std::optional<AudioPayloadFormat> format;
    if (state.range(1) == 1)
        format = AudioPayloadFormat::opusSpeech;
    else if (state.range(1) == 2)
        format = AudioPayloadFormat::opusTransparent;
    const StoredMeeting stored(int(state.range(0)), format);
    if (format && !stored.compressed) {
        state.SkipWithError("the session's audio could not be compressed");
        return;
    }
    const SessionDiarizationService service(stored.provider, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    if (!resetPeakResident()) {
        state.SkipWithError("the peak resident memory cannot be reset here");
        return;
    }
    const long before = statusKilobytes("VmRSS:");
    int speakers = 0;
    bool decodedCompressed = false;
    double cpu = 0;
    for (auto _ : state) {
        const double started = processCpuSeconds();
        const SessionSpeakerBundle bundle = service.analyzeSpeakers(stored.session, {}, {}, CancellationToken::none());
        cpu += processCpuSeconds() - started;
        speakers = bundle.speakerCount();
        decodedCompressed = bundle.analyzedCompressedAudio;
    }
    if (decodedCompressed != format.has_value())
        state.SkipWithError("the analysis did not read the stored audio as stored");
    state.counters["speakers"] = speakers;
    state.counters["peakGrowthMB"] = double(peakResidentKilobytes() - before) / 1024.0;
    state.counters["cpuPerAudioSecond"] = cpu / double(state.iterations()) / stored.session.duration;
}
BENCHMARK(BM_AnalyzeStoredSession)
    ->ArgNames({"minutes", "format"})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Args({180, 0})
    ->Args({180, 1})
    ->Args({180, 2})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
