#pragma once

#include "platform/AudioPlaybackProviding.h"
#include "platform/TaskHandle.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

// Runs one session-audio retrieval at a time off the main thread. A newer retrieval, or
// `cancel()`, supersedes the running one: its worker is told to stop and its result (or
// failure) arrives as a CancellationError; its progress reports are dropped. Main thread.
class SessionViewerAudioRetrievalCoordinator
{
public:
    // Counts retrievals started and cancellations; a retrieval is current while it is unchanged.
    quint64 generation() const { return m_generation; }
    // Whether a retrieval is running.
    bool hasRetrievalTask() const { return m_retrievalTask.has_value(); }

    // The session's audio as the provider returns it. `onProgress` runs on the main thread while
    // `context` exists and this retrieval is current.
    QCoro::Task<QByteArray> retrieveAudio(std::shared_ptr<const AudioPlaybackProviding> provider, QString sessionId,
                                          QPointer<QObject> context, std::function<void(double)> onProgress);
    void cancel();

private:
    quint64 m_generation = 0;
    std::optional<TaskHandle> m_retrievalTask;
};

} // namespace orvella
