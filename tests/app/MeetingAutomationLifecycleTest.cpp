/*
 * Feeds timed meeting observations to the automation lifecycle and checks when it starts and stops
 * recordings. The lifecycle reads the current owner through a callback and acts through a start
 * and a stop callback, which change that same owner and log each call. Tests also set the owner
 * directly to play the user or the agent. Observation times are passed in as seconds after a fixed
 * start, so the virtual clock matters only where a start is made to take time.
 */
#include "app/MeetingAutomationLifecycle.h"

#include "support/AwaitTask.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

using namespace orvella;
using core::MeetingContext;

namespace {

const QDateTime kStart(QDate(2026, 3, 2), QTime(10, 0));

MeetingContext meeting(const char *id) { return MeetingContext{QString::fromLatin1(id)}; }

// The recording control as the lifecycle sees it: one owner, detector starts and stops that
// take over and release the recording, each call logged with the time of the observation.
struct Harness
{
    // Declared with the other fields ahead of the lifecycle, whose callbacks use them.
    VirtualClock clock{kStart};
    MeetingRecordingOwner owner;
    QStringList calls;
    // Time of the latest observation handed in, used to stamp the logged calls.
    double now = 0;
    bool startAccepts = true;
    // When false, a stop is logged but the recording keeps its owner.
    bool stopReleases = true;
    std::chrono::milliseconds startDuration{0};
    bool failNextStart = false;

    // A meeting must be seen for 2.0 seconds before it is recorded, and be missing for 3.0 seconds
    // before its recording is stopped.
    MeetingAutomationLifecycle lifecycle{
        2.0, 3.0, [this] { return owner; },
        [this](MeetingContext context) -> QCoro::Task<bool> {
            calls.append(QStringLiteral("start %1@%2").arg(context.identifier, QString::number(now)));
            if (startDuration.count() > 0) {
                auto waiting = clock.sleep(startDuration, CancellationToken::none());
                co_await std::move(waiting);
            }
            // Cleared before throwing, so only one start fails. The owner is left as it was.
            if (failNextStart) {
                failNextStart = false;
                throw OrvellaError(QStringLiteral("start failed"));
            }
            if (startAccepts)
                owner = MeetingRecordingOwner::detector(context);
            co_return startAccepts;
        },
        [this](MeetingContext context) -> QCoro::Task<> {
            calls.append(QStringLiteral("stop %1@%2").arg(context.identifier, QString::number(now)));
            // Releases the recording only if it still belongs to the detector for this very
            // meeting; another owner's recording stays untouched.
            if (stopReleases && owner == MeetingRecordingOwner::detector(context))
                owner = MeetingRecordingOwner::none();
            co_return;
        }};

    // Sets the stamp at once, even if the lifecycle holds the observation back. The task is
    // returned unawaited, so a test can make further calls while a start is still running.
    QCoro::Task<> observeAt(double seconds, const char *id)
    {
        now = seconds;
        std::optional<MeetingContext> context;
        if (id)
            context = meeting(id);
        return lifecycle.observe(context, kStart.addMSecs(qint64(seconds * 1000)));
    }
    void at(double seconds, const char *id) { test::awaitTask(observeAt(seconds, id)); }
    // One observation per second with both ends included: range(13, 15) observes at 13, 14 and 15.
    void range(double from, double to, const char *id)
    {
        for (double s = from; s <= to; s += 1)
            at(s, id);
    }
};

} // namespace

TEST(MeetingAutomationLifecycleTest, ConfirmedMeetingStartsAtTheDelayAndStopsAfterTheGrace)
{
    Harness h;
    h.at(0, "M");
    h.at(1, "M");
    EXPECT_TRUE(h.calls.isEmpty());
    h.at(2, "M"); // 2.0 is not less than the delay
    EXPECT_EQ(h.calls, QStringList{"start M@2"});
    EXPECT_EQ(h.lifecycle.ownedContext(), meeting("M"));
    EXPECT_FALSE(h.lifecycle.candidate());

    h.range(3, 9, "M");
    h.at(10, nullptr);
    h.at(11, nullptr);
    h.at(12, "M"); // back before the grace ran out
    EXPECT_FALSE(h.lifecycle.signalLostAt());
    EXPECT_EQ(h.calls.size(), 1);

    // The grace runs from 13 and not from the earlier gap at 10, so at 15 only 2 of the 3 seconds
    // have passed.
    h.range(13, 15, nullptr);
    EXPECT_EQ(h.calls.size(), 1);
    h.at(16, nullptr); // 3.0 after the first missing observation at 13
    EXPECT_EQ(h.calls.last(), "stop M@16");
    EXPECT_FALSE(h.lifecycle.ownedContext());
    EXPECT_TRUE(h.owner.isNone());
}

TEST(MeetingAutomationLifecycleTest, AnotherMeetingRestartsTheConfirmationClock)
{
    Harness h;
    h.at(0, "M");
    h.at(1, "M");
    // N is first seen at 2, so at 3 it has been there for 1 second. Had it inherited M's clock
    // from 0, it would have started at 2 already.
    h.range(2, 3, "N");
    EXPECT_TRUE(h.calls.isEmpty());
    h.at(4, "N");
    EXPECT_EQ(h.calls, QStringList{"start N@4"});
}

TEST(MeetingAutomationLifecycleTest, SwitchingMeetingsWaitsForTheNewOnesConfirmation)
{
    Harness h;
    h.range(0, 2, "M");
    h.at(3, "N");
    h.at(4, "N");
    EXPECT_EQ(h.calls, QStringList{"start M@2"}); // M goes on, no grace applies to it
    // N was first seen at 3 and is confirmed now. One observation does both calls, and the stop
    // has to come first because there is a single recording.
    h.at(5, "N");
    EXPECT_EQ(h.calls, (QStringList{"start M@2", "stop M@5", "start N@5"}));
    EXPECT_EQ(h.lifecycle.ownedContext(), meeting("N"));
}

TEST(MeetingAutomationLifecycleTest, MeetingStoppedByTheUserIsNotRecordedAgainWhileItContinues)
{
    Harness h;
    h.range(0, 2, "M");
    // The owner is cleared before the lifecycle is told, so that it finds the recording already
    // over.
    h.owner = MeetingRecordingOwner::none();
    h.lifecycle.recordingDidStopExplicitly(meeting("M"));
    EXPECT_EQ(h.lifecycle.suppressedContext(), meeting("M"));
    h.range(3, 60, "M");
    EXPECT_EQ(h.calls, QStringList{"start M@2"});

    h.at(61, nullptr); // the signal went: the suppression ends
    EXPECT_FALSE(h.lifecycle.suppressedContext());
    // The signal returned at 62, so the usual delay applies again and 64 is the first time it is
    // met.
    h.range(62, 63, "M");
    EXPECT_EQ(h.calls.size(), 1);
    h.at(64, "M");
    EXPECT_EQ(h.calls.last(), "start M@64");
}

TEST(MeetingAutomationLifecycleTest, OtherOwnersAreNeverStartedOverOrStopped)
{
    Harness h;
    h.owner = MeetingRecordingOwner::manual();
    h.range(0, 120, "M");
    h.range(121, 130, nullptr);
    h.owner = MeetingRecordingOwner::mcp();
    // Observations count towards the confirmation even while someone else is recording. M has been
    // seen since 131, so by 141 its delay is long over.
    h.range(131, 140, "M");
    EXPECT_TRUE(h.calls.isEmpty());

    // The agent's recording ends by itself: the confirmed meeting starts without a new delay.
    h.owner = MeetingRecordingOwner::none();
    h.at(141, "M");
    EXPECT_EQ(h.calls, QStringList{"start M@141"});
}

TEST(MeetingAutomationLifecycleTest, ExplicitStopOfAManualRecordingNeedsAFreshConfirmation)
{
    Harness h;
    h.owner = MeetingRecordingOwner::manual();
    h.range(0, 300, "M");
    h.owner = MeetingRecordingOwner::none();
    // Unlike a recording that merely ends, an explicit stop discards the 300 seconds M has been
    // seen. The delay starts over at 301 and is met at 303.
    h.lifecycle.recordingDidStopExplicitly(std::nullopt);
    EXPECT_FALSE(h.lifecycle.suppressedContext()); // nothing of the detector's was stopped
    h.at(301, "M");
    h.at(302, "M");
    EXPECT_TRUE(h.calls.isEmpty());
    h.at(303, "M");
    EXPECT_EQ(h.calls, QStringList{"start M@303"});
}

TEST(MeetingAutomationLifecycleTest, DeclinedAndFailedStartsAreRetriedAtEveryObservation)
{
    Harness h;
    h.startAccepts = false;
    // The delay is met at 2, and a declined start leaves the candidate in place, so 3 and 4 each
    // ask again.
    h.range(0, 4, "M");
    EXPECT_EQ(h.calls, (QStringList{"start M@2", "start M@3", "start M@4"}));
    EXPECT_TRUE(h.lifecycle.candidate());

    h.startAccepts = true;
    h.failNextStart = true;
    EXPECT_THROW(h.at(5, "M"), OrvellaError);
    // The flag must be cleared when a start throws as well; otherwise the observation at 6 would
    // be held back and not processed.
    EXPECT_FALSE(h.lifecycle.isProcessingObservation());
    EXPECT_FALSE(h.lifecycle.ownedContext());
    h.at(6, "M");
    EXPECT_EQ(h.calls.last(), "start M@6");
    EXPECT_EQ(h.lifecycle.ownedContext(), meeting("M"));
}

TEST(MeetingAutomationLifecycleTest, StopThatDoesNotReleaseIsRepeated)
{
    Harness h;
    h.range(0, 2, "M");
    h.stopReleases = false;
    // The signal is missing from 3 on, so the grace ends at 6 and the first stop falls there.
    h.range(3, 6, nullptr);
    h.at(7, nullptr);
    EXPECT_EQ(h.calls.mid(1), (QStringList{"stop M@6", "stop M@7"}));
    // The lifecycle gives up the meeting only when the owner shows that the recording was
    // released, not because a stop was asked for.
    EXPECT_EQ(h.lifecycle.ownedContext(), meeting("M"));
}

TEST(MeetingAutomationLifecycleTest, GenerationChangeDuringAStartUndoesIt)
{
    // Both ways of cutting off a running start are tried: an explicit stop of the recording and
    // switching the detector off.
    for (bool switchOff : {false, true}) {
        Harness h;
        h.startDuration = std::chrono::milliseconds(500);
        h.at(0, "M");
        h.at(1, "M");
        // Not awaited yet: the start sleeps on the virtual clock and can't finish before the clock
        // is advanced below.
        auto observing = h.observeAt(2, "M");
        EXPECT_TRUE(h.lifecycle.isProcessingObservation());
        // Newer observations are held back, only the newest is kept.
        auto later1 = h.observeAt(2.2, "N");
        auto later2 = h.observeAt(2.4, "M");
        ASSERT_TRUE(h.lifecycle.pendingObservation());
        EXPECT_EQ(h.lifecycle.pendingObservation()->context, meeting("M"));
        if (switchOff) {
            auto stopping = h.lifecycle.stopObservation();
            test::awaitTask(std::move(stopping)); // nothing owned yet: no stop
        } else {
            h.lifecycle.recordingDidStopExplicitly(std::nullopt);
        }
        // Lets the start finish and take the recording. The lifecycle then finds that things have
        // changed meanwhile and stops it again.
        h.clock.advance(std::chrono::milliseconds(500));
        test::awaitTask(std::move(observing));
        // The stop carries 2.4 because the held-back observations moved the stamp, though it
        // belongs to the start made at 2.
        EXPECT_EQ(h.calls, (QStringList{"start M@2", "stop M@2.4"})) << switchOff;
        EXPECT_FALSE(h.lifecycle.ownedContext());
        EXPECT_FALSE(h.lifecycle.pendingObservation());
        EXPECT_TRUE(h.owner.isNone());
    }
}

TEST(MeetingAutomationLifecycleTest, SwitchOffStopsOnlyTheDetectorsRecording)
{
    Harness h;
    h.range(0, 2, "M");
    test::awaitTask(h.lifecycle.stopObservation());
    EXPECT_EQ(h.calls.last(), "stop M@2");
    // Switching off also forgets the time of the last observation, so a later one has nothing to
    // be compared with.
    EXPECT_FALSE(h.lifecycle.lastAcceptedObservationAt());

    Harness manual;
    manual.owner = MeetingRecordingOwner::manual();
    manual.range(0, 5, "M");
    // A manual recording is running, so switching off must make no stop call and leave the owner
    // as it is.
    test::awaitTask(manual.lifecycle.stopObservation());
    EXPECT_TRUE(manual.calls.isEmpty());
    EXPECT_EQ(manual.owner, MeetingRecordingOwner::manual());
}

TEST(MeetingAutomationLifecycleTest, EarlierObservationChangesNothing)
{
    Harness h;
    h.at(10, "M");
    // Older than the observation at 10, so N neither replaces M as the candidate nor restarts its
    // clock. That is why M is confirmed at 12.
    h.at(5, "N");
    ASSERT_TRUE(h.lifecycle.candidate());
    EXPECT_EQ(h.lifecycle.candidate()->context, meeting("M"));
    h.at(10, "M"); // an equal time is taken in
    h.at(12, "M");
    EXPECT_EQ(h.calls, QStringList{"start M@12"});
}

TEST(MeetingAutomationLifecycleTest, DetectorRecordingEndingByItselfLeavesNoSuppression)
{
    Harness h;
    h.range(0, 2, "M");
    h.owner = MeetingRecordingOwner::none();
    // Ending this way suppresses nothing, unlike an explicit stop by the user. M only has to be
    // confirmed again, from 3 to 5.
    h.lifecycle.resetOwnedMeeting();
    h.range(3, 4, "M");
    EXPECT_EQ(h.calls.size(), 1);
    h.at(5, "M");
    EXPECT_EQ(h.calls.last(), "start M@5");
}
