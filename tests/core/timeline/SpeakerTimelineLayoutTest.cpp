// How many lanes the timeline shows without scrolling, and a lane's label text.
#include "core/timeline/SpeakerTimelineLayout.h"

#include <gtest/gtest.h>

#include <limits>

using orvella::core::SpeakerTimelineLabel;
using orvella::core::SpeakerTimelineLayout;

TEST(SpeakerTimelineLayoutTest, LanesTakeAboutAThirdOfTheDetailHeight)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Row
    {
        int lanes;
        double height;
        bool markers;
        int visible;
    };
    const Row rows[] = {
        {4, 243, false, 3},  // a third is 81 points: three rows of 24 with two gaps of 3
        {3, 243, false, 3},
        {4, 233, false, 2},
        {4, 291, true, 3},   // the marker track's 16 points come off the third
        {4, 280, true, 2},
        {10, 900, false, 10}, // never more rows than lanes
        {12, 900, false, 11},
        {4, 30, false, 1},   // at least one row while there are lanes
        {4, 0, false, 1},
        {4, -50, false, 1},
        {4, kNaN, false, 1},
        {4, kInf, false, 4},
        {0, 900, false, 0},
        {-1, 900, true, 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(SpeakerTimelineLayout::visibleLaneCount(row.lanes, row.height, row.markers), row.visible)
            << row.lanes << " lanes, height " << row.height << ", markers " << row.markers;
}

TEST(SpeakerTimelineLayoutTest, LabelsAreTheTrimmedNameOnOneLine)
{
    const std::pair<const char16_t *, const char16_t *> rows[] = {
        {u"  Ana  ", u"Ana"},
        {u"Ana\nMaria", u"Ana Maria"},
        {u"\tBo\u2028Li ", u"Bo Li"},
        {u"R&D Team", u"R&D Team"},
        {u"", u""},
    };
    for (const auto &[raw, text] : rows)
        EXPECT_EQ(SpeakerTimelineLabel(QString::fromUtf16(raw)).text(), QString::fromUtf16(text));
}
