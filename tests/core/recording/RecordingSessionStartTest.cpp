/*
 * Exercises the start of a recording as a chain of steps, the queueing of starts behind one
 * another, and a stop that has to deal with a start still under way. The tests pass in small
 * coroutines and callbacks that append to a log, so the order of its entries shows what ran and
 * what was skipped. Outcomes are read separately, from the exception that awaiting a task throws.
 * Steps that wait on a timer resume only while events are processed, and the logs and flags are
 * captured by reference, so they must outlive the tasks using them.
 */
#include "core/recording/RecordingSessionStart.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"
#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QTimer>

#include <chrono>

using namespace orvella;
using namespace orvella::core;
using namespace std::chrono_literals;

namespace {

// Lets the event loop run until `done` holds or two seconds pass.
bool runUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(2000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more after the loop, so a condition that came true in the last pass before the
    // deadline still counts.
    return done();
}

// Spends the whole time even if nothing is left to do, which suits checks that something does not
// happen.
void runFor(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A step that records its name, optionally waits for a timer and optionally fails.
RecordingSessionStart::Step step(QStringList &log, QString name, bool fail = false, std::chrono::milliseconds wait = 0ms)
{
    // The coroutine reads its captures from the closure, not from its own frame, so the closure
    // must stay alive until a waiting step has finished.
    return [&log, name, fail, wait]() -> QCoro::Task<> {
        // Logged before the wait and the failure, so a failing step still appears in the log.
        log << name;
        if (wait > 0ms) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(wait);
            co_await timer;
        }
        if (fail)
            throw OrvellaError(name + QStringLiteral(" failed"));
    };
}

} // namespace

TEST(RecordingSessionStartTest, RunsTheStepsInOrderAndStopsAtTheFirstFailure)
{
    struct Case
    {
        const char *failing;           // step that fails, "" for none
        QStringList expectedLog;
    };
    const QStringList all = {"bootstrap", "possession", "security", "stream", "post"};
    // Each expected log ends with the failing step itself: when "security" fails, three names are
    // logged and neither "stream" nor "post" follows.
    const std::vector<Case> cases = {
        {"", all},
        {"bootstrap", {"bootstrap"}},
        {"possession", {"bootstrap", "possession"}},
        {"security", {"bootstrap", "possession", "security"}},
        {"stream", {"bootstrap", "possession", "security", "stream"}},
    };
    for (const auto &c : cases) {
        QStringList log;
        const QString failing = QString::fromLatin1(c.failing);
        // The first and third steps suspend for 5 ms while the others finish without suspending,
        // so the order is checked across both kinds of step.
        auto perform = RecordingSessionStart::perform(
            step(log, "bootstrap", failing == "bootstrap", 5ms), step(log, "possession", failing == "possession"),
            step(log, "security", failing == "security", 5ms), step(log, "stream", failing == "stream"),
            [&] { log << "post"; });
        if (failing.isEmpty()) {
            EXPECT_NO_THROW(test::awaitTask(std::move(perform))) << c.failing;
        } else {
            try {
                test::awaitTask(std::move(perform));
                ADD_FAILURE() << "the start succeeded although " << c.failing << " failed";
            } catch (const OrvellaError &error) {
                EXPECT_EQ(error.localizedDescription(), failing + " failed") << "the failure is passed on unchanged";
            }
        }
        EXPECT_EQ(log, c.expectedLog) << c.failing;
    }
}

TEST(RecordingSessionStartTest, CancelledStartAppliesNoStateEvenAfterTheStreamStarted)
{
    TaskHandle handle;
    QStringList log;
    // This step returns normally after cancelling, so the CancellationError below has to come from
    // a look at the token once the stream step is done.
    auto cancelDuringStream = [&]() -> QCoro::Task<> {
        log << "stream";
        handle.cancel(); // a stop arrives while the stream starts
        co_return;
    };
    auto perform = RecordingSessionStart::perform(step(log, "bootstrap"), step(log, "possession"),
                                                  step(log, "security"), cancelDuringStream,
                                                  [&] { log << "post"; }, handle.token());
    EXPECT_THROW(test::awaitTask(std::move(perform)), CancellationError);
    EXPECT_EQ(log, (QStringList{"bootstrap", "possession", "security", "stream"}));
}

TEST(RecordingSessionStartTaskOwnerTest, RunsOneOperationAtATimeAndReportsEachOutcome)
{
    RecordingSessionStartTaskOwner owner;
    QStringList log;
    bool releaseFirst = false;
    auto first = owner.start([&](CancellationToken) -> QCoro::Task<> {
        log << "first begins";
        // Waits in 5 ms slices instead of blocking, which keeps the event loop free to run the
        // second operation if nothing held it back.
        while (!releaseFirst) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(5ms);
            co_await timer;
        }
        log << "first ends";
        // Ending with an exception also shows that a failed operation does not keep the next one
        // from running.
        throw OrvellaError(QStringLiteral("first failed"));
    });
    auto second = owner.start([&](CancellationToken) -> QCoro::Task<> {
        log << "second runs";
        co_return;
    });
    EXPECT_TRUE(owner.hasPendingStart());
    runFor(200); // plenty of time for the second to run early
    EXPECT_EQ(log, QStringList{"first begins"}) << "the second operation waits for the first";

    releaseFirst = true;
    ASSERT_TRUE(runUntil([&] { return second.isFinished(); }));
    EXPECT_EQ(log, (QStringList{"first begins", "first ends", "second runs"}));
    EXPECT_FALSE(owner.hasPendingStart());
    EXPECT_THROW(test::awaitTask(first.result()), OrvellaError) << "the first's failure belongs to its task";
    EXPECT_NO_THROW(test::awaitTask(second.result()));
}

TEST(RecordingSessionStopTest, CancelsRecoveryAndPendingStartBeforeAskingTheService)
{
    RecordingSessionStartTaskOwner owner;
    QStringList log;
    bool serviceActive = false;
    bool recoveryPending = true;
    auto start = owner.start([&](CancellationToken token) -> QCoro::Task<> {
        // The stream opens, then the start notices the stop's cancellation.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(20ms);
        co_await timer;
        serviceActive = true;
        log << "stream opened";
        // The stop has cancelled this token by now, so this throws: "start completed" is never
        // logged and serviceActive stays true for the stop to clear.
        token.checkCancellation();
        log << "start completed";
    });

    auto stop = RecordingSessionStop::perform(
        &owner, [&] { log << "recovery cancelled"; recoveryPending = false; },
        [&] { return recoveryPending; },
        [&] {
            log << (serviceActive ? "service active" : "service idle");
            return serviceActive;
        },
        [&]() -> QCoro::Task<> {
            log << "service stopped";
            serviceActive = false;
            co_return;
        });
    test::awaitTask(std::move(stop));

    // "stream opened" before "service active" shows that the stop waits for the cancelled start to
    // end. Asked sooner, the service would have answered idle and the stream would have opened
    // afterwards with nobody to stop it. The second question, answered idle, ends the loop.
    EXPECT_EQ(log, (QStringList{"recovery cancelled", "stream opened", "service active", "service stopped",
                                "service idle"}));
    EXPECT_TRUE(start.isCancelled());
    EXPECT_THROW(test::awaitTask(start.result()), CancellationError);
    EXPECT_FALSE(owner.hasPendingStart());
}

TEST(RecordingSessionStopTest, StopsAtMostTwiceWhenTheServiceKeepsReportingASession)
{
    RecordingSessionStartTaskOwner owner;
    int stops = 0;
    int questions = 0;
    test::awaitTask(RecordingSessionStop::perform(
        &owner, [] {}, [] { return false; },
        [&] {
            ++questions;
            return true; // a save that keeps failing without the caller noticing
        },
        [&]() -> QCoro::Task<> {
            ++stops;
            co_return;
        }));
    EXPECT_EQ(stops, RecordingSessionStop::maximumStopAttempts);
    // As many questions as stops: each attempt asks once and then stops, and the service is not
    // asked again after the last attempt.
    EXPECT_EQ(questions, RecordingSessionStop::maximumStopAttempts);

    // Nothing active: the service is asked once and never stopped.
    stops = 0;
    questions = 0;
    bool recoveryCancelled = false;
    test::awaitTask(RecordingSessionStop::perform(
        &owner, [&] { recoveryCancelled = true; }, [] { return false; },
        [&] {
            ++questions;
            return false;
        },
        [&]() -> QCoro::Task<> {
            ++stops;
            co_return;
        }));
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(recoveryCancelled) << "no recovery was pending";
}
