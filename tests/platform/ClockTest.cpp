/*
 * Checks two clocks behind one interface: a virtual one that a test moves with advance(), and the
 * system one, which runs on the Qt event loop. Callbacks are scheduled with a delay and an
 * optional context object whose destruction drops them; coroutines wait in sleep() and are woken
 * by time or by a cancelled token. The virtual tests step time and read the results straight away,
 * while the system tests must spin the event loop first.
 */
#include "platform/SystemClock.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QTimer>

using namespace orvella;
using namespace std::chrono_literals;

namespace {

// Written by sleepOn through a pointer, so a test can tell a coroutine that still waits from one
// that ran to its end or was cancelled. The variable must outlive the coroutine.
enum class Outcome { pending, finished, cancelled };

// Detached on purpose: the clock alone decides when it resumes.
QCoro::Task<> sleepOn(Clock *clock, std::chrono::milliseconds duration, CancellationToken token, Outcome *outcome)
{
    try {
        // Cancellation comes out of the await as a CancellationError, so the line after it runs
        // only when the full time has passed.
        co_await clock->sleep(duration, token);
        *outcome = Outcome::finished;
    } catch (const CancellationError &) {
        *outcome = Outcome::cancelled;
    }
}

} // namespace

TEST(VirtualClockTest, RunsDueCallbacksInDueOrderAtTheirOwnTime)
{
    VirtualClock clock;
    const QDateTime start = clock.now();
    QStringList fired;
    auto record = [&](const char *name) {
        // Reads the clock inside the callback, so an entry such as "a@100" proves the time the
        // callback itself saw. The name is captured by value because it is a parameter of the
        // outer lambda, which has returned by then.
        return [&, name] { fired << QStringLiteral("%1@%2").arg(name).arg(start.msecsTo(clock.now())); };
    };
    clock.schedule(500ms, nullptr, record("b"));
    clock.schedule(100ms, nullptr, record("a"));
    clock.schedule(500ms, nullptr, record("c")); // same due time: scheduling order
    clock.schedule(2000ms, nullptr, record("late"));

    clock.advance(99ms);
    EXPECT_TRUE(fired.isEmpty());
    // 99 + 401 = 500 ms, so a callback due exactly at the end of the span still runs. "a" sees 100
    // and not 500: the clock stops at each due time on its way.
    clock.advance(401ms);
    EXPECT_EQ(fired, (QStringList{"a@100", "b@500", "c@500"}));
    EXPECT_EQ(start.msecsTo(clock.now()), 500);
    EXPECT_EQ(clock.pendingCount(), 1);
    clock.advance(10s);
    EXPECT_EQ(fired.last(), QStringLiteral("late@2000"));
    EXPECT_EQ(start.msecsTo(clock.now()), 10500);
}

TEST(VirtualClockTest, WorkScheduledByACallbackWithinTheSpanRunsInTheSameAdvance)
{
    VirtualClock clock;
    int ticks = 0;
    std::function<void()> tick = [&] {
        if (++ticks < 5)
            clock.schedule(100ms, nullptr, tick);
    };
    clock.schedule(100ms, nullptr, tick);
    // Ticks fall due at 100, 200 and 300 ms; the one at 400 waits for the next advance. The fifth
    // tick, at 500, schedules nothing more, so the queue ends empty.
    clock.advance(350ms);
    EXPECT_EQ(ticks, 3);
    clock.advance(1s);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(VirtualClockTest, CallbackOfADestroyedContextIsDropped)
{
    VirtualClock clock;
    bool called = false;
    auto context = std::make_unique<QObject>();
    clock.schedule(10ms, context.get(), [&] { called = true; });
    context.reset();
    clock.advance(1s);
    EXPECT_FALSE(called);
}

TEST(VirtualClockTest, SleepEndsWhenTimeReachesItAndCancellationWakesItEarly)
{
    VirtualClock clock;
    Outcome plain = Outcome::pending, cancelled = Outcome::pending, early = Outcome::pending;
    TaskHandle handle, cancelledBefore;
    cancelledBefore.cancel();

    sleepOn(&clock, 500ms, CancellationToken::none(), &plain);
    sleepOn(&clock, 10s, handle.token(), &cancelled);
    sleepOn(&clock, 10s, cancelledBefore.token(), &early);
    EXPECT_EQ(early, Outcome::cancelled); // never suspends

    clock.advance(499ms);
    EXPECT_EQ(plain, Outcome::pending);
    clock.advance(1ms);
    EXPECT_EQ(plain, Outcome::finished);

    handle.cancel();
    EXPECT_EQ(cancelled, Outcome::pending); // wakes at the next advance, not on its own
    // Advancing by nothing is enough to resume a cancelled sleep, although its 10 s are far from
    // over.
    clock.advance(0ms);
    EXPECT_EQ(cancelled, Outcome::cancelled);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(SystemClockTest, ScheduleRunsOnTheEventLoopAndRespectsTheContext)
{
    SystemClock clock;
    bool called = false, dropped = false;
    clock.schedule(10ms, nullptr, [&] { called = true; });
    auto context = std::make_unique<QObject>();
    clock.schedule(10ms, context.get(), [&] { dropped = true; });
    context.reset();
    EXPECT_FALSE(called); // never synchronously
    EXPECT_TRUE(QTest::qWaitFor([&] { return called; }, 5000));
    // The dropped callback was due after the same 10 ms, so this extra wait gives it the chance to
    // run before its absence is checked.
    QTest::qWait(30);
    EXPECT_FALSE(dropped);
    EXPECT_LE(qAbs(clock.now().msecsTo(QDateTime::currentDateTime())), 1000);
    EXPECT_EQ(&Clock::system(), &Clock::system());
}

TEST(SystemClockTest, SleepIsCancellable)
{
    SystemClock clock;
    Outcome outcome = Outcome::pending;
    TaskHandle handle;
    QElapsedTimer elapsed;
    elapsed.start();
    sleepOn(&clock, 60s, handle.token(), &outcome);
    QTimer::singleShot(30, [&] { handle.cancel(); });
    // The sleep lasts 60 s and the wait at most 5, so an outcome in time can only come from the
    // cancellation queued above. No advance is needed here, unlike with the virtual clock.
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome != Outcome::pending; }, 5000));
    EXPECT_EQ(outcome, Outcome::cancelled);
    EXPECT_LT(elapsed.elapsed(), 5000);
}
