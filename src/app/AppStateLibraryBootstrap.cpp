// The library bootstrap of the application state: opening the encrypted library after launch
// and on every retry, sending the user to the encryption windows when the library cannot be
// opened yet, and adopting the opened stores.
#include "app/AppState.h"

#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/library/SessionIndex.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"

#include <QPointer>

namespace orvella {

namespace {
const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

// Rethrows the error to recover its type. An OrvellaError gives its full description; other
// exceptions, and a null pointer, which must not be rethrown, fall through to the general
// description.
QString fullDescription(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const OrvellaError &orvellaError) {
        return orvellaError.fullDescription();
    } catch (...) {
    }
    return LatestEncryptionBootstrapTaskOwner::describe(error);
}

// A task that finishes at once, for callbacks that must return one even when the state is gone.
QCoro::Task<> nothing() { co_return; }
} // namespace

void AppState::scheduleSpeakerServicesBootstrap()
{
    // The steps hold the state weakly: an attempt that outlives it does nothing more.
    QPointer<AppState> self(this);
    auto applyWiring = [self](core::FreshRecoveryBootstrapDecision decision, CancellationToken token) {
        return self ? self->applySpeakerServicesBootstrap(decision, token) : nothing();
    };
    auto handleFailure = [self](std::exception_ptr error, CancellationToken token) {
        return self ? self->applySpeakerServicesBootstrapFailure(std::move(error), token) : nothing();
    };
    // The owner keeps the attempt running on its own; its task is not kept here.
    m_speakerServicesBootstrapOwner->request(m_encryptionBootstrapDependencies.stateProbe,
                                             m_encryptionBootstrapDependencies.initialize, std::move(applyWiring),
                                             std::move(handleFailure));
}

void AppState::retryEncryptionBootstrap()
{
    // Lowered before the new attempt; if that attempt again decides masterKeyWaitRequired,
    // showLibrarySetupWindow() raises it again.
    setShouldShowMasterCarriageWait(false);
    scheduleSpeakerServicesBootstrap();
}

QCoro::Task<> AppState::awaitLatestSpeakerServicesBootstrap()
{
    QPointer<AppState> self(this);
    // Handed to the owner so that it can start a new attempt while someone waits. It holds the
    // state weakly because the wait may outlast it.
    std::function<void()> retry = [self] {
        if (self)
            self->scheduleSpeakerServicesBootstrap();
    };
    auto waiting = m_speakerServicesBootstrapOwner->awaitLatestInitialized(std::move(retry));
    co_await waiting;
}

// Either stops at a setup window or adopts the opened stores, then runs the speaker scan, the
// compression scan, the notification and the server restart in that order. Cancellation is tested
// on entry and after both scans, so a cancelled attempt takes no further step from there.
QCoro::Task<> AppState::applySpeakerServicesBootstrap(core::FreshRecoveryBootstrapDecision decision, CancellationToken token)
{
    if (token.isCancelled())
        co_return;

    switch (decision) {
    case core::FreshRecoveryBootstrapDecision::encryptionMigrationRequired:
    case core::FreshRecoveryBootstrapDecision::encryptionSetupRequired:
    case core::FreshRecoveryBootstrapDecision::masterKeyWaitRequired:
        // Remembered so that showLibrarySetupWindow() can bring the window back later without a
        // new attempt. A libraryReady decision clears it.
        m_libraryAwaitingSetup = decision;
        showLibrarySetupWindow();
        co_return;
    case core::FreshRecoveryBootstrapDecision::libraryReady:
        m_libraryAwaitingSetup.reset();
        break;
    }

    // Assigned before the rest, because the retention period, the playback provider and the
    // start-up compression below all read this member.
    m_sessionIndex = m_speakerServices->sessionIndex();
    applyAudioRetentionToLibrary();
    setLibraryRecoveryNeedsAttention(m_speakerServices->libraryRecoveryNeedsAttention());
    setLibraryRecoveryHasMissingFolderKeys(m_speakerServices->libraryRecoveryHasMissingFolderKeys());
    m_auditStore = m_speakerServices->auditStore();
    // Set when setupAudioImport() built the provider itself; one supplied through the environment
    // is not updated here.
    if (m_importedAudioPlaybackProvider)
        m_importedAudioPlaybackProvider->updateSessionIndex(m_sessionIndex);

    // Voices are recognised across sessions from here on, also in what the recording reports.
    m_speakerMatchingService = std::make_shared<core::SpeakerMatchingService>(m_speakerServices->memoryService(), 0.85f,
                                                                              0.60f, 0.72f, 30.0);
    if (m_recordingService)
        m_recordingService->setSpeakerServices(m_speakerMatchingService, m_speakerServices->memoryService());
    log().info(QStringLiteral("Speaker matching service configured for cross-session recognition"));

    QPointer<AppState> self(this);
    // The sessions whose speakers still wait for the user, before anything else looks at them.
    auto scanning = scanForPendingSpeakersOnStartup(token);
    co_await std::move(scanning);
    // The state is tested before any member is touched again, since it may have been destroyed
    // during the await.
    if (!self || token.isCancelled())
        co_return;
    auto enqueuing = enqueuePendingAudioCompressionOnStartup();
    co_await std::move(enqueuing);
    if (!self || token.isCancelled())
        co_return;
    // Carries no session id, unlike the notification sent after a single session's compression.
    if (m_notificationCenter)
        m_notificationCenter->post(NotificationNames::sessionDataDidChange());
    // The agent server was built over what was open before; the next one carries the library.
    co_await restartMCPServer(token);
}

// Keeps what is usable after a failed attempt: the index and audit store are fetched only where
// none is held. The recovery flags, the speaker matching and a remembered setup decision stay as
// they were.
QCoro::Task<> AppState::applySpeakerServicesBootstrapFailure(std::exception_ptr error, CancellationToken token)
{
    if (token.isCancelled())
        co_return;
    log().error(QStringLiteral("Failed to initialize speaker services: %1").arg(fullDescription(error)));

    // A library opened by an earlier attempt stays in use.
    if (!m_sessionIndex)
        m_sessionIndex = m_speakerServices->sessionIndex();
    applyAudioRetentionToLibrary();
    if (m_importedAudioPlaybackProvider)
        m_importedAudioPlaybackProvider->updateSessionIndex(m_sessionIndex);
    if (!m_auditStore)
        m_auditStore = m_speakerServices->auditStore();
    // Posted only when an index is held, because without one there are no sessions to reload.
    if (m_sessionIndex && m_notificationCenter)
        m_notificationCenter->post(NotificationNames::sessionDataDidChange());
    // The server is restarted after a failure too, over whatever stores are held by now.
    co_await restartMCPServer(token);
}

// Returns false and shows nothing when no setup is pending. Only masterKeyWaitRequired leads to
// the wait window; the migration and setup decisions both raise the encryption migration flag.
bool AppState::showLibrarySetupWindow()
{
    if (!m_libraryAwaitingSetup)
        return false;
    if (*m_libraryAwaitingSetup == core::FreshRecoveryBootstrapDecision::masterKeyWaitRequired)
        setShouldShowMasterCarriageWait(true);
    else
        setShouldShowEncryptionMigration(true);
    return true;
}

void AppState::setLibraryIsReady(bool value)
{
    // An equal value returns before the signal, so listeners hear only of changes. The member is
    // stored before the signal is emitted, so a slot that reads it back finds the new value. The
    // setters below follow the same order.
    if (m_libraryIsReady == value)
        return;
    m_libraryIsReady = value;
    emit libraryIsReadyChanged(value);
}

void AppState::setLibraryInitializationError(const std::optional<QString> &value)
{
    // Two empty optionals compare equal, so clearing an error that is not set stays silent, while
    // replacing one text by another is announced.
    if (m_libraryInitializationError == value)
        return;
    m_libraryInitializationError = value;
    emit libraryInitializationErrorChanged(value);
}

void AppState::setLibraryRecoveryNeedsAttention(bool value)
{
    if (m_libraryRecoveryNeedsAttention == value)
        return;
    m_libraryRecoveryNeedsAttention = value;
    emit libraryRecoveryNeedsAttentionChanged(value);
}

void AppState::setLibraryRecoveryHasMissingFolderKeys(bool value)
{
    // Both the bootstrap and refreshFolderRepairAvailability() report here, and this test keeps a
    // repeated answer from being announced twice.
    if (m_libraryRecoveryHasMissingFolderKeys == value)
        return;
    m_libraryRecoveryHasMissingFolderKeys = value;
    emit libraryRecoveryHasMissingFolderKeysChanged(value);
}

// Does nothing without an index, so both bootstrap outcomes call it after assigning theirs;
// otherwise a newly opened library would not receive the configured period from them.
void AppState::applyAudioRetentionToLibrary()
{
    if (m_sessionIndex)
        m_sessionIndex->setAudioRetentionPeriod(m_configuration.audioRetentionPeriod);
}

} // namespace orvella
