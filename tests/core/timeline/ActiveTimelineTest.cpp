/*
 * Checks the arithmetic between source time, which counts the whole recording, and active time,
 * which leaves out the excluded ranges. The conversions take the ranges and, where they clamp, the
 * recording's length of 60 seconds. Ranges themselves come in two ways: canonicalRanges merges new
 * ones and throws on an invalid result, while validatedStoredRanges drops bad stored ones and
 * counts them. The last tests apply the same mapping to transcript entries and speaker activity.
 * Many cases share one cut from 10 to 20 seconds, and NaN and infinity recur as damaged input.
 */
#include "core/library/SessionSpeakerBundle.h"
#include "core/timeline/ActiveTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvella::core;
namespace Timeline = orvella::core::ActiveTimeline;

namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

const SessionExclusionRanges tenToTwenty{{10, 20}};

// Makes ranges readable in failure messages; an empty list prints as nothing.
std::string show(const SessionExclusionRanges &ranges)
{
    std::string text;
    for (const auto &range : ranges)
        text += "[" + std::to_string(range.start) + "," + std::to_string(range.end) + "]";
    return text;
}

} // namespace

TEST(ActiveTimelineTest, ActiveDurationSubtractsEveryRangeAndNeverGoesNegative)
{
    EXPECT_DOUBLE_EQ(Timeline::activeDuration(60, {}), 60);
    EXPECT_DOUBLE_EQ(Timeline::activeDuration(60, tenToTwenty), 50);
    // The ranges add up to 40 + 45 = 85 seconds, more than the 60 recorded, so the difference is
    // held at 0.
    EXPECT_DOUBLE_EQ(Timeline::activeDuration(60, {{0, 40}, {45, 90}}), 0) << "ranges longer than the recording";
}

TEST(ActiveTimelineTest, SourceTimeOfActiveTime)
{
    struct Case
    {
        SessionExclusionRanges ranges;
        double active;
        double source;
    };
    // Each cut that starts at or before the position pushes it later by the length of the cut.
    // With cuts 5-8 and 10-20, active 6 becomes 9, active 7 first becomes 10 and then jumps to 20,
    // and active 40 becomes 40 + 3 + 10 = 53. A position exactly on a cut goes to its end, as 10
    // becomes 20. Results are clamped to 0-60, and NaN gives 0.
    for (const Case &c : {Case{{}, 12.5, 12.5}, Case{{}, -4, 0}, Case{{}, 75, 60}, Case{{}, kNotANumber, 0},
                          Case{tenToTwenty, 9.5, 9.5}, Case{tenToTwenty, 10, 20}, Case{tenToTwenty, 12, 22},
                          Case{tenToTwenty, 80, 60}, Case{tenToTwenty, -3, 0}, Case{{{0, 5}}, 0, 5},
                          Case{{{5, 8}, {10, 20}}, 6, 9}, Case{{{5, 8}, {10, 20}}, 7, 20},
                          Case{{{5, 8}, {10, 20}}, 40, 53}})
        EXPECT_DOUBLE_EQ(Timeline::sourceTime(c.active, c.ranges, 60), c.source) << show(c.ranges) << " at " << c.active;
}

TEST(ActiveTimelineTest, ActiveTimeOfSourceTime)
{
    struct Case
    {
        double source;
        double active;
    };
    // Source 25 lies after the cut and loses its 10 seconds, giving 15. Source 70 is past the end
    // and gives the full active length, 60 - 10 = 50, as infinity does.
    for (const Case &c : {Case{5, 5}, Case{15, 15}, Case{25, 15}, Case{70, 50}, Case{-2, 0}, Case{kNotANumber, 0}, Case{kInfinity, 50}})
        EXPECT_DOUBLE_EQ(Timeline::activeTime(c.source, tenToTwenty, 60), c.active) << c.source;
}

TEST(ActiveTimelineTest, CanonicalRangesMergeOverlappingAndTouchingRanges)
{
    // The input is out of order: sorted, 5-10 and 10-12 touch and join, and 30-40 and 35-50
    // overlap and join.
    EXPECT_EQ(Timeline::canonicalRanges({{30, 40}, {5, 10}, {10, 12}, {35, 50}}), (SessionExclusionRanges{{5, 12}, {30, 50}}));
    EXPECT_EQ(Timeline::canonicalRanges({}), SessionExclusionRanges{});
    EXPECT_EQ(Timeline::canonicalRanges({{5, 8}, {5, 6}}), (SessionExclusionRanges{{5, 8}})) << "equal starts keep the wider end";
    EXPECT_EQ(Timeline::canonicalRanges({{0, 10}, {4, 3}}), (SessionExclusionRanges{{0, 10}}))
        << "a reversed range swallowed by a merge leaves a valid range";
}

TEST(ActiveTimelineTest, CanonicalRangesRefuseEveryInvalidResult)
{
    // The merge checks alone would pass the single ranges through; every output is checked.
    for (const SessionExclusionRanges &ranges :
         {SessionExclusionRanges{{-5, 1}, {0, 2}}, SessionExclusionRanges{{-5, 1}}, SessionExclusionRanges{{8, 3}},
          SessionExclusionRanges{{4, 4}}, SessionExclusionRanges{{kNotANumber, 3}}, SessionExclusionRanges{{1, 2}, {3, kInfinity}},
          SessionExclusionRanges{{2, 3}, {kNotANumber, kNotANumber}}}) {
        // Checking the result and not the input is what lets {0,10} with the reversed {4,3} pass
        // in the test above, while {8,3} by itself is refused. Zero length, a negative start and
        // non-finite bounds are refused as well.
        EXPECT_THROW(Timeline::canonicalRanges(ranges), SessionExclusionRangeError) << show(ranges);
    }
}

TEST(ActiveTimelineTest, StoredRangesAreValidatedAndTheInvalidOnesDropped)
{
    struct Case
    {
        SessionExclusionRanges stored;
        SessionExclusionRanges kept;
        int dropped;
    };
    // Stored ranges are taken in the order given. One that overlaps or precedes a kept range is
    // dropped whole instead of merged or sorted: {8,12} goes after {5,10}, and {5,10} goes after
    // {20,25}. Touching ranges join without counting as dropped. A huge but finite range is kept,
    // since no recording length is known here.
    for (const Case &c : {
             Case{{{5, 10}, {20, 30}}, {{5, 10}, {20, 30}}, 0},
             Case{{{kNotANumber, 4}, {5, 10}}, {{5, 10}}, 1},
             Case{{{5, kNotANumber}, {-kInfinity, 2}, {3, kInfinity}}, {}, 3},
             Case{{{-1, 4}, {6, 7}}, {{6, 7}}, 1},
             Case{{{9, 3}, {4, 4}}, {}, 2},
             Case{{{5, 10}, {8, 12}, {20, 25}}, {{5, 10}, {20, 25}}, 1},
             Case{{{20, 25}, {5, 10}}, {{20, 25}}, 1},
             Case{{{5, 10}, {10, 12}}, {{5, 12}}, 0},
             Case{{{1e300, 2e300}}, {{1e300, 2e300}}, 0},
         }) {
        // Starts at -1 so that a call which never writes the count fails even where 0 is expected.
        int dropped = -1;
        EXPECT_EQ(Timeline::validatedStoredRanges(c.stored, &dropped), c.kept) << show(c.stored);
        EXPECT_EQ(dropped, c.dropped) << show(c.stored);
    }
}

TEST(ActiveTimelineTest, SampleIndexIsClampedAsADoubleBeforeItBecomesAnInteger)
{
    struct Case
    {
        double seconds;
        qsizetype index;
    };
    // The fraction is cut off, not rounded: 0.99999 s x 16000 = 15999.84 gives 15999. The largest
    // result is 160000, the sample count itself, so it can serve as an end bound but not as an
    // index to read from. Converting 1e300 or infinity to an integer before clamping would be
    // undefined behaviour.
    for (const Case &c : {Case{0, 0}, Case{1.5, 24000}, Case{0.99999, 15999}, Case{-3, 0}, Case{kNotANumber, 0}, Case{kInfinity, 160000},
                          Case{-kInfinity, 0}, Case{1e300, 160000}, Case{10, 160000}, Case{9.99999999, 159999}})
        EXPECT_EQ(Timeline::sampleIndex(c.seconds, 16000, 160000), c.index) << c.seconds;
}

TEST(ActiveTimelineTest, FiniteDurationTreatsDamagedValuesAsZero)
{
    EXPECT_EQ(Timeline::finiteDuration(42.5), 42.5);
    for (double damaged : {kNotANumber, kInfinity, -kInfinity, -3.0})
        EXPECT_EQ(Timeline::finiteDuration(damaged), 0.0) << damaged;
}

TEST(ActiveTimelineTest, EntriesArePlacedOnTheActiveTimeline)
{
    // The single word spans the entry's source time, which lets the test see later whether word
    // timings were moved.
    auto entry = [](int id, double start, double duration) {
        TranscriptEntry e;
        e.id = id;
        e.start = start;
        e.duration = duration;
        e.words = {{QStringLiteral("w"), start, start + duration}};
        return e;
    };
    // With the cut at 10-20, entry 3 (8-12) keeps 8-10, and entry 4 (18-22) keeps 20-22 and lands
    // at 10. Entry 6 (5-25) loses the middle and lasts 10 seconds. The empty entries show that the
    // cut includes its start but not its end: number 9 at 10 goes, number 8 at 20 stays.
    const QList<TranscriptEntry> entries{entry(1, 2, 3),   entry(2, 12, 4),  entry(3, 8, 4),
                                         entry(4, 18, 4),  entry(5, 25, 2),  entry(6, 5, 20),
                                         entry(7, 10, 10), entry(8, 20, 0),  entry(9, 10, 0)};
    const QList<TranscriptEntry> placed = Timeline::placeOnActiveTimeline(entries, tenToTwenty);
    struct Expected
    {
        int id;
        double start;
        double duration;
    };
    const QList<Expected> expected{{1, 2, 3}, {3, 8, 2}, {4, 10, 2}, {5, 15, 2}, {6, 5, 10}, {8, 10, 0}};
    ASSERT_EQ(placed.size(), expected.size()) << "entries 2, 7 and 9 lie wholly inside the exclusion";
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(placed[i].id, expected[i].id);
        EXPECT_DOUBLE_EQ(placed[i].start, expected[i].start) << expected[i].id;
        EXPECT_DOUBLE_EQ(placed[i].duration, expected[i].duration) << expected[i].id;
    }
    // The entry placed fourth is id 5, the fifth input. Its start moved from 25 to 15, but its
    // word still starts at 25.
    EXPECT_EQ(placed[3].words, entries[4].words) << "word timings stay in source time";
    EXPECT_EQ(Timeline::placeOnActiveTimeline(entries, {}), entries);
}

TEST(ActiveTimelineTest, ActivityIsCompactedAroundTheExclusions)
{
    struct Case
    {
        double start;
        double end;
        QList<std::pair<double, double>> pieces;
    };
    const SessionExclusionRanges ranges{{10, 20}, {30, 35}};
    // An interval is split at each cut, and pieces that meet on the active timeline are not joined
    // again. 5-40 leaves 5-10, 20-30 and 35-40, which land at 5-10, 10-20 and 20-25. An empty
    // interval survives outside a cut and vanishes inside one; reversed and NaN intervals give
    // nothing.
    for (const Case &c : {Case{2, 8, {{2, 8}}}, Case{12, 18, {}}, Case{5, 25, {{5, 10}, {10, 15}}},
                          Case{5, 40, {{5, 10}, {10, 20}, {20, 25}}}, Case{15, 32, {{10, 20}}}, Case{9, 9, {{9, 9}}},
                          Case{15, 15, {}}, Case{kNotANumber, 4, {}}, Case{6, 4, {}}, Case{40, 50, {{25, 35}}}}) {
        SpeakerActivityInterval interval{c.start, c.end, SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::systemAudio};
        const QList<SpeakerActivityInterval> pieces = interval.compacted(ranges);
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.start << "-" << c.end;
        for (int i = 0; i < pieces.size(); ++i) {
            EXPECT_DOUBLE_EQ(pieces[i].start, c.pieces[i].first) << c.start << "-" << c.end;
            EXPECT_DOUBLE_EQ(pieces[i].end, c.pieces[i].second) << c.start << "-" << c.end;
            // Each piece must carry over the speaker and the stream of the interval it was cut
            // from.
            EXPECT_EQ(pieces[i].speakerId, QStringLiteral("S1"));
            EXPECT_EQ(pieces[i].source, AudioSource::systemAudio);
        }
    }
}
