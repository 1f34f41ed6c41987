// What the recording engine reports, the timers of a running recording and the permission
// watch.
#include "AppStateRecordingFixture.h"

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

using AppStateRecordingServiceTest = AppStateRecordingFixture;

// The clock here is virtual, so the numbers are exact: after 2500 ms two whole seconds have ticked
// and the duration reads 2.0, and the next 500 ms complete the third. Fractions do not show in
// between.
TEST_F(AppStateRecordingServiceTest, DurationTicksEverySecondAndStaysAfterTheStop)
{
    startRecording(MeetingRecordingOwner::manual());
    clock.advance(2500ms);
    EXPECT_DOUBLE_EQ(state->sessionDuration(), 2.0);
    clock.advance(500ms);
    EXPECT_DOUBLE_EQ(state->sessionDuration(), 3.0);

    state->pauseSession();
    // The stop finishes in a later turn of the event loop. Advancing the clock before the session
    // timer is gone could add ticks and spoil the check for 3.0.
    ASSERT_TRUE(waitUntil([&] { return !state->hasSessionTimer(); }));
    clock.advance(5s);
    EXPECT_DOUBLE_EQ(state->sessionDuration(), 3.0);
    EXPECT_FALSE(state->hasPermissionCheckTimer());
    EXPECT_EQ(clock.pendingCount(), 0) << "no timer left behind";
}

// No pauseSession() is called here: the engine itself reports the end. The state has to clean up
// from that report alone, and the checks that follow without a wait show that it does so before
// the call returns.
TEST_F(AppStateRecordingServiceTest, ServiceEndingByItselfStopsTheTimersAndFreesTheOwner)
{
    startRecording(MeetingRecordingOwner::mcp());
    service->endByItself(core::ServiceState::error(QStringLiteral("The microphone was disconnected.")));
    EXPECT_FALSE(state->hasSessionTimer());
    EXPECT_FALSE(state->hasPermissionCheckTimer());
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_EQ(state->serviceState().errorMessage(), QStringLiteral("The microphone was disconnected."));
    // The duration is kept as it was at the end, so ten more virtual seconds can show whether a
    // timer still counts.
    const double duration = state->sessionDuration();
    clock.advance(10s);
    EXPECT_DOUBLE_EQ(state->sessionDuration(), duration);
    ASSERT_TRUE(waitUntil([&] { return notifications->count<NotificationEvent::RecordingAttention>() == 1; }));

    // The next start begins with fresh timers, one of each.
    startRecording(MeetingRecordingOwner::manual());
    // One second gives 1.0 only if the duration started from zero and a single timer runs. A timer
    // left from the first recording would count in addition.
    clock.advance(1s);
    EXPECT_DOUBLE_EQ(state->sessionDuration(), 1.0);
}

// Two things with different rules are checked side by side. The warning text is replaced by the
// latest event, while two warnings and a final error in one attempt add up to a single
// notification.
TEST_F(AppStateRecordingServiceTest, AttentionIsPostedOncePerAttemptWhileWarningsFollowEachEvent)
{
    startRecording(MeetingRecordingOwner::manual());
    const core::AudioCaptureError first(core::AudioCaptureError::Kind::systemAudioUnavailable);
    const core::AudioCaptureError second(core::AudioCaptureError::Kind::deviceLost, core::AudioSource::microphone);
    service->onCaptureWarning(first);
    EXPECT_EQ(state->captureWarningText(), first.localizedDescription());
    service->onCaptureWarning(second);
    EXPECT_EQ(state->captureWarningText(), second.localizedDescription());
    service->setCaptureWarning(second);
    service->endByItself(core::ServiceState::error(QStringLiteral("Capture failed")));
    EXPECT_EQ(state->captureWarningText(), second.localizedDescription());
    // Notifications arrive in later turns, so the queue is drained first. Counting at once could
    // miss a second one that is still on its way.
    settle();
    EXPECT_EQ(notifications->count<NotificationEvent::RecordingAttention>(), 1);

    // Idle with no session left clears the warning.
    service->setCaptureWarning(std::nullopt);
    service->endByItself(core::ServiceState::idle());
    EXPECT_FALSE(state->captureWarningText().has_value());

    // A new attempt may notify again.
    startRecording(MeetingRecordingOwner::manual());
    service->onCaptureWarning(first);
    settle();
    // The count runs over the whole test: one from the first attempt and one from this one. It
    // shows that a new start lifts the limit.
    EXPECT_EQ(notifications->count<NotificationEvent::RecordingAttention>(), 2);
}

// The counterpart of the idle end above: there the session was over and the warning was cleared.
// Here the idle report alone must not clear the warning or free the owner.
TEST_F(AppStateRecordingServiceTest, IdleWhileTheSessionIsStillPendingKeepsWarningAndOwner)
{
    startRecording(MeetingRecordingOwner::manual());
    service->onCaptureWarning(core::AudioCaptureError(core::AudioCaptureError::Kind::systemAudioUnavailable));
    service->setCaptureWarning(core::AudioCaptureError(core::AudioCaptureError::Kind::systemAudioUnavailable));
    // The engine reports idle but still holds its session (it is saving).
    service->stateDidChange(core::ServiceState::idle());
    EXPECT_TRUE(state->captureWarningText().has_value());
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
}

TEST_F(AppStateRecordingServiceTest, SegmentCountArrivesFromAnyThread)
{
    startRecording(MeetingRecordingOwner::manual());
    // The callback comes from a plain thread, not from the one that owns the state. join() shows
    // only that the callback has returned; the count may reach the state in a later turn, hence
    // the wait.
    std::thread worker([&] { service->onSegmentCountChanged(7); });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return state->utteranceCount() == 7; }));
}

// Permissions are polled on the virtual clock. Revoked right after the start, the loss goes
// unnoticed for 4 s and is found when the fifth second completes.
TEST_F(AppStateRecordingServiceTest, RevokedPermissionEndsTheRecordingAtTheNextPoll)
{
    startRecording(MeetingRecordingOwner::manual());
    permissions->setStatus(2);
    clock.advance(4s);
    settle();
    EXPECT_TRUE(state->serviceState().isRunning());
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    EXPECT_EQ(state->serviceState().errorMessage(), QStringLiteral("Permissions revoked"));
    EXPECT_EQ(service->stopReasons(), QStringList{QStringLiteral("Permissions revoked")});
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());
    EXPECT_FALSE(state->hasSessionTimer());
    EXPECT_FALSE(state->hasPermissionCheckTimer());
    // The recording ended with an error, so the notification of an ordinary stop must not be
    // posted as well.
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStopped>(), 0);
}

TEST_F(AppStateRecordingServiceTest, PermissionLossWhileNotRecordingStopsNothing)
{
    permissions->setStatus(1);
    // The check runs to its end with a status that is not granted, but without a recording.
    // Neither a stop request nor an error state may come of it.
    launch(permissions->checkPermissions());
    settle();
    EXPECT_TRUE(service->stopReasons().isEmpty());
    EXPECT_FALSE(state->serviceState().isError());
}

TEST_F(AppStateRecordingServiceTest, LaunchAsksOnlyForMissingPermissions)
{
    EXPECT_EQ(permissions->requests, 0) << "all granted at launch";
    service = std::make_shared<FakeRecordingSessionService>();
    permissions = std::make_shared<FakePermissionManager>();
    // The new doubles are in place, with the missing permission set, before TearDown() and SetUp()
    // build the state again. The request is made at launch, so a status set afterwards would come
    // too late.
    permissions->setStatus(1);
    TearDown();
    SetUp();
    EXPECT_EQ(permissions->requests, 1);
}

TEST_F(AppStateRecordingServiceTest, ModelDownloadNeverHidesARunningRecording)
{
    startRecording(MeetingRecordingOwner::manual());
    // While a recording runs, the download state is kept beside it in modelDownloadServiceState()
    // and the service state stays running. Once the recording is idle, the same call shows through
    // serviceState(), as the 0.75 further down does.
    state->applyModelDownloadServiceState(core::ServiceState::downloadingModel(0.5));
    EXPECT_TRUE(state->serviceState().isRunning());
    EXPECT_TRUE(state->hasSessionTimer());
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
    ASSERT_TRUE(state->modelDownloadServiceState().has_value());
    EXPECT_DOUBLE_EQ(state->modelDownloadServiceState()->downloadProgress(), 0.5);

    state->pauseSession();
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isIdle(); }));
    state->applyModelDownloadServiceState(core::ServiceState::downloadingModel(0.75));
    EXPECT_DOUBLE_EQ(state->serviceState().downloadProgress(), 0.75);
}

TEST_F(AppStateRecordingServiceTest, RefinementOfferIsDeclinedUnlessSpeakersCanBeRefined)
{
    QStringList changed;
    center.addObserver(NotificationNames::sessionDataDidChange(), nullptr,
                       [&](const Notification &n) { changed << n.object.toString(); });
    QStringList inFlight;
    bool canRefine = false;
    int offers = 0;
    // The hooks are filled in by position and capture the locals by reference. Setting canRefine
    // later is therefore enough to change the answer without installing them again.
    state->speakerIdentification = AppState::SpeakerIdentificationHooks{
        {}, [&] { return canRefine; },
        [&](QString, double) -> QCoro::Task<bool> {
            ++offers;
            co_return true;
        },
        [&](const QString &id) { inFlight << id; }};

    // The service is passed as a parameter because a coroutine copies its parameters into its
    // frame. A capture would live in the temporary lambda, which is gone after this statement
    // while the coroutine may still be waiting.
    auto declined = launch([](AppStateRecordingSessionService *s) -> QCoro::Task<> {
        EXPECT_FALSE(co_await s->offerSessionForSpeakerRefinement(QStringLiteral("20260105-090000"), 0.5));
    }(service.get()));
    ASSERT_TRUE(waitUntil([&] { return declined->done; }));
    EXPECT_EQ(offers, 0);
    EXPECT_TRUE(changed.isEmpty());

    canRefine = true;
    auto accepted = launch([](AppStateRecordingSessionService *s) -> QCoro::Task<> {
        EXPECT_TRUE(co_await s->offerSessionForSpeakerRefinement(QStringLiteral("20260105-090000"), 0.5));
    }(service.get()));
    ASSERT_TRUE(waitUntil([&] { return accepted->done; }));
    EXPECT_EQ(offers, 1);
    // An accepted offer leaves two traces with the same session id: one in the in-flight hook and
    // one in the change notification. The declined offer above left neither.
    EXPECT_EQ(inFlight, QStringList{QStringLiteral("20260105-090000")});
    EXPECT_EQ(changed, QStringList{QStringLiteral("20260105-090000")});
}

TEST_F(AppStateRecordingServiceTest, StoredConfigurationChangesReachTheState)
{
    auto value = configuration->configuration();
    // The stored value is inverted rather than set to a fixed one, so the update is a real change
    // whatever the default is.
    value.general.showNotifications = !value.general.showNotifications;
    configuration->updateConfiguration(value);
    ASSERT_TRUE(waitUntil([&] { return state->configuration().general.showNotifications == value.general.showNotifications; }));
}
