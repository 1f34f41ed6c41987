// The speaker timeline's pure geometry: viewports opened, fitted, zoomed, panned and followed;
// ticks and time labels; the needle, the veil and short-burst hits; the rows' bars, bands,
// controls and markers. Each table also feeds values that are not finite.
#include "core/timeline/SpeakerTimelineViewport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvella::core;
namespace geometry = orvella::core::speakertimeline;

namespace orvella::core {
// Viewports read as (start, end, sessionDuration) in failures.
std::ostream &operator<<(std::ostream &os, const SpeakerTimelineViewport &v)
{
    // The operator sits in the viewport's own namespace so that argument-dependent lookup finds it
    // both from near() and from inside gtest's Message.
    return os << "(" << v.start << ", " << v.end << ", " << v.sessionDuration << ")";
}
} // namespace orvella::core

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using V = SpeakerTimelineViewport;
using Nav = SpeakerTimelineNavigation;

::testing::AssertionResult near(const V &actual, const V &expected)
{
    // A NaN difference fails the comparison, so a NaN bound never counts as close, not even to
    // another NaN.
    const auto close = [](double a, double b) { return std::abs(a - b) < 1e-9; };
    if (close(actual.start, expected.start) && close(actual.end, expected.end)
        && close(actual.sessionDuration, expected.sessionDuration))
        return ::testing::AssertionSuccess();
    std::ostringstream os;
    os << actual << " is not " << expected;
    return ::testing::AssertionFailure() << os.str();
}

// Checks more than finiteness: the bounds must also be in order, with 0 <= start <= end <=
// sessionDuration.
bool allFinite(const V &v)
{
    return std::isfinite(v.start) && std::isfinite(v.end) && std::isfinite(v.sessionDuration) && 0 <= v.start
        && v.start <= v.end && v.end <= v.sessionDuration;
}

SpeakerTimelineActivity interval(double start, double end)
{
    // Just the two times are set; whatever else an activity holds keeps its default, as the
    // geometry tested here is expected to depend on the times.
    SpeakerTimelineActivity a;
    a.start = start;
    a.end = end;
    return a;
}

std::optional<ClosedTimeRange> range(double lower, double upper)
{
    // The bounds go in as given, without sorting or checking, so the tables can hand over reversed
    // and NaN ranges.
    return ClosedTimeRange{lower, upper};
}

} // namespace

TEST(SpeakerTimelineViewportTest, CenteredKeepsTheSpanInsideTheSession)
{
    struct Row
    {
        double centre, span, duration;
        V expected;
    };
    // The span is first held between two seconds and the session's length, then the window slides
    // as a whole until it fits. Centre 99 with span 10 would be 94 to 104 and slides to 90 to 100,
    // keeping its span. An infinite centre counts as 0 and lands at the start, while 1e300 is
    // finite and lands at the end.
    const Row rows[] = {
        {10, 1, 100, {9, 11, 100}},     // raised to the minimum span
        {1, 10, 100, {0, 10, 100}},     // moved right off the start
        {99, 10, 100, {90, 100, 100}},  // moved left off the end
        {5, 10, 1.5, {0, 1.5, 1.5}},    // a session shorter than the minimum
        {50, 500, 100, {0, 100, 100}},  // a span longer than the session
        {10, 10, kNaN, {0, 0, 0}},
        {10, 10, kInf, {0, 0, 0}},
        {10, 10, -5, {0, 0, 0}},
        {kNaN, 10, 100, {0, 10, 100}},  // a centre that is not finite counts as 0
        {kInf, 10, 100, {0, 10, 100}},
        {-kInf, 10, 100, {0, 10, 100}},
        {50, kNaN, 100, {49, 51, 100}}, // a span that is not a number: the minimum
        {50, kInf, 100, {0, 100, 100}},
        {1e300, 10, 100, {90, 100, 100}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "centre " << row.centre << " span " << row.span << " duration " << row.duration);
        const V v = V::centered(row.centre, row.span, row.duration);
        EXPECT_TRUE(near(v, row.expected));
        // Checked besides the expected values because the inputs include NaN and infinity, and a
        // viewport must come out ordered and finite whatever goes in.
        EXPECT_TRUE(allFinite(v));
    }
}

TEST(SpeakerTimelineViewportTest, OpeningFramesTheSelectionOrAMinuteAroundThePlayhead)
{
    struct Row
    {
        double duration, playhead;
        std::optional<ClosedTimeRange> selection;
        V expected;
    };
    // A usable selection gets a fifth of its length on either side: 200 to 210 opens as 198 to
    // 212. For 200 to 200.5 that gives 0.7 s, below the minimum, so two seconds are centred on
    // 200.25. Without a selection the window is 60 s around the playhead, slid inside the session:
    // playhead 10 would give -20 to 40 and becomes 0 to 60.
    const Row rows[] = {
        {3600, 1800, std::nullopt, {1770, 1830, 3600}},
        {3600, 10, std::nullopt, {0, 60, 3600}},
        {45, 30, std::nullopt, {0, 45, 45}},
        {45, 0, std::nullopt, {0, 45, 45}},
        {3600, 1800, range(200, 210), {198, 212, 3600}},
        {3600, 1800, range(200, 200.5), {199.25, 201.25, 3600}},
        {3600, 100, range(200, 200), {70, 130, 3600}},      // an empty selection is none
        {3600, 100, range(210, 200), {70, 130, 3600}},      // so is a reversed one
        {3600, 100, range(kNaN, 210), {70, 130, 3600}},     // and one with a bound that is not finite
        {3600, 100, range(200, kInf), {70, 130, 3600}},
        {3600, kNaN, std::nullopt, {0, 60, 3600}},          // a playhead that is not finite counts as 0
        {3600, -kInf, std::nullopt, {0, 60, 3600}},
        {kInf, 100, std::nullopt, {0, 0, 0}},
        {kNaN, 100, range(1, 2), {0, 0, 0}},
        {0, 100, std::nullopt, {0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "duration " << row.duration << " playhead " << row.playhead);
        EXPECT_TRUE(near(V::opening(row.duration, row.playhead, row.selection), row.expected));
    }
}

TEST(SpeakerTimelineViewportTest, FittingAdaptsTheWindowToANewDuration)
{
    struct Row
    {
        V from;
        double duration;
        V expected;
    };
    // A window that covered the whole session follows the new length, also when the session grows.
    // Another window keeps its start and has its end cut: 3500 to 3560 becomes 3500 to 3550. If
    // less than two seconds remain, the start moves back: 100 to 100.5 becomes 98.5 to 100.5. The
    // minimum is not forced on a window whose duration did not change.
    const Row rows[] = {
        {{0, 3600, 3600}, 3000, {0, 3000, 3000}},  // the whole session stays whole
        {{100, 160, 3600}, 120, {100, 120, 120}},
        {{0, 30, 30}, 45, {0, 45, 45}},
        {{3500, 3560, 3600}, 3550, {3500, 3550, 3550}},
        {{0, 0, 0}, 30, {0, 30, 30}},
        {{5, 6, 30}, 30, {5, 6, 30}},              // unchanged, even below the minimum span
        {{100, 101, 3600}, 100.5, {98.5, 100.5, 100.5}}, // pulled back to the minimum span
        {{0, 3600, 3600}, kInf, {0, 0, 0}},
        {{0, 3600, 3600}, kNaN, {0, 0, 0}},
        {{0, 3600, 3600}, 0, {0, 0, 0}},
        {{kNaN, 10, 100}, 100, {0, 100, 100}},     // a damaged window becomes the whole session
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.from << " to " << row.duration);
        EXPECT_TRUE(near(row.from.fitting(row.duration), row.expected));
    }
}

TEST(SpeakerTimelineViewportTest, ZoomInOpensThenHalvesAroundThePlayhead)
{
    struct Row
    {
        V from;
        double playhead;
        std::optional<ClosedTimeRange> selection;
        V expected;
        bool follows;
    };
    // From the whole session the first step opens a window as opening() does, unless a minute
    // would still show everything; then the span is halved, 40 s to 20 s. From a zoomed window the
    // span is halved around the playhead, or around the middle if the playhead is not in it. A NaN
    // playhead therefore gives 0 to 60 from the whole session but 970 to 1030 from 940 to 1060.
    // Halving stops at two seconds: 3 s becomes 2 s, not 1.5 s.
    const Row rows[] = {
        {{0, 3600, 3600}, 1000, std::nullopt, {970, 1030, 3600}, true},
        {{0, 3600, 3600}, 1000, range(100, 110), {98, 112, 3600}, true},
        {{0, 40, 40}, 10, std::nullopt, {0, 20, 40}, true},           // a short session is halved at once
        {{940, 1060, 3600}, 1000, std::nullopt, {970, 1030, 3600}, true},
        {{940, 1060, 3600}, 2000, std::nullopt, {970, 1030, 3600}, true}, // off screen: the middle
        {{940, 1060, 3600}, 2000, range(100, 110), {970, 1030, 3600}, true}, // a selection counts only from whole
        {{100, 103, 3600}, 101, std::nullopt, {100, 102, 3600}, true},
        {{0, 1.5, 1.5}, 1, std::nullopt, {0, 1.5, 1.5}, false},       // too short to zoom
        {{0, 0, 0}, 1, std::nullopt, {0, 0, 0}, false},
        {{0, 3600, 3600}, kNaN, std::nullopt, {0, 60, 3600}, true},   // NaN playhead counts as 0
        {{0, 3600, 3600}, kInf, range(kNaN, 5), {0, 60, 3600}, true},
        {{940, 1060, 3600}, kNaN, std::nullopt, {970, 1030, 3600}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.from << " playhead " << row.playhead);
        // Following starts switched off, so a true flag afterwards shows that the zoom itself
        // turned it on.
        const Nav result = Nav{row.from, false}.zoomedIn(row.playhead, row.selection);
        EXPECT_TRUE(near(result.viewport, row.expected));
        EXPECT_EQ(result.followsPlayhead, row.follows);
        EXPECT_TRUE(allFinite(result.viewport));
    }
}

TEST(SpeakerTimelineViewportTest, DoubleClickZoomOpensAroundTheTimeOnlyFromTheWholeSession)
{
    struct Row
    {
        Nav from;
        double time;
        Nav expected;
    };
    // The 40 s session opens at half its length: 20 s around 39 would be 29 to 49, which slides to
    // 20 to 40. Times that are not finite count as 0. Where the window cannot change, the
    // following flag keeps its value too.
    const Row rows[] = {
        {{{0, 3600, 3600}, false}, 100, {{70, 130, 3600}, true}},
        {{{0, 40, 40}, false}, 39, {{20, 40, 40}, true}},
        {{{940, 1060, 3600}, false}, 100, {{940, 1060, 3600}, false}}, // zoomed in: unchanged
        {{{940, 1060, 3600}, true}, 100, {{940, 1060, 3600}, true}},   // following included
        {{{0, 1.5, 1.5}, false}, 1, {{0, 1.5, 1.5}, false}},
        {{{0, 3600, 3600}, false}, kNaN, {{0, 60, 3600}, true}},
        {{{0, 3600, 3600}, false}, -kInf, {{0, 60, 3600}, true}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.from.viewport << " at " << row.time);
        const Nav result = row.from.zoomedAround(row.time);
        EXPECT_TRUE(near(result.viewport, row.expected.viewport));
        EXPECT_EQ(result.followsPlayhead, row.expected.followsPlayhead);
    }
}

TEST(SpeakerTimelineViewportTest, PansMoveThreeQuartersOfTheSpanAndStopFollowing)
{
    struct Row
    {
        V from;
        V earlier;
        V later;
    };
    // The span is kept even at the edges. From 940 to 1060 a pan moves 90 s. From 50 to 170 the
    // move to -40 is held at 0 to 120, and 3500 to 3590 can move just 10 s later instead of 67.5
    // s.
    const Row rows[] = {
        {{940, 1060, 3600}, {850, 970, 3600}, {1030, 1150, 3600}},
        {{50, 170, 3600}, {0, 120, 3600}, {140, 260, 3600}},
        {{3500, 3590, 3600}, {3432.5, 3522.5, 3600}, {3510, 3600, 3600}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.from);
        // Following starts switched on, so the false flags below come from the pans.
        const Nav following{row.from, true};
        EXPECT_TRUE(near(following.pannedEarlier().viewport, row.earlier));
        EXPECT_TRUE(near(following.pannedLater().viewport, row.later));
        EXPECT_FALSE(following.pannedEarlier().followsPlayhead);
        EXPECT_FALSE(following.pannedLater().followsPlayhead);
    }
    // Zooming out goes back to the whole session in one step, not by doubling the span, and there
    // is then nothing left to follow.
    const Nav out = Nav{{940, 1060, 3600}, true}.zoomedOut();
    EXPECT_TRUE(near(out.viewport, {0, 3600, 3600}));
    EXPECT_FALSE(out.followsPlayhead);
}

TEST(SpeakerTimelineViewportTest, FollowingCentresThePlayheadAndRefittingEndsItWhenWhole)
{
    struct FollowRow
    {
        Nav from;
        double time;
        V expected;
    };
    // The span is kept and the playhead is centred as far as the session allows: at 3590 the
    // window would be 3560 to 3620 and is held at 3540 to 3600.
    const FollowRow follows[] = {
        {{{0, 60, 3600}, true}, 1000, {970, 1030, 3600}},
        {{{970, 1030, 3600}, true}, 10, {0, 60, 3600}},
        {{{970, 1030, 3600}, true}, 3590, {3540, 3600, 3600}},
        {{{970, 1030, 3600}, false}, 3590, {970, 1030, 3600}}, // following off: never moves
        {{{0, 3600, 3600}, true}, 1000, {0, 3600, 3600}},      // whole session: stays
        {{{970, 1030, 3600}, true}, kNaN, {970, 1030, 3600}},  // a time that is not finite: stays
    };
    for (const FollowRow &row : follows) {
        SCOPED_TRACE(::testing::Message() << row.from.viewport << " at " << row.time);
        const Nav result = row.from.following(row.time);
        EXPECT_TRUE(near(result.viewport, row.expected));
        // Following moves the window but leaves the flag alone, even when the window could not
        // move.
        EXPECT_EQ(result.followsPlayhead, row.from.followsPlayhead);
    }

    struct FitRow
    {
        Nav from;
        double duration;
        Nav expected;
    };
    // The window is fitted first, and the flag is decided from the result: it survives only if it
    // was on and the new window is smaller than the session. Cutting 3600 s to 60 s makes 0 to 60
    // the whole session and ends following; cutting to 50 s leaves 48 to 50, which is still zoomed
    // in.
    const FitRow fits[] = {
        {{{100, 160, 3600}, true}, 3000, {{100, 160, 3000}, true}},  // kept where it was
        {{{0, 60, 3600}, true}, 60, {{0, 60, 60}, false}},            // now the whole timeline: following ends
        {{{100, 160, 3600}, true}, 50, {{48, 50, 50}, true}},         // clamped, still zoomed in
        {{{100, 160, 3600}, false}, 3000, {{100, 160, 3000}, false}}, // never switched on
        {{{0, 0, 0}, false}, 30, {{0, 30, 30}, false}},               // a duration arrives
        {{{0, 30, 30}, true}, kNaN, {{0, 0, 0}, false}},
    };
    for (const FitRow &row : fits) {
        SCOPED_TRACE(::testing::Message() << row.from.viewport << " to " << row.duration);
        const Nav result = row.from.refitted(row.duration);
        EXPECT_TRUE(near(result.viewport, row.expected.viewport));
        EXPECT_EQ(result.followsPlayhead, row.expected.followsPlayhead);
    }
}

TEST(SpeakerTimelineViewportTest, TicksAreAtMostSixteenWithMajorStepsOfTheTable)
{
    struct Row
    {
        V viewport;
        int count;
        double first, step;
        QList<double> majors;
    };
    // Ticks lie on multiples of the step, and the step grows with the span: 16 s still uses steps
    // of 1 s, 17 s goes to 2 s. The limit of sixteen also cuts the list: 0 to 16 has 17 whole
    // seconds, so the tick at 16 is missing, and over 2e6 s the ticks stop at 1296000. A window
    // with no multiple inside gets one major tick at its start, and a damaged window one at 0.
    const Row rows[] = {
        {{0, 60, 60}, 13, 0, 5, {0, 10, 20, 30, 40, 50, 60}},
        {{0, 3600, 3600}, 13, 0, 300, {0, 600, 1200, 1800, 2400, 3000, 3600}},
        {{970, 1030, 3600}, 13, 970, 5, {970, 980, 990, 1000, 1010, 1020, 1030}},
        {{0, 16, 16}, 16, 0, 1, {0, 2, 4, 6, 8, 10, 12, 14}},
        {{0, 17, 17}, 9, 0, 2, {0, 10}},
        {{10.2, 10.7, 30}, 1, 10.2, 0, {10.2}},
        {{5, 5, 10}, 1, 5, 0, {5}},
        {{3, 2, 10}, 1, 0, 0, {0}},
        {{kNaN, 10, 10}, 1, 0, 0, {0}},
        {{0, kInf, kInf}, 1, 0, 0, {0}},
        {{0, 10, kNaN}, 1, 0, 0, {0}},
        {{0, 400000, 400000}, 10, 0, 43200, {0, 86400, 172800, 259200, 345600}},
        {{0, 2e6, 2e6}, 16, 0, 86400, {0, 172800, 345600, 518400, 691200, 864000, 1036800, 1209600}},
        {{1e300, 1e300 + 1e290, 2e300}, 16, 1e300, -1, {}}, // far out: still bounded, no hang
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.viewport);
        const QList<SpeakerTimelineTick> ticks = row.viewport.ticks();
        ASSERT_LE(ticks.size(), 16);
        // A negative step marks the row where just the limit is checked. Near 1e300 neighbouring
        // doubles are so far apart that adding a step changes nothing, so a loop that ran until
        // the window's end would never finish.
        if (row.step < 0)
            continue;
        ASSERT_EQ(ticks.size(), row.count);
        QList<double> majors;
        for (int i = 0; i < ticks.size(); ++i) {
            EXPECT_DOUBLE_EQ(ticks.at(i).time, row.first + i * row.step);
            if (ticks.at(i).isMajor)
                majors.append(ticks.at(i).time);
        }
        EXPECT_EQ(majors, row.majors);
    }
}

TEST(SpeakerTimelineViewportTest, TimesReadMinutesBelowAnHourAndHoursFromThere)
{
    // Seconds are cut, not rounded, so 3599.99 stays 59:59 and does not jump to the hour. Infinity
    // reads as zero, but a huge finite time is held at the limit: a million years of 8766 hours
    // each.
    const std::pair<double, const char *> rows[] = {
        {0, "0:00"},       {59.9, "0:59"},        {61, "1:01"},       {3599.99, "59:59"}, {3600, "1:00:00"},
        {3661, "1:01:01"}, {172800, "48:00:00"},  {-5, "0:00"},       {kNaN, "0:00"},     {kInf, "0:00"},
        {-kInf, "0:00"},   {1e300, "8766000000:00:00"}, // held at a million years
    };
    for (const auto &[time, text] : rows)
        EXPECT_EQ(V::formatTime(time), QLatin1String(text)) << time;
}

TEST(SpeakerTimelineViewportTest, NeedleAndVeilFollowTheTimeInTheTrack)
{
    const V v{0, 100, 100};
    // The track runs from x 160 to 660, which leaves 4 points free on the right.
    const QSizeF host(664, 120); // track 500
    struct Row
    {
        double time;
        std::optional<double> needleX;
        double veilWidth;
    };
    // The needle is 2 points wide and centred on its time, so 50 s lies at 160 + 250 and the
    // needle starts at 409. Outside the window the needle disappears, while the veil is held at
    // full or zero width. Plus infinity gives an empty veil, unlike 101, which gives a full one.
    const Row rows[] = {
        {50, 409, 250}, {0, 159, 0}, {100, 659, 500}, {101, std::nullopt, 500}, {-1, std::nullopt, 0},
        {kNaN, std::nullopt, 0}, {kInf, std::nullopt, 0}, {-kInf, std::nullopt, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.time);
        const std::optional<QRectF> needle = v.playheadFrame(row.time, host);
        // Must stop the test here on a mismatch, since needleX is dereferenced below whenever a
        // needle exists.
        ASSERT_EQ(needle.has_value(), row.needleX.has_value());
        if (needle) {
            EXPECT_EQ(*needle, QRectF(*row.needleX, 0, 2, 120));
        }
        EXPECT_EQ(v.playedVeilFrame(row.time, host), QRectF(160, 19, row.veilWidth, 101));
    }
    EXPECT_EQ(v.playheadFrame(50, QSizeF(100, 120))->x(), 159.5); // a 1-point track
    // The veil starts 19 points down, so a host 10 points high would give a height of -9 without a
    // lower bound.
    EXPECT_EQ(v.playedVeilFrame(50, QSizeF(664, 10)).height(), 0);
    // An empty window has no length to divide by; its own start is placed at the beginning of the
    // track.
    EXPECT_EQ(V{}.playheadFrame(0, host)->x(), 159);
}

TEST(SpeakerTimelineViewportTest, ShortBurstsAreHitWithinTheirTwelvePointZone)
{
    const V v{0, 128, 128};
    const double w = 512; // 4 points per second
    const QList<SpeakerTimelineActivity> pair{interval(10, 10.5), interval(11, 11.5)};
    struct Row
    {
        QList<SpeakerTimelineActivity> activity;
        double x;
        std::optional<double> expected;
    };
    // The bursts have their middles at 41 and 45 points, and a zone reaches 6 points to either
    // side, so 43 is equally near both and 52 is past the second zone, which ends at 51. At the
    // track's ends the zone is moved inside, not cut: a middle at 0.5 gets the zone 0 to 12, and
    // one at 512 gets 500 to 512, both edges included. The answer is the burst's middle, not the
    // time under the pointer.
    const Row rows[] = {
        {pair, 43, 10.25}, // equally near both: the earlier
        {pair, 44, 11.25},
        {pair, 52, std::nullopt},
        {{interval(10, 13)}, 46, std::nullopt}, // 12 points wide: never a short burst
        {{interval(0, 0.25)}, 12, 0.125},       // zone moved inside the track
        {{interval(0, 0.25)}, 12.5, std::nullopt},
        {{interval(127.75, 130)}, 500, 128},    // middle held at the window's end
        {{interval(127.75, 130)}, 499, std::nullopt},
        {{interval(kNaN, 10.5), interval(11, 11.5)}, 43, 11.25},
        {{interval(10, kInf)}, 40, std::nullopt},
        {{}, 40, std::nullopt},
        {pair, kNaN, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.x);
        EXPECT_EQ(v.shortActivityHitTime(row.x, w, row.activity), row.expected);
    }
    // A track without width has no scale from points to seconds, so nothing can be hit.
    EXPECT_EQ(v.shortActivityHitTime(43, 0, pair), std::nullopt);
}

TEST(SpeakerTimelineViewportTest, TimeUnderThePointerIsClampedToTheWindow)
{
    const V v{0, 100, 100};
    // One second is 5 points here. Plus infinity is held at the window's end like any x too far
    // right, but NaN has no side and gives the start.
    const std::pair<double, double> rows[] = {{100, 20}, {102, 20.4}, {-30, 0}, {600, 100}, {kNaN, 0}, {kInf, 100}};
    for (const auto &[x, time] : rows)
        EXPECT_DOUBLE_EQ(v.timeAt(x, 500), time) << x;
    // Without a width, or with an empty window, the answer is the window's start.
    EXPECT_EQ(v.timeAt(250, 0), 0);
    EXPECT_EQ((V{5, 5, 10}).timeAt(250, 500), 5);
}

TEST(SpeakerTimelineGeometryTest, RowsAndClipStackHeights)
{
    // Lanes are 24 points high with gaps of 3 between them, none after the last: 3 * 24 + 2 * 3 =
    // 78. The clip stack adds a fixed 60, which remains when there are no lanes, and a negative
    // count is treated as none.
    EXPECT_EQ(geometry::laneAreaHeight(3), 78);
    EXPECT_EQ(geometry::clipStackHeight(3), 138);
    EXPECT_EQ(geometry::laneAreaHeight(1), 24);
    EXPECT_EQ(geometry::laneAreaHeight(0), 0);
    EXPECT_EQ(geometry::clipStackHeight(0), 60);
    EXPECT_EQ(geometry::clipStackHeight(-2), 60);
}

TEST(SpeakerTimelineGeometryTest, TickMarksAndActivityBarsInTheTrack)
{
    const V v{0, 60, 60};
    // Tick positions are in the host's coordinates, so the track's offset of 160 is included: 160
    // + 500 * 30 / 60. An empty window puts the tick at the track's start.
    EXPECT_DOUBLE_EQ(geometry::tickPosition(30, v, 664), 410);
    EXPECT_DOUBLE_EQ(geometry::tickPosition(30, V{5, 5, 10}, 664), 160);

    // A label stays right of its mark while it fits; near the end it moves left to stay whole.
    struct Label
    {
        double tickX, labelWidth, hostWidth, left;
    };
    // The largest left edge is the host's width less the label's, 664 - 24 = 640. In the host 20
    // points wide that would be -4, so the label is held at 0 and is allowed to run over on the
    // right.
    for (const Label &c : {Label{410, 24, 664, 410}, Label{640, 24, 664, 640}, Label{655, 24, 664, 640},
                           Label{664, 24, 664, 640}, Label{5, 24, 20, 0}}) {
        SCOPED_TRACE(c.tickX);
        EXPECT_DOUBLE_EQ(geometry::tickLabelPosition(c.tickX, c.labelWidth, c.hostWidth), c.left);
    }
    // A label moved left over the one before it ("8:00" ending at 623, "10:00" moved to 620 in a
    // host 654 wide) is left out; one that keeps a gap is drawn.
    struct Neighbour
    {
        double left, previousRight;
        bool drawn;
    };
    // Not overlapping is not enough: a gap of 1 point is refused and one of 4 is accepted. Minus
    // infinity serves as the previous edge for the first label, which has no neighbour.
    for (const Neighbour &c : {Neighbour{620, 623, false}, Neighbour{624, 623, false}, Neighbour{627, 623, true},
                               Neighbour{0, -std::numeric_limits<double>::infinity(), true}}) {
        SCOPED_TRACE(c.left);
        EXPECT_EQ(geometry::tickLabelClearsPrevious(c.left, c.previousRight), c.drawn);
    }

    // This is the track alone, so bar positions start at 0 and not at the host's 160.
    const QSizeF track(500, 24);
    struct Row
    {
        SpeakerTimelineActivity activity;
        std::optional<std::pair<double, double>> span; // left, right
    };
    // A second is 8.33 points wide. The burst of 0.1 s would be 0.83 points, so it becomes 1 point
    // around its middle at 83.75. The same widening at 0 would start left of the track, so that
    // bar is moved to 0 to 1. Empty, reversed and non-finite intervals give no bar.
    const Row rows[] = {
        {interval(10, 10.1), std::pair{83.25, 84.25}},          // a 1-point bar centred on it
        {interval(20, 40), std::pair{500.0 / 3, 1000.0 / 3}},
        {interval(50, 70), std::pair{2500.0 / 6, 500.0}},       // cut at the window's end
        {interval(0, 0.01), std::pair{0.0, 1.0}},               // kept inside the track
        {interval(59.99, 60), std::pair{499.0, 500.0}},
        {interval(70, 80), std::nullopt},
        {interval(30, 30), std::nullopt},
        {interval(40, 30), std::nullopt},
        {interval(kNaN, 30), std::nullopt},
        {interval(10, kInf), std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.activity.start << "..." << row.activity.end);
        const std::optional<QRectF> bar = geometry::activityBar(row.activity, v, track);
        ASSERT_EQ(bar.has_value(), row.span.has_value());
        if (!bar)
            continue;
        EXPECT_NEAR(bar->left(), row.span->first, 1e-9);
        EXPECT_NEAR(bar->right(), row.span->second, 1e-9);
        // Three points stay free above and below the bar in a 24-point lane.
        EXPECT_EQ(bar->top(), 3);
        EXPECT_EQ(bar->height(), 18);
    }
    EXPECT_FALSE(geometry::activityBar(interval(10, 20), v, QSizeF(0, 24)));
    // A track narrower than a point draws its bars at most as wide as the track.
    EXPECT_EQ(geometry::activityBar(interval(10, 20), v, QSizeF(0.5, 24))->width(), 0.5);
}

TEST(SpeakerTimelineGeometryTest, BarsThatOverlapOnTheTrackAreDrawnAsOne)
{
    const V v{0, 60, 60};
    const QSizeF track(600, 24); // 10 points a second
    // Twenty bursts of 0.02 s, one every 0.05 s from 10 s: one-point bars half a point apart.
    QList<SpeakerTimelineActivity> bursts;
    for (int i = 0; i < 20; ++i)
        bursts.append(interval(10 + 0.05 * i, 10 + 0.05 * i + 0.02));
    struct Case
    {
        const char *what;
        QList<SpeakerTimelineActivity> intervals;
        QList<std::pair<double, double>> spans; // left, right
    };
    // Merging looks at the drawn bars, not at the times. The bursts are 0.03 s apart, but each is
    // widened to one point: the first covers 99.6 to 100.6, the second starts at 100.1, and the
    // last ends at 110.1. Bars that merely share an edge stay separate, so two adjoining turns are
    // still two bars.
    const Case cases[] = {
        {"turns apart", {interval(1, 2), interval(3, 4)}, {{10, 20}, {30, 40}}},
        {"bars that only touch", {interval(1, 2), interval(2, 3)}, {{10, 20}, {20, 30}}},
        {"bursts", bursts, {{99.6, 110.1}}},
        {"bursts, a pause, a turn", bursts + QList{interval(20, 25)}, {{99.6, 110.1}, {200, 250}}},
        {"cut by the window", {interval(-5, -1), interval(59, 70), interval(61, 62)}, {{590, 600}}},
        {"nothing", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QList<QRectF> bars = geometry::activityBars(c.intervals, v, track);
        ASSERT_EQ(bars.size(), c.spans.size());
        for (qsizetype i = 0; i < bars.size(); ++i) {
            EXPECT_NEAR(bars[i].left(), c.spans[i].first, 1e-9) << i;
            EXPECT_NEAR(bars[i].right(), c.spans[i].second, 1e-9) << i;
            EXPECT_EQ(bars[i].top(), 3);
            EXPECT_EQ(bars[i].height(), 18);
        }
    }
}

TEST(SpeakerTimelineGeometryTest, SelectionBandIsAtLeastOnePointWide)
{
    const V v{0, 100, 100};
    struct Row
    {
        std::optional<ClosedTimeRange> selection;
        std::optional<QRectF> band;
    };
    // A second is 5 points wide, so the shortest selection would be 0.25 points and is widened
    // around its middle. A selection that begins before the window is cut at the track's edge, not
    // moved.
    const Row rows[] = {
        {range(40, 40.05), QRectF(199.625, 0, 1, 24)}, // centred at 200.125
        {range(20, 50), QRectF(100, 0, 150, 24)},
        {range(-10, 10), QRectF(0, 0, 50, 24)},
        {range(-20, -10), std::nullopt},               // before the window
        {std::nullopt, std::nullopt},
        {range(kNaN, 10), std::nullopt},
        {range(10, kInf), std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(geometry::selectionBand(row.selection, v, 500, 24), row.band);
    EXPECT_EQ(geometry::selectionBand(range(1, 2), V{5, 5, 10}, 500, 24), std::nullopt);
}

TEST(SpeakerTimelineGeometryTest, SpeakingTimeCountsFiniteSpeechOnly)
{
    // The sum is 20.1 s; the label below drops the fraction.
    EXPECT_DOUBLE_EQ(geometry::speakingTime({interval(10, 10.1), interval(20, 40)}), 20.1);
    EXPECT_EQ(V::formatTime(geometry::speakingTime({interval(10, 10.1), interval(20, 40)})), QStringLiteral("0:20"));
    // The reversed interval must be skipped, not added: its length of -100 would pull the total
    // below zero.
    EXPECT_DOUBLE_EQ(geometry::speakingTime({interval(0, 65), interval(500, 400), interval(3, 3)}), 65);
    // An infinite bound would make the time infinite; it is left out like an empty interval.
    EXPECT_DOUBLE_EQ(geometry::speakingTime({interval(0, kInf), interval(-kInf, 5), interval(kNaN, 4), interval(1, 2)}), 1);
    EXPECT_EQ(geometry::speakingTime({}), 0);
}

TEST(SpeakerTimelineGeometryTest, ZoomControlsFollowTheWindow)
{
    using E = geometry::ZoomControlsEnablement;
    // In order, the flags are true when the session has time before the window, when the window is
    // not the whole session, when it can still get narrower, and when the session has time after
    // it. At 40 to 42 the span is already the two-second minimum, so the third is false; a session
    // of 1.5 s allows nothing at all.
    const std::pair<V, E> rows[] = {
        {{0, 100, 100}, {false, false, true, false}},
        {{40, 42, 100}, {true, true, false, true}},
        {{0, 1.5, 1.5}, {false, false, false, false}},
        {{0, 50, 100}, {false, true, true, true}},
        {{50, 100, 100}, {true, true, true, false}},
        {{0, 0, 0}, {false, false, false, false}},
    };
    for (const auto &[viewport, expected] : rows)
        EXPECT_EQ(geometry::zoomControls(viewport), expected) << ::testing::PrintToString(viewport.start);
    // Visible range text: minutes below an hour, hours from one hour on.
    EXPECT_EQ(V::formatTime(65) + QStringLiteral(" to ") + V::formatTime(3725), QStringLiteral("1:05 to 1:02:05"));
}

TEST(SpeakerTimelineGeometryTest, RangeMarkersUseTheLanesTrack)
{
    const V v{0, 60, 60};
    SpeakerTimelineRangeMarker marker{QStringLiteral("Intro"), 20, 25};
    const auto frame = geometry::rangeMarkerFrame(marker, v, 500);
    // The pair holds the left edge and the width, not two edges: 20 to 25 s starts at 166.67 and
    // is 41.67 points wide.
    ASSERT_TRUE(frame);
    // On the lanes' track a marker sits where a lane draws its time.
    EXPECT_NEAR(frame->first, 500.0 / 3, 1e-9);
    EXPECT_NEAR(frame->first, geometry::activityBar(interval(20, 40), v, QSizeF(500, 24))->left(), 1e-9);
    EXPECT_NEAR(frame->second, 125.0 / 3, 1e-9);
    marker.end = 21;
    // One second would be 8.33 points wide.
    EXPECT_EQ(geometry::rangeMarkerFrame(marker, v, 500)->second, 40); // at least 40 points
    marker = {QStringLiteral("Later"), 70, 80};
    // The minimum width does not bring back a marker that lies wholly outside the window.
    EXPECT_FALSE(geometry::rangeMarkerFrame(marker, v, 500));
    marker = {QStringLiteral("Broken"), kNaN, 10};
    EXPECT_FALSE(geometry::rangeMarkerFrame(marker, v, 500));
    EXPECT_FALSE(geometry::rangeMarkerFrame({QStringLiteral("Empty window"), 1, 2}, V{5, 5, 10}, 500));
}
