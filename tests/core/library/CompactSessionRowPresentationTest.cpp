// The session row's texts and marks, formatted from a session's record in a fixed locale, time
// zone and moment.
#include "core/library/CompactSessionRowPresentation.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvella::core;

namespace {

const QLocale english(QLocale::English, QLocale::UnitedStates);
const QTimeZone utc = QTimeZone::utc();
// Start times are judged against this moment: its day decides between a bare time and "Yesterday",
// its year whether the year is shown.
const QDateTime kNow(QDate(2025, 3, 14), QTime(15, 0), QTimeZone::utc());

// An argument given as {} replaces the default instead of selecting it: make() has the title
// "Standup", while make({}) has no title, and {} as the start is an invalid date.
CompactSessionRowPresentation make(std::optional<QString> title = QStringLiteral("Standup"),
                                   QDateTime startedAt = QDateTime(QDate(2025, 3, 14), QTime(9, 30), QTimeZone::utc()),
                                   QStringList speakers = {}, double duration = 600, bool active = false, bool system = false,
                                   bool transcription = false)
{
    return CompactSessionRowPresentation::make(title, startedAt, speakers, duration, active, system, transcription, english, utc, kNow);
}

} // namespace

TEST(CompactSessionRowPresentationTest, TitleSpeakersAndStatusesInTheirOrder)
{
    EXPECT_EQ(make().titleText, QStringLiteral("Standup"));
    EXPECT_EQ(make(QStringLiteral("  Plan  ")).titleText, QStringLiteral("Plan"));
    // No title, or one of blanks only: the stand-in, never an empty row.
    EXPECT_EQ(make(std::nullopt).titleText, untitledSessionTitle());
    EXPECT_EQ(make(QStringLiteral("   ")).titleText, untitledSessionTitle());

    // The empty name is dropped before joining, so no doubled comma appears.
    EXPECT_EQ(make({}, {}, {QStringLiteral("Anna"), QStringLiteral(""), QStringLiteral("Bo")}).speakerText, QStringLiteral("Anna, Bo"));
    EXPECT_TRUE(make({}, {}, {}).speakerText.isEmpty());

    const auto all = make(QStringLiteral("x"), kNow, {}, 60, true, true, true);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(all.statuses, (QList<CompactSessionRowStatus>{CompactSessionRowStatus::active,
                                                             CompactSessionRowStatus::systemAudioCaptureIncomplete,
                                                             CompactSessionRowStatus::transcriptionIncomplete}));
    EXPECT_EQ(make(QStringLiteral("x"), kNow, {}, 60, false, false, true).statuses,
              QList<CompactSessionRowStatus>{CompactSessionRowStatus::transcriptionIncomplete});
}

TEST(CompactSessionRowPresentationTest, DetailTextsForLengthsAndStartTimes)
{
    struct Case
    {
        double duration;
        QString text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Parts of a unit are cut off, not rounded: 7325 s is 2 h, 2 min and 5 s, and the 5 s are
    // dropped. A negative length counts as 0, while NaN, infinity and 1e300, which no 64-bit
    // integer holds, give a dash.
    for (const Case &c : {Case{0, QStringLiteral("0 s")}, Case{59.9, QStringLiteral("59 s")}, Case{-30, QStringLiteral("0 s")},
                          Case{60, QStringLiteral("1 min")}, Case{3599, QStringLiteral("59 min")}, Case{3600, QStringLiteral("1 h 0 min")},
                          Case{7325, QStringLiteral("2 h 2 min")}, Case{nan, QStringLiteral("\u2014")}, Case{inf, QStringLiteral("\u2014")},
                          Case{1e300, QStringLiteral("\u2014")}})
        EXPECT_EQ(make({}, kNow, {}, c.duration).primaryDetail, c.text) << c.duration;

    struct Start
    {
        QDateTime at;
        QString text;
    };
    // Calendar days and years decide, not elapsed time. 6:05 PM on 13 March is under 21 hours
    // before kNow and still "Yesterday"; 31 December is only 73 days back, yet it shows its year
    // and loses its time.
    for (const Start &c : {Start{QDateTime(QDate(2025, 3, 14), QTime(9, 30), utc), QStringLiteral("9:30 AM")},
                           Start{QDateTime(QDate(2025, 3, 13), QTime(18, 5), utc), QStringLiteral("Yesterday, 6:05 PM")},
                           Start{QDateTime(QDate(2025, 1, 2), QTime(8, 0), utc), QStringLiteral("Jan 2, 8:00 AM")},
                           Start{QDateTime(QDate(2024, 12, 31), QTime(8, 0), utc), QStringLiteral("Dec 31, 2024")},
                           Start{QDateTime(), QStringLiteral("\u2014")}})
        EXPECT_EQ(make({}, c.at).secondaryDetail, c.text) << c.at.toString(Qt::ISODate).toStdString();
}

TEST(CompactSessionRowPresentationTest, WholeSecondsRefusesWhatNoIntegerHolds)
{
    EXPECT_EQ(wholeSeconds(59.9), 59);
    // Cut toward zero with the sign kept; the row text is what turns negative lengths into 0.
    EXPECT_EQ(wholeSeconds(-5.7), -5);
    EXPECT_EQ(wholeSeconds(9.2e18), qint64(9.2e18));
    // -2^63 is exact as a double and is the smallest qint64, so the lower bound is included.
    EXPECT_EQ(wholeSeconds(-9223372036854775808.0), std::numeric_limits<qint64>::min());
    // 2^63 is one more than the largest qint64. That maximum has no exact double and rounds up to
    // 2^63, so an upper check that allowed equality would let this value through to an overflowing
    // conversion.
    EXPECT_EQ(wholeSeconds(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(wholeSeconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(wholeSeconds(-std::numeric_limits<double>::infinity()), std::nullopt);
}
