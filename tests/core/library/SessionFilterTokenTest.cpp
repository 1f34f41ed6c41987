/*
 * Pins which sessions the filter tokens let through and what makes two tokens the same. The range
 * functions are checked first on their own at their edges, then lists of tokens are matched
 * against one session, and last come token equality, titles and ids. Time-dependent checks are
 * given the fixed now below instead of the clock, so results do not change with the day of the
 * run.
 */
#include "core/library/SessionFilterToken.h"

#include <gtest/gtest.h>

using namespace orvella::core;

namespace {

// The expected date edges below are counted from this day, so changing it means working out the
// whole date table again.
const QDateTime now(QDate(2025, 3, 14), QTime(10, 0), Qt::LocalTime);

LibrarySession session(QDate day, double duration, std::optional<qint64> audio)
{
    LibrarySession s;
    s.id = QStringLiteral("20250101-000000");
    // 23:30 is later than the time in now, so a session on 14 March starts after now and still has
    // to count as today.
    s.startedAt = QDateTime(day, QTime(23, 30), Qt::LocalTime);
    s.duration = duration;
    s.audioSize = audio;
    return s;
}

} // namespace

TEST(SessionFilterTokenTest, DateAndDurationRangesHaveInclusiveEdges)
{
    struct Case
    {
        DateRange range;
        QDate day;
        bool contained;
    };
    // The day ranges include today: 8 to 14 March is seven days, and 13 February to 14 March is 16
    // + 14 = 30 days.
    const Case dates[] = {
        {DateRange::today, QDate(2025, 3, 14), true},   {DateRange::today, QDate(2025, 3, 13), false},
        {DateRange::yesterday, QDate(2025, 3, 13), true}, {DateRange::yesterday, QDate(2025, 3, 14), false},
        {DateRange::lastSevenDays, QDate(2025, 3, 8), true}, {DateRange::lastSevenDays, QDate(2025, 3, 7), false},
        {DateRange::lastThirtyDays, QDate(2025, 2, 13), true}, {DateRange::lastThirtyDays, QDate(2025, 2, 12), false},
        {DateRange::thisYear, QDate(2025, 1, 1), true},  {DateRange::thisYear, QDate(2024, 12, 31), false},
        {DateRange::lastSevenDays, QDate(2025, 3, 15), false}, // a clock set back: the future is in no range
    };
    // Calendar days count, not elapsed hours. 7 March 23:59 is less than seven times 24 hours
    // before now but is outside the last seven days, while 14 March 23:59 is still today.
    for (const auto &c : dates)
        EXPECT_EQ(dateRangeContains(c.range, QDateTime(c.day, QTime(23, 59), Qt::LocalTime), now), c.contained)
            << dateRangeWord(c.range).toStdString() << " " << c.day.toString(Qt::ISODate).toStdString();

    struct DurationCase
    {
        DurationRange range;
        double seconds;
        bool contained;
    };
    // The middle range owns both of its edges, 300 and 1800 seconds, so neighbouring ranges
    // neither overlap nor leave a gap. A negative or NaN length is not a short session.
    const DurationCase durations[] = {
        {DurationRange::underFiveMinutes, 299.9, true}, {DurationRange::underFiveMinutes, 300, false},
        {DurationRange::fiveToThirtyMinutes, 300, true}, {DurationRange::fiveToThirtyMinutes, 1800, true},
        {DurationRange::overThirtyMinutes, 1800, false}, {DurationRange::overThirtyMinutes, 1800.5, true},
        {DurationRange::underFiveMinutes, -1, false},    {DurationRange::underFiveMinutes, std::nan(""), false},
    };
    for (const auto &c : durations)
        EXPECT_EQ(durationRangeContains(c.range, c.seconds), c.contained) << c.seconds;
}

TEST(SessionFilterTokenTest, KindsCombineWithAndAndTokensOfOneKindWithOr)
{
    const auto withAudio = SessionFilterToken::audio(true);
    const auto withoutAudio = SessionFilterToken::audio(false);
    const auto today = SessionFilterToken::dateRange(DateRange::today);
    const auto yesterday = SessionFilterToken::dateRange(DateRange::yesterday);
    const auto anna = SessionFilterToken::speaker(QStringLiteral("Anna"));
    const auto shortOnes = SessionFilterToken::duration(DurationRange::underFiveMinutes);
    const LibrarySession todayShortWithAudio = session(QDate(2025, 3, 14), 60, 1000);
    // The lower-case "anna" must satisfy the token for "Anna", so names are compared without
    // regard to case.
    const QStringList speakers{QStringLiteral("anna"), QStringLiteral("Bob")};
    struct Case
    {
        QList<SessionFilterToken> tokens;
        bool passes;
    };
    // An empty list filters nothing. Yesterday with today passes because one date token fits, but
    // today with no audio fails because the audio kind has no fitting token.
    const Case cases[] = {
        {{}, true},
        {{withAudio}, true},
        {{withoutAudio}, false},
        {{withAudio, withoutAudio}, true},
        {{yesterday}, false},
        {{yesterday, today}, true},
        {{today, withoutAudio}, false},
        {{anna, today, withAudio, shortOnes}, true},
        {{SessionFilterToken::speaker(QStringLiteral("Carla"))}, false},
        {{SessionFilterToken::speaker(QStringLiteral("Carla")), anna}, true},
        {{SessionFilterToken::duration(DurationRange::overThirtyMinutes)}, false},
    };
    for (const auto &c : cases) {
        QStringList ids;
        for (const auto &t : c.tokens)
            ids.append(t.id());
        EXPECT_EQ(matchesSessionFilterTokens(c.tokens, todayShortWithAudio, speakers, now), c.passes) << ids.join(',').toStdString();
    }
    EXPECT_FALSE(SessionFilterToken::audio(true).matches(session(QDate(2025, 3, 14), 60, 0), {}, now))
        << "an audio size of 0 is no audio";
}

TEST(SessionFilterTokenTest, IdentityAndTitles)
{
    // Spaces around a speaker's name and its case do not count for equality, while the title is
    // trimmed and keeps the case as written.
    EXPECT_EQ(SessionFilterToken::speaker(QStringLiteral(" Anna ")), SessionFilterToken::speaker(QStringLiteral("ANNA")));
    EXPECT_EQ(SessionFilterToken::speaker(QStringLiteral(" Anna ")).title(), QStringLiteral("Anna"));
    EXPECT_NE(SessionFilterToken::audio(true), SessionFilterToken::audio(false));
    EXPECT_EQ(SessionFilterToken::audio(true).title(), QStringLiteral("Has Audio"));
    EXPECT_EQ(SessionFilterToken::audio(false).title(), QStringLiteral("No Audio"));
    EXPECT_EQ(SessionFilterToken::dateRange(DateRange::lastSevenDays).title(), QStringLiteral("Last 7 Days"));
    // A set swallows duplicates, so its size reaches the sum of both lists only if no id repeats,
    // neither within a kind nor between dates and durations.
    QSet<QString> ids;
    for (auto range : allDateRanges)
        ids.insert(SessionFilterToken::dateRange(range).id());
    for (auto range : allDurationRanges)
        ids.insert(SessionFilterToken::duration(range).id());
    EXPECT_EQ(ids.size(), int(allDateRanges.size() + allDurationRanges.size()));
}
