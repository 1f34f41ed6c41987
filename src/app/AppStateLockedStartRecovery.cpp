// A user's start that fails on a locked keyring is retried a bounded number of times, and at
// once when the user is back (application active, wake, session unlocked).
#include "app/AppState.h"

#include "core/config/ConfigurationManager.h"
#include "core/keys/KeyErrors.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"
#include "platform/Clock.h"
#include "platform/Logger.h"

#include <QPointer>

namespace orvella {

namespace {
// Counts the user's own start as the first attempt, so at most two retries follow it.
constexpr int kMaximumLockedStartAttempts = 3;

Logger &lockedStartLog()
{
    static Logger log{"AppState"};
    return log;
}

} // namespace

// Decides whether a failed start is worth retrying. The thrown error is judged by its type first,
// then its causes from the outermost inwards, and finally its text. A null pointer or an unrelated
// exception gives false.
bool AppState::isLockedStateStartFailure(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const core::LockedKeychainError &) {
        return true;
    } catch (const OrvellaError &e) {
        // The security manager's own error, wherever it sits in the chain of causes, decides;
        // a locked keyring below another error still counts.
        for (auto cause = e.underlying(); cause; cause = cause->underlying()) {
            // Tested before the broader check below, and the first match ends the walk. With
            // causes A, then BiometricSecurityError, then LockedKeychainError, the result is false
            // because the second is met first.
            if (dynamic_cast<const core::LockedKeychainError *>(cause.get()))
                return true;
            if (dynamic_cast<const core::BiometricSecurityError *>(cause.get()))
                return false;
        }
        // Reached when no cause settled the matter; the description's text is then the last
        // evidence.
        return e.localizedDescription().contains(QStringLiteral("-25308"));
    } catch (...) {
        return false;
    }
}

// Enters recovery once; further locked failures while it is pending do not restart the count or
// the delay.
void AppState::beginLockedStartRecovery()
{
    if (m_pendingLockedStartRecovery)
        return;
    m_pendingLockedStartRecovery = true;
    // The start that just failed is attempt 1. Scheduling raises the count to 2, a second locked
    // failure to 3, and a third ends the recovery.
    m_lockedStartRecoveryAttemptCount = 1;
    lockedStartLog().error(QStringLiteral("Start blocked by locked keychain; entering bounded recovery mode"));
    scheduleLockedStartRecoveryAttempt(QStringLiteral("initial-backoff"), m_lockedStartRetryBackoff);
}

void AppState::scheduleLockedStartRecoveryAttempt(const QString &source, std::chrono::milliseconds delay)
{
    // One retry at a time: while a task holds the slot, other triggers are ignored and do not use
    // up an attempt.
    if (!m_pendingLockedStartRecovery || m_lockedStartRecoveryTask)
        return;
    if (m_lockedStartRecoveryAttemptCount > kMaximumLockedStartAttempts - 1) {
        failLockedStartRecovery();
        return;
    }
    ++m_lockedStartRecoveryAttemptCount;
    TaskHandle handle;
    // Stored before the coroutine is called because it runs immediately up to its first
    // suspension; with a zero delay the attempt would otherwise begin with an empty slot.
    m_lockedStartRecoveryTask = handle;
    // Everything is passed as a parameter because parameters are copied into the coroutine frame,
    // whereas captures would die with this temporary lambda.
    [](QPointer<AppState> self, QString source, std::chrono::milliseconds delay, CancellationToken token) -> QCoro::Task<> {
        if (!self)
            co_return;
        if (delay.count() > 0) {
            try {
                QCoro::Task<> pause = self->m_clock->sleep(delay, token);
                co_await std::move(pause);
            } catch (...) {
                // A cancelled sleep is told apart below.
            }
        }
        if (!self)
            co_return;
        if (token.isCancelled()) {
            // Cleared by whoever cancelled; a newer task may already be stored.
            co_return;
        }
        co_await self->attemptLockedStartRecovery(source);
        // A cancelled task must leave the slot alone, since it may already belong to a successor.
        if (self && !token.isCancelled())
            self->m_lockedStartRecoveryTask.reset();
    }(QPointer<AppState>(this), source, delay, handle.token());
}

QCoro::Task<> AppState::attemptLockedStartRecovery(QString source)
{
    if (!m_pendingLockedStartRecovery)
        co_return;
    lockedStartLog().info(QStringLiteral("Retrying locked-state recording start (attempt %1/%2, source: %3)")
                        .arg(m_lockedStartRecoveryAttemptCount)
                        .arg(kMaximumLockedStartAttempts)
                        .arg(source));
    // Settings may have changed during the wait, so the model check and the start below use
    // freshly loaded ones.
    reloadConfiguration();
    if (!selectedModelIsAvailable(recordingStartDependencies())) {
        // Recovery ends before the download is requested, so no retry is left pending behind it.
        clearLockedStartRecovery();
        requestModelDownloadBeforeStart();
        co_return;
    }
    QPointer<AppState> self(this);
    const core::OrvellaConfiguration configuration = m_configuration;
    const auto task = m_recordingStartTaskOwner->start([self, configuration](CancellationToken token) -> QCoro::Task<> {
        if (!self)
            throw CancellationError();
        QCoro::Task<> starting = self->performSessionStart(configuration, false, false, [] { return true; }, token);
        co_await std::move(starting);
        // Reached only if the start did not throw, and before clearLockedStartRecovery() below
        // looks at the owner to decide on the reservation.
        if (self)
            self->m_ownership.complete(MeetingRecordingOwner::manual());
    });
    std::exception_ptr failure;
    try {
        co_await task.result();
    } catch (...) {
        failure = std::current_exception();
    }
    // The state may have been destroyed during the wait; no member may be touched before this
    // check.
    if (!self)
        co_return;
    if (!failure) {
        clearLockedStartRecovery();
        lockedStartLog().info(QStringLiteral("Locked-state recording recovery succeeded"));
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        co_return; // a stop or the next event settles the recovery
    } catch (...) {
    }
    if (isLockedStateStartFailure(failure)) {
        // A direct call would find this task still in the slot and return without scheduling. For
        // example, count 2 queues the last retry, while count 3 gives up.
        if (m_lockedStartRecoveryAttemptCount < kMaximumLockedStartAttempts) {
            // From a fresh turn of the loop, once this retry's task has let go of its slot.
            QMetaObject::invokeMethod(
                this, [this] { scheduleLockedStartRecoveryAttempt(QStringLiteral("backoff"), m_lockedStartRetryBackoff); },
                Qt::QueuedConnection);
        } else {
            failLockedStartRecovery();
        }
        co_return;
    }
    QString description;
    try {
        std::rethrow_exception(failure);
    } catch (const OrvellaError &e) {
        description = e.localizedDescription();
    } catch (const std::exception &e) {
        description = QString::fromUtf8(e.what());
    }
    // Another kind of failure ends recovery at once, whatever attempts remain, and shows that
    // error's own description.
    m_ownership.dropReservation(MeetingRecordingOwner::manual());
    clearLockedStartRecovery();
    setServiceState(core::ServiceState::error(description));
}

void AppState::clearLockedStartRecovery()
{
    m_pendingLockedStartRecovery = false;
    m_lockedStartRecoveryAttemptCount = 0;
    // With an owner present the reservation is left alone, so clearing after a successful start
    // does not disturb the recording.
    if (m_ownership.owner().isNone())
        m_ownership.dropReservation(MeetingRecordingOwner::manual());
    if (m_lockedStartRecoveryTask) {
        // The slot is emptied before cancelling, so code that runs in response sees no task. When
        // called from within a retry this cancels that retry's own token, and its wrapper then
        // skips the reset.
        TaskHandle task = *m_lockedStartRecoveryTask;
        m_lockedStartRecoveryTask.reset();
        task.cancel();
    }
}

void AppState::failLockedStartRecovery()
{
    // Cleared first, so that whatever reacts to the error state finds no recovery pending and can
    // begin a new one.
    clearLockedStartRecovery();
    setServiceState(core::ServiceState::error(
        tr("Orvella couldn't start because keyring access is unavailable while the system is locked. Unlock this computer and try again.",
           "Recording start failed because the desktop keyring stayed locked")));
    postNotification(NotificationEvent::LockedKeychain{});
    lockedStartLog().error(QStringLiteral("Locked-state recovery exhausted; surfaced actionable user guidance"));
}

} // namespace orvella
