// Split at playhead: the store cuts the open session in two at the playhead's point of the
// recording; the viewer stays on the part before it. The split is one step of the window's undo
// manager: its undo joins the pair again, its redo splits again at the same point.
//
// As with the range edits, an undo or redo handler runs inside UndoManager::undo()/redo() while
// the store answers later, so the opposite step is filed straight onto its stack afterwards, and
// the model is busy with the undo manager while the store works.
#include "viewer/SessionViewerViewModel.h"
#include "viewer/TaskFailure.h"

#include "platform/Logger.h"
#include "platform/UndoManager.h"

#include <QPointer>

namespace orvella {

namespace {

QString splitActionName()
{
    return QCoreApplication::translate("SessionViewerViewModel", "Split at Playhead", "Session viewer toolbar command");
}

// The store has made the change; only showing it failed. Saying "failed" would send the user
// to do it again.
QString storedButNotShown(const QString &what, const QString &reason)
{
    return QCoreApplication::translate("SessionViewerViewModel", "%1 It could not be shown: %2",
                                       "Timeline change stored, refresh failed")
        .arg(what, reason);
}

} // namespace

QCoro::Task<> SessionViewerViewModel::splitAtPlayhead()
{
    if (!m_canSplitAtPlayhead || !m_session || m_isTimelineMutationInProgress)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    beginTimelineMutation();
    const quint64 generation = m_loadGeneration;
    const QString sessionId = m_session->id;
    // The store cuts the recording, so it is given the playhead's point of the recording, not
    // its place on the active timeline (they differ once something before it was removed).
    const double splitTime = sourceTime(currentPlaybackTime());
    std::optional<StoredSplit> stored;
    auto persisting = failureOf([&] { return persistSplit(sessionId, splitTime, generation); }, stored);
    std::exception_ptr failure = co_await std::move(persisting);
    if (!self)
        co_return;
    if (failure) {
        if (isCurrentSession(generation, sessionId))
            setTimelineMutationError(errorDescription(failure));
    } else if (stored) {
        registerSplitUndo({stored->result.beforeSessionId, stored->result.afterSessionId, splitTime, splitActionName()},
                          StepFiling::ordinary);
        if (stored->refreshFailure)
            setTimelineMutationError(storedButNotShown(tr("The session was split."), *stored->refreshFailure));
    }
    endTimelineMutation();
}

QCoro::Task<std::optional<SessionViewerViewModel::StoredSplit>>
SessionViewerViewModel::persistSplit(QString sessionId, double splitTime, quint64 generation)
{
    QPointer<SessionViewerViewModel> self(this);
    const QPointer<NotificationCenter> center = m_notificationCenter;
    auto service = m_sessionService;
    auto splitting = service->splitSession(sessionId, splitTime);
    const core::SessionSplitResult result = co_await std::move(splitting);
    // Stored: the library hears of it even when this viewer has moved on.
    if (!self || !isCurrentSession(generation, sessionId)) {
        postSessionDataChange(center);
        co_return std::nullopt;
    }
    std::optional<QString> refreshFailure;
    try {
        auto refreshing = refreshTimelineAfterSplitMutation(result.beforeSessionId, generation);
        co_await std::move(refreshing);
    } catch (...) {
        refreshFailure = errorDescription(std::current_exception());
    }
    postSessionDataChange(center);
    if (!self)
        co_return std::nullopt;
    co_return StoredSplit{result, refreshFailure};
}

QCoro::Task<> SessionViewerViewModel::refreshTimelineAfterSplitMutation(QString sessionId, quint64 generation)
{
    QPointer<SessionViewerViewModel> self(this);
    auto service = m_sessionService;
    auto fetching = service->loadSession(sessionId);
    std::optional<core::LibrarySession> record = co_await std::move(fetching);
    if (!self)
        co_return;
    if (record) {
        if (!isCurrentSession(generation, sessionId))
            co_return;
        setSession(record);
    }
    auto reading = readCurrentSpeakerSnapshot(sessionId);
    const std::optional<core::SessionSpeakerPresentationSnapshot> snapshot = co_await std::move(reading);
    if (!self || !snapshot || !isCurrentSession(generation, sessionId) || !m_session)
        co_return;

    // The stored recording itself changed: the loaded one goes, and the new one is fetched if
    // audio was loaded, back at the same place of the timeline.
    const bool audioWasLoaded = m_audioState.isReady();
    const double playhead = currentPlaybackTime();
    clearMaterializedSnippets();
    clearLoadedAudio();
    setSourceDuration(m_session->duration);
    const core::LibrarySession session = *m_session;
    publishSpeakerSnapshot(*snapshot, session, std::nullopt, true);
    m_selection->clearSelection();
    setTimeSelection(std::nullopt);
    if (audioWasLoaded) {
        setAudioState(AudioState::notRequested());
        auto retrieving = retrieveAndPublishAudio(2, PlaybackResumeState{playhead, false, std::nullopt});
        co_await std::move(retrieving);
    }
}

QCoro::Task<std::optional<QString>> SessionViewerViewModel::persistUnsplit(QString beforeSessionId, QString afterSessionId)
{
    QPointer<SessionViewerViewModel> self(this);
    const QPointer<NotificationCenter> center = m_notificationCenter;
    auto service = m_sessionService;
    auto joining = service->unsplitSession(beforeSessionId, afterSessionId);
    co_await std::move(joining);
    if (!self) {
        postSessionDataChange(center);
        co_return std::nullopt;
    }
    std::optional<QString> refreshFailure;
    try {
        auto refreshing = refreshTimelineAfterSplitMutation(beforeSessionId, m_loadGeneration);
        co_await std::move(refreshing);
    } catch (...) {
        refreshFailure = errorDescription(std::current_exception());
    }
    postSessionDataChange(center);
    co_return refreshFailure;
}

// ---- Undo and redo ----

void SessionViewerViewModel::registerSplitUndo(SplitStep step, StepFiling filing)
{
    if (!m_undoManager)
        return;
    QPointer<SessionViewerViewModel> self(this);
    QPointer<UndoManager> manager = m_undoManager;
    const QString actionName = step.actionName;
    fileUndoStep(filing, actionName, [self, manager, step] {
        if (!self || !manager)
            return;
        auto running = self->runSplitUndo(step, manager->isUndoing());
        Q_UNUSED(running);
    });
}

void SessionViewerViewModel::registerSplitRedo(SplitStep step, StepFiling filing)
{
    if (!m_undoManager)
        return;
    QPointer<SessionViewerViewModel> self(this);
    QPointer<UndoManager> manager = m_undoManager;
    const QString actionName = step.actionName;
    fileUndoStep(filing, actionName, [self, manager, step] {
        if (!self || !manager)
            return;
        auto running = self->runSplitRedo(step, manager->isRedoing());
        Q_UNUSED(running);
    });
}

QCoro::Task<> SessionViewerViewModel::runSplitUndo(SplitStep step, bool undoing)
{
    const StepFiling sameStack = undoing ? StepFiling::undoStack : StepFiling::redoStack;
    if (m_isTimelineMutationInProgress) {
        // The undo manager keeps a busy model's steps; should one run anyway, it goes back.
        registerSplitUndo(step, sameStack);
        co_return;
    }
    QPointer<SessionViewerViewModel> self(this);
    beginTimelineMutation();
    std::optional<QString> refreshFailure;
    auto joining = failureOf([&] { return persistUnsplit(step.beforeSessionId, step.afterSessionId); }, refreshFailure);
    std::exception_ptr failure = co_await std::move(joining);
    if (!self)
        co_return;
    if (failure) {
        setTimelineMutationError(errorDescription(failure));
        registerSplitUndo(step, sameStack);
    } else {
        // The redo splits the joined session again at the same point.
        registerSplitRedo({step.beforeSessionId, QString(), step.splitTime, step.actionName},
                          undoing ? StepFiling::redoStack : StepFiling::undoStack);
        if (refreshFailure)
            setTimelineMutationError(storedButNotShown(tr("The sessions were joined again."), *refreshFailure));
    }
    endTimelineMutation();
}

QCoro::Task<> SessionViewerViewModel::runSplitRedo(SplitStep step, bool redoing)
{
    const StepFiling sameStack = redoing ? StepFiling::redoStack : StepFiling::undoStack;
    if (m_isTimelineMutationInProgress) {
        registerSplitRedo(step, sameStack);
        co_return;
    }
    QPointer<SessionViewerViewModel> self(this);
    beginTimelineMutation();
    std::optional<StoredSplit> stored;
    auto persisting = failureOf(
        [&] { return persistSplit(step.beforeSessionId, step.splitTime, m_loadGeneration); }, stored);
    std::exception_ptr failure = co_await std::move(persisting);
    if (!self)
        co_return;
    if (failure) {
        // Offered again where it was: a failed redo stays under Redo, where running it splits.
        setTimelineMutationError(errorDescription(failure));
        registerSplitRedo(step, sameStack);
    } else if (stored) {
        registerSplitUndo({stored->result.beforeSessionId, stored->result.afterSessionId, step.splitTime, splitActionName()},
                          redoing ? StepFiling::undoStack : StepFiling::redoStack);
        if (stored->refreshFailure)
            setTimelineMutationError(storedButNotShown(tr("The session was split."), *stored->refreshFailure));
    }
    endTimelineMutation();
}

} // namespace orvella
