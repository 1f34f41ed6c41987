#include "core/timeline/ActiveTimeline.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace orvella::core;

TEST(ActiveTimelineSourceIntervalsTest, ActiveStretchesMapToTheKeptPartsOfTheRecording)
{
    const SessionExclusionRanges cuts{{10, 20}, {30, 35}}; // 60 s recorded, 45 s active
    const double nan = std::nan("");
    struct Case
    {
        double start, end;
        SessionExclusionRanges ranges;
        QList<TimeInterval> expected;
    };
    const Case cases[] = {
        {5, 8, cuts, {{5, 8}}},
        {8, 12, cuts, {{8, 10}, {20, 22}}},           // across the first cut
        {18, 22, cuts, {{28, 30}, {35, 37}}},         // across the second
        {0, 45, cuts, {{0, 10}, {20, 30}, {35, 60}}}, // everything that plays
        {10, 10, cuts, {}},                           // empty
        {40, 100, cuts, {{55, 60}}},                  // clamped to the active end
        {-5, 2, cuts, {{0, 2}}},
        {12, 3, cuts, {}},
        {nan, 3, cuts, {}},
        {2, 3, {}, {{2, 3}}},
        {0, 10, {{0, 4}}, {{4, 14}}},                 // a cut at the very start
        {0, 10, {{50, 70}}, {{0, 10}}},               // a cut reaching past the recording
        {45, 55, {{50, 70}}, {{45, 50}}},            // what the recording has before it
    };
    for (const Case &c : cases) {
        const QList<TimeInterval> pieces = ActiveTimeline::sourceIntervals(c.start, c.end, c.ranges, 60);
        ASSERT_EQ(pieces.size(), c.expected.size()) << c.start << "..." << c.end;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            EXPECT_DOUBLE_EQ(pieces[i].start, c.expected[i].start) << c.start << "..." << c.end << " piece " << i;
            EXPECT_DOUBLE_EQ(pieces[i].end, c.expected[i].end) << c.start << "..." << c.end << " piece " << i;
        }
    }
}
