#pragma once

#include "core/importing/AudioImportPipeline.h"
#include "platform/AudioImportServiceProtocol.h"
#include "platform/TaskHandle.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace orvella::core {

class DefaultAudioImportDecoder;

// Wakes the coroutines that wait for a batch's result; emitted once, when the batch ends.
// Separate from the service so that a waiter is still woken when the service is destroyed.
class AudioImportWakeup : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void woke();
};

// Imports audio and video files into the library, one file at a time, batch after batch in
// the order they were queued. For each file: the type and the decoder are checked, the audio
// track (of a video too) is decoded to 16 kHz mono float by the decoder's helper process, stored as the session's encrypted
// retained audio (when the configuration keeps audio) and transcribed as it is decoded; then
// the session is saved with its transcript, titled after the file and, when the batch names
// one, filed into its folder. A file that fails leaves nothing behind and never stops the rest.
// While a recording runs no new file is started. Main thread.
class AudioImportService : public QObject, public AudioImportServiceProtocol
{
    Q_OBJECT

public:
    using LiveCaptureTest = std::function<bool()>;
    using TimestampProvider = std::function<QDateTime()>;

    AudioImportService(std::shared_ptr<const DefaultAudioImportDecoder> decoder,
                       std::shared_ptr<DefaultAudioImportTranscriber> transcriber,
                       std::shared_ptr<DefaultAudioImportPersister> persister, LiveCaptureTest isLiveCaptureActive = {},
                       std::chrono::milliseconds liveCapturePollInterval = std::chrono::milliseconds(200),
                       TimestampProvider fallbackTimestampProvider = {}, QStringList startupCleanupRoots = {},
                       QObject *parent = nullptr);
    ~AudioImportService() override;

    QCoro::Task<QUuid> importSources(QList<MediaImportSource> sources, std::optional<QString> destinationFolderId) override;
    QCoro::Task<QList<AudioImportProgressSnapshot>> batchSnapshots() override;
    QCoro::Task<std::optional<AudioImportProgressSnapshot>> currentSnapshot() override;
    std::unique_ptr<AudioImportProgressStream> progressUpdates() override;
    QCoro::Task<AudioImportBatchResult> batchResult(QUuid batchId) override;
    QCoro::Task<> cancelBatch(QUuid batchId) override;

    // Removes what earlier runs left in the given folders (dropped audio waiting for import).
    static void cleanUpRoots(const QStringList &roots);

private:
    struct Batch;
    struct SubscriptionState;
    class Subscription;

    QCoro::Task<> run();
    QCoro::Task<> importItem(std::shared_ptr<Batch> batch, int index);
    QCoro::Task<> waitWhileLiveCaptureActive(CancellationToken token);
    void publish(const std::shared_ptr<Batch> &batch);
    void finishBatch(const std::shared_ptr<Batch> &batch, bool cancelled);
    std::shared_ptr<Batch> findBatch(const QUuid &batchId) const;
    QDateTime fallbackTimestamp() const;

    std::shared_ptr<const DefaultAudioImportDecoder> m_decoder;
    std::shared_ptr<DefaultAudioImportTranscriber> m_transcriber;
    std::shared_ptr<DefaultAudioImportPersister> m_persister;
    LiveCaptureTest m_isLiveCaptureActive;
    std::chrono::milliseconds m_liveCapturePollInterval;
    TimestampProvider m_fallbackTimestampProvider;

    std::deque<std::shared_ptr<Batch>> m_batches; // queued, running, and ended with an uncollected result
    std::shared_ptr<Batch> m_current;
    std::vector<std::weak_ptr<SubscriptionState>> m_subscriptions;
    QTimer *m_progressTimer = nullptr;
    bool m_running = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace orvella::core
