/*
 * Downloads the transcription model and then the speaker model in one coroutine, folding both into
 * a single state and progress value. start() turns the waiting fields into a run with its own
 * cancellation token and generation; run() awaits the caller's steps, while reporter() brings
 * their progress back to the main thread. A model stops waiting once its own download succeeds, so
 * a failure leaves it ready for another start. The token and generation keep a replaced run from
 * overwriting the state of a newer one.
 */
#include "app/RequiredModelsDownloadFlow.h"

#include "core/transcription/TranscriptionError.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"

#include <QCoreApplication>
#include <QPointer>

namespace orvella {

namespace {
const Logger &flowLog()
{
    // Entries appear under the name AppState, not under the name of this class.
    static const Logger log{QStringLiteral("AppState")};
    return log;
}

} // namespace

// The download step of any model that gets started must be set, because run() calls it unchecked.
// The service state and waiting session steps may be empty.
RequiredModelsDownloadFlow::RequiredModelsDownloadFlow(Steps steps, QObject *parent)
    : QObject(parent)
    , m_steps(std::move(steps))
{
}

void RequiredModelsDownloadFlow::start(bool includeTranscription)
{
    // With nothing to download, the method returns before touching the task, so a run already
    // under way continues.
    const bool transcription = includeTranscription && transcriptionPendingSizeMB.has_value();
    const bool speaker = speakerPending;
    if (!transcription && !speaker)
        return;
    const CancellationToken token = m_task.reset();
    m_progress = 0;
    m_state.kind = transcription ? RequiredModelsDownloadState::Kind::downloadingTranscription
                                 : RequiredModelsDownloadState::Kind::downloadingSpeakerRecognition;
    m_state.message.clear();
    RequiredModelsDownloadSizes sizes;
    // The sizes are fixed for the whole run. With 600 MB waiting and the speaker model's 28 MB,
    // half of the first download shows 300/628, about 0.48, and half of the second (14+600)/628,
    // about 0.98.
    sizes.transcriptionMB = transcription ? *transcriptionPendingSizeMB : 0;
    sizes.speakerMB = speaker ? kSpeakerModelDownloadSizeMB : 0;
    emit changed();
    // The coroutine starts at once and goes on by itself after the returned task is dropped. The
    // raised generation marks it as the newest run.
    run(sizes, transcription, speaker, token, ++m_generation);
}

void RequiredModelsDownloadFlow::clearTranscriptionError()
{
    if (!m_transcriptionError)
        return;
    m_transcriptionError.reset();
    emit changed();
}

void RequiredModelsDownloadFlow::clearSpeakerError()
{
    if (!m_speakerError)
        return;
    m_speakerError.reset();
    emit changed();
}

void RequiredModelsDownloadFlow::cancel()
{
    // The state is reset right away, without waiting for the running download to notice its
    // cancelled token.
    m_task.cancel();
    resetAfterCancellation();
}

// Used by cancel() and by a run that ends as cancelled. The errors and progress of the single
// models are left as they were.
void RequiredModelsDownloadFlow::resetAfterCancellation()
{
    m_isDownloadingTranscription = false;
    m_isDownloadingSpeakerRecognition = false;
    transcriptionPendingSizeMB.reset();
    speakerPending = false;
    startSessionAfterDownload = false;
    m_state = {};
    m_progress = 0;
    applyServiceState(core::ServiceState::idle());
    emit changed();
}

void RequiredModelsDownloadFlow::applyServiceState(const core::ServiceState &state)
{
    if (m_steps.applyServiceState)
        m_steps.applyServiceState(state);
}

RequiredModelsDownloadFlow::Progress RequiredModelsDownloadFlow::reporter(std::function<void(double)> apply,
                                                                          CancellationToken token)
{
    QPointer<RequiredModelsDownloadFlow> self(this);
    // Reports may come from any thread; each is applied on the flow's thread while its run is current.
    return [self, apply = std::move(apply), token](double fraction) {
        // Posted to the application object, because the flow may be destroyed while another thread
        // reports; it is tested only on the main thread. The token is read when the call is
        // delivered, so reports queued before a cancellation are dropped too.
        QMetaObject::invokeMethod(
            qApp,
            [self, apply, token, fraction] {
                if (self && !token.isCancelled())
                    apply(fraction);
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<> RequiredModelsDownloadFlow::run(RequiredModelsDownloadSizes sizes, bool transcription, bool speaker,
                                              CancellationToken token, quint64 generation)
{
    QPointer<RequiredModelsDownloadFlow> self(this);
    // Tells fail() which model to blame. It turns false only after the transcription model is
    // verified, so a failed verification still counts against that model.
    bool inTranscription = transcription;
    try {
        if (transcription) {
            m_isDownloadingTranscription = true;
            m_transcriptionError.reset();
            m_transcriptionProgress = 0;
            applyServiceState(core::ServiceState::downloadingModel(0));
            emit changed();
            // Capturing the plain this is enough here, since the reporter calls the function only
            // while the flow exists.
            auto progress = reporter(
                [this, sizes](double x) {
                    m_transcriptionProgress = x;
                    m_progress = sizes.duringTranscription(x);
                    applyServiceState(core::ServiceState::downloadingModel(m_progress));
                    emit changed();
                },
                token);
            auto downloading = m_steps.downloadTranscription(std::move(progress), token);
            co_await std::move(downloading);
            // The flow may have been destroyed during the wait, so this test comes before any
            // member is used.
            if (!self)
                co_return;
            token.checkCancellation();
            // A check that is not set counts as failed. The exception ends in the general handler
            // below, like a download error.
            if (!m_steps.transcriptionIsDownloaded || !m_steps.transcriptionIsDownloaded())
                throw core::TranscriptionError(QStringLiteral("Download verification failed"));
            m_isDownloadingTranscription = false;
            // Clearing this does not disturb the combined progress, which uses the sizes copied at
            // the start.
            transcriptionPendingSizeMB.reset();
            inTranscription = false;
        }
        if (speaker) {
            m_isDownloadingSpeakerRecognition = true;
            m_speakerError.reset();
            m_speakerProgress = 0;
            m_state.kind = RequiredModelsDownloadState::Kind::downloadingSpeakerRecognition;
            emit changed();
            auto progress = reporter(
                [this, sizes](double x) {
                    m_speakerProgress = x;
                    m_progress = sizes.duringSpeakerRecognition(x);
                    applyServiceState(core::ServiceState::downloadingModel(m_progress));
                    emit changed();
                },
                token);
            auto downloading = m_steps.downloadSpeakerRecognition(std::move(progress), token);
            co_await std::move(downloading);
            if (!self)
                co_return;
            token.checkCancellation();
            m_isDownloadingSpeakerRecognition = false;
            speakerPending = false;
        }
    } catch (const CancellationError &) {
        // A run replaced by a newer one leaves the newer one's state alone.
        if (self && token.isCancelled() && generation == m_generation)
            resetAfterCancellation();
        co_return;
    } catch (...) {
        // An error that arrives after cancellation is a result of it and is not shown as a
        // failure.
        if (!self || token.isCancelled())
            co_return;
        fail(errorDescription(std::current_exception()), inTranscription);
        co_return;
    }
    if (token.isCancelled())
        co_return;
    m_progress = 1.0;
    m_state = {RequiredModelsDownloadState::Kind::completed, {}};
    applyServiceState(core::ServiceState::idle());
    emit changed();
    if (startSessionAfterDownload) {
        // Cleared before the call, so one waiting start leads to one session.
        startSessionAfterDownload = false;
        if (m_steps.startWaitingSession)
            m_steps.startWaitingSession();
    }
}

// Leaves the waiting fields alone. If the transcription model succeeds and the speaker model then
// fails, only the speaker error is set and only that model still waits.
void RequiredModelsDownloadFlow::fail(const QString &description, bool inTranscription)
{
    flowLog().error(QStringLiteral("Required model download flow failed: %1").arg(description));
    m_isDownloadingTranscription = false;
    m_isDownloadingSpeakerRecognition = false;
    // Only the model whose download failed carries the error.
    if (inTranscription)
        m_transcriptionError = description;
    else
        m_speakerError = description;
    m_state = RequiredModelsDownloadState::failed(description);
    applyServiceState(core::ServiceState::error(QStringLiteral("Download failed: ") + description));
    emit changed();
}

} // namespace orvella
