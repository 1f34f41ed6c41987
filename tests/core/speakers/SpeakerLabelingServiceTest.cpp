#include "core/speakers/AudioSegmentExtractor.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerLabelingService.h"

#include "support/FakeSpeakerEmbeddingExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace orvella;
using namespace orvella::core;

namespace {

// A unit vector of three entries at `degrees` around the first axis, tilted by `lift` degrees
// towards the third: groups are made of vectors near one angle.
QList<float> direction(double degrees, double lift = 0)
{
    const double a = degrees * 3.14159265358979323846 / 180.0, b = lift * 3.14159265358979323846 / 180.0;
    return {float(std::cos(a) * std::cos(b)), float(std::sin(a) * std::cos(b)), float(std::sin(b))};
}

std::vector<int> clusterAll(const QList<QList<float>> &embeddings, float threshold = 0.72f)
{
    std::vector<const QList<float> *> pointers;
    for (const auto &embedding : embeddings)
        pointers.push_back(&embedding);
    return SpeakerLabelingService::cluster(pointers, threshold);
}

EmbeddedTurn turn(double start, double end, QList<float> embedding, std::optional<AudioSource> source = AudioSource::systemAudio)
{
    return EmbeddedTurn{start, end, source, std::move(embedding)};
}

} // namespace

TEST(SpeakerLabelingServiceTest, GroupsAtTheThresholdByCentroidSimilarity)
{
    struct Case
    {
        const char *name;
        QList<QList<float>> embeddings;
        std::vector<int> labels;
    };
    const std::vector<Case> cases{
        {"nothing", {}, {}},
        {"one", {direction(0)}, {0}},
        // Three tight groups (within 10 degrees) 60 degrees apart: cosine 0.5 between them.
        {"three groups",
         {direction(0), direction(120, 5), direction(60), direction(5), direction(125), direction(62, -4), direction(-3, 3)},
         {0, 1, 2, 0, 1, 2, 0}},
        // Centres 39 degrees apart (cosine 0.777): one speaker at 0.72.
        {"close centres merge", {direction(0), direction(41), direction(2), direction(39)}, {0, 0, 0, 0}},
        // 45 degrees apart (cosine 0.707): two.
        {"centres just apart", {direction(0), direction(46), direction(1), direction(45)}, {0, 1, 0, 1}},
        {"lengths do not count", {direction(0), QList<float>{5.0f, 0.0f, 0.0f}, direction(90)}, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        std::vector<int> labels = clusterAll(c.embeddings);
        EXPECT_EQ(labels, c.labels) << c.name;
    }
    // A chain merges through its centroid: 0 and 20 first, then 41 is 31 degrees from them.
    EXPECT_EQ(clusterAll({direction(0), direction(20), direction(41)}), (std::vector<int>{0, 0, 0}));
    // The threshold is inclusive and compared on the centroids' cosine.
    EXPECT_EQ(clusterAll({direction(0), direction(46)}, 0.72f), (std::vector<int>{0, 1}));
    EXPECT_EQ(clusterAll({direction(0), direction(46)}, 0.69f), (std::vector<int>{0, 0}));
}

TEST(SpeakerLabelingServiceTest, ClustersALongMeetingWithLinearMemory)
{
    // 4,000 turns of five voices: every turn lands with its voice.
    QList<QList<float>> embeddings;
    std::vector<int> voiceOf;
    for (int i = 0; i < 4000; ++i) {
        const int voice = (i * 7 + i / 13) % 5;
        embeddings.append(direction(voice * 72 + (i % 9) - 4, (i % 5) - 2));
        voiceOf.push_back(voice);
    }
    const std::vector<int> labels = clusterAll(embeddings);
    std::map<int, int> voiceOfLabel;
    for (size_t i = 0; i < labels.size(); ++i) {
        auto [it, inserted] = voiceOfLabel.try_emplace(labels[i], voiceOf[i]);
        EXPECT_EQ(it->second, voiceOf[i]) << i;
    }
    EXPECT_EQ(voiceOfLabel.size(), 5u);
}

TEST(SpeakerLabelingServiceTest, MakesSpeakersPerSourceAndLeavesShortSpeechUnassigned)
{
    auto extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
    const SpeakerLabelingService service(extractor, 0.72f);
    TranscriptEntry entry;
    entry.id = 1;
    entry.source = AudioSource::systemAudio;
    entry.phase = TranscriptEntryPhase::final;
    entry.start = 10.5;
    entry.duration = 2.0;
    entry.text = QStringLiteral("Let us begin.");
    TranscriptEntry live = entry;
    live.phase = TranscriptEntryPhase::live;
    live.text = QStringLiteral("Let us");

    const QList<EmbeddedTurn> turns{
        turn(10.0, 14.0, direction(0)),                        // A, system audio
        turn(0.0, 5.0, direction(90)),                         // B, first in time
        turn(20.0, 24.0, direction(3)),                        // A again
        turn(30.0, 34.0, direction(0), AudioSource::microphone), // same voice, other source: its own speaker
        turn(40.0, 41.5, direction(88)),                       // short, like B: joins B
        turn(42.0, 43.5, direction(180)),                      // short, like nobody: unassigned
        turn(50.0, 50.6, {}),                                  // no embedding: unassigned
        turn(60.0, 61.5, direction(-90)),                      // a voice with 1.5 s only: unassigned
        turn(70.0, 74.0, direction(-90, 60)),                  // C? 4 s alone: a speaker, unconfirmed
    };
    const SessionSpeakerBundle bundle = service.label(QStringLiteral("20260301-100000"), turns, {entry, live});
    EXPECT_EQ(bundle.sessionId, QStringLiteral("20260301-100000"));
    ASSERT_EQ(bundle.speakerCount(), 4);
    const auto &b = bundle.speakerData[0];
    const auto &a = bundle.speakerData[1];
    const auto &aMicrophone = bundle.speakerData[2];
    const auto &c = bundle.speakerData[3];
    EXPECT_EQ(b.speakerId, QStringLiteral("speaker-1"));
    EXPECT_EQ(a.speakerId, QStringLiteral("speaker-2"));
    EXPECT_DOUBLE_EQ(b.totalSpeechDuration, 6.5);
    EXPECT_DOUBLE_EQ(a.totalSpeechDuration, 8.0);
    EXPECT_EQ(a.source, AudioSource::systemAudio);
    EXPECT_EQ(aMicrophone.source, AudioSource::microphone);
    EXPECT_EQ(a.embeddingModelIdentifier, extractor->modelIdentifier());
    ASSERT_EQ(a.segments.size(), 2);
    EXPECT_EQ(a.segments[0].text, QStringLiteral("Let us begin.")) << "the final entry's text, once";
    EXPECT_TRUE(a.segments[1].text.isEmpty());
    EXPECT_FALSE(a.isUnconfirmed);
    EXPECT_TRUE(c.isUnconfirmed) << "4 s is less than a voice profile needs";
    // The centroid is a unit vector between the members.
    EXPECT_NEAR(a.embedding[0], std::cos(1.5 * 3.14159265 / 180), 1e-4);

    QList<SpeakerActivityInterval> unassigned;
    for (const auto &interval : bundle.activityIntervals)
        if (interval.kind == SpeakerActivityKind::unassigned)
            unassigned.append(interval);
    ASSERT_EQ(unassigned.size(), 3);
    EXPECT_DOUBLE_EQ(unassigned[0].start, 42.0);
    EXPECT_DOUBLE_EQ(unassigned[1].start, 50.0);
    EXPECT_DOUBLE_EQ(unassigned[2].start, 60.0);
    EXPECT_EQ(unassigned[0].source, AudioSource::systemAudio);
    EXPECT_EQ(bundle.activityIntervals.size(), turns.size());
    EXPECT_TRUE(std::is_sorted(bundle.activityIntervals.begin(), bundle.activityIntervals.end(),
                               [](const auto &x, const auto &y) { return x.start < y.start; }));
}

TEST(AudioSegmentExtractorTest, CutsClampToTheAudioAndBadTimesCutNothing)
{
    std::vector<float> samples(32000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i);
    QByteArray pcm(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 4));
    pcm.append(3, '\x7f'); // a partial sample
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case
    {
        double start, end;
        qsizetype first, count;
    };
    const std::vector<Case> cases{
        {0.5, 1.0, 8000, 8000},   {-3.0, 0.25, 0, 4000},  {1.5, 9.0, 24000, 8000}, {2.0, 3.0, 0, 0},
        {1.0, 1.0, 0, 0},         {1.5, 0.5, 0, 0},       {nan, 1.0, 0, 0},        {0.0, nan, 0, 0},
        {-infinity, infinity, 0, 32000}, {0.0, 2.0, 0, 32000},
    };
    for (const Case &c : cases) {
        const QByteArray cut = AudioSegmentExtractor::extractSegment({QUuid::createUuid(), c.start, c.end, {}}, pcm);
        ASSERT_EQ(cut.size(), c.count * 4) << c.start << " " << c.end;
        if (c.count > 0) {
            float first = 0;
            std::memcpy(&first, cut.constData(), 4);
            EXPECT_EQ(first, float(c.first)) << c.start << " " << c.end;
        }
    }
    // Collected ranges: one after another, none under a second.
    const auto collected = AudioSegmentExtractor::collectSamples(samples, {{0.0, 0.5}, {1.0, 0.75}});
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->samples.size(), 20000u);
    EXPECT_DOUBLE_EQ(collected->duration, 1.25);
    EXPECT_EQ(collected->samples[8000], 16000.0f);
    EXPECT_FALSE(AudioSegmentExtractor::collectSamples(samples, {{0.0, 0.5}, {1.9, 5.0}}));
    EXPECT_FALSE(AudioSegmentExtractor::collectSamples(samples, {{nan, 5.0}}));
    // The minimum is one second of samples exactly.
    EXPECT_TRUE(AudioSegmentExtractor::collectSamples(samples, {{0.0, 0.25}, {1.0, 0.75}}));
    EXPECT_FALSE(AudioSegmentExtractor::collectSamples(samples, {{0.0, 0.25}, {1.0, 0.75 - 1.0 / 16000}}));
    EXPECT_EQ(AudioSegmentExtractor::samplesFromPCM(pcm).size(), 32000u);
}

// A labelling case: the turns, the seconds of each speaker in order of first turn, and the
// unassigned seconds.
struct LabellingCase
{
    const char *name;
    QList<EmbeddedTurn> turns;
    std::vector<double> speakerSeconds;
    double unassignedSeconds;
    bool inARoom = false; // the turns' source rings like a room
};

void expectLabelling(const SpeakerLabelingService &service, const std::vector<LabellingCase> &cases)
{
    for (const LabellingCase &c : cases) {
        const std::vector<std::optional<AudioSource>> rooms =
            c.inARoom ? std::vector<std::optional<AudioSource>>{AudioSource::systemAudio} : std::vector<std::optional<AudioSource>>{};
        const SessionSpeakerBundle bundle = service.label(QStringLiteral("20260301-100000"), c.turns, {}, rooms);
        std::vector<double> seconds;
        for (const SpeakerSessionData &speaker : bundle.speakerData)
            seconds.push_back(speaker.totalSpeechDuration);
        EXPECT_EQ(seconds, c.speakerSeconds) << c.name;
        double unassigned = 0;
        for (const auto &interval : bundle.activityIntervals)
            if (interval.kind == SpeakerActivityKind::unassigned)
                unassigned += interval.end - interval.start;
        EXPECT_DOUBLE_EQ(unassigned, c.unassignedSeconds) << c.name;
    }
}

TEST(SpeakerLabelingServiceTest, ShortTurnsJoinOnlyAClearlyClosestGroupAndAShortOnlyVoiceIsFound)
{
    auto extractor = std::make_shared<test::FakeSpeakerEmbeddingExtractor>();
    const SpeakerLabelingService service(extractor, 0.72f);
    const std::vector<LabellingCase> cases{
        // A voice cut into pieces of 2.5 s, none long enough to found a group, beside a voice
        // with long turns: both are speakers.
        {"voice of short turns only",
         {turn(0, 4, direction(0)), turn(5, 7.5, direction(180)), turn(8, 10.5, direction(185)),
          turn(11, 15, direction(2)), turn(16, 18.5, direction(178))},
         {8.0, 7.5},
         0.0},
        // Long groups at 0 and 50 degrees; a short turn at 25 degrees resembles both alike
        // (0.91): it is not given to either, and alone it is too little for a speaker.
        {"between two groups",
         {turn(0, 4, direction(0)), turn(5, 9, direction(50)), turn(10, 11.5, direction(25))},
         {4.0, 4.0},
         1.5},
        // The same turn nearer one of them joins it.
        {"clearly closer to one",
         {turn(0, 4, direction(0)), turn(5, 9, direction(50)), turn(10, 11.5, direction(10))},
         {5.5, 4.0},
         0.0},
    };
    expectLabelling(service, cases);
}

// The built-in extractor's embeddings: left-over speech joins the speaker it clearly resembles.
TEST(SpeakerLabelingServiceTest, BuiltInEmbeddingsGiveLeftOverSpeechToAClearlyClosestSpeaker)
{
    const SpeakerLabelingService service(nullptr, 0.72f);
    ASSERT_EQ(service.embeddingExtractor()->dimension(), SpeakerEmbeddingExtractor::kDimension);
    // direction() widened to the extractor's dimension.
    const auto voice = [](double degrees, double lift = 0) {
        QList<float> embedding = direction(degrees, lift);
        embedding.resize(SpeakerEmbeddingExtractor::kDimension, 0.0f);
        return embedding;
    };
    // Two speakers at 0 and 90 degrees with 4 s each; the turn of 1.5 s after them is too short
    // to be a speaker and too far from both for a short turn to join.
    const auto withLast = [&](EmbeddedTurn last) {
        return QList<EmbeddedTurn>{turn(0, 4, voice(0)), turn(5, 9, voice(90)), last};
    };
    const std::vector<LabellingCase> cases{
        // 0.5 alike to the first speaker, 0 to the second.
        {"closest speaker", withLast(turn(10, 11.5, voice(0, 60))), {5.5, 4.0}, 0.0},
        // 0.24 alike to both.
        {"as close to both", withLast(turn(10, 11.5, voice(45, 70))), {4.0, 4.0}, 1.5},
        // 0.17 alike to the first: nobody's.
        {"near nobody", withLast(turn(10, 11.5, voice(0, 80))), {4.0, 4.0}, 1.5},
        // Heard on the other source, where there is no speaker.
        {"other source", withLast(turn(10, 11.5, voice(0, 60), AudioSource::microphone)), {4.0, 4.0}, 1.5},
    };
    expectLabelling(service, cases);

    // Another extractor's similarities are of another scale: its left-over speech stays
    // unassigned.
    const SpeakerLabelingService other(std::make_shared<test::FakeSpeakerEmbeddingExtractor>(), 0.72f);
    const QList<EmbeddedTurn> turns{turn(0, 4, direction(0)), turn(5, 9, direction(90)), turn(10, 11.5, direction(0, 60))};
    const SessionSpeakerBundle leftOver = other.label(QStringLiteral("20260301-100000"), turns, {});
    EXPECT_EQ(leftOver.speakerCount(), 2);
    EXPECT_EQ(leftOver.activityIntervals.last().kind, SpeakerActivityKind::unassigned);
}

// The built-in extractor's turns carry their frames' statistics, and those group them: voices
// that embeddings of short turns cannot tell apart are told apart by their frames, and one
// voice whose embeddings scatter is one speaker.
TEST(SpeakerLabelingServiceTest, BuiltInTurnsAreGroupedByTheirFramesNotByTheirEmbeddings)
{
    const SpeakerLabelingService service(nullptr, 0.72f);
    const auto voice = [](double degrees, double lift = 0) {
        QList<float> embedding = direction(degrees, lift);
        embedding.resize(SpeakerEmbeddingExtractor::kDimension, 0.0f);
        return embedding;
    };
    // A turn of `voiceNumber` (0, 1, 2: cepstral coefficients centred two spreads apart on a
    // third of them each) with 100 frames a second.
    uint32_t seed = 1;
    // `sentence` moves the last third of the coefficients by that much: what a voice says.
    const auto spoken = [&](double start, double end, int voiceNumber, QList<float> embedding, double sentence = 0) {
        EmbeddedTurn turn{start, end, AudioSource::systemAudio, std::move(embedding)};
        auto moments = std::make_shared<VoiceMoments>();
        std::mt19937 random(seed++);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int f = 0; f < int((end - start) * 100); ++f) {
            std::array<float, VoiceMoments::kDimension> frame{};
            for (int k = 0; k < VoiceMoments::kDimension; ++k)
                frame[size_t(k)] = float(normal(random) + (k / 8 == voiceNumber ? 2.0 : 0.0) + (k / 8 == 2 ? sentence : 0.0));
            moments->add(frame);
        }
        turn.moments = std::move(moments);
        return turn;
    };
    const auto conversation = [&](QList<EmbeddedTurn> more) {
        QList<EmbeddedTurn> turns{spoken(0, 4, 0, voice(0)), spoken(5, 9, 1, voice(90)), spoken(10, 14, 0, voice(0)),
                                  spoken(15, 19, 1, voice(90))};
        turns.append(more);
        return turns;
    };
    const QList<EmbeddedTurn> alikeVoices{spoken(0, 4, 0, voice(0)), spoken(5, 9, 1, voice(22)), spoken(10, 14, 0, voice(1)),
                                          spoken(15, 19, 1, voice(21))};
    const std::vector<LabellingCase> cases{
        // 0.82 alike: one group by embedding, but under kFrameGroupingSameVoiceSimilarity.
        {"alike embeddings, two voices",
         {spoken(0, 4, 0, voice(0)), spoken(5, 9, 1, voice(35)), spoken(10, 14, 0, voice(2)), spoken(15, 19, 1, voice(33))},
         {8.0, 8.0},
         0.0},
        // Frames apart, but embeddings over 0.99 alike: one voice that said different things.
        {"one voice by its embeddings",
         {spoken(0, 4, 0, voice(0)), spoken(5, 9, 1, voice(5)), spoken(10, 14, 0, voice(2)), spoken(15, 19, 1, voice(3))},
         {16.0},
         0.0},
        // Two people whose voices embed 0.93 alike (as two real women's can), their frames
        // apart: two speakers. In a room, where one voice's frames scatter most, embeddings
        // that alike are one voice.
        {"two voices embedding 0.93 alike", alikeVoices, {8.0, 8.0}, 0.0},
        {"embeddings 0.93 alike in a room", alikeVoices, {16.0}, 0.0, true},
        // 50 degrees apart: no two of them 0.72 alike.
        {"scattered embeddings, one voice",
         {spoken(0, 4, 0, voice(0)), spoken(5, 9, 0, voice(50)), spoken(10, 14, 0, voice(100))},
         {12.0},
         0.0},
        // Short turns of a third voice, unlike both in their embeddings too: two of them (3 s)
        // are too little to be sure of a speaker; four are one.
        {"a third voice in two short turns",
         conversation({spoken(20, 21.5, 2, voice(45, 85)), spoken(22, 23.5, 2, voice(45, 85))}),
         {8.0, 8.0},
         3.0},
        {"a third voice in four short turns",
         conversation({spoken(20, 21.5, 2, voice(45, 85)), spoken(22, 23.5, 2, voice(45, 85)), spoken(24, 25.5, 2, voice(45, 85)),
                       spoken(26, 27.5, 2, voice(45, 85))}),
         {8.0, 8.0, 6.0},
         0.0},
        // One voice's two sentences, each said twice: its frames tell the sentences apart, and
        // its embeddings (0.64 alike) are under the threshold, but they put the sentences with
        // the same voice and the frames' evidence of two voices is slight. The other voice stays
        // apart.
        {"one voice saying different sentences",
         {spoken(0, 4, 0, voice(0), 0), spoken(5, 9, 1, voice(120)), spoken(10, 14, 0, voice(50), 1.5),
          spoken(15, 19, 1, voice(120)), spoken(20, 24, 0, voice(0), 0), spoken(25, 29, 0, voice(50), 1.5)},
         {16.0, 8.0},
         0.0},
        // A short turn that embeds like the voice of a longer one joins it first.
        {"a short turn of a known voice", conversation({spoken(20, 21.5, 0, voice(0))}), {9.5, 8.0}, 0.0},
    };
    expectLabelling(service, cases);
}
