// The tray picture's state, the status line and the session duration line, as the service
// state, capture warnings and pending speaker identification combine.
#include "menubar/IndicatorState.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cmath>
#include <limits>

using namespace orvella;
using core::ServiceState;
using Status = IndicatorState::RecordingStatus;

// Pins the pure mappings behind the tray's display with tables of inputs and expected results.
// indicatorState folds the service state and two flags into a status plus an attention mark, while
// statusText and sessionDurationText turn the state and a number of seconds into menu lines. No
// test keeps state between rows, so a row can be added or moved freely. Each row's label or
// expected value is streamed into the failure message to show which one broke.
TEST(IndicatorStateTest, FollowsTheServiceStateAndAsksForAttention)
{
    struct Case
    {
        ServiceState state;
        bool warning;
        bool pendingSpeakers;
        IndicatorState expected;
        const char *what;
    };
    // Either flag sets attention without changing the status, and an error sets it with both flags
    // false. An error has no status of its own: it becomes paused, so attention is what tells it
    // from idle.
    const Case cases[] = {
        {ServiceState::idle(), false, false, IndicatorState::paused, "idle"},
        {ServiceState::running(false), false, false, IndicatorState::listening, "listening"},
        {ServiceState::running(true), false, false, IndicatorState::transcribing, "transcribing"},
        {ServiceState::downloadingModel(0.5), false, false, IndicatorState::downloading, "downloading"},
        {ServiceState::error(QStringLiteral("disk full")), false, false, {Status::paused, true}, "an error is paused with attention"},
        {ServiceState::running(true), true, false, {Status::transcribing, true}, "a warning keeps the badge"},
        {ServiceState::downloadingModel(0.1), true, false, {Status::downloading, true}, "a warning while downloading"},
        {ServiceState::idle(), false, true, {Status::paused, true}, "pending speakers while idle"},
        {ServiceState::running(false), false, true, {Status::listening, true}, "pending speakers while listening"},
    };
    for (const Case &c : cases) {
        const IndicatorState indicator = indicatorState(c.state, c.warning, c.pendingSpeakers);
        EXPECT_EQ(indicator, c.expected) << c.what;
        // The comparison uses the whole value, so paused with attention must not count as idle.
        // For pending speakers while idle, expected is {paused, true}, which differs from
        // IndicatorState::paused, and isIdle() has to return false.
        EXPECT_EQ(indicator.isIdle(), c.expected == IndicatorState::paused) << c.what;
    }
}

TEST(IndicatorStateTest, EqualityAndHashingCoverBothFields)
{
    // Four statuses times two attention values give eight distinct entries. An equality that
    // ignored one of the fields could merge entries and bring the size below eight.
    QSet<IndicatorState> all;
    for (Status status : {Status::paused, Status::listening, Status::transcribing, Status::downloading})
        for (bool attention : {false, true})
            all.insert(IndicatorState{status, attention});
    EXPECT_EQ(all.size(), 8);
    EXPECT_NE((IndicatorState{Status::paused, true}), IndicatorState::paused);
    EXPECT_TRUE((IndicatorState{Status::paused, true}).isActive());
}

TEST(IndicatorStateTest, StatusTextFollowsTheServiceStateUnlessAWarningReplacesIt)
{
    struct Case
    {
        ServiceState state;
        // Whether the optional holds a value decides, not whether its text is empty. The last row
        // passes an engaged QString() and expects that string back, where std::nullopt would give
        // "Paused".
        std::optional<QString> warning;
        QString expected;
    };
    const QString warning = QStringLiteral("System audio is not being captured");
    // A fraction of exactly 0 shows no percentage, while any progress does, even when it reads 0%.
    // Percentages are cut, not rounded: 0.999 gives 99%, so 100% appears only when the download is
    // complete.
    const Case cases[] = {
        {ServiceState::running(true), std::nullopt, QStringLiteral("Recording")},
        {ServiceState::running(false), std::nullopt, QStringLiteral("Ready")},
        {ServiceState::error(QStringLiteral("disk full")), std::nullopt, QStringLiteral("Error: disk full")},
        // A message that looks like a placeholder stays as it is.
        {ServiceState::error(QStringLiteral("%1 %2")), std::nullopt, QStringLiteral("Error: %1 %2")},
        {ServiceState::downloadingModel(0), std::nullopt, QStringLiteral("Downloading model…")},
        {ServiceState::downloadingModel(0.004), std::nullopt, QStringLiteral("Downloading model: 0%")},
        {ServiceState::downloadingModel(0.999), std::nullopt, QStringLiteral("Downloading model: 99%")},
        {ServiceState::downloadingModel(1.0), std::nullopt, QStringLiteral("Downloading model: 100%")},
        {ServiceState::idle(), std::nullopt, QStringLiteral("Paused")},
        {ServiceState::running(true), warning, warning},
        {ServiceState::error(QStringLiteral("x")), warning, warning},
        {ServiceState::downloadingModel(0.5), warning, warning},
        {ServiceState::idle(), QString(), QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(statusText(c.state, c.warning), c.expected) << c.expected.toStdString();
}

TEST(IndicatorStateTest, SessionDurationShowsMinutesThenHoursAndMinutes)
{
    struct Case
    {
        double seconds;
        const char *expected;
    };
    // Smaller units are dropped, never rounded up: 59.9 stays at 59 s, and 7325 is 2 h, 2 min and
    // 5 s but shows as 2 h 2 min. The unit changes exactly at 60 and 3600. Negative values and NaN
    // read as 0 s; NaN needs its own row because it fails every ordinary less-than test.
    const Case cases[] = {
        // A recording under a minute counts its seconds, not an empty "0m".
        {0, "Session: 0 s"},      {59, "Session: 59 s"},        {59.9, "Session: 59 s"},     {60, "Session: 1 min"},
        {3599, "Session: 59 min"}, {3600, "Session: 1 h 0 min"}, {7325, "Session: 2 h 2 min"}, {36000, "Session: 10 h 0 min"},
        {-5, "Session: 0 s"},     {std::numeric_limits<double>::quiet_NaN(), "Session: 0 s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sessionDurationText(c.seconds), QLatin1String(c.expected)) << c.seconds;
}
