/*
 * Checks how several utterances share one joint timeline and how the decoded words find their way
 * back. Timings or speech segments build a JointAudioLayout, which gives each utterance an offset
 * and the whole a length. Its join writes samples at those offsets, utteranceAt maps a joint
 * stretch back to an utterance's index, and wordsByUtterance uses the same layout to turn token
 * times into source times. fittingCount works without a layout and tells how many leading
 * utterances share a window. All times are in seconds.
 */
#include "core/transcription/JointDecoding.h"

#include <gtest/gtest.h>

using namespace orvella::core;

namespace {

// Each pair is a start in source time and a duration, so {12.5, 3} is an utterance from 12.5 to
// 15.5.
std::vector<UtteranceTiming> timings(std::initializer_list<std::pair<double, double>> startAndDuration)
{
    std::vector<UtteranceTiming> result;
    for (const auto &[start, duration] : startAndDuration)
        result.push_back({start, duration});
    return result;
}

// Fills the segment with one constant level. With a different level per segment, and none of them
// 0, a single sample tells which utterance it came from or that it lies in a pause.
SpeechSegment segmentOf(double start, double seconds, float level)
{
    SpeechSegment segment;
    segment.startSeconds = start;
    segment.samples.assign(size_t(seconds * kCaptureSampleRate), level);
    return segment;
}

} // namespace

TEST(JointAudioLayoutTest, PausesAreKeptUpToTheLimitAndJoinedUtterancesStayJoined)
{
    struct Case
    {
        const char *name;
        std::vector<UtteranceTiming> utterances;
        // Where each utterance begins in the joint audio; the first begins at 0 whatever its
        // source start.
        std::vector<double> offsets;
        double length;
    };
    // The expected gap is the source pause held between 0 and 1 second. From 12 to 40 is 28
    // seconds, which counts as 1, so the second utterance begins at 2 + 1 = 3 and the audio ends
    // at 6. A start at 1.8 before an end at 2 would give -0.2, which counts as 0, so utterances
    // never overlap in the joint audio.
    const std::vector<Case> cases = {
        {"a short pause is kept", timings({{10, 2}, {12.5, 3}}), {0, 2.5}, 5.5},
        {"a long pause is shortened", timings({{10, 2}, {40, 3}}), {0, 3}, 6},
        {"a cut at the maximum length stays joined", timings({{0, 6}, {6, 6}, {12, 6}}), {0, 6, 12}, 18},
        {"overlapping pre-roll adds no pause", timings({{0, 2}, {1.8, 2}}), {0, 2}, 4},
        {"out of order adds no pause", timings({{20, 2}, {5, 2}}), {0, 2}, 4},
        {"one utterance", timings({{7, 4}}), {0}, 4},
        {"nothing", {}, {}, 0},
    };
    for (const Case &c : cases) {
        const JointAudioLayout layout{std::span<const UtteranceTiming>(c.utterances)};
        // A wrong count ends the test here, before the loop asks for offsets the layout may not
        // have.
        ASSERT_EQ(layout.size(), c.offsets.size()) << c.name;
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_DOUBLE_EQ(layout.offset(i), c.offsets[i]) << c.name << " #" << i;
        EXPECT_DOUBLE_EQ(layout.lengthSeconds(), c.length) << c.name;
    }
}

TEST(JointAudioLayoutTest, AsManyUtterancesAsFitTheWindowAreTakenAndALongOneAlone)
{
    struct Case
    {
        const char *name;
        std::vector<UtteranceTiming> utterances;
        size_t expected;
    };
    // An end equal to the window still fits: 14.5 + 0.5 + 15 = 30 gives two. Pauses count after
    // shortening: 9 + 1 + 9 + 1 + 9 = 29 gives three. The first utterance is taken even at 42
    // seconds, so only an empty list gives 0.
    const std::vector<Case> cases = {
        // 6 + 0.5 + 6 + 0.5 + 6 + 0.5 + 6 = 25.5; a fifth would end at 32.
        {"six-second utterances with short pauses", timings({{0, 6}, {6.5, 6}, {13, 6}, {19.5, 6}, {26, 6}}), 4},
        {"exactly the window", timings({{0, 14.5}, {15, 15}, {60, 1}}), 2},
        {"long pauses count as the limit only", timings({{0, 9}, {100, 9}, {200, 9}, {300, 9}}), 3},
        {"a long first utterance is read alone", timings({{0, 42}, {43, 2}}), 1},
        {"a long one after short ones waits", timings({{0, 3}, {4, 3}, {8, 40}}), 2},
        {"many short ones", timings({{0, 0.5}, {0.6, 0.5}, {1.2, 0.5}, {1.8, 0.5}}), 4},
        {"nothing", {}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JointAudioLayout::fittingCount(c.utterances, 30.0), c.expected) << c.name;
}

TEST(JointAudioLayoutTest, JoinedAudioHoldsEachUtteranceAtItsOffsetWithSilenceBetween)
{
    const std::vector<SpeechSegment> segments = {segmentOf(3.0, 1.0, 0.25f), segmentOf(4.5, 0.5, -0.5f),
                                                 segmentOf(5.0, 0.25, 0.75f)};
    // The source pauses are 0.5 and 0, so the offsets are 0, 1.5 and 2.0 and the length is 1 + 0.5
    // + 0.5 + 0.25 = 2.25.
    const JointAudioLayout layout{std::span<const SpeechSegment>(segments)};
    const std::vector<float> joint = layout.join(segments);
    ASSERT_EQ(joint.size(), size_t(2.25 * kCaptureSampleRate));
    auto at = [&](double seconds) { return joint.at(size_t(seconds * kCaptureSampleRate)); };
    EXPECT_EQ(at(0.0), 0.25f);
    EXPECT_EQ(at(0.999), 0.25f);
    EXPECT_EQ(at(1.2), 0.0f) << "the pause";
    EXPECT_EQ(at(1.5), -0.5f);
    EXPECT_EQ(at(1.999), -0.5f);
    EXPECT_EQ(at(2.0), 0.75f) << "joined without a pause";
    EXPECT_EQ(joint.back(), 0.75f);
}

TEST(JointAudioLayoutTest, AStretchBelongsToTheUtteranceHoldingItsMiddleOrTheNearest)
{
    // Offsets 0–4, 5–8, 8–10, 11–13.
    const auto utterances = timings({{10, 4}, {15, 3}, {18, 2}, {30, 2}});
    const JointAudioLayout layout{std::span<const UtteranceTiming>(utterances)};
    struct Case
    {
        const char *name;
        double start;
        double end;
        size_t expected;
    };
    // The stretches are in joint time. From 7.6 to 8.2 the middle is 7.9, still in the utterance
    // ending at 8; from 7.9 to 8.3 it is 8.1, in the next. In the last case a plain middle of 5.5
    // and 1 would be 3.25, in the first utterance, while the start alone gives the second.
    const std::vector<Case> cases = {
        {"inside the first", 1, 2, 0},
        {"inside the last", 11.5, 12, 3},
        {"across a joined boundary, middle before it", 7.6, 8.2, 1},
        {"across a joined boundary, middle after it", 7.9, 8.3, 2},
        {"in a pause, nearer the earlier one", 4.1, 4.3, 0},
        {"in a pause, nearer the later one", 4.7, 4.9, 1},
        {"before everything", -1, -0.5, 0},
        {"after everything", 14, 15, 3},
        {"an end before its start counts as its start", 5.5, 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(layout.utteranceAt(c.start, c.end), c.expected) << c.name;
}

TEST(JointDecodingWordsTest, WordsGoWholeToTheirUtteranceInItsSourceTime)
{
    // Utterances at 10 s (4 s), 15 s (3 s, offset 5), 18 s joined to it (2 s, offset 8) and a
    // silent one at 30 s (2 s, offset 11).
    const auto utterances = timings({{10, 4}, {15, 3}, {18, 2}, {30, 2}});
    const JointAudioLayout layout{std::span<const UtteranceTiming>(utterances)};
    // Runs do not match utterances one to one: the second run holds words of both the second and
    // the third. A leading blank begins a new word, so " wel" and "come" make one word from 5.1 to
    // 5.6.
    const std::vector<std::vector<RecognizedToken>> runs = {
        {{" Good", 0.2, 0.5}, {" morning", 0.5, 1.0}, {" um", 4.3, 4.4}},
        {{" wel", 5.1, 5.3}, {"come", 5.3, 5.6}, {" to", 7.8, 8.1}, {" every", 8.1, 8.4}, {"one", 8.4, 8.9}},
        {{" caf", 9.0, 9.2}, {QByteArray("\xC3", 1), 9.2, 9.3}, {QByteArray("\xA9", 1), 9.3, 9.4}, {" ", 9.4, 9.5}},
        {},
    };
    const std::vector<QList<TranscriptWord>> words = wordsByUtterance(layout, runs);
    // The silent utterance has a list too, an empty one, so an index means the same utterance here
    // and in the layout.
    ASSERT_EQ(words.size(), 4u);
    // A source time is the utterance's start plus the joint time less its offset, held inside the
    // utterance. "to" ends at 15 + (8.1 - 5) = 18.1, cut to 18.0; "um" would run from 14.3 to
    // 14.4, so both its times become 14.0.
    const std::vector<QList<TranscriptWord>> expected = {
        // "um" in the pause after the first is nearer to it, and ends at its end.
        {{QStringLiteral("Good"), 10.2, 10.5}, {QStringLiteral("morning"), 10.5, 11.0}, {QStringLiteral("um"), 14.0, 14.0}},
        // "to" straddles the joined boundary; its middle is before it, its end is clamped.
        {{QStringLiteral("welcome"), 15.1, 15.6}, {QStringLiteral("to"), 17.8, 18.0}},
        // A character split over two tokens is decoded per word; a blank token is no word.
        {{QStringLiteral("everyone"), 18.1, 18.9}, {QString::fromUtf8("café"), 19.0, 19.4}},
        {},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(words[i].size(), expected[i].size()) << "utterance " << i;
        for (qsizetype w = 0; w < expected[i].size(); ++w) {
            EXPECT_EQ(words[i][w].text, expected[i][w].text) << "utterance " << i;
            // Adding and subtracting offsets leaves rounding errors in doubles, so times are
            // compared within a tolerance.
            EXPECT_NEAR(words[i][w].start, expected[i][w].start, 1e-9) << words[i][w].text.toStdString();
            EXPECT_NEAR(words[i][w].end, expected[i][w].end, 1e-9) << words[i][w].text.toStdString();
        }
    }
}

TEST(JointDecodingWordsTest, AWordNeverSpansTwoRuns)
{
    // With a single utterance both words land in the same list, so only the border between the
    // runs can keep them apart.
    const auto utterances = timings({{0, 5}});
    const JointAudioLayout layout{std::span<const UtteranceTiming>(utterances)};
    // The second run begins without a blank: it still begins a word of its own.
    const std::vector<std::vector<RecognizedToken>> runs = {{{" over", 0.5, 0.9}}, {{"ture", 1.0, 1.4}}};
    const auto words = wordsByUtterance(layout, runs);
    ASSERT_EQ(words.front().size(), 2);
    EXPECT_EQ(words.front()[0].text, QStringLiteral("over"));
    EXPECT_EQ(words.front()[1].text, QStringLiteral("ture"));
}
