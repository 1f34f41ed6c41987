/*
 * Drives the compression queue on a virtual clock and checks when jobs run, how retries are spaced
 * and what removal, destruction and exceptions do to pending work. The queue asks the fixture
 * whether the application is busy and calls its job function, which logs the session and answers
 * from a script. Time moves only through advance, so polls and held jobs happen at exact,
 * repeatable moments.
 */
#include "core/compression/AudioCompressQueue.h"
#include "support/AwaitTask.h"
#include "support/VirtualClock.h"
#include "platform/OrvellaError.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace orvella;
using namespace orvella::core;
using namespace std::chrono_literals;
using RunResult = AudioCompressQueue::RunResult;

namespace {

// A queue on a virtual clock whose jobs record the sessions they ran and answer from a script
// (done when the script for a session is empty); a job may be held open for a while.
class AudioCompressQueueTest : public ::testing::Test
{
protected:
    // The queue's callbacks refer to the fixture's members, so the script, flags and durations can
    // still be changed after the queue is built.
    std::unique_ptr<AudioCompressQueue> makeQueue()
    {
        return std::make_unique<AudioCompressQueue>(
            5s, [this] { ++busyQuestions; return busy; }, std::nullopt,
            [this](QString id) -> QCoro::Task<RunResult> {
                // Logged before the job can throw or wait, so the list counts attempts, not
                // successes.
                ran.append(id);
                if (failing.contains(id))
                    throw OrvellaError(QStringLiteral("codec failure"));
                // A held job stays suspended until the test moves the clock, which lets a test act
                // while it is running.
                if (jobDuration > 0ms) {
                    auto hold = clock.sleep(jobDuration, CancellationToken::none());
                    co_await std::move(hold);
                }
                // Each run uses up one answer: with two retries in the script, the third run is
                // done.
                co_return script[id].isEmpty() ? RunResult::done : script[id].takeFirst();
            },
            clock);
    }

    // Events are processed first so that queued work can start its timers before the clock moves,
    // and again so that woken work can run. Advancing by 0 ms just lets pending work proceed.
    void advance(std::chrono::milliseconds by)
    {
        QCoreApplication::processEvents();
        clock.advance(by);
        QCoreApplication::processEvents();
    }

    VirtualClock clock;
    bool busy = false;
    int busyQuestions = 0;
    std::chrono::milliseconds jobDuration{0};
    QStringList ran;
    QHash<QString, QList<RunResult>> script;
    QSet<QString> failing;
};

} // namespace

TEST_F(AudioCompressQueueTest, JobsWaitWhileTheApplicationIsBusyAndRunOnceItIsNot)
{
    auto queue = makeQueue();
    busy = true;
    test::awaitTask(queue->enqueue(QStringLiteral("20250101-090000")));
    test::awaitTask(queue->enqueue(QStringLiteral("20250102-090000")));
    EXPECT_TRUE(ran.isEmpty()) << "no job runs inside enqueue";

    advance(0ms);
    EXPECT_EQ(busyQuestions, 1);
    // One millisecond short of the 5 s interval, so no second question may come yet.
    advance(4999ms);
    EXPECT_EQ(busyQuestions, 1);
    advance(1ms);
    EXPECT_EQ(busyQuestions, 2) << "asked again after the poll interval";
    advance(10s);
    // Ten more seconds contain two further polls, bringing the count from 2 to 4.
    EXPECT_EQ(busyQuestions, 4);
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(queue->pendingSessionIds().size(), 2);

    busy = false;
    advance(5s);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("20250101-090000"), QStringLiteral("20250102-090000")}));
    EXPECT_FALSE(queue->isActive());
}

TEST_F(AudioCompressQueueTest, ARetryRunsTheSessionAgainLaterWithoutHoldingUpOthers)
{
    auto queue = makeQueue();
    const QString a = QStringLiteral("20250101-090000"), b = QStringLiteral("20250102-090000");
    // Two retries and a final done make three runs of a; with one run of b that is four in all.
    script[a] = {RunResult::retry, RunResult::retry};
    test::awaitTask(queue->enqueue(a));
    test::awaitTask(queue->enqueue(b));
    advance(0ms);
    // a asked for a retry; b was not held up, and a was tried again after b finished.
    EXPECT_EQ(ran, (QStringList{a, b, a}));
    // Only a is left, asking for retries: the queue now waits a poll interval between tries.
    advance(4s);
    EXPECT_EQ(ran.size(), 3);
    advance(1s);
    EXPECT_EQ(ran, (QStringList{a, b, a, a}));
    EXPECT_FALSE(queue->isActive());
    // Twelve more intervals pass without a run, so a finished session is not polled again.
    advance(60s);
    EXPECT_EQ(ran.size(), 4);
}

TEST_F(AudioCompressQueueTest, SessionsArePendingOnceAndRemovedSessionsNeverRun)
{
    auto queue = makeQueue();
    const QString a = QStringLiteral("20250101-090000"), b = QStringLiteral("20250102-090000"),
                  c = QStringLiteral("20250103-090000");
    // Keeps the jobs pending until the removal has been made.
    busy = true;
    for (const QString &id : {a, b, a, c, b})
        test::awaitTask(queue->enqueue(id));
    // A repeated session keeps its first place and is not moved to the end.
    EXPECT_EQ(queue->pendingSessionIds(), (QStringList{a, b, c}));
    test::awaitTask(queue->remove({a, c}));
    busy = false;
    advance(5s);
    EXPECT_EQ(ran, QStringList{b});
}

TEST_F(AudioCompressQueueTest, ASessionRemovedWhileItsJobRunsIsNotRetried)
{
    auto queue = makeQueue();
    const QString a = QStringLiteral("20250101-090000");
    script[a] = {RunResult::retry};
    jobDuration = 2s;
    test::awaitTask(queue->enqueue(a));
    advance(0ms);
    ASSERT_EQ(queue->runningSessionId(), a);
    // The clock stands still here, so remove has to complete without waiting for the running job.
    test::awaitTask(queue->remove({a}));
    advance(2s);
    // The job has just answered retry; six poll intervals give a wrongly kept session ample time
    // to run again.
    advance(30s);
    EXPECT_EQ(ran, QStringList{a});
    EXPECT_FALSE(queue->isActive());
}

TEST_F(AudioCompressQueueTest, ADestroyedQueueStartsNoFurtherJob)
{
    auto queue = makeQueue();
    busy = true;
    test::awaitTask(queue->enqueue(QStringLiteral("20250101-090000")));
    // Lets the queue find the application busy and begin waiting, so it is destroyed in the middle
    // of a poll interval.
    advance(0ms);
    queue.reset();
    busy = false;
    // Moves past the moment when the abandoned wait would have ended with the application idle.
    advance(30s);
    EXPECT_TRUE(ran.isEmpty());
}

TEST_F(AudioCompressQueueTest, AJobThatThrowsIsDoneWithAndTheQueueGoesOn)
{
    auto queue = makeQueue();
    const QString a = QStringLiteral("20250101-090000"), b = QStringLiteral("20250102-090000");
    failing.insert(a);
    test::awaitTask(queue->enqueue(a));
    test::awaitTask(queue->enqueue(b));
    advance(0ms);
    // An exception counts as finished, not as a retry, so a must not reappear during these
    // intervals.
    advance(30s);
    EXPECT_EQ(ran, (QStringList{a, b}));
    EXPECT_FALSE(queue->isActive());
}
