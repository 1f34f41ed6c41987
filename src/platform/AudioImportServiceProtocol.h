#pragma once

#include "core/importing/AudioImportTypes.h"

#include <QCoroTask>
#include <QList>
#include <QUuid>

#include <memory>
#include <optional>

namespace orvella {

// A subscription to an import service's progress: every snapshot published after it was made,
// in order. `next()` resumes with the next snapshot, or none once the service has ended the
// stream (the service is being destroyed). Main thread.
class AudioImportProgressStream
{
public:
    virtual ~AudioImportProgressStream() = default;
    virtual QCoro::Task<std::optional<core::AudioImportProgressSnapshot>> next() = 0;
};

// Imports audio and video files into the library in batches. Every operation is called and
// resumes on the main thread; none throws: a file that cannot be imported becomes a failure of
// its batch.
class AudioImportServiceProtocol
{
public:
    virtual ~AudioImportServiceProtocol() = default;

    // Queues the sources as one batch; its sessions go into `destinationFolderId` when given.
    // An empty list gives a batch that completes at once.
    virtual QCoro::Task<QUuid> importSources(QList<core::MediaImportSource> sources,
                                             std::optional<QString> destinationFolderId) = 0;
    // The latest snapshot of every batch the service holds (unfinished, and finished ones whose
    // result has not been collected yet), oldest batch first.
    virtual QCoro::Task<QList<core::AudioImportProgressSnapshot>> batchSnapshots() = 0;
    // The snapshot of the batch being processed, or none when nothing is processed.
    virtual QCoro::Task<std::optional<core::AudioImportProgressSnapshot>> currentSnapshot() = 0;
    virtual std::unique_ptr<AudioImportProgressStream> progressUpdates() = 0;
    // Resumes when the batch has ended. An unknown batch gives an empty result at once.
    virtual QCoro::Task<core::AudioImportBatchResult> batchResult(QUuid batchId) = 0;
    // Ends the batch: the file being imported is stopped and leaves nothing behind, the rest
    // are skipped. Reported through the stream and the result.
    virtual QCoro::Task<> cancelBatch(QUuid batchId) = 0;
};

} // namespace orvella
