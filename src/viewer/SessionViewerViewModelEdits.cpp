// Timeline range edits: remove the selection, trim to it, remove before or after the playhead,
// each stored as the session's new exclusion ranges and undoable through the window's undo
// manager.
//
// An undo or redo handler runs inside UndoManager::undo()/redo(), but the store answers later;
// its opposite step is therefore filed straight onto the right stack once the store has
// answered (fileRedoStep/fileUndoStep). While a change is being stored the model marks itself
// busy with the undo manager, so Undo and Redo neither run nor drop its steps meanwhile.
#include "viewer/SessionViewerViewModel.h"
#include "viewer/TaskFailure.h"

#include "core/timeline/ActiveTimeline.h"
#include "platform/Logger.h"
#include "platform/UndoManager.h"

#include <QPointer>

#include <cmath>

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("SessionViewer")};
    return logger;
}

constexpr double kSampleRate = core::ActiveTimeline::kSampleRate;

// Undo registration stays off while a stored change is republished, so nothing that the
// publication does lands in the undo stack; the edit files its one step afterwards. The manager
// is the window's: registration is paused only while the model itself runs, never across a
// wait, or a step that another view of the window files meanwhile would be lost.
class RegistrationPause
{
public:
    explicit RegistrationPause(UndoManager *manager)
    {
        if (manager && manager->isUndoRegistrationEnabled()) {
            manager->disableUndoRegistration();
            m_manager = manager;
        }
    }
    ~RegistrationPause()
    {
        if (m_manager)
            m_manager->enableUndoRegistration();
    }
    RegistrationPause(const RegistrationPause &) = delete;
    RegistrationPause &operator=(const RegistrationPause &) = delete;

private:
    QPointer<UndoManager> m_manager;
};

} // namespace

void SessionViewerViewModel::setUndoManager(UndoManager *undoManager)
{
    if (m_undoManager == undoManager)
        return;
    forgetUndoSteps();
    m_undoManager = undoManager;
    if (m_undoManager && m_isTimelineMutationInProgress)
        m_undoManager->setTargetBusy(this, true);
}

void SessionViewerViewModel::forgetUndoSteps()
{
    if (!m_undoManager)
        return;
    m_undoManager->setTargetBusy(this, false);
    m_undoManager->removeAllActions(this);
}

void SessionViewerViewModel::beginTimelineMutation()
{
    setIsTimelineMutationInProgress(true);
    if (m_undoManager)
        m_undoManager->setTargetBusy(this, true);
}

void SessionViewerViewModel::endTimelineMutation()
{
    setIsTimelineMutationInProgress(false);
    if (m_undoManager)
        m_undoManager->setTargetBusy(this, false);
}

// ---- The edits ----

QCoro::Task<> SessionViewerViewModel::removeSelection()
{
    const std::optional<core::ClosedTimeRange> selection = validTimelineSelection();
    if (!selection)
        co_return;
    if (!(selection->lower > 0) && !(selection->upper < activeDuration())) {
        setTimelineMutationError(tr("A session must keep some audio or transcript content.",
                                    "Error shown when removing the entire active session timeline"));
        co_return;
    }
    QPointer<SessionViewerViewModel> self(this);
    std::exception_ptr failure;
    try {
        const core::SessionExclusionRange removed{sourceTime(selection->lower), sourceTime(selection->upper)};
        if (!core::ActiveTimeline::isValidRange(removed))
            throw core::SessionExclusionRangeError::invalidRange();
        core::SessionExclusionRanges ranges = m_sourceExclusionRanges;
        ranges.append(removed);
        ranges = core::ActiveTimeline::canonicalRanges(std::move(ranges));
        auto applying = applyTimelineRanges(std::move(ranges),
                                            tr("Remove Selection", "Undo action and session viewer timeline edit command"));
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure)
        setTimelineMutationError(errorDescription(failure));
}

QCoro::Task<> SessionViewerViewModel::trimToSelection()
{
    const std::optional<core::ClosedTimeRange> selection = validTimelineSelection();
    if (!selection)
        co_return;
    auto trimming = trimToActiveRange(*selection, tr("Trim to Selection", "Undo action and session viewer timeline edit command"));
    co_await std::move(trimming);
}

QCoro::Task<> SessionViewerViewModel::keepBeforePlayhead()
{
    if (!m_canSplitAtPlayhead)
        co_return;
    const double playhead = currentPlaybackTime();
    auto trimming = trimToActiveRange({0, playhead}, tr("Remove After Playhead", "Undo action and session viewer timeline edit command"));
    co_await std::move(trimming);
}

QCoro::Task<> SessionViewerViewModel::keepAfterPlayhead()
{
    if (!m_canSplitAtPlayhead)
        co_return;
    const double playhead = currentPlaybackTime();
    auto trimming = trimToActiveRange({playhead, activeDuration()},
                                      tr("Remove Before Playhead", "Undo action and session viewer timeline edit command"));
    co_await std::move(trimming);
}

QCoro::Task<> SessionViewerViewModel::trimToActiveRange(core::ClosedTimeRange range, QString actionName)
{
    if (!m_canMutateTimeline || !std::isfinite(range.lower) || !std::isfinite(range.upper) || range.lower < 0
        || range.upper > activeDuration() || !(range.lower < range.upper))
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    std::exception_ptr failure;
    try {
        const double start = sourceTime(range.lower);
        const double end = sourceTime(range.upper);
        core::SessionExclusionRanges ranges = m_sourceExclusionRanges;
        if (start > 0) {
            if (!std::isfinite(start))
                throw core::SessionExclusionRangeError::invalidRange();
            ranges.append({0, start});
        }
        if (end < m_sourceDuration) {
            if (!core::ActiveTimeline::isValidRange({end, m_sourceDuration}))
                throw core::SessionExclusionRangeError::invalidRange();
            ranges.append({end, m_sourceDuration});
        }
        ranges = core::ActiveTimeline::canonicalRanges(std::move(ranges));
        auto applying = applyTimelineRanges(std::move(ranges), actionName);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure)
        setTimelineMutationError(errorDescription(failure));
}

QCoro::Task<> SessionViewerViewModel::applyTimelineRanges(core::SessionExclusionRanges ranges, QString actionName)
{
    if (m_isTimelineMutationInProgress)
        co_return; // one timeline change at a time; the later one is dropped
    QPointer<SessionViewerViewModel> self(this);
    beginTimelineMutation();
    std::optional<PersistedRanges> persisted;
    auto persisting = failureOf([&] { return persistTimelineRanges(ranges); }, persisted);
    std::exception_ptr failure = co_await std::move(persisting);
    if (!self)
        co_return;
    if (failure) {
        endTimelineMutation();
        std::rethrow_exception(failure);
    }
    if (persisted) {
        if (m_undoManager)
            registerTimelineTransition({persisted->previous, ranges, persisted->playheadBefore, persisted->playheadAfter, actionName},
                                       StepFiling::ordinary);
        m_playbackEngine->seek(persisted->playheadAfter);
    }
    endTimelineMutation();
}

QCoro::Task<std::optional<SessionViewerViewModel::PersistedRanges>>
SessionViewerViewModel::persistTimelineRanges(core::SessionExclusionRanges ranges)
{
    if (!m_session)
        co_return std::nullopt;
    QPointer<SessionViewerViewModel> self(this);
    const QPointer<NotificationCenter> center = m_notificationCenter;
    const quint64 generation = m_loadGeneration;
    const QString sessionId = m_session->id;
    const core::SessionExclusionRanges previous = m_sourceExclusionRanges;
    setSpeakerSnapshotRequestRevision(m_speakerSnapshotRequestRevision + 1);
    const quint64 revision = m_speakerSnapshotRequestRevision;

    auto service = m_sessionService;
    core::SessionSpeakerPresentationSnapshot snapshot;
    auto saving = failureOf([&] { return service->saveExclusionRanges(ranges, sessionId); }, snapshot);
    std::exception_ptr failure = co_await std::move(saving);
    if (failure) {
        if (self && isCurrentSession(generation, sessionId))
            std::rethrow_exception(failure);
        co_return std::nullopt;
    }
    // Stored: the library hears of it even when this viewer has moved on.
    if (!self || !isCurrentSession(generation, sessionId)) {
        postSessionDataChange(center);
        co_return std::nullopt;
    }

    // Hours of audio are copied for the new timeline: off the main thread, while Undo and Redo
    // wait. The publication below takes the result over.
    std::optional<PreparedActiveAudio> preparedAudio;
    if (!m_sourcePCMSamples.isEmpty()) {
        auto preparing = prepareActiveAudio(snapshot.exclusionRanges);
        preparedAudio = co_await std::move(preparing);
        if (!self || !isCurrentSession(generation, sessionId)) {
            postSessionDataChange(center);
            co_return std::nullopt;
        }
    }

    // The playhead as it stands now (a skip made while the store worked counts), carried to the
    // same point of the recording on the new timeline.
    const double playheadBefore = currentPlaybackTime();
    const double playheadAfter = core::ActiveTimeline::activeTime(sourceTime(playheadBefore), ranges, m_sourceDuration);
    if (revision != m_speakerSnapshotRequestRevision) {
        // A newer snapshot request publishes instead; the change itself is done.
        postSessionDataChange(center);
        co_return PersistedRanges{previous, playheadBefore, playheadAfter};
    }

    {
        const RegistrationPause pause(m_undoManager);
        clearMaterializedSnippets();
        if (!m_sourcePCMSamples.isEmpty())
            setSourceDuration(double(m_sourcePCMSamples.size()) / kSampleRate);
        m_preparedActiveAudio = std::move(preparedAudio);
        publishSpeakerSnapshot(snapshot, *m_session, std::nullopt, true);
        m_preparedActiveAudio.reset();
        m_selection->clearSelection();
        setTimeSelection(std::nullopt);
        postSessionDataChange(center);
    }

    std::optional<core::LibrarySession> record;
    try {
        auto fetching = service->loadSession(sessionId);
        record = co_await std::move(fetching);
    } catch (...) {
        log().notice(QStringLiteral("The session record could not be read again after a timeline edit"));
    }
    if (!self)
        co_return std::nullopt;
    if (record && isCurrentSession(generation, sessionId)) {
        const RegistrationPause pause(m_undoManager);
        setSession(std::move(record));
    }
    co_return PersistedRanges{previous, playheadBefore, playheadAfter};
}

// ---- Undo and redo ----

void SessionViewerViewModel::fileUndoStep(StepFiling filing, const QString &actionName, std::function<void()> handler)
{
    if (!m_undoManager)
        return;
    switch (filing) {
    case StepFiling::ordinary:
        m_undoManager->registerUndo(this, std::move(handler));
        m_undoManager->setActionName(actionName);
        break;
    case StepFiling::undoStack:
        m_undoManager->fileUndoStep(this, actionName, std::move(handler));
        break;
    case StepFiling::redoStack:
        m_undoManager->fileRedoStep(this, actionName, std::move(handler));
        break;
    }
}

void SessionViewerViewModel::registerTimelineTransition(RangeTransition transition, StepFiling filing)
{
    if (!m_undoManager)
        return;
    QPointer<SessionViewerViewModel> self(this);
    QPointer<UndoManager> manager = m_undoManager;
    const QString actionName = transition.actionName;
    fileUndoStep(filing, actionName, [self, manager, transition] {
        if (!self || !manager)
            return;
        // Runs to its end on its own; it holds the model weakly.
        auto running = self->runTimelineTransition(transition, manager->isUndoing());
        Q_UNUSED(running);
    });
}

QCoro::Task<> SessionViewerViewModel::runTimelineTransition(RangeTransition transition, bool undoing)
{
    const StepFiling sameStack = undoing ? StepFiling::undoStack : StepFiling::redoStack;
    if (m_isTimelineMutationInProgress) {
        // The undo manager keeps a busy model's steps, so this is only a safeguard: the step goes
        // back where it came from instead of being lost.
        registerTimelineTransition(transition, sameStack);
        co_return;
    }
    QPointer<SessionViewerViewModel> self(this);
    beginTimelineMutation();
    std::optional<PersistedRanges> persisted;
    auto persisting = failureOf([&] { return persistTimelineRanges(transition.to); }, persisted);
    std::exception_ptr failure = co_await std::move(persisting);
    if (!self)
        co_return;
    if (failure) {
        setTimelineMutationError(errorDescription(failure));
        // Offered again where it was: a failed undo under Undo, a failed redo under Redo.
        registerTimelineTransition(transition, sameStack);
    } else if (persisted) {
        m_playbackEngine->seek(transition.playheadTo);
        registerTimelineTransition({transition.inverse, transition.to, transition.playheadInverse, transition.playheadTo,
                                    transition.actionName},
                                   undoing ? StepFiling::redoStack : StepFiling::undoStack);
    }
    endTimelineMutation();
}

} // namespace orvella
