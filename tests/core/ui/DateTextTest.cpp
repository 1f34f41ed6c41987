#include "core/ui/DateText.h"

#include <gtest/gtest.h>

using namespace orvella::core;

// One style per kind of date, from the locale: the long date without its weekday, the medium one
// with the month abbreviated, each followed by the locale's short time where a time is shown.
TEST(DateText, LongAndMediumDatesFollowTheLocaleWithoutTheWeekday)
{
    const QDateTime friday(QDate(2025, 3, 14), QTime(9, 5), Qt::LocalTime);
    struct Case { QLocale locale; const char *longDate; };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "March 14, 2025"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "14 March 2025"},
        {QLocale(QLocale::German, QLocale::Germany), "14. März 2025"},
        {QLocale(QLocale::French, QLocale::France), "14 mars 2025"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "2025年3月14日"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        const QString weekday = c.locale.dayName(friday.date().dayOfWeek());
        EXPECT_EQ(longDateText(friday, c.locale), QString::fromUtf8(c.longDate));

        const QString medium = mediumDateShortTimeText(friday, c.locale);
        const QString shortTime = c.locale.toString(friday.time(), QLocale::ShortFormat);
        EXPECT_TRUE(medium.contains(c.locale.monthName(3, QLocale::ShortFormat))) << medium.toStdString();
        EXPECT_TRUE(medium.endsWith(shortTime)) << medium.toStdString();
        EXPECT_FALSE(medium.contains(weekday)) << medium.toStdString();
        EXPECT_EQ(longDateShortTimeText(friday, c.locale), QString::fromUtf8(c.longDate) + QStringLiteral(", ") + shortTime);
    }
    // English abbreviates the month where a row is short of room.
    EXPECT_EQ(mediumDateFormat(QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("MMM d, yyyy"));
    EXPECT_EQ(mediumDateFormat(QLocale(QLocale::English, QLocale::UnitedKingdom)), QStringLiteral("d MMM yyyy"));
}
