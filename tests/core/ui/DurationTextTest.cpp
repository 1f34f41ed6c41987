/*
 * Checks durationText against a table of second counts, from zero through hours to values that are
 * not finite, in an English and an Arabic locale.
 */
#include "core/ui/DurationText.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvella::core;

TEST(DurationTextTest, OneStyleForEveryLengthWithTheLocalesDigits)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale arabic(QLocale::Arabic, QLocale::Egypt);
    struct Case
    {
        double seconds;
        const QLocale &locale;
        const char *text;
    };
    // Remainders are dropped rather than rounded: 3725 s is 1 h 2 min with 5 s left over, and
    // 59.99 stays at 59 s. Hours never roll into days, and the Arabic row changes the digits but
    // keeps the unit.
    const Case cases[] = {
        {0, english, "0 s"},
        {0.9, english, "0 s"},
        {38, english, "38 s"},
        {59.99, english, "59 s"},
        {60, english, "1 min"},
        {119, english, "1 min"},
        {3599, english, "59 min"},
        {3600, english, "1 h 0 min"},
        {3725, english, "1 h 2 min"},
        {90000, english, "25 h 0 min"},
        {-5, english, "0 s"},
        {std::numeric_limits<double>::quiet_NaN(), english, "\u2014"},
        {std::numeric_limits<double>::infinity(), english, "\u2014"},
        {38, arabic, "\u0663\u0668 s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(durationText(c.seconds, c.locale), QString::fromUtf8(c.text)) << c.seconds;
}
