// The one stop pipeline: overlapping stops, save failures and "Retry Saving", the quit-time
// save and the stop at power-off.
#include "AppStateRecordingFixture.h"

#include "support/ScriptedDialogPresenter.h"

#include "core/library/LibraryErrors.h"

#include <QSignalSpy>

#include <algorithm>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {
// One context serves for the start by the detector and for its stop, so that the two match.
const core::MeetingContext kStoppedMeeting{QStringLiteral("com.microsoft.teams2:call-7")};

// What the menu shows in place of "Stop Listening": the service is not listening while a
// recording is still under way.
bool offersRetrySaving(const AppState &state)
{
    // Both halves are needed. During a recording the first is false, after a completed save the
    // second is, and after a failed save both hold: the service is in error while the session is
    // still there.
    return !state.serviceState().isRunning() && state.hasOutstandingRecordingActivity();
}
} // namespace

using AppStateRecordingStopTest = AppStateRecordingFixture;

// Two stops of one recording overlap, and the consequences are counted. However many requests came
// in, the agent reset, the notification and the report to the detector must happen once.
TEST_F(AppStateRecordingStopTest, OverlappingStopsOfDetectorAndUserSettleOnce)
{
    std::vector<std::optional<core::MeetingContext>> explicitStops;
    int resets = 0;
    // The first hook receives the context of an explicit stop, the second counts resets. The stop
    // below must go through the first and leave the second untouched.
    state->meetingAutomation = AppState::MeetingAutomationHooks{
        [&](const std::optional<core::MeetingContext> &context) { explicitStops.push_back(context); }, [&] { ++resets; }};
    int agentResets = 0;
    state->mcpLiveSessionReset = [&]() -> QCoro::Task<> {
        ++agentResets;
        co_return;
    };
    startRecording(MeetingRecordingOwner::detector(kStoppedMeeting));
    // Set back after the start, so that the final count of 1 covers the stop alone.
    agentResets = 0;

    // With stops held in the fake, the detector's stop stays unfinished while the user's arrives.
    // Without the hold, the first could settle before the second begins and nothing would overlap.
    service->holdStops(true);
    auto detectorStop = launch(state->stopSessionForMeetingDetector(kStoppedMeeting));
    ASSERT_TRUE(waitUntil([&] { return service->heldStops() == 1; }));
    state->pauseSession();
    EXPECT_EQ(state->recordingStopRequestCount(), 2);
    // The user's stop takes over as the pending owner although the detector started the recording.
    // The detector's context is kept beside it, because the automation still has to learn which
    // meeting was stopped.
    EXPECT_EQ(state->pendingRecordingStopOwner(), MeetingRecordingOwner::manual());
    EXPECT_EQ(state->pendingExplicitStopDetectorContext(), kStoppedMeeting);

    service->releaseStops();
    // Both the detector's task and the request count must settle. The count falls back from 2 to 0
    // when the last of the two stops is through.
    ASSERT_TRUE(waitUntil([&] { return detectorStop->done && state->recordingStopRequestCount() == 0; }));
    settle();
    EXPECT_FALSE(detectorStop->error);
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStopped>(), 1);
    EXPECT_EQ(agentResets, 1);
    ASSERT_EQ(explicitStops.size(), 1u);
    EXPECT_EQ(explicitStops.front(), kStoppedMeeting);
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_FALSE(state->pendingRecordingStopOwner().has_value());
    EXPECT_FALSE(state->hasSessionTimer());
}

// A failed save leaves the session in the engine. The state therefore shows an error, keeps the
// owner and goes on counting the recording as outstanding until a later stop succeeds.
TEST_F(AppStateRecordingStopTest, FailedSaveKeepsTheOwnerAndOffersRetrySaving)
{
    startRecording(MeetingRecordingOwner::mcp());
    service->setSaveFails(true);

    state->pauseSession();
    // The same warning is then found in three places: as the pending save warning, as the capture
    // warning and as the error message of the service state.
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    const QString warning = state->pendingSaveWarning();
    EXPECT_TRUE(warning.startsWith(QStringLiteral("The session could not be saved.")));
    EXPECT_EQ(state->captureWarningText(), warning);
    EXPECT_EQ(state->serviceState().errorMessage(), warning);
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::mcp());
    EXPECT_TRUE(offersRetrySaving(*state));
    EXPECT_FALSE(state->hasSessionTimer());
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStopped>(), 0);
    EXPECT_EQ(state->recordingStopRequestCount(), 0);

    // A second failure does not repeat the warning, and no one else may start meanwhile.
    state->pauseSession();
    // A further pauseSession() does reach the service, which is how a retry works: the stop calls
    // go from 1 to 2. The error state was there before, so it could not tell when the second
    // attempt is over.
    ASSERT_TRUE(waitUntil([&] { return service->stopCalls() == 2 && state->recordingStopRequestCount() == 0; }));
    EXPECT_EQ(state->captureWarningText(), warning);
    state->startSession(false);
    settle();
    // The start count stays at 1, from the beginning of the test: the unsaved session blocks a new
    // recording.
    EXPECT_EQ(service->startCalls(), 1);

    // "Retry Saving" once the disk has room again.
    service->setSaveFails(false);
    state->pauseSession();
    // The notification of an ordinary stop is posted for the attempt that saved, not for the two
    // that failed. After it the owner, the warnings and the error state are gone.
    ASSERT_TRUE(waitUntil([&] { return notifications->count<NotificationEvent::ListeningStopped>() == 1; }));
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_FALSE(offersRetrySaving(*state));
    EXPECT_FALSE(state->captureWarningText().has_value());
    EXPECT_TRUE(state->serviceState().isIdle());
}

// A failed save is said at once, in the user's words, by a notification and by the state the
// library window's notice shows; a retry that fails for the same reason says nothing new, and
// the saved recording takes it back.
TEST_F(AppStateRecordingStopTest, AFailedSaveIsSaidAtOnceInTheUsersWords)
{
    // Each row pairs the error the engine's save ends with and the full sentence the user reads.
    struct Case
    {
        const char *name;
        std::shared_ptr<const OrvellaError> error;
        QString text;
    };
    // The sentence follows the kind of storage problem, not the technical message. In the second
    // row that kind sits in the cause under a general error and still gives the disk-full text.
    // The last row has no such kind, so its own message, "The keyring is locked.", is put into the
    // sentence.
    const Case cases[] = {
        {"full disk",
         std::make_shared<core::LibraryFileError>(QStringLiteral("The encrypted stream could not be written: The disk is full."),
                                                  core::StorageProblem::diskFull),
         QStringLiteral("The recording could not be saved because the disk is full. Free some space, then choose Retry Saving.")},
        {"full disk under the index's error",
         std::make_shared<OrvellaError>(QStringLiteral("The session could not be saved."),
                                        std::make_shared<core::LibraryIndexError>(QStringLiteral("The library index could not write: The disk is full."),
                                                                                  core::StorageProblem::diskFull)),
         QStringLiteral("The recording could not be saved because the disk is full. Free some space, then choose Retry Saving.")},
        {"read-only library folder",
         std::make_shared<core::LibraryFileError>(QStringLiteral("The file transcript.enc could not be written: Permission denied"),
                                                  core::StorageProblem::notWritable),
         QStringLiteral("The recording could not be saved because the library folder cannot be written to. Make it writable, "
                        "then choose Retry Saving.")},
        {"anything else", std::make_shared<OrvellaError>(QStringLiteral("The keyring is locked.")),
         QStringLiteral("The recording could not be saved: The keyring is locked. Keep Orvella open and choose Retry Saving.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh doubles are set before the state is built again, so the stop calls and
        // notifications of a row start at zero.
        service = std::make_shared<FakeRecordingSessionService>();
        notifications = std::make_shared<FakeNotificationService>();
        TearDown();
        SetUp();
        // The spy is attached after SetUp() because that builds a new state object; a spy on the
        // old one would see nothing.
        QSignalSpy changes(state.get(), &AppState::recordingSaveFailureChanged);
        startRecording(MeetingRecordingOwner::manual());
        EXPECT_FALSE(state->recordingSaveFailure().has_value());
        service->setSaveError(c.error);
        service->setSaveFails(true);

        state->pauseSession();
        ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
        EXPECT_EQ(state->recordingSaveFailure(), c.text);
        // This has to be an ASSERT: the search below dereferences its result, which would be the
        // end iterator if no such event had been posted.
        ASSERT_EQ(notifications->count<NotificationEvent::RecordingNotSaved>(), 1);
        const auto posted = std::find_if(notifications->events.begin(), notifications->events.end(), [](const auto &event) {
            return std::holds_alternative<NotificationEvent::RecordingNotSaved>(event);
        });
        EXPECT_EQ(std::get<NotificationEvent::RecordingNotSaved>(*posted).reason, c.text);

        state->pauseSession();
        ASSERT_TRUE(waitUntil([&] { return service->stopCalls() == 2 && state->recordingStopRequestCount() == 0; }));
        settle();
        EXPECT_EQ(state->recordingSaveFailure(), c.text);
        EXPECT_EQ(notifications->count<NotificationEvent::RecordingNotSaved>(), 1) << "the same failure is not said twice";

        service->setSaveFails(false);
        state->pauseSession();
        ASSERT_TRUE(waitUntil([&] { return notifications->count<NotificationEvent::ListeningStopped>() == 1; }));
        EXPECT_FALSE(state->recordingSaveFailure().has_value());
        // Two signals for three stops: one when the failure appears and one when the successful
        // save removes it. The retry that failed with the same text in between announces nothing.
        EXPECT_EQ(changes.count(), 2);
    }
}

TEST_F(AppStateRecordingStopTest, TerminalStopFailureIsReportedAndKeepsTheOwner)
{
    startRecording(MeetingRecordingOwner::manual());
    service->setTerminalStopFailure(std::make_shared<OrvellaError>(QStringLiteral("The recorder no longer answers.")));
    state->pauseSession();
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    EXPECT_EQ(state->serviceState().errorMessage(), QStringLiteral("The recorder no longer answers."));
    // The fake counts no stop call here, so the failure comes up before the ordinary stop is
    // reached. Its message is shown unchanged and the owner stays, as after a failed save.
    EXPECT_EQ(service->stopCalls(), 0);
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
    EXPECT_EQ(state->recordingStopRequestCount(), 0);
}

TEST_F(AppStateRecordingStopTest, StopWithNothingRecordingOnlyClearsOwnership)
{
    state->pauseSession();
    // There is no event to wait for when nothing should happen. Letting the event loop run gives a
    // stop begun by mistake the time to show up in the counts.
    settle();
    EXPECT_EQ(service->stopCalls(), 0);
    EXPECT_EQ(state->recordingStopRequestCount(), 0);
    EXPECT_TRUE(notifications->events.empty());
    EXPECT_FALSE(state->serviceState().isError());
}

// The quit-time save, row by row: what is under way when the quit comes, and whether the
// quit may go ahead.
TEST_F(AppStateRecordingStopTest, QuitTimeSaveTable)
{
    struct Case
    {
        const char *name;
        bool recording;
        bool saveFails;
        bool unsavedTranscript;
        bool quits;
    };
    // The last row refuses the quit although nothing is recording: a transcript left unsaved is
    // enough. No stop is requested for it, since there is no session to end.
    for (const Case c : {Case{"nothing recording", false, false, false, true},
                         Case{"recording saves", true, false, false, true},
                         Case{"save fails", true, true, false, false},
                         Case{"unsaved transcript left", false, false, true, false}}) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<FakeRecordingSessionService>();
        notifications = std::make_shared<FakeNotificationService>();
        TearDown();
        SetUp();
        if (c.recording)
            startRecording(MeetingRecordingOwner::manual());
        service->setSaveFails(c.saveFails);
        service->setUnsavedTranscript(c.unsavedTranscript);

        // No answer is scripted, because a first refusal must explain itself through the error
        // state and the warning, without a dialog.
        ScriptedDialogPresenter presenter;
        auto quit = launch(state->saveBeforeQuit(&presenter));
        // The value of the task can be read once it is done; before that there is no result.
        ASSERT_TRUE(waitUntil([&] { return quit->done; }));
        EXPECT_FALSE(quit->error);
        EXPECT_EQ(quit->value, c.quits);
        EXPECT_EQ(service->stopCalls(), c.recording ? 1 : 0);
        if (!c.quits) {
            EXPECT_TRUE(state->serviceState().isError());
            EXPECT_EQ(state->captureWarningText(), state->serviceState().errorMessage());
            EXPECT_TRUE(state->captureWarningText()->startsWith(QStringLiteral("The session could not be saved.")));
        }
        EXPECT_TRUE(presenter.calls().empty()) << "the first refusal asks nothing";
    }
}

TEST_F(AppStateRecordingStopTest, QuitWaitsForTheSaveWhilePowerOffIsHeldOff)
{
    startRecording(MeetingRecordingOwner::manual());
    // The held stop keeps the save unfinished, which makes the time between the quit request and
    // its answer visible.
    service->holdStops(true);
    ScriptedDialogPresenter presenter;
    auto quit = launch(state->saveBeforeQuit(&presenter));
    ASSERT_TRUE(waitUntil([&] { return service->heldStops() == 1; }));
    settle();
    EXPECT_FALSE(quit->done);
    // One delay of the system's power-off is held for as long as the save runs. It must be given
    // back afterwards, so the count is 0 again once the quit has its answer.
    EXPECT_EQ(events->delaysHeld, 1);

    service->releaseStops();
    ASSERT_TRUE(waitUntil([&] { return quit->done; }));
    EXPECT_TRUE(quit->value);
    EXPECT_EQ(events->delaysHeld, 0);
    EXPECT_FALSE(service->hasActiveOrPendingSession());
}

TEST_F(AppStateRecordingStopTest, RepeatedQuitFailureOffersQuitAnyway)
{
    startRecording(MeetingRecordingOwner::manual());
    service->setSaveFails(true);
    ScriptedDialogPresenter presenter;

    auto first = launch(state->saveBeforeQuit(&presenter));
    // The first refusal opens no dialog. The single call counted after the second attempt proves
    // it, as both attempts use the same presenter.
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(first->value);

    // Second refusal: the user keeps the application open to retry.
    presenter.answerAlert(0);
    // The scripted answer is the index of a choice: 0 is "Retry Saving" and 1 is "Quit Anyway". It
    // is set before the quit because the dialog asks while the quit runs.
    auto second = launch(state->saveBeforeQuit(&presenter));
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_FALSE(second->value);
    ASSERT_EQ(presenter.calls().size(), 1u);
    EXPECT_EQ(presenter.calls().front().choices,
              (QStringList{QStringLiteral("Retry Saving"), QStringLiteral("Quit Anyway")}));
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());

    // Third: "Quit Anyway" lets the quit go ahead without another save attempt afterwards.
    presenter.answerAlert(1);
    auto third = launch(state->saveBeforeQuit(&presenter));
    ASSERT_TRUE(waitUntil([&] { return third->done; }));
    EXPECT_TRUE(third->value);
    // Three quits make three stop calls. The third also tries to save before it asks, and neither
    // answer in the dialog starts another attempt.
    EXPECT_EQ(service->stopCalls(), 3);
    // Quitting anyway gives up the ownership that both refusals had kept, even though the save
    // failed again.
    EXPECT_TRUE(state->meetingRecordingOwner().isNone());
}

// Here the stop is started by the system's signal rather than by the user or the detector. The
// power-off delay has to span the whole save and be released after it.
TEST_F(AppStateRecordingStopTest, PowerOffWhileRecordingEndsTheSessionAndWaitsForItsSave)
{
    startRecording(MeetingRecordingOwner::manual());
    service->holdStops(true);
    emit events->systemWillPowerOff();
    ASSERT_TRUE(waitUntil([&] { return service->heldStops() == 1; }));
    EXPECT_EQ(events->delaysHeld, 1);
    service->releaseStops();
    // Release of the delay is the sign that the save is over, so the session must be gone by then.
    ASSERT_TRUE(waitUntil([&] { return events->delaysHeld == 0; }));
    EXPECT_FALSE(service->hasActiveOrPendingSession());
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStopped>(), 1);

    // Idle: nothing to end, nothing held.
    emit events->systemWillPowerOff();
    settle();
    // delaysHeld would be 0 in either case. delaysTaken is the running total, and its staying at 1
    // shows that the second signal took no delay at all.
    EXPECT_EQ(events->delaysTaken, 1);
    EXPECT_EQ(service->stopCalls(), 1);
}
