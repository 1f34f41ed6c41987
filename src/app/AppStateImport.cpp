// The application state's import of audio and video files and its reader of sessions' stored
// audio. Both are built at construction; they reach the library only once the bootstrap has
// opened it.
#include "app/AppState.h"

#include "app/ImportProgressTracker.h"
#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/config/ConfigurationManager.h"
#include "core/importing/AudioImportDecoder.h"
#include "core/importing/AudioImportService.h"
#include "core/importing/MediaImportSourceResolver.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionService.h"
#include "core/models/WhisperModel.h"
#include "core/playback/ImportedAudioPlaybackProvider.h"
#include "core/transcription/TranscriptionEngine.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/NotificationCenter.h"

#include <QPointer>

namespace orvella {

namespace {

constexpr std::chrono::milliseconds kLiveCapturePollInterval{200};

// Waits for the latest library bootstrap. Unlike the recording's wait it schedules no new
// attempt after a failure: the import fails with that attempt's error.
QCoro::Task<> awaitLibraryForImport(QPointer<LatestEncryptionBootstrapTaskOwner> owner)
{
    if (!owner)
        throw LibraryInitializationError();
    auto waiting = owner->awaitLatestInitialized();
    co_await std::move(waiting);
}

// Imported sessions go to the background speaker pass like recorded ones; an accepted one is
// kept as in flight. Declined while speaker identification is not set up.
QCoro::Task<bool> offerImportedSessionForRefinement(QPointer<AppState> state, QString sessionId, double value)
{
    if (!state || !state->speakerIdentification || !state->speakerIdentification->offerForRefinement)
        co_return false;
    const auto offer = state->speakerIdentification->offerForRefinement;
    auto offering = offer(sessionId, value);
    const bool accepted = co_await std::move(offering);
    co_return accepted;
}

} // namespace

void AppState::setupAudioImport(Environment &environment)
{
    QPointer<AppState> self(this);

    m_audioPlaybackProvider = std::move(environment.audioPlaybackProvider);
    if (!m_audioPlaybackProvider) {
        // Sessions live in the folder next to the index, which the bootstrap hands over.
        m_importedAudioPlaybackProvider =
            std::make_shared<core::ImportedAudioPlaybackProvider>(m_speakerServices->securityManager(), m_sessionIndex);
        m_audioPlaybackProvider = m_importedAudioPlaybackProvider;
    }

    m_audioImportService = std::move(environment.audioImportService);
    if (m_audioImportService)
        return;

    core::TranscriptionEngineConfiguration engineConfiguration;
    engineConfiguration.model = core::WhisperModel::recommendedForCurrentDevice();
    auto engine = std::make_shared<core::TranscriptionEngine>(engineConfiguration);
    // Each file reads the configuration as it is stored at that moment.
    QPointer<core::ConfigurationManager> configurationManager(m_configurationManager);
    auto transcriber = std::make_shared<core::DefaultAudioImportTranscriber>(engine, [configurationManager] {
        return configurationManager ? configurationManager->configuration() : core::OrvellaConfiguration();
    });

    // A new store over the open library for every file; none while it is closed.
    auto storeProvider = [self]() -> std::shared_ptr<core::SessionService> {
        if (!self || !self->m_sessionIndex)
            return nullptr;
        return std::make_shared<core::SessionService>(self->m_sessionIndex, self->m_speakerServices->securityManager(),
                                                      nullptr, core::SessionServiceLocations{},
                                                      self->m_notificationCenter.data());
    };
    QPointer<LatestEncryptionBootstrapTaskOwner> owner(m_speakerServicesBootstrapOwner.get());
    auto requireLibraryReady = [owner]() { return awaitLibraryForImport(owner); };
    auto persister = std::make_shared<core::DefaultAudioImportPersister>(std::move(storeProvider),
                                                                         std::move(requireLibraryReady));

    // No file starts while the recording engine listens.
    auto isLiveCaptureActive = [self] {
        return self && self->m_recordingService && self->m_recordingService->state().isRunning();
    };
    auto now = [] { return QDateTime::currentDateTime(); };
    // Media files are decoded by the helper installed beside the program.
    m_audioImportService = std::make_shared<core::AudioImportService>(
        std::make_shared<core::DefaultAudioImportDecoder>(), std::move(transcriber), std::move(persister), std::move(isLiveCaptureActive), kLiveCapturePollInterval,
        std::move(now), QStringList{core::MediaImportSourceResolver::managedTemporaryDropDirectory()});
}

void AppState::setupImportObservers()
{
    if (!m_audioImportService)
        return;
    QPointer<AppState> self(this);
    m_importProgressTracker = new ImportProgressTracker(m_audioImportService, m_notificationCenter.data(), this);
    m_importProgressTracker->offerForRefinement = [self](QString sessionId, double value) {
        return offerImportedSessionForRefinement(self, std::move(sessionId), value);
    };
    m_importProgressTracker->rememberInFlight = [self](const QString &sessionId) {
        if (self && self->speakerIdentification && self->speakerIdentification->rememberInFlight)
            self->speakerIdentification->rememberInFlight(sessionId);
    };
    m_importProgressTracker->setupImportObservers();
}

} // namespace orvella
