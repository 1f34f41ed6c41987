// The running work of the library window: its activities, the footer's phase with the
// completion flash, the task progress views, the activity dock and the list footer.
#include "library/LibraryView.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryActivityPublisher.h"
#include "library/LibraryActivityViews.h"
#include "library/LibraryAppState.h"
#include "library/LibraryTaskProgress.h"
#include "platform/Clock.h"

#include <chrono>

namespace orvella {

// Gathers the running work of the window and the application state into one list and hands it to
// the progress views, the dock and the status footer. A change enters through
// `refreshActivityViews`, which compares the phase's inputs with those it saw last and queues a
// phase sync when one differs. The sync derives the next phase from a fresh snapshot, and a
// completed phase starts a wait that hides it again. Cancelling sets a shared flag that keeps the
// stopped work from flashing as completed. Before the window has appeared no sync is queued; its
// appearance runs the first one directly.
QList<core::LibraryActivity> LibraryView::libraryActivities() const { return libraryWindowActivities(m_detailActivities, *m_model); }

QList<core::LibraryActivity> LibraryView::footerActivities() const
{
    QList<core::LibraryActivity> activities = libraryActivities();
    // The window's own activities come first and the application's follow; without an application
    // state the list is the window's alone.
    if (m_appState)
        activities += m_appState->libraryActivities();
    return activities;
}

std::optional<LibraryActivityFooterSnapshot> LibraryView::footerSnapshot() const
{
    return LibraryActivityFooterSnapshot::make(footerActivities(), m_model->isImporting(), m_model->isDiarizing());
}

void LibraryView::cancelImport()
{
    // Without this check a cancel with nothing running would leave the skip flag set, and it could
    // swallow the flash of a later task.
    if (!m_model->isImporting())
        return;
    // Set before the cancel, so whatever the model signals while it cancels already finds the flag
    // in place.
    m_skipCompletedFlash = true;
    m_model->cancelActiveImportBatch();
}

void LibraryView::cancelDiarization()
{
    if (!m_model->isDiarizing())
        return;
    m_skipCompletedFlash = true;
    m_model->cancelActiveDiarization();
}

LibraryTaskProgress *LibraryView::makeTaskProgress(TaskProgressPlacement placement, QWidget *parent)
{
    auto *progress = new LibraryTaskProgress(
        placement == TaskProgressPlacement::docked ? LibraryTaskProgress::Placement::docked : LibraryTaskProgress::Placement::compact,
        parent);
    connect(progress, &LibraryTaskProgress::cancelRequested, this, [this](LibraryActivityCancelSlot slot) {
        // Every slot other than diarization cancels the import, so a new kind of cancellable work
        // needs its own branch here.
        if (slot == LibraryActivityCancelSlot::diarization)
            cancelDiarization();
        else
            cancelImport();
    });
    // Filled at once, because a view made after the loop in `refreshActivityViews` would otherwise
    // stay blank until the next change.
    progress->setActivities(footerActivities(), m_model->isImporting(), m_model->isDiarizing());
    m_taskProgressViews.append(progress);
    return progress;
}

void LibraryView::detailActivitiesDidChange()
{
    // With no collector the list is empty, so a detail that goes away also clears the activities
    // it had reported.
    const QList<core::LibraryActivity> activities = m_detailCollector ? m_detailCollector->gather() : QList<core::LibraryActivity>();
    if (activities == m_detailActivities)
        return;
    m_detailActivities = activities;
    refreshActivityViews();
}

void LibraryView::refreshActivityViews()
{
    if (!m_statusFooter)
        return; // still building
    const QList<core::LibraryActivity> activities = footerActivities();
    const bool importing = m_model->isImporting();
    const bool diarizing = m_model->isDiarizing();
    const std::optional<LibraryActivityFooterSnapshot> snapshot =
        LibraryActivityFooterSnapshot::make(activities, importing, diarizing);

    // B2 to B5: the phase follows the snapshot, the analysis error and flag, and the library error.
    const bool phaseInputsChanged = snapshot != m_lastSnapshot || m_model->diarizationError() != m_lastDiarizationError
                                    || diarizing != m_lastIsDiarizing || m_model->errorMessage() != m_lastErrorMessage;
    // Recorded even before the window has appeared; those early changes queue nothing and are
    // picked up by the sync that the appearance runs.
    m_lastSnapshot = snapshot;
    m_lastDiarizationError = m_model->diarizationError();
    m_lastIsDiarizing = diarizing;
    m_lastErrorMessage = m_model->errorMessage();
    if (phaseInputsChanged && m_hasAppeared)
        scheduleFooterPhaseSync();

    // The list holds weak pointers that turn null when a view is deleted, and the loop below
    // dereferences each one unchecked, so the nulls must go first.
    m_taskProgressViews.removeAll(nullptr);
    for (const QPointer<LibraryTaskProgress> &progress : std::as_const(m_taskProgressViews))
        progress->setActivities(activities, importing, diarizing);
    // The detail's corner shows the ring whenever work runs while only the detail shows.
    const bool showsCorner = m_splitVisibility == LibrarySplitVisibility::detailOnly && snapshot.has_value();
    // Made on first need and then kept: later refreshes only show or hide it.
    if (showsCorner && !m_cornerProgress) {
        m_cornerProgress = makeTaskProgress(TaskProgressPlacement::compact, m_detailColumn);
        m_cornerProgress->setObjectName(QStringLiteral("library-detail-corner-progress"));
    }
    if (m_cornerProgress)
        m_cornerProgress->setVisible(showsCorner);
    if (m_cornerProgress && m_cornerProgress->isVisible())
        layoutOverlays();
    m_activityDock->refresh();
    m_statusFooter->refresh();
    emit activitiesChanged();
}

void LibraryView::scheduleFooterPhaseSync()
{
    // The phase is computed once the model's whole update is done: the model ends an import
    // and reports its failure in two steps, and a phase computed between them would flash the
    // failed import as completed.
    if (m_footerSyncPending)
        return;
    m_footerSyncPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the sync runs, so a change that the sync itself sets off can queue
            // another one.
            m_footerSyncPending = false;
            syncFooterPhase();
        },
        Qt::QueuedConnection);
}

void LibraryView::syncFooterPhase()
{
    const std::optional<LibraryActivityFooterSnapshot> snapshot = footerSnapshot();
    // A library error suppresses the flash just as a cancel does, so failed work does not show as
    // completed.
    const bool flashSuppressed = m_skipCompletedFlash || m_model->errorMessage().has_value();
    const LibraryFooterPhaseStep step =
        nextLibraryFooterPhase(m_footerPhase, snapshot, m_model->diarizationError(), m_model->isDiarizing(), flashSuppressed);
    // The flag stays set across syncs until a step reports it used up.
    if (step.resetsSkipCompletedFlash)
        m_skipCompletedFlash = false;
    setFooterPhase(step.phase);
}

void LibraryView::setFooterPhase(const LibraryActivityFooterPhase &phase)
{
    if (phase == m_footerPhase)
        return;
    m_footerPhase = phase;
    restartCompletionFlash();
    m_activityDock->refresh();
    m_statusFooter->refresh();
    emit footerPhaseChanged();
}

void LibraryView::restartCompletionFlash()
{
    // B6: keyed by the completed title; a newer title restarts the wait.
    const std::optional<QString> key = m_footerPhase.isCompleted() ? std::optional<QString>(m_footerPhase.text()) : std::nullopt;
    // The same completed title neither restarts nor lengthens a wait under way. Hiding the phase
    // empties the key, so that title can flash again later.
    if (key == m_flashKey)
        return;
    m_flashKey = key;
    // The reset comes before the check of the key, so leaving the completed phase also ends the
    // old wait.
    const CancellationToken token = m_flashTask.reset();
    if (key)
        runCompletionFlash(token);
}

QCoro::Task<> LibraryView::runCompletionFlash(CancellationToken token)
{
    QPointer<LibraryView> self(this);
    try {
        auto waiting = m_clock->sleep(std::chrono::milliseconds(libraryCompletionFlashMilliseconds), token);
        co_await std::move(waiting);
    } catch (const CancellationError &) {
        co_return;
    }
    // The window may be gone or a newer title may have taken over during the wait; `self` is
    // tested before any member is touched.
    if (!self || token.isCancelled())
        co_return;
    if (m_footerPhase.isCompleted())
        setFooterPhase(LibraryActivityFooterPhase::hidden());
}

QString LibraryView::sessionStatusText() const
{
    const core::LibraryViewModel &model = *m_model;
    // What is selected among what is shown: a session that a search hides is not counted.
    const int selected = librarySelectedSessionsCount(model.filteredSessions(), model.selectedSessionIds());
    const qint64 selectedSize = selected > 0 ? librarySelectedSessionsSize(model.filteredSessions(), model.selectedSessionIds()) : 0;
    return librarySessionStatusText(int(model.filteredSessions().size()), selected, selectedSize, model.totalTranscriptSize(),
                                    model.totalAudioSize(), locale());
}

QString LibraryView::speakerStatusText() const { return librarySpeakerStatusText(int(m_model->filteredSpeakers().size())); }

} // namespace orvella
