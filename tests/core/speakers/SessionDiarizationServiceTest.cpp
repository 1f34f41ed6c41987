#include "support/TestSession.h"
#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "core/speakers/SpeakerEvaluation.h"
#include "core/speakers/VoiceFixture.h"
#include "core/speakers/VoiceFrames.h"

#include "platform/AudioPlaybackProviding.h"
#include "support/FakeSpeakerEmbeddingExtractor.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace orvella;
using namespace orvella::core;
namespace voices = orvella::testing;

namespace {

// Session audio from memory.
class MemoryAudioProvider final : public AudioPlaybackProviding
{
public:
    explicit MemoryAudioProvider(std::vector<float> samples)
        : m_pcm(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)))
    {
    }
    std::optional<QString> audioRevision(const QString &) const override { return QStringLiteral("1"); }
    bool hasAudio(const QString &) const override { return true; }
    std::optional<AudioPayloadFormat> payloadFormat(const QString &) const override { return std::nullopt; }
    QByteArray retrieveAudio(const QString &, const ProgressHandler &progress, const CancellationToken &token) const override
    {
        token.checkCancellation();
        if (progress) {
            progress(0.5);
            progress(0.25); // a provider that reports out of order
            progress(1.0);
        }
        return m_pcm;
    }

private:
    QByteArray m_pcm;
};

// Session audio that can only be read in blocks of `blockSamples`: reading it whole fails the
// test.
class BlockAudioProvider final : public AudioPlaybackProviding
{
public:
    BlockAudioProvider(std::vector<float> samples, size_t blockSamples)
        : m_samples(std::move(samples))
        , m_blockSamples(blockSamples)
    {
    }
    std::optional<QString> audioRevision(const QString &) const override { return QStringLiteral("1"); }
    bool hasAudio(const QString &) const override { return true; }
    std::optional<AudioPayloadFormat> payloadFormat(const QString &) const override { return std::nullopt; }
    QByteArray retrieveAudio(const QString &, const ProgressHandler &, const CancellationToken &) const override
    {
        ADD_FAILURE() << "the session's audio was read whole";
        return {};
    }
    void readAudioBlocks(const QString &, const BlockHandler &consume, const ProgressHandler &,
                         const CancellationToken &token) const override
    {
        for (size_t at = 0; at < m_samples.size(); at += m_blockSamples) {
            token.checkCancellation();
            consume(std::span<const float>(m_samples).subspan(at, std::min(m_blockSamples, m_samples.size() - at)));
        }
    }

private:
    std::vector<float> m_samples;
    size_t m_blockSamples;
};

std::vector<float> backToBack(const QStringList &speakers, const QList<int> &texts, double pause)
{
    std::vector<float> all;
    for (qsizetype i = 0; i < speakers.size(); ++i) {
        std::vector<float> speech = voices::synthesiseVoice(speakers[i], voices::evaluationTexts().at(texts[i]));
        size_t first = 0, last = speech.size();
        while (first < last && std::abs(speech[first]) < 1e-3f)
            ++first;
        while (last > first && std::abs(speech[last - 1]) < 1e-3f)
            --last;
        all.insert(all.end(), size_t(pause * 16000), 0.0f);
        all.insert(all.end(), speech.begin() + qsizetype(first), speech.begin() + qsizetype(last));
    }
    all.insert(all.end(), 8000, 0.0f);
    return all;
}

// One voice's sentences or several voices' answers, each turn `pause` seconds after the last,
// with where each voice spoke; a turn's samples are scaled by its `gains` entry (1 without).
struct SpokenTurns
{
    std::vector<float> samples;
    std::vector<std::pair<double, double>> spans; // [start, end) of each turn, in seconds
};

SpokenTurns turnsSaying(const QStringList &speakers, const QStringList &texts, double pause, const QList<float> &gains = {})
{
    SpokenTurns spoken;
    for (qsizetype i = 0; i < speakers.size(); ++i) {
        const std::vector<float> speech = voices::synthesiseVoice(speakers[i], texts[i]);
        const auto [first, last] = orvella::testing::evaluation::speechBounds(speech);
        spoken.samples.insert(spoken.samples.end(), size_t(pause * 16000), 0.0f);
        const double start = double(spoken.samples.size()) / 16000;
        const float gain = i < gains.size() ? gains[i] : 1.0f;
        for (size_t s = first; s < last; ++s)
            spoken.samples.push_back(speech[s] * gain);
        spoken.spans.emplace_back(start, double(spoken.samples.size()) / 16000);
    }
    spoken.samples.insert(spoken.samples.end(), 8000, 0.0f);
    return spoken;
}

SpokenTurns turnsOf(const QStringList &speakers, const QList<int> &texts, double pause, const QList<float> &gains = {})
{
    QStringList said;
    for (int text : texts)
        said.append(voices::evaluationTexts().at(text));
    return turnsSaying(speakers, said, pause, gains);
}

// Seconds of [start, end) that a speaker's segments cover.
double secondsHeldBy(const SpeakerSessionData &speaker, double start, double end)
{
    double held = 0;
    for (const auto &segment : speaker.segments)
        held += std::max(0.0, std::min(end, segment.end) - std::max(start, segment.start));
    return held;
}

// Each voice's speech (`voices`: the voice of each of `spoken`'s turns) is held by one
// speaker, mostly.
void expectEachVoiceHeldByOneSpeaker(const SessionSpeakerBundle &bundle, const SpokenTurns &spoken,
                                     const QStringList &voices, const char *name)
{
    for (const QString &voice : QSet<QString>(voices.begin(), voices.end())) {
        double spokenSeconds = 0, mostHeld = 0;
        for (const SpeakerSessionData &speaker : bundle.speakerData) {
            double held = 0;
            for (qsizetype i = 0; i < voices.size(); ++i)
                if (voices[i] == voice)
                    held += secondsHeldBy(speaker, spoken.spans[size_t(i)].first, spoken.spans[size_t(i)].second);
            mostHeld = std::max(mostHeld, held);
        }
        for (qsizetype i = 0; i < voices.size(); ++i)
            if (voices[i] == voice)
                spokenSeconds += spoken.spans[size_t(i)].second - spoken.spans[size_t(i)].first;
        EXPECT_GE(mostHeld, 0.85 * spokenSeconds) << name << ": " << qPrintable(voice);
    }
}
class SessionDiarizationServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!voices::canSynthesiseVoices())
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    }
};

} // namespace

TEST_F(SessionDiarizationServiceTest, TurnFinderCutsWhereTheVoiceChangesWithoutAPause)
{
    const NeuralDiarizationService finder;
    ASSERT_TRUE(NeuralDiarizationService::bundledSegmentationModelURL());
    EXPECT_TRUE(finder.findTurns(std::vector<float>(5 * 16000, 0.0f), CancellationToken::none()).isEmpty());

    const std::vector<float> first = backToBack({QStringLiteral("en+m3")}, {0}, 0.0);
    const double change = double(first.size() - 8000) / 16000.0;
    const std::vector<float> audio = backToBack({QStringLiteral("en+m3"), QStringLiteral("en+f2")}, {0, 1}, 0.0);
    const QList<SpeakerTurn> turns = finder.findTurns(audio, CancellationToken::none());
    ASSERT_GE(turns.size(), 2);
    double nearest = 1e9;
    for (const SpeakerTurn &turn : turns)
        nearest = std::min(nearest, std::abs(turn.start - change));
    EXPECT_LT(nearest, 0.5) << "no turn starts near the change at " << change << " s";
    for (qsizetype i = 1; i < turns.size(); ++i)
        EXPECT_GE(turns[i].start, turns[i - 1].end);

    TaskHandle handle;
    handle.cancel();
    EXPECT_THROW(finder.findTurns(audio, handle.token()), CancellationError);
}

// In noise the pauses between turns are no quieter than the noise, so one stretch of speech holds
// every turn; between two close voices taking turns of 2 s the criterion stays positive across
// several changes, which are to be cut each near its place (one may be missed; a finder that cuts
// once per positive run finds two of the five). The finder errs towards cutting: one voice
// talking as long stays one speaker of the analysis.
TEST_F(SessionDiarizationServiceTest, TurnFinderCutsQuickTurnsOfCloseVoicesInNoiseAndOneVoiceStaysOneSpeaker)
{
    namespace evaluation = orvella::testing::evaluation;
    const NeuralDiarizationService finder;
    const QString low = QStringLiteral("en+m3"), other = QStringLiteral("en+m1");
    struct Case
    {
        const char *name;
        QStringList voices;
    };
    const Case cases[] = {
        {"two close voices taking turns", {low, other, low, other, low, other}},
        {"one voice", {low, low, low, low, low, low}},
    };
    for (const Case &c : cases) {
        std::vector<float> samples;
        std::vector<double> changes;
        for (qsizetype i = 0; i < c.voices.size(); ++i) {
            const std::vector<float> speech = voices::synthesiseVoice(c.voices[i], voices::evaluationTexts().at(i + 2));
            const auto [first, last] = evaluation::speechBounds(speech);
            if (i > 0 && c.voices[i] != c.voices[i - 1])
                changes.push_back(double(samples.size()) / 16000);
            samples.insert(samples.end(), speech.begin() + qsizetype(first),
                           speech.begin() + qsizetype(std::min(last, first + size_t(2 * 16000))));
        }
        evaluation::passThrough(samples, evaluation::Channel::noise10dB, 7);
        const QList<SpeakerTurn> turns = finder.findTurns(samples, CancellationToken::none());
        ASSERT_FALSE(turns.isEmpty()) << c.name;
        QStringList missed;
        for (double change : changes) {
            double nearest = 1e9;
            for (qsizetype i = 1; i < turns.size(); ++i)
                nearest = std::min(nearest, std::abs(turns[i].start - change));
            if (!(nearest < 0.5))
                missed.append(QString::number(change));
        }
        EXPECT_LE(missed.size(), 1) << c.name << ": no turn starts near the changes at " << qPrintable(missed.join(u", ")) << " s";
        if (changes.empty()) {
            const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                                    std::make_shared<NeuralDiarizationService>());
            const SessionSpeakerBundle bundle =
                service.analyzeSamples(QStringLiteral("20260301-090000"), samples, {}, {}, CancellationToken::none());
            EXPECT_EQ(bundle.speakerData.size(), 1) << c.name << ": its pieces are not one speaker";
        }
    }
}

TEST_F(SessionDiarizationServiceTest, AnalysisReportsRisingProgressUsesTheGivenExtractorAndStopsWhenCancelled)
{
    const std::vector<float> audio = backToBack({QStringLiteral("en+m3"), QStringLiteral("en+f2")}, {2, 3}, 0.6);
    auto provider = std::make_shared<MemoryAudioProvider>(audio);
    LibrarySession session;
    session.id = QStringLiteral("20260301-101500");
    session.duration = double(audio.size()) / 16000.0;

    // A scripted extractor: the analysis takes its embeddings, not the built-in ones.
    auto extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
    const SessionDiarizationService scripted(provider, std::make_shared<SpeakerLabelingService>(extractor), nullptr);
    TranscriptEntry entry;
    entry.id = 1;
    entry.phase = TranscriptEntryPhase::final;
    entry.start = 0.6;
    entry.duration = 5.0;
    entry.text = QStringLiteral("words");
    std::vector<double> reported;
    const SessionSpeakerBundle bundle = scripted.analyzeSpeakers(
        session, {entry}, [&reported](double value) { reported.push_back(value); }, CancellationToken::none());
    EXPECT_GE(extractor->computeCalls(), 1);
    ASSERT_EQ(bundle.speakerCount(), 1);
    EXPECT_EQ(bundle.speakerData[0].embedding, (QList<float>{1.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(bundle.usedVoiceTurns);
    EXPECT_FALSE(bundle.audioWasIncomplete);
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), 1.0);

    // Cancelled during the work: the analysis throws and reports nothing more afterwards.
    TaskHandle handle;
    const SessionDiarizationService real(provider, std::make_shared<SpeakerLabelingService>(),
                                         std::make_shared<NeuralDiarizationService>());
    int reportsAfterCancel = 0;
    bool cancelled = false;
    EXPECT_THROW(real.analyzeSpeakers(
                     session, {},
                     [&](double value) {
                         if (cancelled)
                             ++reportsAfterCancel;
                         if (value >= 0.35 && !cancelled) {
                             cancelled = true;
                             handle.cancel();
                         }
                     },
                     handle.token()),
                 CancellationError);
    EXPECT_TRUE(cancelled);
    EXPECT_LE(reportsAfterCancel, 1);

    // Without audio the analysis fails with the provider's error.
    const SessionDiarizationService none(nullptr, std::make_shared<SpeakerLabelingService>());
    EXPECT_THROW(none.analyzeSpeakers(session, {}, {}, CancellationToken::none()), SpeakerAnalysisError);
}

TEST_F(SessionDiarizationServiceTest, StoredSessionIsAnalysedBlockByBlockAsFromMemory)
{
    // Three voices taking turns, then one of them speaking on for a long stretch.
    const std::vector<float> audio = backToBack(
        {QStringLiteral("en+m3"), QStringLiteral("en+f2"), QStringLiteral("en-us+m7"), QStringLiteral("en+f2"),
         QStringLiteral("en+f2")},
        {0, 1, 2, 10, 4}, 0.4);
    LibrarySession session;
    session.id = QStringLiteral("20260301-111500");
    session.duration = double(audio.size()) / 16000.0;
    const SessionSpeakerBundle fromMemory =
        SessionDiarizationService(nullptr, std::make_shared<SpeakerLabelingService>(), std::make_shared<NeuralDiarizationService>())
            .analyzeSamples(session.id, audio, {}, {}, CancellationToken::none());
    EXPECT_GE(fromMemory.speakerCount(), 3);

    // Blocks of odd sizes, smaller and larger than the analysis' own.
    for (size_t block : {size_t(11025), size_t(16000 * 37 + 5)}) {
        auto provider = std::make_shared<BlockAudioProvider>(audio, block);
        const SessionDiarizationService service(provider, std::make_shared<SpeakerLabelingService>(),
                                                std::make_shared<NeuralDiarizationService>());
        const SessionSpeakerBundle stored = service.analyzeSpeakers(session, {}, {}, CancellationToken::none());
        EXPECT_FALSE(stored.audioWasIncomplete) << block;
        ASSERT_EQ(stored.speakerCount(), fromMemory.speakerCount()) << block;
        for (qsizetype i = 0; i < stored.speakerCount(); ++i) {
            EXPECT_EQ(stored.speakerData[i].embedding, fromMemory.speakerData[i].embedding) << block;
            EXPECT_EQ(stored.speakerData[i].totalSpeechDuration, fromMemory.speakerData[i].totalSpeechDuration) << block;
        }
        ASSERT_EQ(stored.activityIntervals.size(), fromMemory.activityIntervals.size()) << block;
        for (qsizetype i = 0; i < stored.activityIntervals.size(); ++i) {
            EXPECT_EQ(stored.activityIntervals[i].start, fromMemory.activityIntervals[i].start) << block;
            EXPECT_EQ(stored.activityIntervals[i].speakerId, fromMemory.activityIntervals[i].speakerId) << block;
        }
    }
}

TEST_F(SessionDiarizationServiceTest, OneVoiceInARoomOrInNoiseStaysOneSpeakerAndTwoVoicesStayTwo)
{
    // What reaches the analysis: the voices heard in a reverberant room (0.6 s to die away by
    // 60 dB), or under pink noise 20 or 10 dB below the speech.
    enum class Heard { room, noise20, noise10 };
    struct Case
    {
        const char *name;
        QStringList voices;
        QList<int> texts;
        Heard heard;
        int speakers;
    };
    const QString man = QStringLiteral("en+m3"), woman = QStringLiteral("en+f2"), other = QStringLiteral("en-us+m7");
    const Case cases[] = {
        {"a man's sentences in a room", {man, man, man, man, man, man}, {0, 1, 2, 3, 4, 5}, Heard::room, 1},
        {"a woman's sentences in a room", {woman, woman, woman, woman, woman, woman}, {6, 7, 12, 13, 14, 15}, Heard::room, 1},
        {"a man's sentences in noise at 20 dB", {other, other, other, other, other, other}, {0, 1, 2, 3, 4, 5}, Heard::noise20, 1},
        {"a woman's sentences in noise at 10 dB", {woman, woman, woman, woman, woman, woman}, {0, 1, 2, 3, 4, 5}, Heard::noise10, 1},
        {"a man and a woman in noise at 10 dB", {man, woman, man, woman, man, woman}, {6, 7, 12, 13, 14, 15}, Heard::noise10, 2},
    };
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    uint32_t seed = 5;
    for (const Case &c : cases) {
        SpokenTurns spoken = turnsOf(c.voices, c.texts, 0.3);
        if (c.heard == Heard::room) {
            orvella::testing::evaluation::reverberate(spoken.samples, seed++);
        } else {
            std::vector<float> noisy = spoken.samples;
            orvella::testing::evaluation::addPinkNoise(noisy, seed++);
            // The noise added at 20 dB, made 10 dB louder.
            const float scale = c.heard == Heard::noise10 ? std::sqrt(10.0f) : 1.0f;
            for (size_t i = 0; i < noisy.size(); ++i)
                spoken.samples[i] = std::clamp(spoken.samples[i] + scale * (noisy[i] - spoken.samples[i]), -1.0f, 1.0f);
        }
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260301-121500"), spoken.samples, {}, {}, CancellationToken::none());
        EXPECT_EQ(bundle.speakerCount(), c.speakers) << c.name;
        expectEachVoiceHeldByOneSpeaker(bundle, spoken, c.voices, c.name);
    }
}

TEST_F(SessionDiarizationServiceTest, AReverberantRoomIsToldFromAQuietPlaceAndFromNoise)
{
    // The same conversation heard cleanly, in two rooms, under noise and through a telephone line:
    // only the rooms sound reverberant.
    using orvella::testing::evaluation::Channel;
    const SpokenTurns spoken = turnsOf({QStringLiteral("en+m3"), QStringLiteral("en+f2"), QStringLiteral("en-us+m7")},
                                       {0, 1, 2}, 0.3);
    struct Case
    {
        const char *name;
        Channel channel;
        double decaySeconds; // of the room
        bool reverberant;
    };
    const Case cases[] = {
        {"clean", Channel::clean, 0, false},
        {"a room dying away in 0.6 s", Channel::reverberant, 0.6, true},
        {"a room dying away in 1 s", Channel::reverberant, 1.0, true},
        {"pink noise at 20 dB", Channel::noise, 0, false},
        {"pink noise at 10 dB", Channel::noise10dB, 0, false},
        {"a telephone line", Channel::telephoneLine, 0, false},
    };
    for (const Case &c : cases) {
        std::vector<float> samples = spoken.samples;
        if (c.channel == Channel::reverberant)
            orvella::testing::evaluation::reverberate(samples, 31, c.decaySeconds);
        else
            orvella::testing::evaluation::passThrough(samples, c.channel, 31);
        ASSERT_FALSE(samples.empty()) << c.name;
        EXPECT_EQ(NeuralDiarizationService::soundsReverberant(speakers::VoiceFrameTrack::of(samples), CancellationToken::none()),
                  c.reverberant)
            << c.name;
    }
    EXPECT_FALSE(NeuralDiarizationService::soundsReverberant(speakers::VoiceFrameTrack::of(std::vector<float>(32000, 0.0f)),
                                                             CancellationToken::none()))
        << "silence";
}

TEST_F(SessionDiarizationServiceTest, VoicesHoldingTheFloorInARoomAreFoundAsTheyAre)
{
    // Long stretches of one voice, several sentences in a row, heard in a reverberant room (0.6 s
    // to die away by 60 dB): one voice's sentences stay one speaker, two voices taking the floor
    // in turns are two, and each voice's speech is held by one speaker, mostly. Two men of alike
    // voices may come out with one speaker too many (measured: three; five when the speakers
    // merged there only as in a quiet place, one of the men split in two).
    struct Case
    {
        const char *name;
        QStringList voices;
        QList<int> texts;
        int speakers;
        int tooMany; // speakers beyond `speakers` allowed
    };
    const QString man = QStringLiteral("en+m3"), woman = QStringLiteral("en+f2"), other = QStringLiteral("en-us+m7");
    const Case cases[] = {
        {"a man's long monologue", {man, man, man, man, man, man, man, man}, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 0},
        {"a man and a woman, four sentences each in turn",
         {man, man, man, man, woman, woman, woman, woman, man, man, man, man, woman, woman, woman, woman},
         {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 10, 0}, 2, 0},
        {"two men, three sentences each in turn", {man, man, man, other, other, other, man, man, man, other, other, other},
         {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15}, 2, 1},
        {"a woman's long monologue", {woman, woman, woman, woman, woman, woman, woman, woman}, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 0},
    };
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    uint32_t seed = 41;
    for (const Case &c : cases) {
        SpokenTurns spoken = turnsOf(c.voices, c.texts, 0.3);
        orvella::testing::evaluation::reverberate(spoken.samples, seed++);
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260301-141500"), spoken.samples, {}, {}, CancellationToken::none());
        EXPECT_GE(bundle.speakerCount(), c.speakers) << c.name;
        EXPECT_LE(bundle.speakerCount(), c.speakers + c.tooMany) << c.name;
        expectEachVoiceHeldByOneSpeaker(bundle, spoken, c.voices, c.name);
    }
}

TEST_F(SessionDiarizationServiceTest, TurnsInARoomKeepOneVoiceOneSpeakerAndTwoVoicesTwo)
{
    // Voices heard in a reverberant room (0.6 s to die away by 60 dB; each case its own room),
    // their turns a short breath apart (0.15 s, which the room's ringing fills) or 0.3 s: one
    // voice's sentences stay one speaker, two voices stay two, each held by one speaker.
    // Measured before the analysis took the room's late ringing out: the two men holding the
    // floor came out as three speakers.
    struct Case
    {
        const char *name;
        QStringList voices;
        QList<int> texts;
        double pause;
        uint32_t room;
        int speakers;
    };
    const QString man = QStringLiteral("en+m3"), woman = QStringLiteral("en+f2"), other = QStringLiteral("en-us+m7");
    const Case cases[] = {
        {"a man's sentences", {man, man, man, man, man, man}, {0, 1, 2, 3, 4, 5}, 0.15, 61, 1},
        {"a woman's sentences", {woman, woman, woman, woman, woman, woman}, {6, 7, 12, 13, 14, 15}, 0.15, 62, 1},
        {"a man and a woman answering each other", {man, woman, man, woman, man, woman, man, woman},
         {0, 1, 2, 3, 4, 5, 6, 7}, 0.15, 63, 2},
        {"two men answering each other", {man, other, man, other, man, other, man, other}, {12, 13, 14, 15, 16, 17, 0, 1},
         0.15, 64, 2},
        {"two men holding the floor in turn", {man, man, man, other, other, other, man, man, man, other, other, other},
         {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15}, 0.3, 43, 2},
    };
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    for (const Case &c : cases) {
        SpokenTurns spoken = turnsOf(c.voices, c.texts, c.pause);
        orvella::testing::evaluation::reverberate(spoken.samples, c.room);
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260301-151500"), spoken.samples, {}, {}, CancellationToken::none());
        EXPECT_EQ(bundle.speakerCount(), c.speakers) << c.name;
        expectEachVoiceHeldByOneSpeaker(bundle, spoken, c.voices, c.name);
    }
}

TEST_F(SessionDiarizationServiceTest, TheRoomsLateRingingIsTakenOutOfTheFramesWhereSpeechHasStopped)
{
    // A man's sentences 0.5 s apart, heard in a reverberant room: without the late ringing, the
    // frames 0.1 to 0.3 s after each sentence (where only the room still rings) fall much further
    // than as heard, the frames amid the sentences far less; pitch stays as heard.
    SpokenTurns spoken = turnsOf({QStringLiteral("en+m3"), QStringLiteral("en+m3"), QStringLiteral("en+m3")}, {0, 1, 2}, 0.5);
    orvella::testing::evaluation::reverberate(spoken.samples, 71);
    const speakers::VoiceFrameTrack heard = speakers::VoiceFrameTrack::of(spoken.samples);
    const speakers::VoiceFrameTrack dry = NeuralDiarizationService::withoutRoomRinging(heard);
    ASSERT_EQ(dry.frameCount(), heard.frameCount());
    double ringingFall = 0, speechFall = 0;
    int ringingFrames = 0, speechFrames = 0;
    for (const auto &[start, end] : spoken.spans) {
        for (int f = int((end + 0.1) * 100); f < int((end + 0.3) * 100) && f < heard.frameCount(); ++f, ++ringingFrames)
            ringingFall += heard.energyDecibels(f) - dry.energyDecibels(f);
        const double middle = (start + end) / 2;
        for (int f = int((middle - 0.5) * 100); f < int((middle + 0.5) * 100); ++f, ++speechFrames)
            speechFall += heard.energyDecibels(f) - dry.energyDecibels(f);
    }
    ASSERT_GT(ringingFrames, 0);
    // Measured: 7.2 dB where the room rings, 3.4 dB amid the sentences.
    EXPECT_GE(ringingFall / ringingFrames, 5.0);
    EXPECT_LE(speechFall / speechFrames, 0.6 * ringingFall / ringingFrames);
    EXPECT_EQ(dry.pitch(heard.frameCount() / 2), heard.pitch(heard.frameCount() / 2));
}

TEST_F(SessionDiarizationServiceTest, AVoiceSpeakingAFewSecondsAmongLouderOnesIsFound)
{
    // Two voices carry the conversation; a third, 6 dB quieter, speaks twice, some 6 s in all;
    // in a quiet place or all in one reverberant room.
    struct Case
    {
        const char *name;
        QStringList voices;
        QList<int> texts;
        bool room = false;
    };
    const QString man = QStringLiteral("en+m3"), woman = QStringLiteral("en+f2"), other = QStringLiteral("en-us+m7"),
                  quiet = QStringLiteral("en+f4");
    const Case cases[] = {
        {"a woman among a man and a woman", {man, woman, man, quiet, woman, man, woman, quiet, man, woman}, {0, 1, 2, 13, 3, 4, 5, 17, 6, 7}},
        {"a woman among two men", {man, other, quiet, man, other, man, other, quiet, man, other}, {0, 1, 13, 2, 3, 4, 5, 17, 6, 7}},
        {"a woman among a man and a woman in a room", {man, woman, man, quiet, woman, man, woman, quiet, man, woman},
         {0, 1, 2, 13, 3, 4, 5, 17, 6, 7}, true},
    };
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    for (const Case &c : cases) {
        QList<float> gains;
        for (const QString &voice : c.voices)
            gains.append(voice == quiet ? 0.5f : 1.0f);
        SpokenTurns spoken = turnsOf(c.voices, c.texts, 0.4, gains);
        if (c.room)
            orvella::testing::evaluation::reverberate(spoken.samples, 23);
        double quietSeconds = 0;
        for (qsizetype i = 0; i < c.voices.size(); ++i)
            if (c.voices[i] == quiet)
                quietSeconds += spoken.spans[size_t(i)].second - spoken.spans[size_t(i)].first;
        ASSERT_GE(quietSeconds, 5.0) << c.name;
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260301-131500"), spoken.samples, {}, {}, CancellationToken::none());
        EXPECT_EQ(bundle.speakerCount(), 3) << c.name;
        // Some speaker holds most of the quiet voice's speech, and little else.
        bool found = false;
        for (const SpeakerSessionData &speaker : bundle.speakerData) {
            double held = 0;
            for (qsizetype i = 0; i < c.voices.size(); ++i)
                if (c.voices[i] == quiet)
                    held += secondsHeldBy(speaker, spoken.spans[size_t(i)].first, spoken.spans[size_t(i)].second);
            found = found || (held >= 0.7 * quietSeconds && speaker.totalSpeechDuration <= 1.5 * quietSeconds);
        }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(SessionDiarizationServiceTest, AWordAnsweredBetweenSentencesGoesToItsVoicesSpeaker)
{
    // Two voices take turns of whole sentences, a second apart; now and then one of them answers
    // with a word, under a second of speech: too little to embed, and too far from the turns
    // around it to join them. The speakers' frames tell whose each word is: it is that voice's
    // speaker's, not nobody's. In a quiet place, in a reverberant room and in 20 dB of noise.
    using orvella::testing::evaluation::Channel;
    struct Case
    {
        const char *name;
        std::optional<Channel> channel;
    };
    const Case cases[] = {{"quiet place", std::nullopt}, {"room", Channel::reverberant}, {"noise", Channel::noise}};
    const QString man = QStringLiteral("en+m3"), woman = QStringLiteral("en+f2");
    const QStringList &texts = voices::evaluationTexts();
    const QStringList who{man, woman, man, woman, man, woman, woman, man, woman, man, woman};
    const QStringList said{texts[0], texts[1], QStringLiteral("Yes."), texts[2], texts[3], QStringLiteral("Right."),
                           texts[4], texts[5], texts[6], QStringLiteral("Okay."), texts[7]};
    const QList<int> words{2, 5, 9};
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    for (const Case &c : cases) {
        SpokenTurns spoken = turnsSaying(who, said, 1.0);
        if (c.channel)
            orvella::testing::evaluation::passThrough(spoken.samples, *c.channel, 31);
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260301-133000"), spoken.samples, {}, {}, CancellationToken::none());
        EXPECT_EQ(bundle.speakerCount(), 2) << c.name;
        for (int word : words) {
            const auto [start, end] = spoken.spans[size_t(word)];
            ASSERT_LT(end - start, 1.0) << c.name << ": " << qPrintable(said[word]);
            // The speaker holding most of the word's voice's sentences holds the word.
            const SpeakerSessionData *own = nullptr;
            double mostHeld = 0;
            for (const SpeakerSessionData &speaker : bundle.speakerData) {
                double held = 0;
                for (qsizetype i = 0; i < who.size(); ++i)
                    if (who[i] == who[word] && !words.contains(int(i)))
                        held += secondsHeldBy(speaker, spoken.spans[size_t(i)].first, spoken.spans[size_t(i)].second);
                if (held > mostHeld) {
                    mostHeld = held;
                    own = &speaker;
                }
            }
            ASSERT_NE(own, nullptr) << c.name;
            EXPECT_GE(secondsHeldBy(*own, start, end), 0.7 * (end - start)) << c.name << ": " << qPrintable(said[word]);
        }
    }
}

TEST_F(SessionDiarizationServiceTest, ABreathWithinATurnIsItsSpeakersNotSilence)
{
    // Two voices take turns a second apart; within one of the woman's turns she pauses for
    // breath between two sentences, longer than the turn finder's pause and shorter than a
    // pause between turns. The turn is one stretch of her speech, the breath included.
    const QString man = QStringLiteral("en+m3"), woman = QStringLiteral("en+f2");
    const QStringList &texts = voices::evaluationTexts();
    const QStringList who{man, woman, woman, man, woman, man};
    const QStringList said{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]};
    SpokenTurns spoken = turnsSaying(who, said, 1.0);
    // The second sentence follows the first 0.45 s after it ends, not 1 s.
    constexpr double kBreath = 0.45;
    const size_t from = size_t((spoken.spans[2].first - 1.0) * 16000), cut = size_t((1.0 - kBreath) * 16000);
    spoken.samples.erase(spoken.samples.begin() + qsizetype(from), spoken.samples.begin() + qsizetype(from + cut));
    for (size_t i = 2; i < spoken.spans.size(); ++i) {
        spoken.spans[i].first -= double(cut) / 16000;
        spoken.spans[i].second -= double(cut) / 16000;
    }
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    const SessionSpeakerBundle bundle =
        service.analyzeSamples(QStringLiteral("20260301-134500"), spoken.samples, {}, {}, CancellationToken::none());
    ASSERT_EQ(bundle.speakerCount(), 2);
    const double breathStart = spoken.spans[1].second, breathEnd = spoken.spans[2].first;
    double mostHeld = 0;
    for (const SpeakerSessionData &speaker : bundle.speakerData)
        mostHeld = std::max(mostHeld, secondsHeldBy(speaker, spoken.spans[1].first, spoken.spans[2].second));
    EXPECT_GE(mostHeld, 0.95 * (spoken.spans[2].second - spoken.spans[1].first));
    bool breathHeld = false;
    for (const SpeakerSessionData &speaker : bundle.speakerData)
        breathHeld = breathHeld || secondsHeldBy(speaker, breathStart, breathEnd) >= 0.9 * (breathEnd - breathStart);
    EXPECT_TRUE(breathHeld);
}

TEST_F(SessionDiarizationServiceTest, AMeetingOfSeveralMinutesKeepsItsVoicesWithoutSpeakersMadeOfTwoVoicesTurns)
{
    // Four voices taking turns of 2 to 6 s some 0.1 to 0.5 s apart: now and then a turn holds the
    // end of one voice and the start of the next. Over a minute such turns are a few seconds; over
    // several minutes they group into "speakers" of their own, each holding more speech than a
    // speaker needs (two too many in five minutes, as many in ten).
    struct Case
    {
        int voices;
        double seconds;
        uint32_t seed;
    };
    const Case cases[] = {{4, 300, 99}, {4, 600, 99}};
    const SessionDiarizationService service(nullptr, std::make_shared<SpeakerLabelingService>(),
                                            std::make_shared<NeuralDiarizationService>());
    for (const Case &c : cases) {
        const auto spoken = orvella::testing::evaluation::conversation(c.voices, 0, c.seconds, c.seed);
        const SessionSpeakerBundle bundle =
            service.analyzeSamples(QStringLiteral("20260301-141500"), spoken.samples, {}, {}, CancellationToken::none());
        const auto score = orvella::testing::evaluation::scoreConversation(bundle, spoken);
        const QString name = QStringLiteral("%1 voices, %2 s").arg(c.voices).arg(c.seconds);
        EXPECT_LE(score.speakers, c.voices + 1) << qPrintable(name);
        EXPECT_EQ(score.voicesFound, c.voices) << qPrintable(name);
        EXPECT_LT(score.errorRate, 0.15) << qPrintable(name);
    }
}
