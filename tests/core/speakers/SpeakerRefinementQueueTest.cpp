/*
 * Drives the queue through offers, joins, cancellations and progress reports, and checks which
 * sessions' jobs run, in what order, and whether a job may still publish when it ends. Time comes
 * from a virtual clock, and the fixture's job body idles in 100 ms ticks until the test names its
 * session as finished. The lists filled by the job body and a subscriber are the evidence: what
 * started, with which duration, what was cancelled and what progress was announced. The busy flag
 * stands for a recording in progress, which holds back jobs that nobody has joined.
 */
#include "core/speakers/SpeakerRefinementQueue.h"

#include "support/AwaitTask.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <limits>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;
using namespace std::chrono_literals;
using Phase = SpeakerRefinementQueue::Progress::Phase;

namespace {

const QString A = QStringLiteral("20250101-090000");
const QString B = QStringLiteral("20250102-090000");
const QString C = QStringLiteral("20250103-090000");

// Makes the end of a join visible: the flag turns true only once the join has returned. The id is
// taken by value so that it stays alive in the suspended coroutine; the queue and the flag are
// plain pointers and must outlive it.
QCoro::Task<> joinThenFlag(SpeakerRefinementQueue *queue, QString sessionId, bool *flag)
{
    co_await queue->joinBackgroundPass(sessionId);
    *flag = true;
}

// A queue on a virtual clock whose jobs run until the test finishes them (or their token is
// cancelled), recording what they were given and whether they owned their session at the end.
class SpeakerRefinementQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue = std::make_unique<SpeakerRefinementQueue>(
            5s,
            [this]() -> QCoro::Task<bool> {
                // Counted so that a test can check how often the queue asks, and so the poll
                // interval itself.
                ++busyQuestions;
                co_return busy;
            },
            std::nullopt,
            [this](SpeakerRefinementQueue::Job job) -> QCoro::Task<> {
                started.append(job.sessionId);
                durations.append(job.duration);
                while (!finished.contains(job.sessionId)) {
                    try {
                        // The sleep carries the job's token, so a cancelled job leaves the loop by
                        // exception. It is noted and rethrown, and so never reaches the ownership
                        // record below.
                        auto tick = clock.sleep(100ms, job.token);
                        co_await std::move(tick);
                    } catch (const CancellationError &) {
                        cancelled.append(job.sessionId);
                        throw;
                    }
                }
                // Using up the entry lets the same session run again: left in place, a second job
                // for A would end as soon as it started.
                finished.remove(job.sessionId);
                // Asked before the job returns, while it is still the running one.
                ownedAtEnd.append(queue->holdsPublicationOwnership(job.sessionId));
            },
            clock);
        queue->subscribe([this](const SpeakerRefinementQueue::Progress &progress) { seen.append(progress); });
    }

    void TearDown() override
    {
        // The queue goes first; then the clock moves well past one 100 ms tick, so that a sleep
        // still pending comes due while the clock and the lists exist.
        queue.reset();
        advance(1s);
    }

    void offer(const QString &id, double duration = 60) { EXPECT_TRUE(awaitTask(queue->enqueue(id, duration))); }
    void advance(std::chrono::milliseconds by)
    {
        // Events run on both sides of the step: before it, so that posted work reaches its sleep
        // at the current time, and after it, so that woken work carries on. With 0 ms this only
        // lets posted work run.
        QCoreApplication::processEvents();
        clock.advance(by);
        QCoreApplication::processEvents();
    }
    void finish(const QString &id)
    {
        finished.insert(id);
        // One tick of the job's sleep: the job wakes, finds its id in the set and ends.
        advance(100ms);
    }

    // Declared before the queue that uses it, so it is destroyed later.
    VirtualClock clock;
    std::unique_ptr<SpeakerRefinementQueue> queue;
    bool busy = false;
    int busyQuestions = 0;
    QStringList started;
    QList<double> durations;
    QSet<QString> finished;
    QStringList cancelled;
    // In the order the jobs ended; a cancelled job adds nothing.
    QList<bool> ownedAtEnd;
    QList<SpeakerRefinementQueue::Progress> seen;
};

} // namespace

TEST_F(SpeakerRefinementQueueTest, JobsWaitWhileRecordingAskingEveryPollIntervalThenRunOneAtATimeInOrder)
{
    busy = true;
    offer(A);
    offer(B);
    EXPECT_TRUE(started.isEmpty()) << "no job runs inside the offer";
    advance(0ms);
    EXPECT_EQ(busyQuestions, 1);
    EXPECT_EQ(queue->progress().phase, Phase::waitingForRecording);
    EXPECT_EQ(queue->progress().sessionId, A);
    // One millisecond short of the 5 s interval; the next step lands exactly on it.
    advance(4999ms);
    EXPECT_EQ(busyQuestions, 1);
    advance(1ms);
    EXPECT_EQ(busyQuestions, 2) << "asked again after 5 s";
    // Two more intervals pass, so the count goes from 2 to 4.
    advance(10s);
    EXPECT_EQ(busyQuestions, 4);
    EXPECT_TRUE(started.isEmpty());

    busy = false;
    advance(5s);
    EXPECT_EQ(started, QStringList{A}) << "one job at a time";
    EXPECT_EQ(queue->progress().phase, Phase::running);
    EXPECT_EQ(queue->pendingSessionIds(), QStringList{B});
    finish(A);
    // B starts without the clock moving: with no recording, there is no poll interval to sit out
    // between jobs.
    advance(0ms);
    EXPECT_EQ(started, (QStringList{A, B}));
    finish(B);
    EXPECT_EQ(ownedAtEnd, (QList<bool>{true, true}));
    EXPECT_EQ(queue->progress(), SpeakerRefinementQueue::Progress::idle());
    EXPECT_FALSE(queue->runningSessionId());
}

TEST_F(SpeakerRefinementQueueTest, ANewOfferSupersedesTheSessionsJobAndTakesItsOwnership)
{
    busy = true;
    offer(A, 10);
    offer(B);
    // The newer offer gives up A's first place and goes to the end, behind B.
    offer(A, 20);
    EXPECT_EQ(queue->pendingSessionIds(), (QStringList{B, A})) << "the queued job is replaced, not doubled";
    busy = false;
    advance(5s);
    EXPECT_EQ(started, QStringList{B});
    finish(B);
    advance(0ms);
    ASSERT_EQ(started, (QStringList{B, A}));
    EXPECT_EQ(durations.last(), 20);
    EXPECT_TRUE(queue->holdsPublicationOwnership(A));

    // Offered again while it runs: the running job may no longer publish; the new one will.
    offer(A, 30);
    EXPECT_FALSE(queue->holdsPublicationOwnership(A));
    finish(A);
    advance(0ms);
    EXPECT_EQ(started, (QStringList{B, A, A}));
    EXPECT_TRUE(queue->holdsPublicationOwnership(A));
    finish(A);
    // In order of ending: B, the superseded run of A, then the run that replaced it.
    EXPECT_EQ(ownedAtEnd, (QList<bool>{true, false, true}));
}

TEST_F(SpeakerRefinementQueueTest, OwnershipEndsWithASaveOrACancellationAndCancellingStopsTheRunningJob)
{
    offer(A);
    offer(B);
    offer(C);
    advance(0ms);
    ASSERT_EQ(started, QStringList{A});

    // The user saved A's speakers while its pass runs: its result must not replace them.
    queue->endOwnership(A);
    EXPECT_FALSE(queue->holdsPublicationOwnership(A));
    finish(A);
    advance(0ms);
    EXPECT_EQ(started, (QStringList{A, B}));
    EXPECT_TRUE(queue->holdsPublicationOwnership(B));

    // B and C deleted: the queued one never runs, the running one is cancelled.
    queue->cancelJobs({B, C});
    EXPECT_FALSE(queue->holdsPublicationOwnership(B));
    EXPECT_TRUE(queue->pendingSessionIds().isEmpty());
    advance(100ms);
    EXPECT_EQ(cancelled, QStringList{B});
    // A whole poll interval more, in which C would have started had it stayed queued.
    advance(5s);
    EXPECT_EQ(started, (QStringList{A, B}));
    // The one entry is A's, false because its ownership was ended; B threw before recording
    // anything.
    EXPECT_EQ(ownedAtEnd, QList<bool>{false});
    EXPECT_EQ(queue->progress().phase, Phase::idle);
}

TEST_F(SpeakerRefinementQueueTest, AJoinedSessionRunsNextEvenWhileRecordingAndTheJoinerReturnsWhenItEnds)
{
    busy = true;
    offer(A);
    offer(B);
    advance(0ms);
    ASSERT_EQ(queue->progress().phase, Phase::waitingForRecording);

    bool joined = false;
    auto joining = joinThenFlag(queue.get(), B, &joined);
    // No virtual time passes and the busy flag is still set, so it is the join that starts B,
    // ahead of the earlier offer A.
    advance(0ms);
    EXPECT_EQ(started, QStringList{B}) << "the user waits for B: it does not wait for the recording";
    EXPECT_FALSE(joined);
    finish(B);
    awaitTask(std::move(joining));
    EXPECT_TRUE(joined);

    advance(0ms);
    EXPECT_EQ(started, QStringList{B}) << "A still waits for the recording to end";
    EXPECT_EQ(queue->progress().phase, Phase::waitingForRecording);

    // Joining a session without a job returns at once; joining a cancelled one returns too.
    bool none = false;
    awaitTask(joinThenFlag(queue.get(), C, &none));
    EXPECT_TRUE(none);
    bool dropped = false;
    auto joiningA = joinThenFlag(queue.get(), A, &dropped);
    // No advance comes between the join and the cancellation, so A is dropped before it can start,
    // and its joiner must still be released.
    queue->cancelJobs({A});
    awaitTask(std::move(joiningA));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(started, QStringList{B}) << "A never ran";
}

TEST_F(SpeakerRefinementQueueTest, ProgressReachesEverySubscriberClampedAndNeverBackwardsWithinAJob)
{
    QList<SpeakerRefinementQueue::Progress> second;
    queue->subscribe([&](const SpeakerRefinementQueue::Progress &progress) { second.append(progress); });
    // 600 s of audio makes the first estimate 600 / 10 = 60 s.
    offer(A, 600);
    advance(0ms);
    ASSERT_EQ(queue->progress().phase, Phase::running);
    EXPECT_EQ(queue->progress().sessionId, A);
    EXPECT_DOUBLE_EQ(queue->progress().estimatedSecondsRemaining, 60) << "a tenth of the session before any progress";

    clock.advance(10s);
    queue->reportProgress(0.5);
    EXPECT_DOUBLE_EQ(queue->progress().fraction, 0.5);
    // 10 s spent on the first half leave 10 s for the other: 10 * (1 - 0.5) / 0.5.
    EXPECT_DOUBLE_EQ(queue->progress().estimatedSecondsRemaining, 10);
    // Reports arrive from separate tasks, out of order.
    queue->reportProgress(0.3);
    queue->reportProgress(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(queue->progress().fraction, 0.5);
    queue->reportProgress(1.7);
    EXPECT_DOUBLE_EQ(queue->progress().fraction, 1.0);
    EXPECT_DOUBLE_EQ(queue->progress().estimatedSecondsRemaining, 0);

    finish(A);
    EXPECT_EQ(queue->progress(), SpeakerRefinementQueue::Progress::idle());
    queue->reportProgress(0.9);
    EXPECT_EQ(queue->progress(), SpeakerRefinementQueue::Progress::idle()) << "no job, no progress";

    offer(B);
    advance(0ms);
    EXPECT_DOUBLE_EQ(queue->progress().fraction, 0) << "a new job starts from nothing";
    finish(B);

    // Both subscribed before the first offer, so the lists must match entry for entry.
    EXPECT_EQ(second, seen);
    QList<double> fractions;
    for (const auto &progress : seen)
        if (progress.sessionId == A)
            fractions.append(progress.fraction);
    // One 0 from the start of the job, then the two reports that moved it, 1.7 arriving as 1.0.
    // The 0.3 and the NaN were not announced as new fractions.
    EXPECT_EQ(fractions, (QList<double>{0, 0.5, 1.0}));
}
