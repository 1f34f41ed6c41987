// The models a recording needs: the launch check, and the combined download of the
// transcription and speaker-recognition models.
#include "app/AppState.h"

#include "app/RequiredModelsDownloadFlow.h"
#include "core/models/SpeakerModelManager.h"
#include "core/models/WhisperModel.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/Clock.h"
#include "platform/FreedMemory.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"
#include "platform/PermissionManaging.h"

#include <QPointer>
#include <QThreadPool>

namespace orvella {

namespace {
const Logger &modelLog()
{
    static const Logger log{QStringLiteral("AppState")};
    return log;
}

// The launch check runs this long after the state is made, once its first work has had a turn.
constexpr std::chrono::milliseconds kLaunchModelCheckDelay{2000};

// The speaker model the application downloads and checks.
constexpr core::SpeakerEmbeddingModel kSpeakerModel = core::SpeakerEmbeddingModel::multilingual;

AppState::Environment::ModelFiles catalogModelFiles()
{
    AppState::Environment::ModelFiles files;
    files.transcriptionIsDownloaded = [](const QString &identifier) {
        const auto model = core::WhisperModel::fromIdentifier(identifier);
        return model && model->isDownloaded();
    };
    files.downloadTranscription = [](QString identifier, std::function<void(double)> progress,
                                     CancellationToken token) -> QCoro::Task<> {
        const core::WhisperModel model(identifier);
        auto downloading = model.download(std::move(progress), token);
        co_await std::move(downloading);
    };
    files.speakerModelIsDownloaded = [] { return core::SpeakerModelManager().isModelDownloaded(kSpeakerModel); };
    files.downloadSpeakerModel = [](std::function<void(double)> progress, CancellationToken) -> QCoro::Task<> {
        auto manager = std::make_shared<core::SpeakerModelManager>();
        auto downloading = manager->downloadModel(kSpeakerModel, std::move(progress));
        co_await std::move(downloading);
    };
    files.deleteSpeakerModel = [] { core::SpeakerModelManager().deleteModel(kSpeakerModel); };
    return files;
}

// Starts the preload and lets it run on without holding the service: the service waits for
// its loading thread only when it is destroyed, and ends a preload still waiting then.
void preload(const std::shared_ptr<AppStateRecordingSessionService> &service)
{
    if (service)
        service->preloadModelIfNeeded(); // runs on; the service guards itself
}
} // namespace

void AppState::setupRequiredModels(Environment &environment)
{
    m_modelFiles = environment.modelFiles ? std::move(*environment.modelFiles) : catalogModelFiles();
    QPointer<AppState> self(this);
    RequiredModelsDownloadFlow::Steps steps;
    steps.downloadTranscription = [self](RequiredModelsDownloadFlow::Progress progress, CancellationToken token) -> QCoro::Task<> {
        if (!self || !self->m_modelToDownload)
            co_return;
        const QString identifier = *self->m_modelToDownload;
        auto download = self->m_modelFiles.downloadTranscription;
        auto downloading = download(identifier, std::move(progress), token);
        co_await std::move(downloading);
    };
    steps.transcriptionIsDownloaded = [self] {
        return self && self->m_modelToDownload && self->m_modelFiles.transcriptionIsDownloaded(*self->m_modelToDownload);
    };
    steps.downloadSpeakerRecognition = [self](RequiredModelsDownloadFlow::Progress progress, CancellationToken token) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto download = self->m_modelFiles.downloadSpeakerModel;
        auto downloading = download(std::move(progress), token);
        co_await std::move(downloading);
    };
    steps.applyServiceState = [self](const core::ServiceState &state) {
        if (self)
            self->applyModelDownloadServiceState(state);
    };
    steps.startWaitingSession = [self] {
        if (!self)
            return;
        self->m_startSessionAfterDownload = false;
        self->startSession(false);
    };
    m_requiredModelsDownload = new RequiredModelsDownloadFlow(std::move(steps), this);
    // The flow takes what waits from the state at each start; a model it no longer waits
    // for (downloaded, or the run cancelled) is no longer waiting in the state either.
    connect(m_requiredModelsDownload, &RequiredModelsDownloadFlow::changed, this, [this] {
        if (!m_requiredModelsDownload->transcriptionPendingSizeMB) {
            m_modelToDownload.reset();
            clearModelLoadError(); // downloaded again, or no longer waited for
        }
        emit modelDownloadChanged();
    });
    connect(this, &AppState::modelLoadErrorChanged, this, &AppState::modelDownloadChanged);

    if (!checkMissingModelsOnLaunch)
        checkMissingModelsOnLaunch = [self] {
            if (self)
                self->runLaunchModelCheck();
        };
    m_clock->schedule(kLaunchModelCheckDelay, this, [this] {
        if (checkMissingModelsOnLaunch)
            checkMissingModelsOnLaunch();
        // The launch's work is behind it by now: what it freed goes back to the system rather
        // than staying resident while the program sits idle.
        QThreadPool::globalInstance()->start([] { releaseFreedMemory(); });
    });
}

void AppState::prepareSpeakerModelDownload()
{
    m_requiredModelsDownload->speakerPending = true;
    m_requiredModelsDownload->clearSpeakerError();
    emit modelDownloadChanged();
}

void AppState::startRequiredModelsDownloadFlow()
{
    auto *flow = m_requiredModelsDownload;
    flow->transcriptionPendingSizeMB.reset();
    if (m_modelToDownload)
        flow->transcriptionPendingSizeMB = core::WhisperModel(*m_modelToDownload).approximateSizeMB();
    flow->startSessionAfterDownload = m_startSessionAfterDownload;
    flow->start();
}

void AppState::cancelRequiredModelsDownloadFlow()
{
    m_requiredModelsDownload->cancel();
    m_modelToDownload.reset();
    m_startSessionAfterDownload = false;
}

void AppState::cancelModelDownload()
{
    // A transcription download under way is stopped, not left to finish unseen.
    if (m_requiredModelsDownload->isDownloadingTranscription())
        m_requiredModelsDownload->cancel();
    m_modelToDownload.reset();
    clearModelLoadError();
    m_startSessionAfterDownload = false;
    m_requiredModelsDownload->transcriptionPendingSizeMB.reset();
    m_requiredModelsDownload->startSessionAfterDownload = false;
    emit modelDownloadChanged();
}

void AppState::cancelSpeakerModelDownload()
{
    if (m_requiredModelsDownload->isDownloadingSpeakerRecognition())
        m_requiredModelsDownload->cancel();
    m_requiredModelsDownload->speakerPending = false;
    emit modelDownloadChanged();
}

bool AppState::isDownloadingModel() const
{
    return m_requiredModelsDownload->isDownloadingTranscription();
}

double AppState::modelDownloadProgress() const
{
    return m_requiredModelsDownload->isDownloadingTranscription() ? m_requiredModelsDownload->transcriptionProgress() : 0.0;
}

std::optional<QString> AppState::modelDownloadError() const
{
    if (m_requiredModelsDownload->transcriptionError())
        return m_requiredModelsDownload->transcriptionError();
    if (m_modelDownloadNote)
        return m_modelDownloadNote;
    return m_modelLoadError;
}

void AppState::setModelDownloadError(const std::optional<QString> &message)
{
    if (m_modelDownloadNote == message)
        return;
    m_modelDownloadNote = message;
    emit modelDownloadChanged();
}

void AppState::startModelDownload()
{
    if (!m_modelToDownload)
        return;
    m_modelDownloadNote.reset();
    m_requiredModelsDownload->clearTranscriptionError();
    startRequiredModelsDownloadFlow();
}

void AppState::startSpeakerModelDownload()
{
    auto *flow = m_requiredModelsDownload;
    if (!flow->speakerPending)
        return;
    flow->clearSpeakerError();
    // A running transcription download would be restarted from nothing: it is left to run,
    // and the speaker model waits for the next start.
    if (flow->isDownloadingTranscription())
        return;
    // A recording waiting for its transcription model still waits after this download.
    flow->startSessionAfterDownload = false;
    flow->start(false);
}

bool AppState::isSpeakerModelDownloaded() const
{
    return m_modelFiles.speakerModelIsDownloaded && m_modelFiles.speakerModelIsDownloaded();
}

void AppState::deleteSpeakerModel()
{
    QPointer<AppState> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            try {
                if (!self->m_modelFiles.deleteSpeakerModel)
                    throw OrvellaError(QStringLiteral("The speaker model cannot be removed here."));
                self->m_modelFiles.deleteSpeakerModel();
            } catch (...) {
                modelLog().error(QStringLiteral("Failed to delete speaker model: ") +
                                 errorDescription(std::current_exception()));
                return;
            }
            emit self->modelDownloadChanged();
        },
        Qt::QueuedConnection);
}

void AppState::runLaunchModelCheck()
{
    if (m_hasAttemptedInitialMissingModelPrompt)
        return;
    // Without the permissions the check waits for the next permission change.
    if (m_permissionManager && m_permissionManager->status() != 0)
        return;
    m_hasAttemptedInitialMissingModelPrompt = true;
    const QString model = m_configuration.general.selectedModel;
    const bool whisperMissing = !m_modelFiles.transcriptionIsDownloaded(model);
    const bool speakerMissing = !m_modelFiles.speakerModelIsDownloaded();
    handleLaunchModelAvailability(model, whisperMissing, speakerMissing);
}

void AppState::handleLaunchModelAvailability(const QString &whisperModel, bool whisperMissing, bool speakerMissing)
{
    if (whisperMissing) {
        // A model may be prepared already: the user's download, begun before the check (which
        // waits for the permission check), under way or failed. Preparing again would wipe the
        // failure the user is shown or put another model in the place of the user's; the check
        // is no act of the user's, so what is prepared stays as it is.
        if (!m_modelToDownload)
            prepareModelDownload(whisperModel);
        modelLog().info(QStringLiteral("Launch check: Speech recognition model %1 needs download")
                            .arg(core::WhisperModel(whisperModel).displayName()));
    } else if (!speakerMissing) {
        if (!m_hasAttemptedStartupModelPreload) {
            m_hasAttemptedStartupModelPreload = true;
            preload(m_recordingService);
        }
        return;
    }
    if (speakerMissing) {
        prepareSpeakerModelDownload();
        modelLog().info(QStringLiteral("Launch check: Speaker embedding model needs download"));
    }
    setSelectedSettingsTab(SettingsTab::Models);
    setShouldOpenSettings(true);
}

} // namespace orvella
