#pragma once

#include "platform/AudioImportServiceProtocol.h"

#include <QCoroSignal>
#include <QObject>
#include <QPointer>

namespace orvella::test {

// An import service a test drives by hand: queued batches stay queued until the test reports
// progress or finishes them; every change is published to the progress streams, as the real
// service does. Main thread.
//
// Waiters are woken by one queued `changed` at a time: an awaited signal that fired twice before
// its waiter ran would resume a waiter that has already moved on.
class FakeAudioImportService final : public QObject, public AudioImportServiceProtocol
{
    Q_OBJECT
public:
    struct Batch
    {
        QUuid id;
        QList<core::MediaImportSource> sources;
        std::optional<QString> destinationFolderId;
        core::AudioImportProgressSnapshot snapshot;
        std::optional<core::AudioImportBatchResult> result;
    };

    QCoro::Task<QUuid> importSources(QList<core::MediaImportSource> sources, std::optional<QString> destinationFolderId) override
    {
        Batch batch;
        batch.id = QUuid::createUuid();
        batch.sources = sources;
        batch.destinationFolderId = destinationFolderId;
        batch.snapshot.batchId = batch.id;
        batch.snapshot.totalCount = int(sources.size());
        batches.append(batch);
        publish(batch.snapshot);
        co_return batch.id;
    }
    QCoro::Task<QList<core::AudioImportProgressSnapshot>> batchSnapshots() override
    {
        QList<core::AudioImportProgressSnapshot> snapshots;
        for (const auto &batch : std::as_const(batches))
            if (!batch.result)
                snapshots.append(batch.snapshot);
        co_return snapshots;
    }
    QCoro::Task<std::optional<core::AudioImportProgressSnapshot>> currentSnapshot() override
    {
        for (const auto &batch : std::as_const(batches))
            if (batch.snapshot.phase == core::AudioImportPhase::processing)
                co_return batch.snapshot;
        co_return std::nullopt;
    }
    std::unique_ptr<AudioImportProgressStream> progressUpdates() override;
    QCoro::Task<core::AudioImportBatchResult> batchResult(QUuid batchId) override
    {
        QPointer<FakeAudioImportService> self(this);
        ++waiters;
        while (self) {
            Batch *batch = find(batchId);
            if (!batch || batch->result) {
                --waiters;
                co_return batch ? *batch->result : core::AudioImportBatchResult{batchId, {}, {}, false};
            }
            co_await qCoro(this, &FakeAudioImportService::changed);
        }
        co_return core::AudioImportBatchResult{};
    }
    QCoro::Task<> cancelBatch(QUuid batchId) override
    {
        ++cancellations;
        finish(batchId, {}, {}, true);
        co_return;
    }

    // Test controls.
    void progress(const QUuid &batchId, int processed, double fileFraction, const QString &file = {})
    {
        Batch *batch = find(batchId);
        if (!batch || batch->result)
            return;
        batch->snapshot.phase = core::AudioImportPhase::processing;
        batch->snapshot.processedCount = processed;
        batch->snapshot.currentFileFraction = fileFraction;
        if (!file.isEmpty())
            batch->snapshot.fileUrl = QUrl::fromLocalFile(file);
        publish(batch->snapshot);
    }
    void finish(const QUuid &batchId, QList<core::AudioImportSuccess> successes, QList<core::AudioImportFailure> failures,
                bool cancelled = false)
    {
        Batch *batch = find(batchId);
        if (!batch || batch->result)
            return;
        batch->snapshot.phase = cancelled ? core::AudioImportPhase::cancelled : core::AudioImportPhase::completed;
        batch->snapshot.processedCount = batch->snapshot.totalCount;
        batch->snapshot.failedCount = int(failures.size());
        batch->result = core::AudioImportBatchResult{batchId, successes, failures, cancelled};
        publish(batch->snapshot);
    }
    // Ends every batch still queued, cancelled, as the real service does when it goes.
    void cancelQueued()
    {
        for (const auto &batch : std::as_const(batches))
            finish(batch.id, {}, {}, true);
    }
    Batch *find(const QUuid &batchId)
    {
        for (auto &batch : batches)
            if (batch.id == batchId)
                return &batch;
        return nullptr;
    }

    QList<Batch> batches;
    int cancellations = 0;
    int waiters = 0; // batchResult calls not yet ended

Q_SIGNALS:
    void published(const orvella::core::AudioImportProgressSnapshot &snapshot);
    void changed();

private:
    void publish(const core::AudioImportProgressSnapshot &snapshot)
    {
        emit published(snapshot);
        if (m_wakePending)
            return;
        m_wakePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_wakePending = false;
                emit changed();
            },
            Qt::QueuedConnection);
    }
    bool m_wakePending = false;
};

// A progress stream of the fake service: the snapshots published since it was made. When the
// service goes away, a waiting `next()` resumes with none, as the real stream ends.
class FakeAudioImportStream final : public QObject, public AudioImportProgressStream
{
    Q_OBJECT
public:
    explicit FakeAudioImportStream(FakeAudioImportService *service)
        : m_service(service)
    {
        connect(service, &FakeAudioImportService::published, this, [this](const core::AudioImportProgressSnapshot &s) {
            m_queue.append(s);
            scheduleWake();
        });
        connect(service, &QObject::destroyed, this, [this] { scheduleWake(); });
    }
    QCoro::Task<std::optional<core::AudioImportProgressSnapshot>> next() override
    {
        while (m_queue.isEmpty()) {
            if (!m_service)
                co_return std::nullopt;
            co_await qCoro(this, &FakeAudioImportStream::woken);
        }
        co_return m_queue.takeFirst();
    }

Q_SIGNALS:
    void woken();

private:
    // One queued wake at a time (see the service).
    void scheduleWake()
    {
        if (m_wakePending)
            return;
        m_wakePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_wakePending = false;
                emit woken();
            },
            Qt::QueuedConnection);
    }

    QPointer<FakeAudioImportService> m_service;
    QList<core::AudioImportProgressSnapshot> m_queue;
    bool m_wakePending = false;
};

inline std::unique_ptr<AudioImportProgressStream> FakeAudioImportService::progressUpdates()
{
    return std::make_unique<FakeAudioImportStream>(this);
}

} // namespace orvella::test
