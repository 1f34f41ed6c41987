/*
 * Exercises cancellation: a TaskHandle gives out tokens, and cancelling or resetting the handle is
 * seen through them. The sleep tests start a coroutine that records how its wait ended, then let
 * the event loop run until that outcome changes. Each sleep writes to a local of its test, so it
 * has to end before the test returns.
 */
#include "platform/TaskHandle.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <thread>

using namespace orvella;
using namespace std::chrono_literals;

namespace {

enum class TaskOutcome { pending, finished, cancelled };

// Runs inside the caller up to its first suspension, then continues from the event loop, even
// though the callers drop the returned task. The token is taken by value, so the coroutine holds
// its own copy; the outcome pointer is borrowed and must stay valid until the end. An exception
// other than CancellationError would leave the outcome pending.
QCoro::Task<> sleepAndRecord(std::chrono::milliseconds duration, CancellationToken token, TaskOutcome *outcome)
{
    try {
        co_await cancellableSleep(duration, token);
        *outcome = TaskOutcome::finished;
    } catch (const CancellationError &) {
        *outcome = TaskOutcome::cancelled;
    }
}

} // namespace

TEST(TaskHandleTest, TokenCopiesShareOneFlagAndCancellingIsIdempotent)
{
    TaskHandle handle;
    const CancellationToken copy = handle.token();
    const CancellationToken copyOfCopy = copy;
    EXPECT_FALSE(copy.isCancelled());
    EXPECT_NO_THROW(copy.checkCancellation());
    handle.cancel();
    handle.cancel();
    EXPECT_TRUE(copy.isCancelled());
    EXPECT_TRUE(copyOfCopy.isCancelled());
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_THROW(copyOfCopy.checkCancellation(), CancellationError);
    // Unrelated tokens are separate.
    EXPECT_FALSE(CancellationToken().isCancelled());
    EXPECT_FALSE(CancellationToken::none().isCancelled());
}

TEST(TaskHandleTest, ResetCancelsThePreviousWorkOnlySoTheLatestRequestWins)
{
    TaskHandle handle;
    const CancellationToken first = handle.token();
    // Each reset cancels the token handed out before and returns a fresh one, so after two resets
    // only the third token is live.
    const CancellationToken second = handle.reset();
    const CancellationToken third = handle.reset();
    EXPECT_TRUE(first.isCancelled());
    EXPECT_TRUE(second.isCancelled());
    EXPECT_FALSE(third.isCancelled());
    // The handle reports the state of its current token, not of those it gave up.
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    EXPECT_TRUE(third.isCancelled());
}

TEST(TaskHandleTest, CancellingFromAnotherThreadIsSeen)
{
    TaskHandle handle;
    const CancellationToken token = handle.token();
    std::thread([&handle] { handle.cancel(); }).join();
    EXPECT_TRUE(token.isCancelled());
}

TEST(TaskHandleTest, SleepFinishesAfterItsDuration)
{
    TaskOutcome outcome = TaskOutcome::pending;
    QElapsedTimer elapsed;
    elapsed.start();
    sleepAndRecord(60ms, CancellationToken::none(), &outcome);
    // No events have been processed since the call, so the sleep cannot have finished yet.
    EXPECT_EQ(outcome, TaskOutcome::pending);
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome != TaskOutcome::pending; }, 5000));
    EXPECT_EQ(outcome, TaskOutcome::finished);
    // The bound is 55 rather than 60 because a timer may fire slightly early.
    EXPECT_GE(elapsed.elapsed(), 55);
}

TEST(TaskHandleTest, SleepCancelledBeforeItStartsThrowsAtOnce)
{
    TaskHandle handle;
    handle.cancel();
    TaskOutcome outcome = TaskOutcome::pending;
    sleepAndRecord(60s, handle.token(), &outcome);
    // Checked without running the event loop, so the cancellation has to surface within the call
    // itself.
    EXPECT_EQ(outcome, TaskOutcome::cancelled);
}

TEST(TaskHandleTest, SleepCancelledWhileWaitingWakesPromptly)
{
    TaskHandle handle;
    TaskOutcome outcome = TaskOutcome::pending;
    QElapsedTimer elapsed;
    elapsed.start();
    sleepAndRecord(60s, handle.token(), &outcome);
    // Uses reset() rather than cancel(): the sleep holds the token from before, and replacing it
    // must wake the sleep as well.
    QTimer::singleShot(20, [&] { handle.reset(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome != TaskOutcome::pending; }, 5000));
    EXPECT_EQ(outcome, TaskOutcome::cancelled);
    // Far below the 60 s asked for, yet loose enough for a slow machine.
    EXPECT_LT(elapsed.elapsed(), 2000);
}

TEST(TaskHandleTest, EndlessSleepStillYieldsToTheEventLoopAndCancels)
{
    TaskHandle handle;
    TaskOutcome outcome = TaskOutcome::pending;
    // The largest duration overflows if it is narrowed to an int or added to a clock time. A sleep
    // cut short by that would end as finished, not cancelled.
    sleepAndRecord(std::chrono::milliseconds::max(), handle.token(), &outcome);
    bool loopRan = false;
    QTimer::singleShot(20, [&] {
        loopRan = true;
        handle.cancel();
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome != TaskOutcome::pending; }, 5000));
    // Shows that the timer got its turn, so the wait neither blocked the thread nor ended before
    // the cancellation.
    EXPECT_TRUE(loopRan);
    EXPECT_EQ(outcome, TaskOutcome::cancelled);
}
