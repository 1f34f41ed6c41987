// The one stop pipeline every way of ending a recording goes through, the save-failure
// handling, and the save before a quit or a power-off.
#include "app/AppState.h"

#include "app/RepeatingTimer.h"
#include "core/audio/AudioCaptureError.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionService.h"
#include "core/recording/RecordingSessionStart.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/DialogPresenter.h"
#include "platform/Logger.h"
#include "platform/SystemSessionEvents.h"

#include <QPointer>

#include <cstdio>

namespace orvella {

namespace {
Logger &recordingStopLog()
{
    static Logger log{"AppState"};
    return log;
}

} // namespace

QString AppState::pendingSaveWarning() const
{
    const QString warning = tr("The session could not be saved. Keep Orvella open and retry saving.",
                               "Warning shown when a recording could not be saved");
    if (!m_captureWarningText)
        return warning;
    if (m_captureWarningText->startsWith(warning))
        return *m_captureWarningText;
    return warning + QLatin1Char('\n') + *m_captureWarningText;
}

QString AppState::recordingSaveFailureText(const OrvellaError &failure)
{
    switch (core::storageProblemOf(failure)) {
    case core::StorageProblem::diskFull:
        return tr("The recording could not be saved because the disk is full. Free some space, then choose Retry Saving.",
                  "Notice when a recording could not be saved on a full disk");
    case core::StorageProblem::notWritable:
        return tr("The recording could not be saved because the library folder cannot be written to. Make it writable, then "
                  "choose Retry Saving.",
                  "Notice when a recording could not be saved into a read-only library folder");
    case core::StorageProblem::other:
        break;
    }
    return tr("The recording could not be saved: %1 Keep Orvella open and choose Retry Saving.",
              "Notice when a recording could not be saved; %1 is the reason")
        .arg(failure.localizedDescription());
}

void AppState::setRecordingSaveFailure(const std::optional<QString> &text)
{
    if (m_recordingSaveFailure == text)
        return;
    m_recordingSaveFailure = text;
    emit recordingSaveFailureChanged(text);
    // Said at once, wherever the user is; a retry that fails for the same reason says nothing new.
    if (text)
        postNotification(NotificationEvent::RecordingNotSaved{*text});
}

void AppState::invalidateRecordingTimers()
{
    m_sessionTimer.reset();
    m_permissionCheckTimer.reset();
}

void AppState::pauseSession()
{
    beginRecordingStop(MeetingRecordingOwner::manual());
    [](QPointer<AppState> self) -> QCoro::Task<> { co_await self->runStopAndReport(); }(QPointer<AppState>(this));
}

QCoro::Task<> AppState::runStopAndReport()
{
    QPointer<AppState> self(this);
    try {
        co_await performActiveOrPendingSessionStop();
    } catch (...) {
        if (self)
            setServiceState(core::ServiceState::error(errorDescription(std::current_exception())));
    }
}

void AppState::beginRecordingStop(const MeetingRecordingOwner &requestedBy)
{
    ++m_recordingStopRequestCount;
    const auto kind = requestedBy.kind();
    if (kind == MeetingRecordingOwner::Kind::manual || kind == MeetingRecordingOwner::Kind::mcp) {
        m_pendingRecordingStopOwner = requestedBy;
        if (!m_pendingExplicitStopDetectorContext) {
            const MeetingRecordingOwner running = m_ownership.owner().isNone()
                ? m_ownership.reservation().value_or(MeetingRecordingOwner::none())
                : m_ownership.owner();
            if (running.kind() == MeetingRecordingOwner::Kind::detector)
                m_pendingExplicitStopDetectorContext = running.context();
        }
    } else if (!m_pendingRecordingStopOwner) {
        m_pendingRecordingStopOwner = requestedBy;
    }
}

QCoro::Task<> AppState::performActiveOrPendingSessionStop()
{
    QPointer<AppState> self(this);
    const auto settleFailedStop = [this] {
        if (--m_recordingStopRequestCount <= 0) {
            m_recordingStopRequestCount = 0;
            m_pendingRecordingStopOwner.reset();
            m_pendingExplicitStopDetectorContext.reset();
        }
    };
    // (No declarations in conditions here: they do not survive this compiler's coroutines.)
    std::shared_ptr<const OrvellaError> terminal = m_recordingService ? m_recordingService->terminalStopFailure() : nullptr;
    if (terminal) {
        settleFailedStop();
        throw OrvellaError(*terminal);
    }
    if (!hasOutstandingRecordingActivity()) {
        if (--m_recordingStopRequestCount <= 0) {
            m_recordingStopRequestCount = 0;
            finishMeetingRecordingOwnership(m_pendingRecordingStopOwner);
        }
        co_return;
    }

    recordingStopLog().debug(QStringLiteral("Stopping active or pending session"));
    // Shared with the closures below, which may outlive this frame's state.
    auto saveFailure = std::make_shared<std::shared_ptr<const OrvellaError>>();
    auto service = m_recordingService;
    const std::optional<QString> stoppedSessionId = service ? service->currentSessionId() : std::nullopt;
    QCoro::Task<> stopping = core::RecordingSessionStop::perform(
        m_recordingStartTaskOwner.get(),
        [self] {
            if (self)
                self->clearLockedStartRecovery();
        },
        [self] { return self && (self->m_pendingLockedStartRecovery || self->m_lockedStartRecoveryTask); },
        [service, saveFailure] {
            if (!service || service->terminalStopFailure() || *saveFailure)
                return false;
            return service->hasActiveOrPendingSession();
        },
        [service, saveFailure, forQuit = m_stoppingForQuit]() -> QCoro::Task<> {
            if (forQuit)
                co_await service->stopForQuit();
            else
                co_await service->stop();
            *saveFailure = service->sessionSaveFailure();
        });
    co_await std::move(stopping);
    if (!self)
        co_return;

    // Every completing stop that found something to stop ends the timers, whatever the
    // outcome: a failed save leaves nothing running to time.
    invalidateRecordingTimers();

    if (*saveFailure) {
        settleFailedStop();
        const QString warning = pendingSaveWarning();
        setCaptureWarningText(warning);
        recordingStopLog().error(QStringLiteral("Recording could not be saved: %1").arg((*saveFailure)->fullDescription()));
        setRecordingSaveFailure(recordingSaveFailureText(**saveFailure));
        throw core::AudioCaptureError::message(warning);
    }
    terminal = m_recordingService ? m_recordingService->terminalStopFailure() : nullptr;
    if (terminal) {
        settleFailedStop();
        throw OrvellaError(*terminal);
    }
    setRecordingSaveFailure(std::nullopt);
    // A retry that saved ends what the failed stop said (its error and warning): the service,
    // idle since that stop, reports no change of its own.
    if (m_serviceState.isError() && m_recordingService)
        setServiceState(m_recordingService->state());
    if (stoppedSessionId && !m_configuration.retainAudio && m_sessionIndex) {
        // Audio retention was turned off while this session recorded: its audio, spared while
        // it was written, goes now that the session is saved.
        core::SessionService store(m_sessionIndex, nullptr);
        auto removing = store.deleteRetainedAudio({*stoppedSessionId});
        const QList<SessionDeletionResult> results = co_await std::move(removing);
        if (!self)
            co_return;
        for (const SessionDeletionResult &result : results) {
            if (result.error)
                recordingStopLog().error(QStringLiteral("The audio of saved session %1 could not be removed: %2")
                                     .arg(result.sessionId, result.error->localizedDescription()));
        }
    } else if (stoppedSessionId) {
        // The saved recording's audio is compressed once the application is idle.
        enqueueSavedRecordingForCompression(*stoppedSessionId);
    }
    if (--m_recordingStopRequestCount > 0)
        co_return; // the last of the overlapping stops settles ownership
    m_recordingStopRequestCount = 0;
    finishMeetingRecordingOwnership(m_pendingRecordingStopOwner);
    // The stop is done; if the service ended while the stop was in progress, the state
    // reaction left the release to this stop, and the failed state's cleanup is now due too.
    co_await resetAgentLiveSession();
    if (!self)
        co_return;
    if (m_notificationService) {
        QCoro::Task<> posting = m_notificationService->post(NotificationEvent::ListeningStopped{});
        co_await std::move(posting);
    }
    recordingStopLog().debug(QStringLiteral("Stopped notification posted"));
}

QCoro::Task<> AppState::prepareForTermination()
{
    QPointer<AppState> self(this);
    beginRecordingStop(MeetingRecordingOwner::manual());
    // A quit does not wait for the transcription still owed: the next start finishes it.
    m_stoppingForQuit = true;
    std::exception_ptr failure;
    try {
        co_await performActiveOrPendingSessionStop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_stoppingForQuit = false;
    if (failure)
        std::rethrow_exception(failure);
    if (hasOutstandingRecordingActivity() || (m_recordingService && m_recordingService->hasUnsavedTranscript())) {
        const QString warning = pendingSaveWarning();
        setCaptureWarningText(warning);
        throw core::AudioCaptureError::message(warning);
    }
}

QCoro::Task<bool> AppState::saveBeforeQuit(DialogPresenter *presenter)
{
    QPointer<AppState> self(this);
    // The power-off waits while the save runs.
    std::unique_ptr<SystemSessionEvents::PowerOffDelay> delay;
    if (m_systemEvents)
        delay = m_systemEvents->delayPowerOff(tr("Saving the recording", "Reason shown while a quit waits for the save"));
    std::exception_ptr failure;
    try {
        co_await prepareForTermination();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return true;
    if (!failure) {
        m_quitSaveFailureCount = 0;
        co_return true;
    }
    ++m_quitSaveFailureCount;
    const QString description = errorDescription(failure);
    // Saving kept failing: let the user leave. What the recording already wrote stays in the
    // library; only the part that could not be saved is given up.
    if (m_quitSaveFailureCount >= 2 && presenter) {
        const QStringList buttons{tr("Retry Saving", "Alert button: try to save the recording again"),
                                  tr("Quit Anyway", "Alert button: quit and give up the unsaved part of the recording")};
        QCoro::Task<int> asking = presenter->alert(
            nullptr, tr("The recording could not be saved.", "Alert title when quitting cannot save the recording"),
            description, buttons);
        const int choice = co_await std::move(asking);
        if (!self)
            co_return true;
        if (choice == 1) {
            recordingStopLog().warning(QStringLiteral("Quitting without saving the rest of the recording at the user's request"));
            m_quitSaveFailureCount = 0;
            setRecordingSaveFailure(std::nullopt);
            invalidateRecordingTimers();
            finishMeetingRecordingOwnership(MeetingRecordingOwner::manual());
            co_return true;
        }
    }
    setCaptureWarningText(description);
    setServiceState(core::ServiceState::error(description));
    co_return false;
}

QCoro::Task<> AppState::endSessionIfNeeded(QString reason)
{
    if (!m_serviceState.isRunning())
        co_return;
    std::fputs(qPrintable(QStringLiteral("Ending session due to ") + reason + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
    QPointer<AppState> self(this);
    std::unique_ptr<SystemSessionEvents::PowerOffDelay> delay;
    if (m_systemEvents)
        delay = m_systemEvents->delayPowerOff(tr("Saving the recording", "Reason shown while a quit waits for the save"));
    beginRecordingStop(MeetingRecordingOwner::manual());
    co_await runStopAndReport();
}

} // namespace orvella
