// The speaker analysis on held-out voices (tests/core/speakers/SpeakerEvaluation.h says which):
// prints the tables of conversations found, of voices recognised through other channels and of
// people never enrolled, and measures the stored-session analysis of long meetings (CPU time
// per second of audio and the peak memory it adds). BM_EvaluationConversations,
// BM_EvaluationTable and BM_RecognitionInEveryCondition give the figures of every condition
// (clean, a telephone line, 20 and 10 dB noise, a room, a lower level, a laptop microphone) on
// the held-out espeak-ng voices and those of other synthesisers (flite, festival). Run it with
// few threads: it is CPU-heavy.
#include "core/speakers/SpeakerEvaluation.h" // tests/: held-out voices and the scoring

#include "platform/AudioPlaybackProviding.h"

#include <benchmark/benchmark.h>

#include <QFile>

#include <sys/resource.h>

#include <cstdio>

using namespace orvella;
using namespace orvella::core;
namespace evaluation = orvella::testing::evaluation;

namespace {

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

bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A stored session's audio as the library hands it out: every read makes the PCM anew, as
// decrypting the file does, from a few minutes of speech repeated at shifting places; read in
// blocks, it comes in chunks of 64 KiB as the library's raw audio does. `inARoom`: the speech
// heard in a reverberant room.
class GeneratedMeetingAudio final : public AudioPlaybackProviding
{
public:
    explicit GeneratedMeetingAudio(double seconds, bool inARoom = false)
        : m_seconds(seconds)
    {
        const evaluation::Conversation part = evaluation::conversation(4, 0, 240, 99);
        m_speech = part.samples;
        if (inARoom)
            evaluation::reverberate(m_speech, 7);
    }
    std::optional<QString> audioRevision(const QString &) const override { return QStringLiteral("1"); }
    bool hasAudio(const QString &) const override { return true; }
    std::optional<AudioPayloadFormat> payloadFormat(const QString &) const override { return AudioPayloadFormat::pcmFloat32; }
    QByteArray retrieveAudio(const QString &, const ProgressHandler &progress, const CancellationToken &token) const override
    {
        const size_t total = size_t(m_seconds * 16000);
        QByteArray pcm(qsizetype(total * sizeof(float)), Qt::Uninitialized);
        auto *out = reinterpret_cast<float *>(pcm.data());
        size_t at = 0, offset = 0;
        while (at < total) {
            token.checkCancellation();
            const size_t count = std::min(total - at, m_speech.size() - offset);
            std::copy_n(m_speech.begin() + qsizetype(offset), count, out + at);
            at += count;
            offset = (offset + count + 16000 * 7) % m_speech.size();
            if (progress)
                progress(double(at) / double(total));
        }
        return pcm;
    }
    void readAudioBlocks(const QString &, const BlockHandler &consume, const ProgressHandler &progress,
                         const CancellationToken &token) const override
    {
        const size_t total = size_t(m_seconds * 16000);
        std::vector<float> block;
        size_t at = 0, offset = 0;
        while (at < total) {
            token.checkCancellation();
            const size_t count = std::min({total - at, m_speech.size() - offset, size_t(16384)});
            block.assign(m_speech.begin() + qsizetype(offset), m_speech.begin() + qsizetype(offset + count));
            consume(block);
            at += count;
            offset += count;
            if (offset >= m_speech.size())
                offset = (offset + 16000 * 7) % m_speech.size();
            if (progress)
                progress(double(at) / double(total));
        }
    }

private:
    double m_seconds;
    std::vector<float> m_speech;
};

} // namespace

// Conversations of three and four voices with turns of 2 to 6 s: the held-out voices, and the
// reference voices the grouping was tuned on (for comparison; not a measure of quality).
static void conversationsOf(benchmark::State &state, evaluation::VoiceSet set,
                            evaluation::Channel channel = evaluation::Channel::clean,
                            evaluation::ConversationScore (*analyse)(const evaluation::Conversation &) = evaluation::analyseConversation)
{
    const std::vector<evaluation::Conversation> spoken = evaluation::conversations(set, channel);
    std::vector<evaluation::ConversationScore> scores;
    for (auto _ : state) {
        scores.clear();
        for (const auto &conversation : spoken)
            scores.push_back(analyse(conversation));
    }
    std::printf("\n%-40s %6s %6s %9s %11s %7s\n", "conversation", "voices", "found", "speakers", "unassigned", "DER");
    int allFound = 0, fewUnassigned = 0, fewErrors = 0;
    double worstUnassigned = 0, worstErrorRate = 0, unassigned = 0, errorRate = 0;
    for (size_t i = 0; i < spoken.size(); ++i) {
        const auto &score = scores[i];
        std::printf("%-40s %6d %6d %9d %10.1f%% %6.1f%%\n", qPrintable(spoken[i].name), score.voices, score.voicesFound,
                    score.speakers, 100 * score.unassigned, 100 * score.errorRate);
        allFound += score.voicesFound == score.voices ? 1 : 0;
        fewUnassigned += score.unassigned < 0.05 ? 1 : 0;
        fewErrors += score.errorRate < 0.10 ? 1 : 0;
        worstUnassigned = std::max(worstUnassigned, score.unassigned);
        worstErrorRate = std::max(worstErrorRate, score.errorRate);
        unassigned += score.unassigned / double(spoken.size());
        errorRate += score.errorRate / double(spoken.size());
    }
    state.counters["files"] = double(spoken.size());
    state.counters["filesWithAllVoices"] = allFound;
    state.counters["filesUnassignedUnder5"] = fewUnassigned;
    state.counters["filesDERUnder10"] = fewErrors;
    state.counters["meanUnassignedPercent"] = 100 * unassigned;
    state.counters["meanDERPercent"] = 100 * errorRate;
    state.counters["worstUnassignedPercent"] = 100 * worstUnassigned;
    state.counters["worstDERPercent"] = 100 * worstErrorRate;
}

// Through each channel: as the stored-session analysis finds them, and as a recording's own
// grouping does at its stop (over the frames its pipeline measured).
static void BM_ConversationsOfHeldOutVoices(benchmark::State &state, evaluation::Channel channel)
{
    conversationsOf(state, evaluation::VoiceSet::heldOut, channel);
}
BENCHMARK_CAPTURE(BM_ConversationsOfHeldOutVoices, clean, evaluation::Channel::clean)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfHeldOutVoices, noise20dB, evaluation::Channel::noise)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfHeldOutVoices, reverberant, evaluation::Channel::reverberant)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

static void BM_ConversationsOfHeldOutVoicesAsRecorded(benchmark::State &state, evaluation::Channel channel)
{
    conversationsOf(state, evaluation::VoiceSet::heldOut, channel, evaluation::analyseConversationAsRecorded);
}
BENCHMARK_CAPTURE(BM_ConversationsOfHeldOutVoicesAsRecorded, clean, evaluation::Channel::clean)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfHeldOutVoicesAsRecorded, noise20dB, evaluation::Channel::noise)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfHeldOutVoicesAsRecorded, reverberant, evaluation::Channel::reverberant)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

static void BM_ConversationsOfFittingVoices(benchmark::State &state, evaluation::Channel channel)
{
    conversationsOf(state, evaluation::VoiceSet::fitting, channel);
}
BENCHMARK_CAPTURE(BM_ConversationsOfFittingVoices, clean, evaluation::Channel::clean)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfFittingVoices, noise20dB, evaluation::Channel::noise)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfFittingVoices, reverberant, evaluation::Channel::reverberant)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The reference voices in every condition of the evaluation, as the stored-session analysis finds
// them: the conversations of short turns, and lively ones of two to four voices (turns of 1.5 to
// 10.5 s, some overlapping) as the evaluation's other synthesisers hold them, each made cleanly and
// heard whole through the condition. What the analysis may be examined and tuned on, beside
// BM_EvaluationConversations, which it is judged on.
static void BM_FittingVoicesInEveryCondition(benchmark::State &state, evaluation::Channel channel)
{
    std::vector<evaluation::Conversation> spoken = evaluation::conversations(evaluation::VoiceSet::fitting);
    uint32_t seed = 901;
    for (const auto &[voices, first] : {std::pair{2, 0}, std::pair{2, 7}, std::pair{2, 13}, std::pair{2, 20}, std::pair{3, 3},
                                        std::pair{3, 11}, std::pair{3, 17}, std::pair{4, 5}, std::pair{4, 9}, std::pair{4, 22}})
        spoken.push_back(evaluation::livelyConversation(voices, first, 60, seed++, evaluation::VoiceSet::fitting));
    seed = 7001;
    for (evaluation::Conversation &conversation : spoken)
        evaluation::passThrough(conversation.samples, channel, seed++);
    std::vector<evaluation::ConversationScore> scores;
    for (auto _ : state) {
        scores.clear();
        for (const auto &conversation : spoken)
            scores.push_back(evaluation::analyseConversation(conversation));
    }
    std::printf("\n%s\n%-44s %6s %6s %9s %8s\n", evaluation::channelName(channel), "conversation", "voices", "found",
                "speakers", "DER");
    double mean = 0, worst = 0;
    int under15 = 0, tooMany = 0, twoTooMany = 0;
    for (size_t i = 0; i < spoken.size(); ++i) {
        const auto &s = scores[i];
        std::printf("%-44s %6d %6d %9d %7.1f%%\n", qPrintable(spoken[i].name), s.voices, s.voicesFound, s.speakers,
                    100 * s.errorRate);
        mean += s.errorRate / double(spoken.size());
        worst = std::max(worst, s.errorRate);
        under15 += s.errorRate < 0.15 ? 1 : 0;
        tooMany += std::max(0, s.speakers - s.voices);
        twoTooMany += s.speakers - s.voices > 1 ? 1 : 0;
    }
    state.counters["files"] = double(spoken.size());
    state.counters["meanDERPercent"] = 100 * mean;
    state.counters["worstDERPercent"] = 100 * worst;
    state.counters["filesDERUnder15"] = under15;
    state.counters["speakersTooMany"] = tooMany;
    state.counters["filesTwoTooMany"] = twoTooMany;
}
BENCHMARK_CAPTURE(BM_FittingVoicesInEveryCondition, clean, evaluation::Channel::clean)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_FittingVoicesInEveryCondition, telephoneLine, evaluation::Channel::telephoneLine)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FittingVoicesInEveryCondition, noise20dB, evaluation::Channel::noise)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_FittingVoicesInEveryCondition, noise10dB, evaluation::Channel::noise10dB)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FittingVoicesInEveryCondition, reverberant, evaluation::Channel::reverberant)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FittingVoicesInEveryCondition, laptopMicrophone, evaluation::Channel::laptopMicrophone)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The reference voices' conversations as a recording's own grouping sees them (over the frames
// its pipeline measured): where the recording's grouping may be examined
// beside the stored analysis's (BM_ConversationsOfFittingVoices) without looking at the voices
// it is judged on.
static void BM_ConversationsOfFittingVoicesAsRecorded(benchmark::State &state, evaluation::Channel channel)
{
    conversationsOf(state, evaluation::VoiceSet::fitting, channel, evaluation::analyseConversationAsRecorded);
}
BENCHMARK_CAPTURE(BM_ConversationsOfFittingVoicesAsRecorded, clean, evaluation::Channel::clean)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfFittingVoicesAsRecorded, noise20dB, evaluation::Channel::noise)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ConversationsOfFittingVoicesAsRecorded, reverberant, evaluation::Channel::reverberant)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Calls of two reference voices in long turns of whole sentences, each voice saying different
// things (half of the calls say each sentence twice): how often one voice's sentences are taken
// for several speakers. The reference voices only, for comparison.
static void BM_CallsOfFittingVoices(benchmark::State &state)
{
    const QStringList sentences{
        QStringLiteral("Could you share the slides from yesterday so I can add the numbers from the survey?"),
        QStringLiteral("The customer asked whether the new version will run on their older laptops as well."),
        QStringLiteral("We should move the workshop to the afternoon because half of the team travels in the morning."),
        QStringLiteral("I checked the logs again and the error only happens when the network drops for a moment."),
        QStringLiteral("Let me summarise what we agreed so that nobody leaves this call with a different picture."),
        QStringLiteral("The printer on the third floor has been broken for a week and nobody seems to care."),
        QStringLiteral("My daughter starts school next month, so I will work from home on Wednesdays."),
        QStringLiteral("Honestly the old design was easier to read, but the new colours look much friendlier."),
        QStringLiteral("If the contract arrives before Friday we can still deliver everything in March."),
        QStringLiteral("Our biggest risk is the data migration, everything else is routine work by now."),
        QStringLiteral("I would rather test it with five real users than write another long document about it."),
        QStringLiteral("The train was late again, so I missed the first ten minutes of the presentation.")};
    const QStringList &voices = evaluation::fittingVoices();
    std::vector<evaluation::Conversation> calls;
    for (int pair = 0; pair < 14; ++pair) {
        const QString first = voices[pair];
        const QString second = voices[(pair + 7 + pair % 5) % voices.size()];
        const bool repeated = pair % 2 == 0;
        evaluation::Conversation call;
        call.voices = 2;
        call.name = QStringLiteral("%1 and %2%3").arg(first, second, repeated ? QStringLiteral(", twice") : QString());
        for (int round = 0; round < (repeated ? 2 : 1); ++round)
            for (int turn = 0; turn < (repeated ? 6 : 10); ++turn) {
                const int voice = turn % 2;
                const std::vector<float> sentence = evaluation::speak(voice ? second : first, sentences[(pair * 3 + turn) % sentences.size()],
                                                                      150, evaluation::Channel::clean);
                const auto [begin, end] = evaluation::speechBounds(sentence);
                const double start = double(call.samples.size()) / 16000;
                call.samples.insert(call.samples.end(), sentence.begin() + qsizetype(begin), sentence.begin() + qsizetype(end));
                call.truth.push_back({start, double(call.samples.size()) / 16000, voice});
                call.samples.insert(call.samples.end(), size_t(0.6 * 16000), 0.0f);
            }
        calls.push_back(std::move(call));
    }
    std::vector<evaluation::ConversationScore> scores;
    for (auto _ : state) {
        scores.clear();
        for (const auto &call : calls)
            scores.push_back(evaluation::analyseConversation(call));
    }
    std::printf("\n%-60s %9s %7s\n", "call", "speakers", "DER");
    int twoSpeakers = 0;
    double errorRate = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::printf("%-60s %9d %6.1f%%\n", qPrintable(calls[i].name), scores[i].speakers, 100 * scores[i].errorRate);
        twoSpeakers += scores[i].speakers == 2 && scores[i].voicesFound == 2 ? 1 : 0;
        errorRate += scores[i].errorRate / double(calls.size());
    }
    state.counters["calls"] = double(calls.size());
    state.counters["callsWithTwoSpeakers"] = twoSpeakers;
    state.counters["meanDERPercent"] = 100 * errorRate;
}
BENCHMARK(BM_CallsOfFittingVoices)->Unit(benchmark::kSecond)->Iterations(1);

// Each voice enrolled cleanly, then heard through each channel; and the same with its own
// profile removed. Of the held-out voices (0) and of the reference set the extractor is fitted on (1).
static void BM_RecognitionThroughChannels(benchmark::State &state)
{
    using evaluation::Channel;
    const Channel channels[] = {Channel::clean,     Channel::bassUp, Channel::trebleUp,   Channel::telephone,
                                Channel::noise,     Channel::noise10dB, Channel::reverberant};
    const auto set = state.range(0) == 0 ? evaluation::VoiceSet::heldOut : evaluation::VoiceSet::fitting;
    std::vector<evaluation::RecognitionScore> enrolled, strangers;
    for (auto _ : state) {
        enrolled.clear();
        strangers.clear();
        for (Channel channel : channels) {
            enrolled.push_back(evaluation::recognise(channel, false, set));
            strangers.push_back(evaluation::recognise(channel, true, set));
        }
    }
    std::printf("\n%s voices\n%-26s %6s %10s %14s %10s %14s %10s %12s\n",
                set == evaluation::VoiceSet::heldOut ? "held-out" : "fitting", "enrolled voice heard", "trials",
                "bound own", "suggested own", "nothing", "bound other", "lowest own", "highest other");
    for (size_t i = 0; i < enrolled.size(); ++i) {
        const auto &s = enrolled[i];
        const int nothing = s.trials - s.boundToOwn - s.suggestedOwn - s.boundToOther - s.suggestedOther;
        std::printf("%-26s %6d %9.0f%% %13.0f%% %9.0f%% %14d %10.2f %12.2f\n", evaluation::channelName(channels[i]),
                    s.trials, 100.0 * s.boundToOwn / s.trials, 100.0 * s.suggestedOwn / s.trials,
                    100.0 * nothing / s.trials, s.boundToOther, s.lowestOwn, s.highestOther);
    }
    std::printf("\n%-26s %6s %14s %14s\n", "never enrolled, heard", "trials", "bound to other", "suggested other");
    for (size_t i = 0; i < strangers.size(); ++i) {
        const auto &s = strangers[i];
        std::printf("%-26s %6d %14d %13.0f%%\n", evaluation::channelName(channels[i]), s.trials, s.boundToOther,
                    100.0 * s.suggestedOther / s.trials);
    }
    state.counters["cleanBoundOwnPercent"] = 100.0 * enrolled[0].boundToOwn / enrolled[0].trials;
    state.counters["telephoneOwnPercent"] =
        100.0 * (enrolled[3].boundToOwn + enrolled[3].suggestedOwn) / enrolled[3].trials;
    double worstOwn = 100;
    for (const auto &s : enrolled)
        worstOwn = std::min(worstOwn, 100.0 * (s.boundToOwn + s.suggestedOwn) / s.trials);
    state.counters["worstChannelOwnPercent"] = worstOwn;
    int boundStrangers = 0;
    for (const auto &s : strangers)
        boundStrangers += s.boundToOther;
    state.counters["strangersBound"] = boundStrangers;
}
BENCHMARK(BM_RecognitionThroughChannels)->ArgName("fittingSet")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// ---- Every condition: the tables of the evaluation -------------------------------------------

namespace {

// One condition's figures over the conversations of evaluationConversations().
struct ConditionFigures
{
    int files = 0;
    double meanErrorRate = 0, worstErrorRate = 0;
    int filesUnder10 = 0, filesUnder15 = 0;
    int speakersTooMany = 0;          // over all files
    int filesTwoOrMoreTooMany = 0;    // files with more than one speaker too many
    int mostTooMany = 0;
    int filesVoiceMissing = 0;        // files where some voice has no speaker of its own
    double recordedMeanErrorRate = 0, recordedWorstErrorRate = 0;
    int recordedFilesUnder20 = 0;
};

std::map<evaluation::Channel, ConditionFigures> &conditionFigures()
{
    static std::map<evaluation::Channel, ConditionFigures> figures;
    return figures;
}

} // namespace

// The conversations of evaluationConversations() through one condition, by the stored-session
// analysis and by a recording's own grouping: each file's line, and the condition's row kept
// for the table that BM_EvaluationTable prints.
static void BM_EvaluationConversations(benchmark::State &state, evaluation::Channel channel)
{
    const std::vector<evaluation::Conversation> spoken = evaluation::evaluationConversations(channel);
    std::vector<evaluation::ConversationScore> stored, recorded;
    for (auto _ : state) {
        stored.clear();
        recorded.clear();
        for (const auto &conversation : spoken) {
            stored.push_back(evaluation::analyseConversation(conversation));
            recorded.push_back(evaluation::analyseConversationAsRecorded(conversation));
        }
    }
    ConditionFigures figures;
    figures.files = int(spoken.size());
    std::printf("\n%s\n%-44s %6s %6s %9s %8s %10s %10s\n", evaluation::channelName(channel), "conversation", "voices",
                "found", "speakers", "DER", "recorded", "rec. DER");
    for (size_t i = 0; i < spoken.size(); ++i) {
        const auto &s = stored[i];
        const auto &r = recorded[i];
        std::printf("%-44s %6d %6d %9d %7.1f%% %10d %9.1f%%\n", qPrintable(spoken[i].name), s.voices, s.voicesFound, s.speakers,
                    100 * s.errorRate, r.speakers, 100 * r.errorRate);
        const int tooMany = std::max(0, s.speakers - s.voices);
        figures.meanErrorRate += s.errorRate / double(spoken.size());
        figures.worstErrorRate = std::max(figures.worstErrorRate, s.errorRate);
        figures.filesUnder10 += s.errorRate < 0.10 ? 1 : 0;
        figures.filesUnder15 += s.errorRate < 0.15 ? 1 : 0;
        figures.speakersTooMany += tooMany;
        figures.filesTwoOrMoreTooMany += tooMany > 1 ? 1 : 0;
        figures.mostTooMany = std::max(figures.mostTooMany, tooMany);
        figures.filesVoiceMissing += s.voicesFound < s.voices ? 1 : 0;
        figures.recordedMeanErrorRate += r.errorRate / double(spoken.size());
        figures.recordedWorstErrorRate = std::max(figures.recordedWorstErrorRate, r.errorRate);
        figures.recordedFilesUnder20 += r.errorRate < 0.20 ? 1 : 0;
    }
    conditionFigures()[channel] = figures;
    state.counters["meanDERPercent"] = 100 * figures.meanErrorRate;
    state.counters["worstDERPercent"] = 100 * figures.worstErrorRate;
    state.counters["filesDERUnder15"] = figures.filesUnder15;
    state.counters["speakersTooMany"] = figures.speakersTooMany;
    state.counters["recordedMeanDERPercent"] = 100 * figures.recordedMeanErrorRate;
}
BENCHMARK_CAPTURE(BM_EvaluationConversations, clean, evaluation::Channel::clean)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EvaluationConversations, telephoneLine, evaluation::Channel::telephoneLine)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_EvaluationConversations, noise20dB, evaluation::Channel::noise)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EvaluationConversations, noise10dB, evaluation::Channel::noise10dB)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EvaluationConversations, reverberant, evaluation::Channel::reverberant)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_EvaluationConversations, quieter, evaluation::Channel::quieter)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EvaluationConversations, laptopMicrophone, evaluation::Channel::laptopMicrophone)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The conditions measured above in one table.
static void BM_EvaluationTable(benchmark::State &state)
{
    for (auto _ : state) {
    }
    std::printf("\n%-30s | %-44s | %s\n", "", "stored-session analysis", "recording's own grouping");
    std::printf("%-30s | %5s %6s %6s %5s %5s %8s %5s %6s | %6s %6s %5s\n", "condition", "files", "mean", "worst", "<10%",
                "<15%", "too many", ">1 too", "missed", "mean", "worst", "<20%");
    for (evaluation::Channel channel : evaluation::evaluationChannels()) {
        const auto it = conditionFigures().find(channel);
        if (it == conditionFigures().end())
            continue;
        const ConditionFigures &f = it->second;
        std::printf("%-30s | %5d %5.1f%% %5.1f%% %5d %5d %8d %6d %6d | %5.1f%% %5.1f%% %5d\n", evaluation::channelName(channel),
                    f.files, 100 * f.meanErrorRate, 100 * f.worstErrorRate, f.filesUnder10, f.filesUnder15, f.speakersTooMany,
                    f.filesTwoOrMoreTooMany, f.filesVoiceMissing, 100 * f.recordedMeanErrorRate, 100 * f.recordedWorstErrorRate,
                    f.recordedFilesUnder20);
    }
}
BENCHMARK(BM_EvaluationTable)->Iterations(1);

// Every voice of the held-out espeak-ng set and of the other synthesisers enrolled cleanly, then
// heard through each condition: bound to its own profile, suggested, nothing, bound to someone
// else; and the same voices never enrolled, with every other voice enrolled.
static void BM_RecognitionInEveryCondition(benchmark::State &state)
{
    const std::vector<evaluation::Channel> &channels = evaluation::evaluationChannels();
    const QStringList voices = evaluation::recognitionVoices();
    std::vector<evaluation::RecognitionScore> enrolled, strangers;
    for (auto _ : state) {
        enrolled.clear();
        strangers.clear();
        for (evaluation::Channel channel : channels) {
            enrolled.push_back(evaluation::recogniseAmong(voices, channel, false));
            strangers.push_back(evaluation::recogniseAmong(voices, channel, true));
        }
    }
    std::printf("\n%d voices (%lld held-out espeak-ng, %lld of other synthesisers)\n", int(voices.size()),
                static_cast<long long>(evaluation::heldOutVoices().size()),
                static_cast<long long>(evaluation::otherSynthesiserVoices().size()));
    std::printf("%-30s %6s %10s %10s %8s %12s %12s %6s %7s | %14s %14s\n", "condition", "trials", "bound own", "suggested",
                "nothing", "bound other", "sugg. other", "lowest", "highest", "stranger bound", "stranger sugg.");
    int strangersBound = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        const auto &e = enrolled[i];
        const auto &s = strangers[i];
        const int nothing = e.trials - e.boundToOwn - e.suggestedOwn - e.boundToOther - e.suggestedOther;
        const auto percent = [](int count, int trials) { return trials > 0 ? 100.0 * count / trials : 0.0; };
        std::printf("%-30s %6d %9.0f%% %9.0f%% %7.0f%% %11.0f%% %11.0f%% %6.2f %7.2f | %13.0f%% %13.0f%%\n",
                    evaluation::channelName(channels[i]), e.trials, percent(e.boundToOwn, e.trials),
                    percent(e.suggestedOwn, e.trials), percent(nothing, e.trials), percent(e.boundToOther, e.trials),
                    percent(e.suggestedOther, e.trials), e.lowestOwn, e.highestOther, percent(s.boundToOther, s.trials),
                    percent(s.suggestedOther, s.trials));
        strangersBound += s.boundToOther;
    }
    state.counters["strangersBound"] = strangersBound;
}
BENCHMARK(BM_RecognitionInEveryCondition)->Unit(benchmark::kSecond)->Iterations(1);

// The analysis of a stored session of `minutes`, read through the audio provider: CPU seconds
// per second of audio and the peak memory the analysis adds to the process.
static void BM_StoredSessionAnalysis(benchmark::State &state)
{
    const double seconds = double(state.range(0)) * 60;
    auto audio = std::make_shared<GeneratedMeetingAudio>(seconds);
    const SessionDiarizationService service(audio, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    LibrarySession session;
    session.id = QStringLiteral("20260301-090000");
    session.duration = seconds;
    if (!resetPeakResident()) {
        state.SkipWithError("the peak resident memory cannot be reset here");
        return;
    }
    const long before = statusKilobytes("VmRSS:");
    const double cpuBefore = processCpuSeconds();
    int speakers = 0;
    for (auto _ : state)
        speakers = service.analyzeSpeakers(session, {}, {}, CancellationToken::none()).speakerCount();
    state.counters["cpuPerAudioSecond"] = (processCpuSeconds() - cpuBefore) / (seconds * double(state.iterations()));
    state.counters["peakExtraMB"] = double(statusKilobytes("VmHWM:") - before) / 1024.0;
    state.counters["speakers"] = speakers;
}
BENCHMARK(BM_StoredSessionAnalysis)
    ->ArgNames({"minutes", "room"})
    ->Args({60, 0})
    ->Args({180, 0})
    ->Args({60, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// What a recording of `minutes` (the same generated meeting, heard as system audio) costs at its
// stop: the recording's pipeline measures the voice frames while it records (processor seconds
// per second of audio, spread over the recording), and the stop finds the speakers over them
// (processor seconds in all, and per second of audio beside the stored analysis's). The frames'
// memory is what the recording holds until the stop.
static void BM_RecordingStopAnalysis(benchmark::State &state)
{
    const double seconds = double(state.range(0)) * 60;
    const GeneratedMeetingAudio audio(seconds);
    RecordingPipeline pipeline(VoiceActivitySettings::forConfiguration(OrvellaConfiguration{}), false, true, nullptr,
                               [](SpeechSegment) {});
    pipeline.keepVoiceFrames();
    const double recordingBefore = processCpuSeconds();
    qint64 at = 0;
    audio.readAudioBlocks(
        QStringLiteral("20260301-090000"),
        [&](std::span<const float> block) {
            pipeline.push(AudioSource::systemAudio, at, block, at + qint64(block.size()));
            at += qint64(block.size());
        },
        {}, CancellationToken::none());
    pipeline.flush(at);
    const double recordingCpu = processCpuSeconds() - recordingBefore;
    const RecordedVoiceFrames frames = pipeline.takeVoiceFrames();
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    const double cpuBefore = processCpuSeconds();
    int speakers = 0;
    for (auto _ : state)
        speakers = service.analyzeRecordedFrames(QStringLiteral("20260301-090000"), frames, {}, CancellationToken::none())
                       .speakerCount();
    const double stopCpu = (processCpuSeconds() - cpuBefore) / double(state.iterations());
    state.counters["recordingCpuPerAudioSecond"] = recordingCpu / seconds;
    state.counters["stopCpuSeconds"] = stopCpu;
    state.counters["stopCpuPerAudioSecond"] = stopCpu / seconds;
    state.counters["framesMB"] = double(frames.systemAudio->frameCount()) * (3 * sizeof(float) + 24 * sizeof(std::int16_t))
                                 / (1024.0 * 1024.0);
    state.counters["speakers"] = speakers;
}
BENCHMARK(BM_RecordingStopAnalysis)->ArgName("minutes")->Arg(60)->Arg(180)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
