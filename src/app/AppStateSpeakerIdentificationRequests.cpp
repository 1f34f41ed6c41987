// Requests to identify one session's speakers: the bundle at hand is shown at once, otherwise a
// preparation waits for a running background pass, loads the stored analysis or analyses the
// session afresh (asking first when only compressed audio is left), with progress.
#include "app/AppState.h"

#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/compression/AudioPayloadFormat.h"
#include "core/library/BlockingWork.h"
#include "core/library/LibrarySession.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"
#include "platform/SessionDiarizationServiceProtocol.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/IsCancellation.h"

#include <QCoreApplication>

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

QString unavailableText() { return QStringLiteral("Audio retention disabled, speaker identification is unavailable"); }

} // namespace

// What a preparation captures when it starts.
struct AppState::SpeakerAttributionPreparationInputs
{
    // Key of this preparation in the task map, and the value compared with
    // m_speakerAttributionPreparationID to tell whether it is still the current one.
    QUuid id;
    QString sessionID;
    // Taken when the request is made, so whether to wait for a background pass is judged by the
    // state at that moment.
    core::PendingSpeakerConfirmationStore::Decision decision;
    // When true, existing bundles are passed over and the session is analysed again.
    bool rerun = false;
    std::optional<core::SessionSpeakerBundle> bundleAtHand;
    // Left null when m_speakerAttributionPreparation is set, since that function then does the
    // analysis.
    std::shared_ptr<const SessionDiarizationServiceProtocol> diarization;
    // The analysis revision for which the use of compressed audio was accepted; empty when the
    // question has not been answered.
    std::optional<core::SpeakerAnalysisRevision> acceptedLowerFidelityRevision;
    core::LibraryWorkspaceRoute route = core::LibraryWorkspaceRoute::settings(); // the request's
    // Shares its cancellation with the handle in the task map, so cancelling the handle is seen
    // here.
    CancellationToken token;
};

// ---- Published members --------------------------------------------------------------------------

void AppState::setPreparingSpeakerAttribution(bool value)
{
    if (m_isPreparingSpeakerAttribution == value)
        return;
    m_isPreparingSpeakerAttribution = value;
    emit isPreparingSpeakerAttributionChanged(value);
}

void AppState::setSpeakerAttributionProgress(double value)
{
    // The exact comparison only filters out repeats of the same value; any real step is still
    // announced.
    if (m_speakerAttributionProgress == value)
        return;
    m_speakerAttributionProgress = value;
    emit speakerAttributionProgressChanged(value);
}

void AppState::setSpeakerAttributionPrepareError(const std::optional<QString> &error)
{
    if (m_speakerAttributionPrepareError == error)
        return;
    m_speakerAttributionPrepareError = error;
    emit speakerAttributionPrepareErrorChanged();
}

void AppState::setSpeakerAnalysisWarning(const std::optional<SpeakerAnalysisWarning> &warning)
{
    if (m_speakerAnalysisWarning == warning)
        return;
    m_speakerAnalysisWarning = warning;
    emit speakerAnalysisWarningChanged();
}

void AppState::setSpeakerAnalysisWarningPresentedValue(bool value)
{
    if (m_speakerAnalysisWarningPresented == value)
        return;
    m_speakerAnalysisWarningPresented = value;
    emit speakerAnalysisWarningPresentedChanged(value);
}

// ---- Requests -----------------------------------------------------------------------------------

void AppState::openFirstPendingSpeakerAttribution()
{
    // With retention switched off, pending entries cannot be worked through, so they are cleared
    // instead of being left on offer.
    if (!m_configuration.retainAudio) {
        clearPendingSpeakerIdentificationState();
        log().info(unavailableText());
        return;
    }
    if (m_sessionsNeedingSpeakerIdentification.isEmpty()) {
        log().error(QStringLiteral("No pending sessions to open for speaker attribution"));
        return;
    }
    const QString first = m_sessionsNeedingSpeakerIdentification.first();
    requestSpeakerAttribution(first, core::LibraryWorkspaceRoute::session(first), std::nullopt, false, std::nullopt);
}

void AppState::requestSpeakerAttribution(const QString &sessionID, const core::LibraryWorkspaceRoute &route,
                                         std::optional<core::SessionSpeakerBundle> bundle, bool rerun,
                                         std::optional<core::SpeakerAnalysisRevision> acceptedLowerFidelityRevision)
{
    // Raised before any check, so even a refused request makes an open compressed-audio warning
    // outdated: its answer is accepted only while the numbers match.
    ++m_speakerAttributionRequestRevision; // wraps
    if (!m_configuration.retainAudio) {
        clearPendingSpeakerIdentificationState();
        log().info(unavailableText());
        return;
    }
    if (deletedSessionIDs.contains(sessionID))
        return;
    // Only the mismatched bundle is dropped. The request goes on as if none had been passed, so
    // one session's speakers are not shown under another.
    if (bundle && bundle->sessionId != sessionID) {
        log().error(QStringLiteral("Ignoring speaker bundle for session ") + bundle->sessionId + QStringLiteral(" while opening ")
                    + sessionID);
        bundle.reset();
    }
    const core::PendingSpeakerConfirmationStore::Decision decision =
        m_pendingSpeakerConfirmationStore->decision(sessionID, m_sessionsNeedingSpeakerIdentification.contains(sessionID));
    // The order of preference is the bundle passed in, then the one already presented for this
    // session, then the one held by the pending store.
    std::optional<core::SessionSpeakerBundle> atHand = bundle;
    if (!atHand && m_speakerAttributionPresentation.bundle && m_speakerAttributionPresentation.bundle->sessionId == sessionID)
        atHand = m_speakerAttributionPresentation.bundle;
    if (!atHand && decision.bundle())
        atHand = *decision.bundle();

    // Has to come before the new id is registered below, because it resets the current id, the
    // preparing flag and the progress.
    cancelSpeakerAttributionPreparation();
    // One write per request, with its final value: an intermediate reset would close an open
    // sheet (and could start its deferred re-analysis) before the new bundle arrives.
    core::SpeakerAttributionPresentation next = m_speakerAttributionPresentation;
    next.sessionID = sessionID;
    next.route = route;
    // Raised even if the route is the same, so a repeated request for one session still produces a
    // different presentation value.
    next.routeRevision = next.routeRevision + 1; // wraps
    next.bundle.reset();
    next.replacementRevision.reset();
    next.isPresented = false;
    // A rerun does not present the bundle at hand, even if there is one, because the caller asked
    // for a new analysis.
    const bool presentAtOnce = !rerun && atHand;
    if (presentAtOnce)
        next = next.presenting(*atHand);
    setSpeakerAttributionPresentation(next);
    setShouldOpenLibrary(true);
    setSpeakerAttributionPrepareError(std::nullopt);
    // Nothing needs preparing. The cancellation above has already left no current preparation and
    // the progress at 0.
    if (presentAtOnce)
        return;

    SpeakerAttributionPreparationInputs inputs;
    // The service is fetched only when no replacement function is set. A null result is not an
    // error yet, because a stored bundle can still be shown without it.
    if (!m_speakerAttributionPreparation)
        inputs.diarization = diarizationService();
    inputs.id = QUuid::createUuid();
    inputs.sessionID = sessionID;
    inputs.decision = decision;
    inputs.rerun = rerun;
    inputs.bundleAtHand = atHand;
    inputs.acceptedLowerFidelityRevision = acceptedLowerFidelityRevision;
    inputs.route = route;
    // Registered before it starts: a preparation that ends without suspending still finds its
    // entry to remove.
    TaskHandle handle;
    inputs.token = handle.token();
    m_speakerAttributionPreparationID = inputs.id;
    m_speakerAttributionPreparationTasks.emplace(inputs.id, handle);
    // Set before the start, because a preparation that ends without suspending clears the flag
    // itself; setting it afterwards would leave it on with nothing running.
    setPreparingSpeakerAttribution(true);
    setSpeakerAttributionProgress(0);
    runSpeakerAttributionPreparation(std::move(inputs));
}

// ---- Bookkeeping --------------------------------------------------------------------------------

bool AppState::isCurrentSpeakerAttributionPreparation(const QUuid &id, const QString &sessionID,
                                                      const CancellationToken &token) const
{
    // A preparation stops being current as soon as another id is registered, another session is
    // presented or its token is cancelled. Results and progress from one that fails this test must
    // not reach the published state.
    return m_speakerAttributionPreparationID == id && m_speakerAttributionPresentation.sessionID == sessionID
        && !token.isCancelled();
}

void AppState::cancelSpeakerAttributionPreparation()
{
    // An open warning belongs to the request being replaced, so it is withdrawn even if no
    // preparation is running any more.
    setSpeakerAnalysisWarning(std::nullopt);
    setSpeakerAnalysisWarningPresentedValue(false);
    if (m_speakerAttributionPreparationID) {
        // The entry stays in the map after the cancel. The preparation removes it itself through
        // finishSpeakerAttributionPreparation when it winds down.
        const auto task = m_speakerAttributionPreparationTasks.find(*m_speakerAttributionPreparationID);
        // The cancellation also reaches the analysis, which stops at its next check.
        if (task != m_speakerAttributionPreparationTasks.end())
            task->second.cancel();
    }
    m_speakerAttributionPreparationID.reset();
    setPreparingSpeakerAttribution(false);
    setSpeakerAttributionProgress(0);
}

void AppState::finishSpeakerAttributionPreparation(const QUuid &id)
{
    // The preparation's own entry goes in every case, but the shared flag and progress are reset
    // only by the current one. If B has replaced A, A's late finish removes A's entry and leaves
    // B's progress alone.
    m_speakerAttributionPreparationTasks.erase(id);
    if (m_speakerAttributionPreparationID != id)
        return;
    m_speakerAttributionPreparationID.reset();
    setPreparingSpeakerAttribution(false);
    setSpeakerAttributionProgress(0);
}

std::function<void(double)> AppState::speakerAttributionProgressCallback(const QUuid &id, const QString &sessionID,
                                                                          const CancellationToken &token)
{
    QPointer<AppState> self(this);
    // Called on the analysing thread: the value reaches the state on the main thread, and only
    // while its preparation is current.
    return [self, id, sessionID, token](double value) {
        // Currency is judged on delivery, so a value posted just before a cancellation is dropped
        // when it arrives.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, sessionID, token, value] {
                if (self && self->isCurrentSpeakerAttributionPreparation(id, sessionID, token))
                    self->setSpeakerAttributionProgress(value);
            },
            Qt::QueuedConnection);
    };
}

// ---- The preparation ----------------------------------------------------------------------------

QCoro::Task<> AppState::runSpeakerAttributionPreparation(SpeakerAttributionPreparationInputs inputs)
{
    // The steps run from cheap to costly: wait for a background pass, show a stored bundle, ask
    // about compressed audio, and only then analyse. Every exit with the AppState alive calls
    // finishSpeakerAttributionPreparation, or the task entry and the preparing flag would be left
    // behind. The exits without it need no cleanup, since that state went with the object.
    QPointer<AppState> self(this);
    const QUuid id = inputs.id;
    const QString sessionID = inputs.sessionID;
    const CancellationToken token = inputs.token;
    const std::shared_ptr<core::PendingSpeakerConfirmationStore> pending = m_pendingSpeakerConfirmationStore;
    // True while this preparation may still write to the published state. The lambda below also
    // demands that the session has not been deleted.
    const auto current = [&] { return self && self->isCurrentSpeakerAttributionPreparation(id, sessionID, token); };
    const auto usable = [&] { return current() && !self->deletedSessionIDs.contains(sessionID); };

    try {
        // A pass already under way for this session is waited for rather than repeated; the store
        // is read only afterwards, so a bundle saved by that pass can be used.
        if (inputs.decision.isBackgroundPassInFlight()) {
            auto joining = speakerRefinementQueue().joinBackgroundPass(sessionID);
            co_await std::move(joining);
            auto waiting = pending->waitForBackgroundPass(sessionID);
            co_await std::move(waiting);
            auto waitingAgain = pending->waitForBackgroundPass(sessionID);
            co_await std::move(waitingAgain);
            if (!self)
                co_return;
        }

        const std::shared_ptr<SessionServiceProtocol> store = makeSessionService();
        // Ends in the catch block below, which publishes the description as the prepare error if
        // the preparation is still current.
        if (!store)
            throw LibraryInitializationError();
        auto loadingStored = store->loadSpeakerBundle(sessionID);
        const std::optional<core::SessionSpeakerBundle> stored = co_await std::move(loadingStored);
        if (!self)
            co_return;
        if (!usable()) {
            finishSpeakerAttributionPreparation(id);
            co_return;
        }

        // The bundle in the store takes precedence over those held in memory. Any hit ends the
        // preparation without an analysis; a rerun skips this step.
        if (!inputs.rerun) {
            std::optional<core::SessionSpeakerBundle> shown = stored;
            if (!shown)
                shown = inputs.bundleAtHand;
            if (!shown)
                shown = pending->storedBundle(sessionID);
            if (shown) {
                setSpeakerAttributionPresentation(m_speakerAttributionPresentation.presenting(*shown));
                finishSpeakerAttributionPreparation(id);
                co_return;
            }
        }
        // Tested only after the search for an existing bundle, so a missing diarization service
        // blocks a new analysis but not the display of an earlier result.
        if (!inputs.diarization && !m_speakerAttributionPreparation) {
            setSpeakerAttributionPrepareError(QStringLiteral("Speaker diarization is not available."));
            finishSpeakerAttributionPreparation(id);
            co_return;
        }

        // Read before the analysis starts, and used for the consent check, the preview and the
        // presentation, so all three refer to the same state of the session.
        auto readingRevision = store->currentSpeakerAnalysisRevision(sessionID);
        const core::SpeakerAnalysisRevision revision = co_await std::move(readingRevision);
        if (!self)
            co_return;
        auto readingFormat = store->audioPayloadFormat(sessionID);
        const std::optional<core::AudioPayloadFormat> format = co_await std::move(readingFormat);
        if (!self)
            co_return;
        if (!usable()) {
            finishSpeakerAttributionPreparation(id);
            co_return;
        }
        // Consent holds for one revision. If revision R was accepted and R is still current, the
        // analysis goes ahead; if the revision has changed since, the question is asked again. An
        // unknown format does not raise it.
        if (format && core::isCompressed(*format)
            && (!inputs.acceptedLowerFidelityRevision || !(*inputs.acceptedLowerFidelityRevision == revision))) {
            // The route and the request number travel with the warning, so the answer can be
            // matched to this request and the request repeated. This preparation ends here, and an
            // acceptance starts a new one.
            setSpeakerAnalysisWarning(SpeakerAnalysisWarning{QUuid::createUuid(), sessionID, inputs.route, revision,
                                                             m_speakerAttributionRequestRevision});
            setSpeakerAnalysisWarningPresentedValue(true);
            finishSpeakerAttributionPreparation(id);
            co_return;
        }

        const std::function<void(double)> progress = speakerAttributionProgressCallback(id, sessionID, token);
        core::SessionSpeakerBundle fresh;
        // The replacement function covers only the loading and the analysis; the compressed-audio
        // question before it and the preview after it apply either way.
        if (m_speakerAttributionPreparation) {
            const auto preparation = m_speakerAttributionPreparation;
            auto preparing = preparation(sessionID, progress, token);
            fresh = co_await std::move(preparing);
            if (!self)
                co_return;
            if (!usable()) {
                finishSpeakerAttributionPreparation(id);
                co_return;
            }
        } else {
            const std::shared_ptr<SessionServiceProtocol> lookup = makeSessionService();
            if (!lookup)
                throw LibraryInitializationError();
            auto loadingSession = lookup->loadSession(sessionID);
            const std::optional<core::LibrarySession> session = co_await std::move(loadingSession);
            if (!self)
                co_return;
            if (!session) {
                // The pending list and the error message belong to the current request, so a
                // superseded preparation leaves them untouched and only cleans up after itself.
                if (current()) {
                    QStringList remaining = m_sessionsNeedingSpeakerIdentification;
                    remaining.removeAll(sessionID);
                    setSessionsNeedingSpeakerIdentification(remaining);
                    setSpeakerAttributionPrepareError(QStringLiteral("Session is no longer available."));
                    log().error(QStringLiteral("Pending session ") + sessionID + QStringLiteral(" not found, removed from pending list"));
                }
                finishSpeakerAttributionPreparation(id);
                co_return;
            }
            auto loadingEntries = lookup->loadTranscriptEntries(sessionID);
            const QList<core::TranscriptEntry> entries = co_await std::move(loadingEntries);
            if (!self)
                co_return;
            // Throws when the request has been cancelled, which avoids starting a long analysis
            // for nothing. The catch block treats this as a quiet end.
            token.checkCancellation();
            // The request's cancellation reaches the analysis: a superseded one stops.
            const std::shared_ptr<const SessionDiarizationServiceProtocol> diarization = inputs.diarization;
            const core::LibrarySession analysed = *session;
            auto analysing = core::detail::startBlocking(
                [diarization, analysed, entries, progress, token] { return diarization->analyzeSpeakers(analysed, entries, progress, token); });
            fresh = (co_await analysing).take();
            if (!self)
                co_return;
            // A superseded preparation stops here and spares the second lookup. Deletion is tested
            // after that lookup, together with its result.
            if (!current()) {
                finishSpeakerAttributionPreparation(id);
                co_return;
            }
            const std::shared_ptr<SessionServiceProtocol> again = makeSessionService();
            if (!again)
                throw LibraryInitializationError();
            // The session can disappear while the analysis runs, so it must still be found before
            // a preview is built for it.
            auto lookingAgain = again->loadSession(sessionID);
            const std::optional<core::LibrarySession> still = co_await std::move(lookingAgain);
            if (!self)
                co_return;
            if (!still || !usable()) {
                finishSpeakerAttributionPreparation(id);
                co_return;
            }
        }

        // The preview made by the store is presented, not the raw analysis, together with the
        // revision read before the analysis began.
        auto previewing = store->speakerAnalysisPreview(fresh, revision);
        const core::SessionSpeakerBundle preview = co_await std::move(previewing);
        if (!self)
            co_return;
        // The preview call suspended too, so a result that has been overtaken is dropped here,
        // while the cleanup below still runs.
        if (usable()) {
            setSpeakerAttributionPresentation(m_speakerAttributionPresentation.presenting(preview, revision));
            log().info(QStringLiteral("Prepared speaker analysis preview for session ") + sessionID);
        }
        finishSpeakerAttributionPreparation(id);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self)
            co_return;
        // Cancellations and errors of a superseded preparation are not shown, because the message
        // would appear under a request it does not belong to.
        if (!isCancellation(error) && current()) {
            const QString description = errorDescription(error);
            setSpeakerAttributionPrepareError(description);
            log().error(QStringLiteral("Failed to prepare speaker attribution for session ") + sessionID + QStringLiteral(": ")
                        + description);
        }
        finishSpeakerAttributionPreparation(id);
    }
}

// ---- The compressed-audio question --------------------------------------------------------------

void AppState::setSpeakerAnalysisWarningPresented(bool presented, std::optional<QUuid> id)
{
    // Only the warning with this id may be shown or hidden, so a late close from an earlier one
    // cannot hide its successor.
    if (!id || !m_speakerAnalysisWarning || m_speakerAnalysisWarning->id != *id)
        return;
    setSpeakerAnalysisWarningPresentedValue(presented);
}

void AppState::respondToSpeakerAnalysisWarning(QUuid id, bool proceed)
{
    // The answer counts only if the warning is still the open one, no further request has been
    // made since and its session is still presented. Otherwise it is ignored and nothing changes.
    if (!m_speakerAnalysisWarning || m_speakerAnalysisWarning->id != id
        || m_speakerAnalysisWarning->requestRevision != m_speakerAttributionRequestRevision
        || m_speakerAttributionPresentation.sessionID != m_speakerAnalysisWarning->sessionID)
        return;
    // Copied first, because the next call empties the member while its values are still needed.
    const SpeakerAnalysisWarning warning = *m_speakerAnalysisWarning;
    setSpeakerAnalysisWarning(std::nullopt);
    setSpeakerAnalysisWarningPresentedValue(false);
    // Accepting repeats the request as a rerun with the accepted revision, which gets past the
    // compressed-audio question as long as the revision has not changed. Declining dismisses the
    // presentation for that session.
    if (proceed)
        requestSpeakerAttribution(warning.sessionID, warning.route, std::nullopt, true, warning.analysisRevision);
    else
        setSpeakerAttributionPresentation(m_speakerAttributionPresentation.dismissing(warning.sessionID));
}

} // namespace orvella
