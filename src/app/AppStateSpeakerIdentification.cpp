// Speaker identification on the application state: the analysis services, what happens when a
// session's speakers arrive (at the end of a recording or of a background refinement), the list
// of sessions waiting for the user, and what deletions and the audio-retention switch take
// away from it.
#include "app/AppState.h"

#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/OrvellaError.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/IsCancellation.h"

namespace orvella {

namespace {

// Built on first use, which C++ makes safe even when several threads arrive together.
const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

// Takes an exception pointer so that the catch-all handlers below can describe whatever was
// thrown.
QString describe(const std::exception_ptr &error) { return errorDescription(error); }

} // namespace

// Builds new labeling, turn-finding and diarization objects on each call; the playback provider
// and the matching service are the state's own and are shared between the results. A missing
// segmentation model is logged but does not stop the call: turnFinder then stays null and is
// handed over that way.
std::shared_ptr<const SessionDiarizationServiceProtocol> AppState::diarizationService() const
{
    auto labeling = std::make_shared<core::SpeakerLabelingService>(nullptr, 0.72f);
    std::shared_ptr<core::SpeakerTurnFinding> turnFinder;
    if (const auto model = core::NeuralDiarizationService::bundledSegmentationModelURL())
        turnFinder = std::make_shared<core::NeuralDiarizationService>(model->toString());
    else
        log().error(QStringLiteral("No segmentation model is bundled; falling back to transcript boundaries"));
    return std::make_shared<core::SessionDiarizationService>(m_audioPlaybackProvider, std::move(labeling),
                                                             std::move(turnFinder), m_speakerMatchingService);
}

// ---- Wiring -------------------------------------------------------------------------------------

void AppState::setupSpeakerIdentification(Environment &environment)
{
    // These are moved out, so the environment's copies must not be used after this call.
    m_speakerAttributionPreparation = std::move(environment.speakerAttributionPreparation);
    m_speakerRefinementPreparation = std::move(environment.speakerRefinementPreparation);
    m_speakerRefinementPublicationOwnershipObserver = std::move(environment.speakerRefinementPublicationOwnershipObserver);

    // The recording service and the import reach speaker identification through these hooks.
    QPointer<AppState> self(this);
    // Each hook captures a guarded pointer, because the holders of the hooks may outlive the
    // state. Once it is gone, the hooks do nothing or answer false.
    SpeakerIdentificationHooks hooks;
    hooks.handleSessionEndWithSpeakers = [self](core::SessionSpeakerBundle bundle, bool requiresOwnership) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto handling = self->handleSessionEndWithSpeakers(std::move(bundle), requiresOwnership);
        co_await std::move(handling);
    };
    hooks.canRefineSpeakers = [self] { return self && self->canRefineSpeakers(); };
    // The answer is the queue's own, so false can mean either that it declined the session or that
    // the state is gone.
    hooks.offerForRefinement = [self](QString sessionId, double value) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        auto offering = self->speakerRefinementQueue().enqueue(std::move(sessionId), value);
        const bool accepted = co_await std::move(offering);
        co_return accepted;
    };
    hooks.rememberInFlight = [self](const QString &sessionId) {
        if (self)
            self->m_pendingSpeakerConfirmationStore->rememberInFlight(sessionId);
    };
    speakerIdentification = std::move(hooks);

    // Compression waits while a session's speakers are refined or under review.
    speakerActivity.isRefinementActive = [self] {
        return self && self->m_speakerRefinement.phase != core::SpeakerRefinementQueue::Progress::Phase::idle;
    };
    // Asked of the queue itself, queued jobs first: a job moves from queued to running under the
    // queue's lock, so asking in this order cannot miss it, and the published progress may lag.
    speakerActivity.isRefinementHolding = [self](const QString &sessionId) {
        // No queue means no job can be holding the session, so the answer is false.
        if (!self || !self->m_speakerRefinementQueue)
            return false;
        if (self->m_speakerRefinementQueue->pendingSessionIds().contains(sessionId))
            return true;
        return self->m_speakerRefinementQueue->runningSessionId() == sessionId;
    };
    speakerActivity.attributionSessionId = [self]() -> std::optional<QString> {
        return self ? self->m_speakerAttributionPresentation.sessionID : std::nullopt;
    };
    speakerActivity.isAttributionPresented = [self] { return self && self->m_speakerAttributionPresentation.isPresented; };
    speakerActivity.isPreparingSpeakerAttribution = [self] { return self && self->m_isPreparingSpeakerAttribution; };

    observeSessionDeletions(m_notificationCenter.data());
}

void AppState::observeSessionDeletions(NotificationCenter *center)
{
    if (!center)
        return;
    QPointer<AppState> self(this);
    // A notification without the sessionIds entry gives an empty list and is ignored.
    center->addObserver(NotificationNames::sessionsDeleted(), this, [self](const Notification &notification) {
        const QStringList ids = notification.userInfo.value(QStringLiteral("sessionIds")).toStringList();
        if (ids.isEmpty() || !self)
            return;
        self->removeDeletedSessionsFromPendingSpeakerIdentification(QSet<QString>(ids.begin(), ids.end()));
    });
}

// ---- Published members --------------------------------------------------------------------------

bool AppState::hasPendingSpeakerIdentification() const
{
    // Switching audio retention off hides the list here without emptying it. With three sessions
    // listed and retention off, this returns false and the count below is 0.
    return m_configuration.retainAudio && !m_sessionsNeedingSpeakerIdentification.isEmpty();
}

int AppState::pendingSpeakerIdentificationCount() const
{
    return m_configuration.retainAudio ? int(m_sessionsNeedingSpeakerIdentification.size()) : 0;
}

void AppState::setSessionsNeedingSpeakerIdentification(const QStringList &sessions)
{
    // The comparison includes order, so the same sessions in another order count as a change and
    // emit the signal.
    if (m_sessionsNeedingSpeakerIdentification == sessions)
        return;
    m_sessionsNeedingSpeakerIdentification = sessions;
    emit sessionsNeedingSpeakerIdentificationChanged();
}

void AppState::appendPendingSession(const QString &sessionId)
{
    // Keeps each session listed once, in order of arrival. A second bundle for a listed session
    // therefore emits nothing.
    if (m_sessionsNeedingSpeakerIdentification.contains(sessionId))
        return;
    m_sessionsNeedingSpeakerIdentification.append(sessionId);
    emit sessionsNeedingSpeakerIdentificationChanged();
}

void AppState::setSpeakerAttributionPresentation(const core::SpeakerAttributionPresentation &presentation)
{
    if (m_speakerAttributionPresentation == presentation)
        return;
    m_speakerAttributionPresentation = presentation;
    emit speakerAttributionPresentationChanged();
}

void AppState::setPresentationCleared()
{
    // Everything but the revision returns to its default, so the bundle and session ID are
    // dropped. The revision goes on counting: a presentation at 4 is cleared to one at 5.
    core::SpeakerAttributionPresentation cleared;
    cleared.routeRevision = m_speakerAttributionPresentation.routeRevision + 1; // wraps
    setSpeakerAttributionPresentation(cleared);
}

// ---- Session end --------------------------------------------------------------------------------

QCoro::Task<bool> AppState::checkRefinementOwnership(const QString &sessionID)
{
    // Asks the queue whether it still owns publication for the session, then reports the answer to
    // the observer if there is one. sessionID is a reference used by a coroutine, so the caller
    // must keep the string alive until the task ends; canPublishSpeakerBundle does so with its
    // by-value parameter.
    QPointer<AppState> self(this);
    const bool holds = m_speakerRefinementQueue && m_speakerRefinementQueue->holdsPublicationOwnership(sessionID);
    if (m_speakerRefinementPublicationOwnershipObserver) {
        // Copied to a local so that the callable survives if the state is destroyed while the
        // observer is awaited.
        const auto observer = m_speakerRefinementPublicationOwnershipObserver;
        auto observing = observer(sessionID, holds);
        co_await std::move(observing);
    }
    // The ownership answer dates from before the observer ran. Only the state's survival is tested
    // afterwards.
    co_return self && holds;
}

// The gate that handleSessionEndWithSpeakers passes before it publishes. It is true only if the
// state lives, the session is not deleted and can be loaded, the token is not cancelled and, when
// asked for, the refinement still owns publication. The answer holds only for that moment, so
// callers ask again after further awaits.
QCoro::Task<bool> AppState::canPublishSpeakerBundle(QString sessionID, std::shared_ptr<SessionServiceProtocol> sessionService,
                                                    bool requiresRefinementOwnership, CancellationToken token)
{
    QPointer<AppState> self(this);
    // The test for self comes first because deletedSessionIDs belongs to the state. The lambda is
    // called again after each await, since a deletion, a cancellation or the state's end can
    // arrive while the coroutine is suspended.
    auto refused = [&] { return !self || deletedSessionIDs.contains(sessionID) || token.isCancelled(); };
    if (refused())
        co_return false;
    // Asked before loading, so a refinement that has already lost ownership costs no store access.
    if (requiresRefinementOwnership) {
        auto checking = checkRefinementOwnership(sessionID);
        if (!co_await std::move(checking) || refused())
            co_return false;
    }
    if (!sessionService)
        co_return false;
    std::optional<core::LibrarySession> session;
    try {
        auto loading = sessionService->loadSession(sessionID);
        session = co_await std::move(loading);
    } catch (...) {
        session.reset(); // a failed lookup counts as a missing session
    }
    if (!session || refused())
        co_return false;
    // Ownership can end while the session loads, for instance through markSessionIdentified, so
    // the earlier answer is not enough.
    if (requiresRefinementOwnership) {
        auto checking = checkRefinementOwnership(sessionID);
        if (!co_await std::move(checking) || refused())
            co_return false;
    }
    co_return true;
}

// Takes a finished speaker bundle through storage to the user. It writes the bundle and its
// confirmation, offers it to the current presentation, files the confident matches, then puts it
// in the pending store and either posts a notification or requests the review. The gate is passed
// at the start and again after groups of awaits; a refusal discards the session's pending entry.
QCoro::Task<> AppState::handleSessionEndWithSpeakers(core::SessionSpeakerBundle bundle, bool requiresRefinementOwnership,
                                                     CancellationToken token)
{
    QPointer<AppState> self(this);
    const QString sessionId = bundle.sessionId;
    log().info(QStringLiteral("handleSessionEndWithSpeakers called with %1 speakers, %2 unknown")
                   .arg(bundle.speakerCount())
                   .arg(bundle.unknownSpeakerCount()));
    // Held as a shared pointer of its own, so that the entry can still be discarded after the
    // state has been destroyed.
    const std::shared_ptr<core::PendingSpeakerConfirmationStore> pending = m_pendingSpeakerConfirmationStore;
    // Returning alone would leave an earlier entry for this session in the pending store, such as
    // one made by rememberInFlight.
    if (bundle.isEmpty()) {
        pending->discard(sessionId);
        log().debug(QStringLiteral("Empty speaker bundle, skipping attribution flow"));
        co_return;
    }
    const std::shared_ptr<SessionServiceProtocol> store = makeSessionService();
    QPointer<NotificationCenter> center = m_notificationCenter;

    auto checking = canPublishSpeakerBundle(sessionId, store, requiresRefinementOwnership, token);
    if (!co_await std::move(checking)) {
        pending->discard(sessionId);
        co_return;
    }
    // This write and the next have separate handlers: if one fails, it is logged and the other is
    // still tried. A false result is not an error and only leaves out the log line.
    try {
        auto persisting = store->persistDetectedSpeakerBundle(bundle);
        if (co_await std::move(persisting))
            log().info(QStringLiteral("Persisted detected speaker bundle for session ") + sessionId);
    } catch (...) {
        log().error(QStringLiteral("Persisting detected speaker bundle failed for session ") + sessionId + QStringLiteral(": ")
                    + describe(std::current_exception()));
    }
    try {
        auto persisting = store->persistSpeakerConfirmation(bundle);
        if (co_await std::move(persisting))
            log().info(QStringLiteral("Persisted speaker confirmation for session ") + sessionId);
    } catch (...) {
        log().error(QStringLiteral("Persisting speaker confirmation failed for session ") + sessionId + QStringLiteral(": ")
                    + describe(std::current_exception()));
    }
    // The writes above may have outlasted the state, and the lines below read its members
    // directly.
    if (!self) {
        pending->discard(sessionId);
        co_return;
    }

    // A bundle can be non-empty and still have no speaker data. It ends in this branch, before any
    // matching, notification or review.
    if (bundle.speakerData.isEmpty()) {
        // Speech activity only: kept for the review of unassigned speech, without a prompt.
        if (m_configuration.retainAudio) {
            pending->store(bundle);
            appendPendingSession(sessionId);
        } else {
            pending->discard(sessionId);
        }
        if (center)
            center->post(NotificationNames::sessionDataDidChange(), sessionId);
        co_return;
    }

    // The session may have been deleted or the refinement's ownership ended during the two writes,
    // so the gate is passed again before anything reaches the presentation.
    auto rechecking = canPublishSpeakerBundle(sessionId, store, requiresRefinementOwnership, token);
    if (!co_await std::move(rechecking)) {
        pending->discard(sessionId);
        co_return;
    }
    if (center)
        center->post(NotificationNames::sessionDataDidChange());
    // This clears the pending state of every session, not just this one, because without kept
    // audio none of them is offered for identification.
    if (!m_configuration.retainAudio) {
        clearPendingSpeakerIdentificationState();
        log().info(QStringLiteral("Audio retention disabled, skipping speaker-identification prompts for session ") + sessionId);
        co_return;
    }
    // Only the bundle is replaced; the presentation's session ID stays as it was, so the two can
    // name different sessions. A review that is open or being prepared is left untouched.
    if (!m_speakerAttributionPresentation.isPresented && !m_isPreparingSpeakerAttribution) {
        core::SpeakerAttributionPresentation replaced = m_speakerAttributionPresentation;
        replaced.bundle = bundle;
        setSpeakerAttributionPresentation(replaced);
    }
    try {
        // Listeners were already told of the data change before this step, so they are told again
        // only if mappings were actually written.
        auto filing = store->autoPersistConfidentSpeakerMappings(bundle);
        if (co_await std::move(filing)) {
            log().info(QStringLiteral("Auto-persisted confident known speaker mappings for session ") + sessionId);
            if (center)
                center->post(NotificationNames::sessionDataDidChange());
        }
    } catch (...) {
        log().error(QStringLiteral("Auto-persist of confident speaker mappings failed for session ") + sessionId
                    + QStringLiteral(": ") + describe(std::current_exception()));
    }
    // Filing suspends once more. This last pass keeps a session deleted in the meantime out of the
    // pending store and the list.
    auto lastCheck = canPublishSpeakerBundle(sessionId, store, requiresRefinementOwnership, token);
    if (!co_await std::move(lastCheck)) {
        pending->discard(sessionId);
        co_return;
    }

    // Known speakers alone need no prompt, but speech activity may still need review. Two known
    // speakers without activity intervals are stored and not listed; with one interval the session
    // is listed too.
    if (!bundle.hasUnknownSpeakers()) {
        pending->store(bundle);
        if (!bundle.activityIntervals.isEmpty())
            appendPendingSession(sessionId);
        log().debug(QStringLiteral("All speakers have confident matches, skipping notification"));
        co_return;
    }
    pending->store(bundle);
    // appendPendingSession ignores duplicates itself; the test here keeps the log line for
    // sessions that are really new.
    if (!m_sessionsNeedingSpeakerIdentification.contains(sessionId)) {
        appendPendingSession(sessionId);
        log().debug(QStringLiteral("Added session ") + sessionId + QStringLiteral(" to pending identification list (total: ")
                    + QString::number(m_sessionsNeedingSpeakerIdentification.size()) + QLatin1Char(')'));
    }
    // With automatic showing off, the user gets a notification instead of the review. The service
    // is held locally during the await, and nothing after it touches the state, so self is not
    // tested again.
    if (!m_configuration.general.autoShowSpeakerIdentification) {
        if (const std::shared_ptr<NotificationServiceProtocol> notifications = m_notificationService) {
            auto posting = notifications->post(NotificationEvent::UnknownSpeakers{bundle.unknownSpeakerCount(), sessionId});
            co_await std::move(posting);
        }
        log().info(QStringLiteral("Posted unknown speakers notification for session ") + sessionId);
        co_return;
    }
    // A review of this session that is open or being prepared keeps the user's work: the
    // newer bundle waits in the pending store for the next request.
    const core::SpeakerAttributionPresentation &shown = m_speakerAttributionPresentation;
    // Both parts must hold: the same session, and a review that is open or in preparation. A
    // review of another session does not match, and the request below goes ahead.
    if (shown.sessionID && *shown.sessionID == sessionId && (shown.isPresented || m_isPreparingSpeakerAttribution)) {
        log().info(QStringLiteral("Speaker identification for session ") + sessionId
                   + QStringLiteral(" is open; the refined speakers wait"));
        co_return;
    }
    requestSpeakerAttribution(sessionId, core::LibraryWorkspaceRoute::sessions({sessionId}), bundle, false, std::nullopt);
    log().info(QStringLiteral("Auto-showing speaker attribution sheet for session ") + sessionId);
}

// ---- Startup scan, clearing, deletions, identified ----------------------------------------------

QCoro::Task<> AppState::scanForPendingSpeakersOnStartup(CancellationToken token)
{
    // Restores what earlier runs left unanswered, in two passes: first the session IDs go into the
    // list, then each stored bundle is loaded into the pending store. The list is therefore
    // complete before the slower loading begins, and a bundle that fails to load does not take its
    // session off the list.
    QPointer<AppState> self(this);
    if (token.isCancelled())
        co_return;
    if (!m_configuration.retainAudio) {
        clearPendingSpeakerIdentificationState();
        co_return;
    }
    const std::shared_ptr<SessionServiceProtocol> store = makeSessionService();
    if (!store)
        co_return;
    QStringList found;
    try {
        auto listing = store->sessionIdsWithPendingSpeakerConfirmation();
        found = co_await std::move(listing);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A cancelled scan is an ordinary end and is not logged as an error.
        if (!isCancellation(error))
            log().error(QStringLiteral("Startup scan for pending speakers failed: ") + describe(error));
        co_return;
    }
    if (!self || token.isCancelled() || found.isEmpty())
        co_return;
    // A retried bootstrap scans again: only sessions not yet listed are added.
    QStringList next = m_sessionsNeedingSpeakerIdentification;
    // The set answers membership while the list keeps the order. With A listed and A, B, B found,
    // the result is A, B: the set also catches repeats within what was found. Sessions deleted
    // during the scan are left out.
    QSet<QString> listed(next.begin(), next.end());
    for (const QString &id : std::as_const(found)) {
        if (!listed.contains(id) && !deletedSessionIDs.contains(id)) {
            listed.insert(id);
            next.append(id);
        }
    }
    // Set in one go, so observers get at most one signal however many sessions were added.
    setSessionsNeedingSpeakerIdentification(next);
    // The number is what the store returned, including sessions already listed or deleted.
    log().info(QStringLiteral("Startup scan found %1 sessions with pending speakers").arg(found.size()));
    // The loop uses only this pointer, the session store and the found IDs, so it can finish even
    // if the state is destroyed between two loads.
    const std::shared_ptr<core::PendingSpeakerConfirmationStore> pending = m_pendingSpeakerConfirmationStore;
    for (const QString &id : std::as_const(found)) {
        // The handler sits inside the loop so that one unreadable confirmation does not stop the
        // rest.
        try {
            auto loading = store->loadSpeakerConfirmation(id);
            if (const std::optional<core::SessionSpeakerBundle> bundle = co_await std::move(loading))
                pending->store(*bundle);
        } catch (...) {
            log().error(QStringLiteral("Startup load of speaker confirmation failed for ") + id + QStringLiteral(": ")
                        + describe(std::current_exception()));
        }
    }
}

// Used when audio retention is off, both by the startup scan and at a session's end. It covers all
// sessions: the list, the stored bundles, a review in preparation, the current presentation and
// the error shown for it.
void AppState::clearPendingSpeakerIdentificationState()
{
    setSessionsNeedingSpeakerIdentification({});
    m_pendingSpeakerConfirmationStore->discardAll();
    cancelSpeakerAttributionPreparation();
    setPresentationCleared();
    setSpeakerAttributionPrepareError(std::nullopt);
}

// Works in two parts. The deleted IDs are recorded and the visible state is corrected before this
// returns, while queue and store cleanup is queued for a later turn of the event loop.
void AppState::removeDeletedSessionsFromPendingSpeakerIdentification(const QSet<QString> &sessionIds)
{
    if (sessionIds.isEmpty())
        return;
    // Recorded before anything else, so that a session end suspended in an await finds the ID at
    // its next gate and publishes nothing.
    deletedSessionIDs.unite(sessionIds);
    for (const QString &id : sessionIds)
        m_pendingSpeakerConfirmationStore->tombstone(id);

    // The stores and queues are cleaned up after this returns.
    QPointer<AppState> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, sessionIds] {
            if (!self)
                return;
            // Refinement jobs are cancelled first, before the asynchronous removal from the
            // compression queue begins.
            if (self->m_speakerRefinementQueue)
                self->m_speakerRefinementQueue->cancelJobs(sessionIds);
            // This coroutine lambda captures nothing and takes its data as parameters. Parameters
            // are copied into the coroutine's frame, whereas captures would live in the lambda
            // object, which is gone once the first suspension returns to the event loop.
            [](QPointer<AppState> self, QSet<QString> ids) -> QCoro::Task<> {
                if (!self)
                    co_return;
                auto removing = self->audioCompressQueue().remove(ids);
                co_await std::move(removing);
                // The state may have gone during the removal. Without initialized speaker services
                // the stored confirmations are not touched.
                if (!self || !self->m_speakerServices->isInitialized())
                    co_return;
                const std::shared_ptr<SessionServiceProtocol> store = self->makeSessionService();
                if (!store)
                    co_return;
                for (const QString &id : std::as_const(ids)) {
                    // Handled per session, so one failed discard does not keep the others from
                    // being tried.
                    try {
                        auto discarding = store->discardSpeakerConfirmation(id);
                        co_await std::move(discarding);
                    } catch (...) {
                        log().error(QStringLiteral("Discarding speaker confirmation after delete failed for ") + id + QStringLiteral(": ")
                                    + describe(std::current_exception()));
                    }
                }
            }(self, sessionIds);
        },
        Qt::QueuedConnection);

    QStringList remaining;
    for (const QString &id : std::as_const(m_sessionsNeedingSpeakerIdentification)) {
        if (!sessionIds.contains(id))
            remaining.append(id);
    }
    // Must be taken before the list is replaced on the next line. With five sessions listed and
    // two of them deleted, three remain and this is 2; deleted sessions that were never listed do
    // not count.
    const qsizetype removed = m_sessionsNeedingSpeakerIdentification.size() - remaining.size();
    setSessionsNeedingSpeakerIdentification(remaining);

    const core::SpeakerAttributionPresentation presentation = m_speakerAttributionPresentation;
    const bool presentationDeleted = presentation.sessionID && sessionIds.contains(*presentation.sessionID);
    // Both IDs are tested because a session's end can replace the bundle alone, leaving it from
    // another session than the presentation's own ID.
    if (presentationDeleted || (presentation.bundle && sessionIds.contains(presentation.bundle->sessionId))) {
        cancelSpeakerAttributionPreparation();
        setPresentationCleared();
    }
    QStringList waiting;
    for (const QString &id : std::as_const(pendingLibrarySessionIds)) {
        if (!sessionIds.contains(id))
            waiting.append(id);
    }
    pendingLibrarySessionIds = waiting;
    // The library request is withdrawn only if no other session waits for it and the
    // presentation's own session was deleted. A match through the bundle alone does not withdraw
    // it.
    if (pendingLibrarySessionIds.isEmpty() && presentationDeleted)
        setShouldOpenLibrary(false);
    if (removed > 0)
        log().debug(QStringLiteral("Removed %1 deleted session(s) from pending speaker identification list").arg(removed));
}

void AppState::markSessionIdentified(const QString &sessionId)
{
    // Works on a copy so that the setter can compare old and new. For a session that is not listed
    // nothing changes and no signal is sent, but the steps below still run.
    QStringList remaining = m_sessionsNeedingSpeakerIdentification;
    remaining.removeAll(sessionId);
    setSessionsNeedingSpeakerIdentification(remaining);
    // Drops the waiting bundle too, so an answered session leaves both the list and the pending
    // store.
    m_pendingSpeakerConfirmationStore->discard(sessionId);
    // What the user saved or skipped is final: a refinement still running for the session
    // publishes nothing over it.
    if (m_speakerRefinementQueue)
        m_speakerRefinementQueue->endOwnership(sessionId);
    log().debug(QStringLiteral("Marked session ") + sessionId + QStringLiteral(" as identified (remaining: ")
                + QString::number(remaining.size()) + QLatin1Char(')'));
}

} // namespace orvella
