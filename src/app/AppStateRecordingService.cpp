// What the recording service reports, the timers of a running recording and the permission
// watch.
#include "app/AppState.h"

#include "app/RepeatingTimer.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/Clock.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/PermissionManaging.h"

#include <QPointer>

#include <cstdio>

namespace orvella {

namespace {
// Turns recording-service callbacks, timer ticks and permission changes into AppState values and
// their change signals, and ends a recording that loses its sound server or a permission.
// setupServiceObservers installs closures on the service, and each holds a QPointer that it tests
// before touching this object. The two loss paths meet in stopDueToPermissionRevoked, which waits
// for the service to stop, then releases ownership, drops the timers and shows the error state.
constexpr auto kSessionTimerInterval = std::chrono::seconds(1);
constexpr auto kPermissionCheckInterval = std::chrono::seconds(5);
} // namespace

void AppState::setSessionDuration(double seconds)
{
    if (m_sessionDuration == seconds)
        return;
    // The value is stored before the signal goes out, so a slot that reads it back gets the new
    // one. The setters below keep the same order.
    m_sessionDuration = seconds;
    emit sessionDurationChanged(seconds);
}

void AppState::setUtteranceCount(int count)
{
    if (m_utteranceCount == count)
        return;
    m_utteranceCount = count;
    emit utteranceCountChanged(count);
}

// An empty optional means no warning and differs from an empty string, so going from one to the
// other still emits the signal.
void AppState::setCaptureWarningText(const std::optional<QString> &text)
{
    if (m_captureWarningText == text)
        return;
    m_captureWarningText = text;
    emit captureWarningTextChanged(text);
}

void AppState::handleServiceStateChanged()
{
    // An idle state alone does not prove that the recording is settled, because the service may
    // still hold a pending session. The warning and the save failure stay until both agree, so the
    // user can still read why a retry is needed.
    const bool serviceHasSession = m_recordingService && m_recordingService->hasActiveOrPendingSession();
    if (m_serviceState.isIdle() && !serviceHasSession) {
        setCaptureWarningText(std::nullopt);
        setRecordingSaveFailure(std::nullopt);
    }
    if (m_serviceState.isRunning()) {
        // A recording runs: whatever the window said about the sound server is over.
        if (!m_endingForLostSoundServer)
            setSoundServerNotice(std::nullopt);
        return;
    }
    // Nothing runs to be timed once the service has left listening, whoever ended it.
    invalidateRecordingTimers();
    // A stop in progress releases ownership itself, passing on who asked for it. Releasing here
    // first would pass no requester.
    if (m_recordingStopRequestCount > 0 || hasOutstandingRecordingActivity())
        return;
    finishMeetingRecordingOwnership(std::nullopt);
}

// The download state is stored and announced even when a recording keeps it off the display.
void AppState::applyModelDownloadServiceState(const core::ServiceState &state)
{
    m_modelDownloadServiceState = state;
    emit modelDownloadServiceStateChanged();
    // A running or unsaved recording keeps its own state on display.
    if (m_serviceState.isRunning() || hasOutstandingRecordingActivity())
        return;
    setServiceState(state);
}

void AppState::setupServiceObservers()
{
    if (!m_recordingService)
        return;
    // The service is shared and can outlive this object, for example while
    // stopDueToPermissionRevoked holds its own reference during a stop.
    QPointer<AppState> self(this);
    AppStateRecordingSessionService &service = *m_recordingService;
    // Each new attempt rearms the single attention notification that
    // notifyRecordingAttentionIfNeeded allows.
    service.onRecordingAttempt = [self] {
        if (self)
            self->m_hasNotifiedRecordingAttention = false;
    };
    service.stateDidChange = [self](const core::ServiceState &state) {
        if (!self)
            return;
        const auto warning = self->m_recordingService->captureWarning();
        self->setCaptureWarningText(warning ? std::optional<QString>(warning->localizedDescription()) : std::nullopt);
        self->setServiceState(state);
        // The pointer is tested again because code reacting to the new state may have destroyed
        // this object.
        if (self && state.isError())
            self->notifyRecordingAttentionIfNeeded();
    };
    service.onSegmentCountChanged = [self](int count) {
        // The update is queued to the application object's thread and runs after the callback has
        // returned. The count travels by value, and the pointer is tested at delivery.
        QMetaObject::invokeMethod(
            qApp, [self, count] {
                if (self)
                    self->setUtteranceCount(count);
            },
            Qt::QueuedConnection);
    };
    service.onCaptureWarning = [self](const std::optional<core::AudioCaptureError> &warning) {
        if (!self)
            return;
        if (!warning) {
            self->setCaptureWarningText(std::nullopt);
            return;
        }
        self->setCaptureWarningText(warning->localizedDescription());
        self->notifyRecordingAttentionIfNeeded();
        // Nothing more reaches the recording, also if the server comes back: it ends now
        // rather than running on without sound until the next permission check.
        if (warning->kind() == core::AudioCaptureError::Kind::audioServerUnavailable && self->m_serviceState.isRunning())
            self->endRecordingForLostSoundServer();
    };
    // The library and an open viewer show a recovered session at once, and its text as it is
    // transcribed.
    service.onRecoveredSessionSaved = [self](const QString &sessionId) {
        if (self && self->m_notificationCenter)
            self->m_notificationCenter->post(NotificationNames::sessionDataDidChange(), sessionId);
    };
    service.onSessionEndWithSpeakers = [self](const core::SessionSpeakerBundle &bundle) {
        // The hooks are looked up at delivery, so those installed after this setup still receive
        // the bundle.
        QMetaObject::invokeMethod(
            qApp,
            [self, bundle] {
                if (!self || !self->speakerIdentification || !self->speakerIdentification->handleSessionEndWithSpeakers) {
                    Logger{"AppState"}.debug(QStringLiteral("Session ended with speakers; speaker identification is not set up"));
                    return;
                }
                self->speakerIdentification->handleSessionEndWithSpeakers(bundle, false);
            },
            Qt::QueuedConnection);
    };
    service.offerSessionForSpeakerRefinement = [self](QString sessionId, double value) -> QCoro::Task<bool> {
        if (!self || !self->speakerIdentification)
            co_return false;
        // The hooks are copied because this object, or its hook set, may be gone when the awaited
        // offer returns.
        const SpeakerIdentificationHooks hooks = *self->speakerIdentification;
        if (!hooks.canRefineSpeakers || !hooks.canRefineSpeakers() || !hooks.offerForRefinement)
            co_return false;
        QCoro::Task<bool> offering = hooks.offerForRefinement(sessionId, value);
        const bool accepted = co_await std::move(offering);
        // An accepted offer is reported as accepted even if this object has gone; only the
        // bookkeeping and the announcement are skipped.
        if (!self || !accepted)
            co_return accepted;
        if (hooks.rememberInFlight)
            hooks.rememberInFlight(sessionId);
        if (self->m_notificationCenter)
            self->m_notificationCenter->post(NotificationNames::sessionDataDidChange(), sessionId);
        co_return true;
    };
}

void AppState::notifyRecordingAttentionIfNeeded()
{
    if (m_hasNotifiedRecordingAttention)
        return;
    // Set before posting, so an error state followed by a capture warning in the same attempt
    // notifies once.
    m_hasNotifiedRecordingAttention = true;
    postNotification(NotificationEvent::RecordingAttention{});
}

void AppState::startSessionTimer()
{
    m_sessionTimer = std::make_unique<RepeatingTimer>(*m_clock, kSessionTimerInterval, [this] {
        // The duration is measured from the start time rather than counted in ticks, so a late or
        // missed tick adds no drift: 61500 ms after the start gives 61.5.
        if (m_sessionStartTime)
            setSessionDuration(m_sessionStartTime->msecsTo(m_clock->now()) / 1000.0);
    });
}

void AppState::startPermissionCheckTimer()
{
    m_permissionCheckTimer = std::make_unique<RepeatingTimer>(*m_clock, kPermissionCheckInterval, [this] {
        if (!m_permissionManager)
            return;
        // A changed status comes back through the manager's change announcement.
        [](std::shared_ptr<PermissionManaging> permissions) -> QCoro::Task<> {
            // The manager is passed as a parameter, which the coroutine keeps for its whole run. A
            // lambda capture would vanish with the temporary lambda at the first suspension.
            co_await permissions->checkPermissions();
        }(m_permissionManager);
    });
}

void AppState::handlePermissionChange()
{
    if (!m_permissionManager)
        return;
    // Tested before the general nonzero case, so this loss gets its own notice and the once-only
    // guard.
    if (m_serviceState.isRunning() && m_permissionManager->status() == PermissionManaging::soundServerUnavailable) {
        endRecordingForLostSoundServer();
    } else if (m_serviceState.isRunning() && m_permissionManager->status() != 0) {
        std::fputs("Permissions revoked while listening - ending session\n", stdout);
        std::fflush(stdout);
        // The task is not awaited, so this method goes on while the stop is still under way.
        stopDueToPermissionRevoked();
    }
    if (m_permissionManager->status() == 0 && checkMissingModelsOnLaunch)
        checkMissingModelsOnLaunch();
}

QCoro::Task<> AppState::stopDueToPermissionRevoked(QString reason)
{
    QPointer<AppState> self(this);
    // This local reference keeps the service alive across the wait, even if the member is replaced
    // or this object is destroyed.
    const std::shared_ptr<AppStateRecordingSessionService> service = m_recordingService;
    if (service) {
        QCoro::Task<> stopping = service->stopDueToError(reason);
        co_await std::move(stopping);
    }
    if (!self)
        co_return;
    finishMeetingRecordingOwnership(std::nullopt);
    invalidateRecordingTimers();
    // Set last, so the reason replaces any state the service reported while it was stopping.
    setServiceState(core::ServiceState::error(reason));
}

void AppState::setSoundServerNotice(const std::optional<QString> &text)
{
    if (m_soundServerNotice == text)
        return;
    m_soundServerNotice = text;
    emit soundServerNoticeChanged();
}

void AppState::endRecordingForLostSoundServer()
{
    // Once per loss: the capture's report and the permission check may both tell of it.
    if (m_endingForLostSoundServer)
        return;
    // Raised before the notice and the permission check, since that check can lead back here
    // through handlePermissionChange. While it is set, handleServiceStateChanged also leaves the
    // notice standing.
    m_endingForLostSoundServer = true;
    std::fputs("The sound server went away while listening - ending session\n", stdout);
    std::fflush(stdout);
    const QString reason = tr("The sound server stopped, so the recording ended. Start PulseAudio or PipeWire, then start "
                              "listening again.",
                              "Why a recording ended: the sound server went away");
    setSoundServerNotice(reason);
    // The menu's permission block follows what the server's going means.
    if (m_permissionManager) {
        [](std::shared_ptr<PermissionManaging> permissions) -> QCoro::Task<> {
            co_await permissions->checkPermissions();
        }(m_permissionManager);
    }
    [](QPointer<AppState> self, QString reason) -> QCoro::Task<> {
        // The guard is lowered only after the whole stop has finished, so reports arriving during
        // the wait are ignored.
        co_await self->stopDueToPermissionRevoked(reason);
        if (self)
            self->m_endingForLostSoundServer = false;
    }(QPointer<AppState>(this), reason);
}

} // namespace orvella
