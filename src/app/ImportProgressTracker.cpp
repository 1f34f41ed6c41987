/*
 * Follows a service's audio import batches and turns their snapshots into one displayed snapshot,
 * combined counts and a label. Stored batches are loaded first, then the live stream; both pass
 * through handleImportProgressSnapshot, which files each batch as unfinished or finalized and
 * picks again what is displayed. The first unfinished snapshot of a batch also starts a wait for
 * its result, whose successes are then offered for refinement one after another. Coroutines hold
 * the tracker through a QPointer and test it after each suspension before touching members.
 */
#include "app/ImportProgressTracker.h"

#include "platform/AudioImportServiceProtocol.h"
#include "platform/NotificationCenter.h"

#include <QPointer>

namespace orvella {

// A null `center` falls back to the default one, so m_center can be used without a check.
ImportProgressTracker::ImportProgressTracker(std::shared_ptr<AudioImportServiceProtocol> service, NotificationCenter *center,
                                             QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
    , m_center(center ? center : &NotificationCenter::defaultCenter())
{
}

// Waits may still be suspended here; their cancelled tokens and emptied QPointers make them return
// without touching the tracker.
ImportProgressTracker::~ImportProgressTracker()
{
    m_progressTask.cancel();
    for (TaskHandle &task : m_resultTasks)
        task.cancel();
}

// Calling this again replaces the token, so an earlier followProgress loop stops once it resumes
// and sees its own token cancelled.
void ImportProgressTracker::setupImportObservers()
{
    const CancellationToken token = m_progressTask.reset();
    if (m_service)
        followProgress(token);
}

QCoro::Task<> ImportProgressTracker::followProgress(CancellationToken token)
{
    // The suspended frames never keep the service alive: one that outlived its owner would
    // otherwise end the service from inside the service's own announcement.
    QPointer<ImportProgressTracker> self(this);
    auto rehydrating = rehydrateImportProgress();
    co_await std::move(rehydrating);
    // `self` must be tested first, since m_service is read through the tracker, which may have
    // gone during the wait.
    if (!self || token.isCancelled() || !m_service)
        co_return;
    std::unique_ptr<AudioImportProgressStream> stream = m_service->progressUpdates();
    while (stream) {
        auto next = stream->next();
        const std::optional<core::AudioImportProgressSnapshot> snapshot = co_await std::move(next);
        if (!snapshot || !self || token.isCancelled())
            co_return;
        handleImportProgressSnapshot(*snapshot, true);
    }
}

QCoro::Task<> ImportProgressTracker::rehydrateImportProgress()
{
    QPointer<ImportProgressTracker> self(this);
    auto listing = m_service->batchSnapshots();
    const QList<core::AudioImportProgressSnapshot> batches = co_await std::move(listing);
    if (!self || !m_service)
        co_return;
    auto asking = m_service->currentSnapshot();
    const std::optional<core::AudioImportProgressSnapshot> current = co_await std::move(asking);
    if (!self)
        co_return;
    for (const core::AudioImportProgressSnapshot &snapshot : batches)
        handleImportProgressSnapshot(snapshot, true);
    // The service's own current snapshot takes precedence over the choice just computed from the
    // batches, until the next handled snapshot recomputes it.
    if (current)
        setDisplayed(current);
    else
        recomputeDisplayedImportSnapshot();
}

// Keeps a batch in either m_snapshots or m_finalized, never both, so the totals count it once. A
// batch first seen in a terminal phase gets no result wait.
void ImportProgressTracker::handleImportProgressSnapshot(const core::AudioImportProgressSnapshot &snapshot,
                                                         bool observesBatchResult)
{
    const QUuid id = snapshot.batchId;
    if (core::isTerminal(snapshot.phase)) {
        m_finalized.insert(id, snapshot);
        m_active.remove(id);
        m_snapshots.remove(id);
        m_displayOrder.removeAll(id);
    } else {
        // Only a batch not yet active is appended, so later snapshots keep its place in the
        // display order.
        if (!m_active.contains(id)) {
            m_active.insert(id);
            m_displayOrder.append(id);
        }
        m_snapshots.insert(id, snapshot);
        m_finalized.remove(id);
        if (observesBatchResult && !m_observed.contains(id)) {
            // Marked before the wait starts, because a result that is ready at once clears the
            // mark again during the call below.
            m_observed.insert(id);
            observeImportBatchResult(id);
        }
    }
    recomputeDisplayedImportSnapshot();
}

void ImportProgressTracker::observeImportBatchResult(const QUuid &batchId)
{
    if (!m_service)
        return;
    auto existing = m_resultTasks.find(batchId);
    if (existing != m_resultTasks.end())
        existing->cancel();
    TaskHandle handle;
    const CancellationToken token = handle.token();
    // A QCoro task runs at once up to its first suspension, so the handle is stored first;
    // otherwise an immediate result would find nothing to remove and leave a stale entry.
    m_resultTasks.insert(batchId, handle);
    QPointer<ImportProgressTracker> self(this);
    // The lambda captures nothing because its closure dies at the end of this statement, while
    // parameters live on in the coroutine frame.
    [](QPointer<ImportProgressTracker> self, AudioImportServiceProtocol *service, QUuid batchId,
       CancellationToken token) -> QCoro::Task<> {
        auto awaiting = service->batchResult(batchId);
        const core::AudioImportBatchResult result = co_await std::move(awaiting);
        if (self && !token.isCancelled())
            self->handleImportBatchResult(result);
    }(self, m_service.get(), batchId, token);
}

void ImportProgressTracker::handleImportBatchResult(const core::AudioImportBatchResult &result)
{
    m_resultTasks.remove(result.batchId);
    // Lets a later unfinished snapshot with the same id start a new wait.
    m_observed.remove(result.batchId);
    // Any session may have changed.
    m_center->post(NotificationNames::sessionDataDidChange());
    if (result.successes.isEmpty())
        return;
    QPointer<ImportProgressTracker> self(this);
    [](QPointer<ImportProgressTracker> self, QList<core::AudioImportSuccess> successes) -> QCoro::Task<> {
        for (const core::AudioImportSuccess &success : successes) {
            if (!self || !self->offerForRefinement)
                co_return;
            // The copy keeps the callable and its captures alive while the offer is suspended,
            // even if the tracker goes or the member is reassigned.
            auto offer = self->offerForRefinement;
            auto offering = offer(success.sessionId, success.duration);
            const bool accepted = co_await std::move(offering);
            if (accepted && self && self->rememberInFlight)
                self->rememberInFlight(success.sessionId);
        }
    }(self, result.successes);
}

// Prefers the earliest batch that is processing, then the earliest unfinished one, then nothing.
// With A waiting ahead of a processing B, B is displayed; if neither is processing, A is.
void ImportProgressTracker::recomputeDisplayedImportSnapshot()
{
    for (const QUuid &id : std::as_const(m_displayOrder)) {
        auto found = m_snapshots.constFind(id);
        if (found != m_snapshots.cend() && found->phase == core::AudioImportPhase::processing) {
            setDisplayed(*found);
            return;
        }
    }
    if (!m_displayOrder.isEmpty() && m_snapshots.contains(m_displayOrder.first())) {
        setDisplayed(m_snapshots.value(m_displayOrder.first()));
        return;
    }
    setDisplayed(std::nullopt);
    clearFinalizedImportSnapshotsIfIdle();
}

// Finished batches count towards the totals only while another is unfinished; once none is left,
// the next import starts again from zero.
void ImportProgressTracker::clearFinalizedImportSnapshotsIfIdle()
{
    if (m_active.isEmpty() && m_snapshots.isEmpty())
        m_finalized.clear();
}

void ImportProgressTracker::setDisplayed(std::optional<core::AudioImportProgressSnapshot> snapshot)
{
    m_displayed = std::move(snapshot);
    emit importProgressChanged();
}

// With one batch finished at 3 of 3 and another at 1 of 4, the result is 4 and 7.
QPair<int, int> ImportProgressTracker::aggregatedImportProgressCounts() const
{
    int processed = 0;
    int total = 0;
    for (const QUuid &id : m_displayOrder) {
        auto found = m_snapshots.constFind(id);
        if (found == m_snapshots.cend())
            continue;
        processed += found->processedCount;
        total += found->totalCount;
    }
    for (const core::AudioImportProgressSnapshot &snapshot : m_finalized) {
        processed += snapshot.processedCount;
        total += snapshot.totalCount;
    }
    return {processed, total};
}

// Gives, for example, "4/7 - talk.wav"; the name is left out when the displayed snapshot has no
// file URL or its URL has no file name.
QString ImportProgressTracker::importProgressLabel() const
{
    if (m_snapshots.isEmpty())
        return QStringLiteral("Importing audio");
    const auto [processed, total] = aggregatedImportProgressCounts();
    QString label = QString::number(processed) + QLatin1Char('/') + QString::number(total);
    if (m_displayed && m_displayed->fileUrl) {
        const QString name = m_displayed->fileUrl->fileName();
        if (!name.isEmpty())
            label += QStringLiteral(" - ") + name;
    }
    return label;
}

// Changes no state here: the batch stays listed until a terminal snapshot for it arrives. The
// coroutine shares ownership of the service, so the cancellation can complete after the tracker is
// gone.
void ImportProgressTracker::cancelActiveImportBatch()
{
    if (!m_displayed || !m_service)
        return;
    [](std::shared_ptr<AudioImportServiceProtocol> service, QUuid batchId) -> QCoro::Task<> {
        auto cancelling = service->cancelBatch(batchId);
        co_await std::move(cancelling);
    }(m_service, m_displayed->batchId);
}

} // namespace orvella
