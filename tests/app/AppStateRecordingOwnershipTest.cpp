// Starts of the user, an agent and the meeting detector through the one owner model.
#include "AppStateRecordingFixture.h"
#include "support/ScriptedDialogPresenter.h"

#include "app/AgentConsent.h"
#include "core/library/AuditStore.h"

#include "core/mcp/MCPServiceError.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {
// The two contexts differ only in the last character of their identifier, so a test that sets one
// against the other shows that a detector's claim is tied to one meeting and not just to the
// detector.
const core::MeetingContext kMeeting{QStringLiteral("us.zoom.xos:call-1")};
const core::MeetingContext kOtherMeeting{QStringLiteral("us.zoom.xos:call-2")};
} // namespace

using AppStateRecordingOwnershipTest = AppStateRecordingFixture;

// The double's start count is the evidence throughout: it reaches one with the first start and
// must stay there, since startSession returns nothing that could report a refusal.
TEST_F(AppStateRecordingOwnershipTest, UserStartOwnsTheRecordingAndASecondStartIsRefused)
{
    startRecording(MeetingRecordingOwner::manual());
    EXPECT_EQ(service->startCalls(), 1);
    // The identifier is the test clock's time in seconds, so the clock must not move between the
    // start and this check. A clock at 09:00:00 on 5 January 2026 gives 20260105-090000.
    EXPECT_EQ(state->currentSessionId(), clock.now().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    EXPECT_TRUE(state->hasSessionTimer());
    EXPECT_TRUE(state->hasPermissionCheckTimer());
    // The notification arrives asynchronously. Waiting for it here also makes the total of one
    // event at the end of the test meaningful, because by then it has surely been counted.
    ASSERT_TRUE(waitUntil([&] { return notifications->count<NotificationEvent::ListeningStarted>() == 1; }));

    // Both values of the flag are tried, and settle lets queued work run before the counts are
    // read. Without it a wrongly accepted start could still be on its way when the checks pass.
    state->startSession(false);
    state->startSession(true);
    settle();
    EXPECT_EQ(service->startCalls(), 1);
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
    // The size covers events of every kind, so a refusal that announced itself to the user would
    // fail here too.
    EXPECT_EQ(notifications->events.size(), 1u);
}

class AppStateRecordingRunnerTest : public AppStateRecordingFixture, public ::testing::WithParamInterface<MeetingRecordingOwner>
{
};

// Each runner is challenged in turn by the detector, the user and an agent. One of the three is of
// the runner's own kind, so a second start from the same side is covered as well.
TEST_P(AppStateRecordingRunnerTest, NoOtherOwnerTakesOverARunningRecording)
{
    const MeetingRecordingOwner runner = GetParam();
    startRecording(runner);

    // Detection has to be armed first. An unarmed detector is refused anyway, and the result would
    // then say nothing about the running recording.
    armMeetingDetection(true);
    auto detector = launch(state->startSessionForMeetingDetector(kOtherMeeting));
    ASSERT_TRUE(waitUntil([&] { return detector->done; }));
    // A refused detector start ends normally with false and throws nothing, so both the value and
    // the error are checked.
    EXPECT_FALSE(detector->value);
    EXPECT_FALSE(detector->error);

    state->startSession(false);
    settle();

    // A running service answers the agent's start request without a second recording.
    auto agent = launch(state->startListeningIfNotAlreadyForMCP());
    ASSERT_TRUE(waitUntil([&] { return agent->done; }));
    EXPECT_FALSE(agent->error) << agent->message().toStdString();

    EXPECT_EQ(service->startCalls(), 1);
    EXPECT_EQ(state->meetingRecordingOwner(), runner);
    // The two getters differ while a start is pending: currentMeetingRecordingOwner already names
    // the owner then, as the next test shows. With a recording running they must agree.
    EXPECT_EQ(state->currentMeetingRecordingOwner(), runner);
}

INSTANTIATE_TEST_SUITE_P(Owners, AppStateRecordingRunnerTest,
                         ::testing::Values(MeetingRecordingOwner::manual(), MeetingRecordingOwner::mcp(),
                                           MeetingRecordingOwner::detector(kMeeting)));

TEST_F(AppStateRecordingOwnershipTest, AgentStartWhileTheUsersStartIsPendingIsRefusedWithAMessage)
{
    // Starts must be held before the user's start is made. The request then stays inside the
    // engine double, which keeps the owner pending for as long as the test needs.
    service->holdStarts(true);
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return service->heldStarts() == 1; }));
    // The owner is visible before the engine has answered. That early claim is what the agent's
    // start runs into.
    EXPECT_EQ(state->currentMeetingRecordingOwner(), MeetingRecordingOwner::manual());

    auto agent = launch(state->startSessionForMCP());
    ASSERT_TRUE(waitUntil([&] { return agent->done; }));
    // The agent's call ends with an error while the user's start is still held, so it is turned
    // away at once and does not queue behind that start.
    EXPECT_EQ(agent->message(), QStringLiteral("Recording is already starting or active. Wait for it to finish and retry."));

    service->releaseStarts();
    // Once released, the user's start completes with its owner intact, and the single start call
    // shows that the refused agent never reached the engine.
    ASSERT_TRUE(waitUntil([&] { return state->meetingRecordingOwner() == MeetingRecordingOwner::manual(); }));
    EXPECT_EQ(service->startCalls(), 1);
}

TEST_F(AppStateRecordingOwnershipTest, AgentStartRefusalsCarryTheirMessagesAndChangeNothing)
{
    // The state is set by hand and no download runs. The refusal depends on the kind of state, and
    // 0.4 is just some unfinished progress.
    state->setServiceState(core::ServiceState::downloadingModel(0.4));
    auto downloading = launch(state->startListeningIfNotAlreadyForMCP());
    // There is no waitUntil here: this refusal is decided before the coroutine first suspends, so
    // the task is already done when launch returns. The bootstrap failures further down do need a
    // wait.
    ASSERT_TRUE(downloading->done);
    EXPECT_EQ(downloading->message(), QStringLiteral("A model download is in progress. Wait for it to finish and retry."));

    // Going back to idle removes the download as a reason, so the next refusal can only come from
    // the missing model.
    state->setServiceState(core::ServiceState::idle());
    modelAvailable = false;
    auto missing = launch(state->startListeningIfNotAlreadyForMCP());
    ASSERT_TRUE(missing->done);
    // Only the start and the end of the message are compared, which keeps the test independent of
    // the model's name.
    EXPECT_TRUE(missing->message().startsWith(QStringLiteral("Required model '")));
    EXPECT_TRUE(missing->message().endsWith(QStringLiteral("' is not available. Download it in Settings and retry.")));
    EXPECT_FALSE(state->shouldOpenSettings()) << "an agent's start opens nothing";

    modelAvailable = true;
    // Each bootstrap attempt uses up one queued failure. The model is available again by now, so
    // the start gets as far as the bootstrap and fails there.
    bootstrapFailures.push_back(lockedKeychain());
    auto locked = launch(state->startSessionForMCP());
    ASSERT_TRUE(waitUntil([&] { return locked->done; }));
    EXPECT_EQ(locked->message(),
              QStringLiteral("Cannot start recording while the system is locked. Unlock this computer and retry start_recording."));
    // The same failure on a user's start would set this flag and hold the reservation for retries.
    // An agent gets the message and is left to retry by itself.
    EXPECT_FALSE(state->pendingLockedStartRecovery()) << "the user's recovery is not entered";
    EXPECT_FALSE(state->pendingMeetingRecordingOwner().has_value());
    EXPECT_TRUE(state->serviceState().isIdle());

    bootstrapFailures.push_back(std::make_exception_ptr(OrvellaError(QStringLiteral("Library unavailable"))));
    auto failed = launch(state->startSessionForMCP());
    ASSERT_TRUE(waitUntil([&] { return failed->done; }));
    EXPECT_EQ(failed->message(), QStringLiteral("Library unavailable"));
    // The failure goes to the caller alone. The shared state stays idle and does not turn into an
    // error, unlike after a user's failed start.
    EXPECT_TRUE(state->serviceState().isIdle());
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    // This covers all four attempts above, as the count is never reset.
    EXPECT_EQ(service->startCalls(), 0);
}

TEST_F(AppStateRecordingOwnershipTest, AgentStopEndsOnlyARecordingItMayEnd)
{
    startRecording(MeetingRecordingOwner::manual());

    // The identifier does not match the running session. The call gets its own message, so an
    // agent holding an outdated identifier learns that nothing was stopped.
    auto wrongSession = launch(state->stopListeningIfActiveForMCP(QStringLiteral("20200101-000000")));
    ASSERT_TRUE(waitUntil([&] { return wrongSession->done; }));
    EXPECT_EQ(wrongSession->message(), QStringLiteral("The requested session is no longer active. Capture was not stopped."));

    // Without an identifier there is no session to mismatch, so this refusal rests on the
    // recording being the user's.
    auto usersRecording = launch(state->stopListeningIfActiveForMCP(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return usersRecording->done; }));
    EXPECT_TRUE(usersRecording->error);
    EXPECT_EQ(service->stopCalls(), 0);
    EXPECT_TRUE(state->serviceState().isRunning());
    // A refused stop must leave no open stop request behind. Other tests wait for this count to
    // return to zero as the sign that a stop has finished.
    EXPECT_EQ(state->recordingStopRequestCount(), 0);

    // The agent-access level may allow more.
    state->agentMayStopRecording = [](MeetingRecordingOwner, core::MCPCaller) -> QCoro::Task<bool> { co_return true; };
    // The replaced hook now permits the stop, and the identifier is the engine's current one, so
    // both conditions of the earlier refusals are met.
    auto trusted = launch(state->stopListeningIfActiveForMCP(service->currentSessionId()));
    ASSERT_TRUE(waitUntil([&] { return trusted->done; }));
    EXPECT_FALSE(trusted->error) << trusted->message().toStdString();
    EXPECT_EQ(service->stopCalls(), 1);
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
}

// Through the hook the application state sets for itself: the calling agent's access level
// decides, and at Enabled a recording that is not an agent's stops only if the user allows it.
TEST_F(AppStateRecordingOwnershipTest, AnAgentsStopFollowsItsAccessLevelAndTheUsersAnswer)
{
    using Level = core::MCPClientAccessLevel;
    // notAsked means that no dialog may appear. closed is a dialog dismissed without a choice, and
    // unanswered is one left open until the prompt's timeout.
    enum class Answer { notAsked, allow, decline, closed, unanswered };
    struct Case
    {
        MeetingRecordingOwner owner;
        Level level;
        Answer answer;
        bool stops;
    };
    // Read a row as owner, level, answer and outcome. The user's recording at enabled with decline
    // shows one dialog and keeps running, at trusted it stops with no dialog, and at disabled it
    // is refused with no dialog. An agent's recording stops unasked at either level listed for it.
    const QList<Case> cases{
        {MeetingRecordingOwner::mcp(), Level::enabled, Answer::notAsked, true},
        {MeetingRecordingOwner::mcp(), Level::trusted, Answer::notAsked, true},
        {MeetingRecordingOwner::manual(), Level::trusted, Answer::notAsked, true},
        {MeetingRecordingOwner::detector(kMeeting), Level::trusted, Answer::notAsked, true},
        {MeetingRecordingOwner::manual(), Level::enabled, Answer::allow, true},
        {MeetingRecordingOwner::manual(), Level::enabled, Answer::decline, false},
        {MeetingRecordingOwner::manual(), Level::enabled, Answer::closed, false},
        {MeetingRecordingOwner::manual(), Level::enabled, Answer::unanswered, false},
        {MeetingRecordingOwner::detector(kMeeting), Level::enabled, Answer::allow, true},
        {MeetingRecordingOwner::detector(kMeeting), Level::enabled, Answer::decline, false},
        {MeetingRecordingOwner::manual(), Level::disabled, Answer::notAsked, false},
    };
    ScriptedDialogPresenter dialogs;
    state->agentConsent()->setDialogPresenter(&dialogs);
    // One engine double serves all rows, so its stop count accumulates. Each row adds exactly one
    // stop, made either by the agent or by the user's stop that cleans up after a refusal, so
    // after the third row it must be three.
    int stops = 0;
    for (const Case &c : cases) {
        const std::string name = c.owner.debugDescription().toStdString() + " at " + core::mcpClientAccessLevelRawValue(c.level).toStdString();
        SCOPED_TRACE(name);
        startRecording(c.owner);
        // The answer has to be scripted before the stop is launched. The numbers are positions in
        // the dialog's list of choices, checked at the end: 0 is Don't Allow, 1 is Allow, and -1
        // stands for no choice.
        switch (c.answer) {
        case Answer::notAsked: break;
        case Answer::allow: dialogs.answerAlert(1); break;
        case Answer::decline: dialogs.answerAlert(0); break;
        case Answer::closed: dialogs.answerAlert(-1); break;
        case Answer::unanswered: dialogs.answerAlert(ScriptedDialogPresenter::kUnanswered); break;
        }
        // The presenter keeps its calls across rows, so the number before the stop is remembered
        // and only the difference counts for this row.
        const qsizetype asked = dialogs.calls().size();
        auto stop = launch(state->stopListeningIfActiveForMCP(std::nullopt, core::MCPCaller{QStringLiteral("c1"), QStringLiteral("Helper"), c.level}));
        if (c.answer == Answer::unanswered) {
            // The dialog must be open before the clock moves, so that the time advanced below
            // counts towards its timeout.
            ASSERT_TRUE(waitUntil([&] { return dialogs.openAlerts() == 1; }));
            // The clock stops one second short of the timeout and then takes that last second, so
            // the prompt must end at its limit and not earlier.
            clock.advance(AgentConsentPrompt::kTimeout - std::chrono::seconds(1));
            settle();
            EXPECT_FALSE(stop->done) << "the question waits its whole time";
            clock.advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(waitUntil([&] { return stop->done; }));
        EXPECT_EQ(dialogs.calls().size() - asked, c.answer == Answer::notAsked ? 0 : 1);
        if (c.stops) {
            EXPECT_FALSE(stop->error) << stop->message().toStdString();
            ++stops;
            EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
        } else {
            EXPECT_TRUE(stop->error);
            EXPECT_TRUE(state->serviceState().isRunning());
            // A refused agent must not disturb the recording, so the owner is compared with the
            // one this row started with.
            EXPECT_EQ(state->meetingRecordingOwner(), c.owner);
            if (c.answer != Answer::notAsked) {
                // Closing the dialog and letting it time out are reported as declined too. The
                // disabled row is left out because no question was put there.
                EXPECT_TRUE(stop->message().contains(QStringLiteral("declined"))) << stop->message().toStdString();
            }
            // The user's own stop ends it for the next case.
            state->beginRecordingStop(MeetingRecordingOwner::manual());
            // The stop is registered with beginRecordingStop and then performed. The wait also
            // covers the release of the owner, since the next row's start would otherwise meet a
            // recording that is still ending.
            auto userStop = launch(state->performActiveOrPendingSessionStop());
            ASSERT_TRUE(waitUntil([&] { return userStop->done && state->currentMeetingRecordingOwner().isNone(); }));
            ++stops;
        }
        EXPECT_EQ(service->stopCalls(), stops);
    }
    // An answer left over would mean that some row never showed its dialog.
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
    // The first rows ask nothing, so the first recorded call comes from the row with the user's
    // recording, level enabled and answer allow. That is why the title speaks of a recording you
    // started.
    const ScriptedDialogPresenter::Call &question = dialogs.calls().constFirst();
    EXPECT_EQ(question.title, QStringLiteral("“Helper” wants to stop the recording you started."));
    EXPECT_EQ(question.choices, (QStringList{QStringLiteral("Don't Allow"), QStringLiteral("Allow")}));
}

TEST_F(AppStateRecordingOwnershipTest, AgentStopsItsOwnRecording)
{
    startRecording(MeetingRecordingOwner::mcp());
    // The double is given the very identifier the agent passes next, so the stop names the running
    // session and ownership alone lets it through without a question.
    service->setSessionId(QStringLiteral("20260105-090000"));
    auto stop = launch(state->stopListeningIfActiveForMCP(QStringLiteral("20260105-090000")));
    ASSERT_TRUE(waitUntil([&] { return stop->done; }));
    EXPECT_FALSE(stop->error) << stop->message().toStdString();
    EXPECT_EQ(service->stopCalls(), 1);
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStopped>(), 1);
}

TEST_F(AppStateRecordingOwnershipTest, DetectorStopsOnlyItsOwnMeeting)
{
    int explicitStops = 0;
    int resets = 0;
    // Both hooks only count. The first must stay at zero and the second reach one, which tells the
    // detector's own stop apart from an explicit one.
    state->meetingAutomation = AppState::MeetingAutomationHooks{
        [&](const std::optional<core::MeetingContext> &) { ++explicitStops; }, [&] { ++resets; }};
    startRecording(MeetingRecordingOwner::detector(kMeeting));

    // A stop for another meeting completes without ending anything, so the check is on the stop
    // count and the running state.
    auto other = launch(state->stopSessionForMeetingDetector(kOtherMeeting));
    ASSERT_TRUE(waitUntil([&] { return other->done; }));
    EXPECT_EQ(service->stopCalls(), 0);
    EXPECT_TRUE(state->serviceState().isRunning());

    auto own = launch(state->stopSessionForMeetingDetector(kMeeting));
    ASSERT_TRUE(waitUntil([&] { return own->done; }));
    EXPECT_FALSE(own->error);
    EXPECT_EQ(service->stopCalls(), 1);
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(explicitStops, 0);
}

TEST_F(AppStateRecordingOwnershipTest, DisarmingDuringTheDetectorsStartPreventsTheCapture)
{
    armMeetingDetection(true);
    service->holdStarts(true);
    auto start = launch(state->startSessionForMeetingDetector(kMeeting));
    ASSERT_TRUE(waitUntil([&] { return service->heldStarts() == 1; }));
    EXPECT_EQ(state->currentMeetingRecordingOwner(), MeetingRecordingOwner::detector(kMeeting));

    // Detection is disarmed while the engine still holds the start. The start must notice this
    // after it is released, although it was armed when it began.
    armMeetingDetection(false);
    service->releaseStarts();
    ASSERT_TRUE(waitUntil([&] { return start->done; }));
    // This has to be ASSERT, because rethrowing a null exception pointer is undefined behaviour.
    ASSERT_TRUE(start->error);
    EXPECT_THROW(std::rethrow_exception(start->error), CancellationError);
    EXPECT_FALSE(service->hasActiveOrPendingSession());
    EXPECT_FALSE(state->pendingMeetingRecordingOwner().has_value());
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
}

TEST_F(AppStateRecordingOwnershipTest, DetectorStartIsQuietlyRefusedWhenNotArmedOrWithoutItsModel)
{
    armMeetingDetection(false);
    auto unarmed = launch(state->startSessionForMeetingDetector(kMeeting));
    ASSERT_TRUE(unarmed->done);
    EXPECT_FALSE(unarmed->value);

    // Arming detection again leaves the missing model as the only reason for the second refusal.
    armMeetingDetection(true);
    modelAvailable = false;
    auto noModel = launch(state->startSessionForMeetingDetector(kMeeting));
    ASSERT_TRUE(noModel->done);
    EXPECT_FALSE(noModel->value);
    // A missing model opens the settings on a user's start, but a detector's start has nobody
    // waiting for an answer and must not bring up a window.
    EXPECT_FALSE(state->shouldOpenSettings());
    EXPECT_EQ(service->startCalls(), 0);
}

TEST_F(AppStateRecordingOwnershipTest, UserStartWithoutItsModelOpensTheDownloadAndReservesNothing)
{
    modelAvailable = false;
    state->startSession(false);
    // The wish to record is kept as a flag, not as a reservation, so the owner stays free while
    // the download is pending.
    EXPECT_TRUE(state->startSessionAfterDownload());
    EXPECT_EQ(state->selectedSettingsTab(), SettingsTab::Models);
    EXPECT_TRUE(state->shouldOpenSettings());
    EXPECT_EQ(state->modelToDownload(), configuration->configuration().general.selectedModel);
    EXPECT_FALSE(state->pendingMeetingRecordingOwner().has_value());
    settle();
    EXPECT_EQ(service->startCalls(), 0);
}

TEST_F(AppStateRecordingOwnershipTest, FailedUserStartShowsTheErrorAndFreesTheOwner)
{
    // The failure applies to one start only, which is what lets the start at the end of this test
    // succeed.
    service->failNextStart(std::make_exception_ptr(OrvellaError(QStringLiteral("No microphone is available to record."))));
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    EXPECT_EQ(state->serviceState().errorMessage(), QStringLiteral("No microphone is available to record."));
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_FALSE(state->hasSessionTimer());

    // The next start goes through.
    startRecording(MeetingRecordingOwner::manual());
}

TEST_F(AppStateRecordingOwnershipTest, StopDuringAPendingStartCancelsItQuietly)
{
    service->holdStarts(true);
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return service->heldStarts() == 1; }));
    // The stop arrives while the engine still holds the start, so there is a pending start to
    // cancel and no recording to save.
    state->pauseSession();
    service->releaseStarts();
    // Both conditions are needed, because the start task and the stop request end separately and
    // the checks below hold only once both are finished.
    ASSERT_TRUE(waitUntil([&] { return !state->recordingStartTaskOwner()->hasPendingStart() && state->recordingStopRequestCount() == 0; }));
    EXPECT_FALSE(service->hasActiveOrPendingSession());
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_FALSE(state->serviceState().isError()) << state->serviceState().errorMessage().toStdString();
}

TEST_F(AppStateRecordingOwnershipTest, NewSessionStopsThenStartsATenthOfASecondLater)
{
    startRecording(MeetingRecordingOwner::manual());
    clock.advance(3s);
    state->startNewSession();
    ASSERT_TRUE(waitUntil([&] { return service->stopCalls() == 1; }));
    EXPECT_EQ(service->startCalls(), 1);
    // The pause is 100 ms: at 99 ms nothing may have started, and the single millisecond further
    // down completes it.
    clock.advance(99ms);
    settle();
    EXPECT_EQ(service->startCalls(), 1);
    // The engine files the new recording under its own identifier; that is the one named.
    service->setSessionId(QStringLiteral("20260105-090004"));
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return service->startCalls() == 2 && state->serviceState().isRunning(); }));
    EXPECT_EQ(state->currentSessionId(), QStringLiteral("20260105-090004"));
    ASSERT_TRUE(waitUntil([&] { return notifications->count<NotificationEvent::NewSession>() == 1; }));
    for (const auto &event : notifications->events)
        if (auto *newSession = std::get_if<NotificationEvent::NewSession>(&event)) {
            // The notification has to carry the engine's identifier as well, not one worked out
            // from the clock when the start was requested.
            EXPECT_EQ(newSession->sessionId, state->currentSessionId());
        }
}
