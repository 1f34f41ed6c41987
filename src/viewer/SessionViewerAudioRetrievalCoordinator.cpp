#include "viewer/SessionViewerAudioRetrievalCoordinator.h"

#include "core/playback/ImportedAudioPlaybackProvider.h"

namespace orvella {

QCoro::Task<QByteArray> SessionViewerAudioRetrievalCoordinator::retrieveAudio(
    std::shared_ptr<const AudioPlaybackProviding> provider, QString sessionId, QPointer<QObject> context,
    std::function<void(double)> onProgress)
{
    if (m_retrievalTask)
        m_retrievalTask->cancel();
    const quint64 generation = ++m_generation;
    TaskHandle handle;
    m_retrievalTask = handle;
    // The coordinator lives in its model (the context): a report is looked at only while that
    // model exists.
    auto progress = [this, context, onProgress, generation](double value) {
        if (context && onProgress && m_generation == generation)
            onProgress(value);
    };
    std::exception_ptr failure;
    QByteArray data;
    try {
        auto retrieving = core::ImportedAudioPlaybackProvider::retrieveInBackground(
            std::move(provider), std::move(sessionId), context, std::move(progress), handle.token());
        data = co_await std::move(retrieving);
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing here may be touched once the model (and this coordinator with it) is gone.
    if (!context)
        throw CancellationError();
    const bool isCurrent = m_generation == generation;
    if (isCurrent)
        m_retrievalTask.reset();
    if (failure)
        std::rethrow_exception(failure);
    if (!isCurrent)
        throw CancellationError();
    co_return data;
}

void SessionViewerAudioRetrievalCoordinator::cancel()
{
    ++m_generation;
    if (m_retrievalTask) {
        m_retrievalTask->cancel();
        m_retrievalTask.reset();
    }
}

} // namespace orvella
