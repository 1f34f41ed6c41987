/*
 * Drives the meeting monitor with scripted reads on a virtual clock and compares what it reports.
 * Each read takes the next outcome from the script and may last some virtual time or throw;
 * reports arrive in a list where an empty entry means no meeting. Time moves only when a test
 * advances the clock, after which the event loop has to be pumped for timers and coroutines to get
 * on. The script must be set before the monitor is started, since the first read comes at once.
 */
#include "app/MeetingAssertionMonitor.h"

#include "platform/Logger.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace orvella;
using core::MeetingContext;

namespace {

// One scripted outcome per read: meetings, or an error text.
struct Outcome
{
    QStringList meetings;
    // When not empty this wins over the meetings: the read throws it.
    QString error;
};

struct MonitorHarness
{
    // Declared ahead of the monitor, which holds a pointer to it and whose callbacks use the
    // fields between them.
    VirtualClock clock;
    QList<Outcome> script;
    int reads = 0;
    std::chrono::milliseconds readDuration{0};
    QList<std::optional<QString>> observed;
    Logger logger{QStringLiteral("test.meetings"), QStringLiteral("MonitorHarness")};

    MeetingAssertionMonitor monitor{
        [this](CancellationToken token) -> QCoro::Task<QList<MeetingContext>> {
            // Past its end the script repeats the last outcome: with one entry, the third read
            // asks for min(2, 0) = 0. An empty script gives a read without meetings.
            const Outcome outcome = script.value(std::min<qsizetype>(reads, script.size() - 1));
            // Counted before the read can suspend, so this is the number of reads begun, not
            // finished.
            ++reads;
            if (readDuration.count() > 0) {
                auto waiting = clock.sleep(readDuration, token);
                co_await std::move(waiting);
            }
            if (!outcome.error.isEmpty())
                throw OrvellaError(outcome.error);
            QList<MeetingContext> result;
            for (const auto &id : outcome.meetings)
                result.append(MeetingContext{id});
            co_return result;
        },
        logger,
        [this](std::optional<MeetingContext> context, QDateTime) -> QCoro::Task<> {
            observed.append(context ? std::optional<QString>(context->identifier) : std::nullopt);
            co_return;
        },
        &clock};

    // One pass of the event loop may only resume a coroutine that then queues more work, hence
    // several passes. The clock stays where it is.
    void pump()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    void second()
    {
        clock.advance(std::chrono::milliseconds(1000));
        pump();
    }
};

} // namespace

TEST(MeetingAssertionMonitorTest, StartReadsAtOnceThenEverySecondAndStopEndsIt)
{
    MonitorHarness h;
    h.script = {{{"A"}}};
    EXPECT_EQ(h.reads, 0); // creating starts nothing
    h.monitor.start();
    h.monitor.start(); // one timer only
    h.pump();
    EXPECT_EQ(h.reads, 1);
    h.second();
    h.second();
    // One read at the start and one for each of two seconds; a second timer would have added more.
    EXPECT_EQ(h.reads, 3);
    EXPECT_EQ(h.observed.size(), 3);

    h.monitor.stop();
    EXPECT_FALSE(h.monitor.selectedContext());
    h.second();
    h.second();
    EXPECT_EQ(h.reads, 3);
}

TEST(MeetingAssertionMonitorTest, KeepsTheReportedMeetingWhileItLasts)
{
    MonitorHarness h;
    h.script = {{{"B"}}, {{"A", "B"}}, {{"A"}}, {{"A", "B"}}, {{}}};
    h.monitor.start();
    h.pump();
    for (int i = 0; i < 4; ++i)
        h.second();
    // B stays while it is listed, although A sorts first. Once B is gone A takes over, and the
    // empty read ends it.
    EXPECT_EQ(h.observed, (QList<std::optional<QString>>{"B", "B", "A", "A", std::nullopt}));

    // From a fresh start the smaller identifier wins.
    MonitorHarness fresh;
    fresh.script = {{{"zoom:2", "teams:9", "zoom:1"}}};
    fresh.monitor.start();
    fresh.pump();
    EXPECT_EQ(fresh.observed, (QList<std::optional<QString>>{"teams:9"}));
}

TEST(MeetingAssertionMonitorTest, OneFailedReadIsSilentLaterOnesReportNoMeeting)
{
    MonitorHarness h;
    // The recorder outlives the tests, and the entries are counted below.
    DiagnosticsRecorder::shared().clear();
    h.script = {{{"A"}}, {{}, "boom"}, {{}, "boom"}, {{}, "boom"}, {{"A"}}, {{}, "boom"}};
    h.monitor.start();
    h.pump();
    h.second();
    EXPECT_EQ(h.observed.size(), 1);
    EXPECT_EQ(h.monitor.consecutiveReadFailureCount(), 1);
    h.second();
    h.second();
    // Three reads in a row have failed by now, yet the count stands at 2: it does not rise
    // further.
    EXPECT_EQ(h.monitor.consecutiveReadFailureCount(), 2);
    h.second();
    h.second();
    EXPECT_EQ(h.observed, (QList<std::optional<QString>>{"A", std::nullopt, std::nullopt, "A"}));
    EXPECT_EQ(h.monitor.consecutiveReadFailureCount(), 1); // the success reset the count

    int logged = 0;
    for (const auto &entry : DiagnosticsRecorder::shared().entries(QStringLiteral("MonitorHarness"))) {
        EXPECT_EQ(entry.level, LogLevel::Error);
        EXPECT_EQ(entry.message, QStringLiteral("Meeting assertion read failed: boom"));
        ++logged;
    }
    // Each of the four failed reads is logged, including the two that reported nothing.
    EXPECT_EQ(logged, 4);
}

TEST(MeetingAssertionMonitorTest, ReadOutlivingAStopIsNeverReported)
{
    MonitorHarness h;
    h.script = {{{"A"}}};
    // Longer than the one-second tick, so that a tick falls within a read.
    h.readDuration = std::chrono::milliseconds(1500);
    h.monitor.start();
    h.pump();
    EXPECT_TRUE(h.monitor.isReadInFlight());
    h.second(); // the tick finds the read unfinished: skipped, not queued
    EXPECT_EQ(h.reads, 1);

    h.monitor.stop();
    h.monitor.start(); // the cancelled read still holds its place
    h.pump();
    EXPECT_EQ(h.reads, 1);
    h.second(); // the cancelled read ends unreported; the new timer's tick starts the next read
    EXPECT_TRUE(h.observed.isEmpty());
    EXPECT_EQ(h.reads, 2);
    // The read begun at 2000 ms ends at 3500 ms, so it takes two more seconds before its meeting
    // is reported.
    h.second();
    h.second();
    EXPECT_EQ(h.observed, (QList<std::optional<QString>>{"A"}));
}
