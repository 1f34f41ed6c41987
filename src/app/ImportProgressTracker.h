#pragma once

#include "core/importing/AudioImportTypes.h"
#include "platform/TaskHandle.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

class AudioImportServiceProtocol;
class NotificationCenter;

// The progress of the library's file imports as the menu shows it: the latest snapshot of
// every unfinished batch, the one displayed, the counts of every batch of the current run, and
// each finished batch's sessions handed on to speaker refinement. Main thread.
class ImportProgressTracker : public QObject
{
    Q_OBJECT
public:
    // Offers an imported session to speaker refinement; answers whether it was taken, in
    // which case it is remembered as in flight.
    using OfferForRefinement = std::function<QCoro::Task<bool>(QString sessionId, double value)>;
    using RememberInFlight = std::function<void(const QString &sessionId)>;

    // `service` may be null (nothing is followed). `center`: where "sessionDataDidChange" goes.
    ImportProgressTracker(std::shared_ptr<AudioImportServiceProtocol> service, NotificationCenter *center,
                          QObject *parent = nullptr);
    ~ImportProgressTracker() override;

    OfferForRefinement offerForRefinement;
    RememberInFlight rememberInFlight;

    // Loads the service's batches, then follows its progress until the service ends the stream.
    void setupImportObservers();
    void handleImportProgressSnapshot(const core::AudioImportProgressSnapshot &snapshot, bool observesBatchResult);
    void handleImportBatchResult(const core::AudioImportBatchResult &result);
    // Cancels the displayed batch only.
    void cancelActiveImportBatch();

    const std::optional<core::AudioImportProgressSnapshot> &importProgressSnapshot() const { return m_displayed; }
    bool hasUnfinishedImports() const { return !m_snapshots.isEmpty(); }
    QPair<int, int> aggregatedImportProgressCounts() const; // processed, total
    QString importProgressLabel() const;
    const QList<QUuid> &importBatchDisplayOrder() const { return m_displayOrder; }
    bool isObservingResult(const QUuid &batchId) const { return m_observed.contains(batchId); }

signals:
    // After every applied snapshot, also when the displayed one stays the same.
    void importProgressChanged();

private:
    QCoro::Task<> followProgress(CancellationToken token);
    QCoro::Task<> rehydrateImportProgress();
    void observeImportBatchResult(const QUuid &batchId);
    void recomputeDisplayedImportSnapshot();
    void clearFinalizedImportSnapshotsIfIdle();
    void setDisplayed(std::optional<core::AudioImportProgressSnapshot> snapshot);

    std::shared_ptr<AudioImportServiceProtocol> m_service;
    NotificationCenter *m_center;
    std::optional<core::AudioImportProgressSnapshot> m_displayed;
    QHash<QUuid, core::AudioImportProgressSnapshot> m_snapshots;
    QHash<QUuid, core::AudioImportProgressSnapshot> m_finalized;
    QSet<QUuid> m_active;
    QList<QUuid> m_displayOrder;
    QSet<QUuid> m_observed;
    QHash<QUuid, TaskHandle> m_resultTasks;
    TaskHandle m_progressTask;
};

} // namespace orvella
