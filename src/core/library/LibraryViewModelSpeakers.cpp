// The speakers of the library model: removal, forgetting, renaming, merging, history, filing,
// and the speaker analysis behind "Edit Speakers".
#include "core/library/LibraryViewModel.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibraryFolderTree.h"
#include "core/library/SpeakerMemoryService.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/Logger.h"
#include "platform/SessionDiarizationServiceProtocol.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("LibraryModel")};
    return logger;
}

QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("LibraryViewModel", text, comment);
}

// Returned by value because the callers differ: removeSpeaker and forgetSpeaker throw it, while
// forgetSpeakers only shows its text.
SessionServiceError noDataRightsService()
{
    return SessionServiceError(tr("Speakers cannot be removed or forgotten until the library is fully open."));
}

// The label with a merged speaker's reference replaced by the primary's, in the same form.
QString rewrittenReference(const QString &label, const QSet<QUuid> &merged, const QUuid &primary)
{
    const auto id = LibraryViewModel::speakerReference(label);
    // Labels that are plain names, or that refer to a speaker outside the merge, come back
    // unchanged, so it is harmless to run this over a label twice.
    if (!id || !merged.contains(*id))
        return label;
    const QString primaryText = primary.toString(QUuid::WithoutBraces);
    // A prefixed label stays prefixed and a bare id stays bare. The prefix is matched in any case
    // and after trimming, but written back in lower case without the surrounding blanks.
    return label.trimmed().startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive) ? QStringLiteral("uuid:") + primaryText
                                                                                     : primaryText;
}

} // namespace

// ---- removing, forgetting, renaming -------------------------------------------------------------

QCoro::Task<> LibraryViewModel::removeSpeaker(QUuid id)
{
    // Failures here are thrown on to the caller and set no error message. The library is reloaded
    // only after the service has finished, so a failed removal leaves the lists as they were.
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<GDPRComplianceServiceProtocol> rights = m_gdprService;
    if (!rights)
        throw noDataRightsService();
    auto removing = rights->removeSpeaker(id);
    co_await std::move(removing);
    if (!self)
        co_return;
    co_await loadData();
}

QCoro::Task<> LibraryViewModel::forgetSpeaker(QUuid id)
{
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<GDPRComplianceServiceProtocol> rights = m_gdprService;
    if (!rights)
        throw noDataRightsService();
    auto forgetting = rights->forgetSpeaker(id, ForgetOption::deleteSessions);
    co_await std::move(forgetting);
    if (!self)
        co_return;
    // The option passed above deletes sessions along with the speaker, and the one now playing may
    // be among them. Playback stops before the reload, and only when the service did not throw.
    stopPlayback();
    co_await loadData();
}

// Unlike forgetSpeaker this goes on after a failure and throws none of them. For three ids of
// which the second fails, it reports one error, reloads the library and returns 2.
QCoro::Task<int> LibraryViewModel::forgetSpeakers(QSet<QUuid> ids)
{
    QPointer<LibraryViewModel> self(this);
    const std::shared_ptr<GDPRComplianceServiceProtocol> rights = m_gdprService;
    if (!rights) {
        setErrorMessage(noDataRightsService().localizedDescription());
        co_return 0;
    }
    int forgotten = 0;
    std::exception_ptr firstFailure;
    for (const QUuid &id : std::as_const(ids)) {
        try {
            auto forgetting = rights->forgetSpeaker(id, ForgetOption::deleteSessions);
            co_await std::move(forgetting);
            ++forgotten;
        } catch (...) {
            // Later failures are dropped, so the user sees one message however many ids fail.
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
        // Stops with the count so far; ids not yet reached are not forgotten once the model is
        // gone.
        if (!self)
            co_return forgotten;
    }
    if (firstFailure)
        reportError(tr("Some speakers could not be forgotten"), firstFailure);
    // When all ids failed, playback goes on and no reload is made.
    if (forgotten > 0) {
        stopPlayback();
        co_await loadData();
    }
    co_return forgotten;
}

QCoro::Task<> LibraryViewModel::renameSpeaker(QUuid id, QString newName)
{
    QPointer<LibraryViewModel> self(this);
    // Trimmed before the empty test, so a name of blanks is refused too, and the trimmed form is
    // the one stored.
    const QString name = newName.trimmed();
    if (name.isEmpty())
        throw SessionServiceError(tr("A speaker needs a name."));
    // The speaker itself is skipped, so changing only the case of its own name, from anna to Anna,
    // is allowed. For another speaker the same two names count as equal.
    for (const auto &speaker : std::as_const(m_speakers)) {
        // Two speakers of one name could no longer be told apart in filters and menus.
        if (speaker.id != id && speaker.name.trimmed().compare(name, Qt::CaseInsensitive) == 0)
            throw SessionServiceError(tr("Another speaker is already named “%1”.", "Refusal of a duplicate speaker name").arg(speaker.name));
    }
    const std::shared_ptr<SpeakerMemoryService> memory = m_speakerMemoryService;
    // A service that exists but is not attached is treated like none at all.
    if (!memory || !memory->isAttached())
        throw LibraryNotOpenError();
    auto renaming = memory->renameSpeaker(id, name);
    co_await std::move(renaming);
    if (!self)
        co_return;
    co_await loadData();
}

// ---- merging ------------------------------------------------------------------------------------

void LibraryViewModel::setSpeakersToMerge(QList<StoredSpeaker> speakers)
{
    if (assignValue(m_speakersToMerge, std::move(speakers)))
        emit speakersToMergeChanged();
}

void LibraryViewModel::setShowMergeSheet(bool show)
{
    if (assignValue(m_showMergeSheet, show))
        emit showMergeSheetChanged();
}

// Flag and progress signal separately: during a merge the flag stays true while the progress
// moves, so only the progress signal is sent.
void LibraryViewModel::setMergeState(bool merging, double progress)
{
    if (assignValue(m_isMerging, merging))
        emit isMergingChanged();
    if (assignValue(m_mergeProgress, progress))
        emit mergeProgressChanged();
}

void LibraryViewModel::setMergeError(const std::optional<QString> &error)
{
    if (assignValue(m_mergeError, error))
        emit mergeErrorChanged();
}

// Only prepares the merge and opens the sheet; nothing stored changes until executeMerge runs with
// the speaker to keep.
void LibraryViewModel::initiateMerge(const QSet<QUuid> &speakerIds)
{
    QList<StoredSpeaker> chosen;
    for (const auto &speaker : std::as_const(m_speakers))
        if (speakerIds.contains(speaker.id))
            chosen.append(speaker);
    // Counted after the lookup, because ids that are no longer in the library drop out: two ids of
    // which one is gone leave a single speaker, which cannot be merged.
    if (chosen.size() < 2) {
        setErrorMessage(tr("Choose at least two speakers to merge."));
        return;
    }
    setSpeakersToMerge(std::move(chosen));
    // Clears the message of an earlier attempt before the sheet appears.
    setMergeError(std::nullopt);
    setShowMergeSheet(true);
}

// Folds the speakers chosen in initiateMerge into the primary one. It first rewrites the sessions
// that name them, one by one, then merges the speakers themselves. Problems go to the merge error
// and are not thrown.
QCoro::Task<> LibraryViewModel::executeMerge(QUuid primaryId)
{
    QPointer<LibraryViewModel> self(this);
    // The flag is set below before the first suspension, so a second call during a running merge
    // returns here.
    if (m_isMerging)
        co_return;
    QSet<QUuid> others;
    bool hasPrimary = false;
    for (const auto &speaker : std::as_const(m_speakersToMerge)) {
        if (speaker.id == primaryId)
            hasPrimary = true;
        else
            others.insert(speaker.id);
    }
    // The primary must be one of the chosen speakers, and at least one other must be left to merge
    // into it.
    if (!hasPrimary || others.isEmpty()) {
        setMergeError(tr("Choose the speaker to keep."));
        co_return;
    }
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    const std::shared_ptr<SpeakerMemoryService> memory = m_speakerMemoryService;
    // Tested before the merging state is set, so this early return has nothing to undo.
    if (!service || !memory || !memory->isAttached()) {
        setMergeError(LibraryNotOpenError().localizedDescription());
        co_return;
    }

    setMergeError(std::nullopt);
    setMergeState(true, 0);
    // The sessions first: should the merge stop half-way, they name the primary, which still
    // exists, and a retry finishes the rest.
    QStringList affected;
    // The ids are collected before the first await, because the session list can be replaced while
    // the merge is suspended.
    for (const auto &session : std::as_const(m_sessions)) {
        if (session.isActive)
            continue; // the recorder writes its own session; it never named a merged speaker yet
        for (const QString &label : session.speakerLabels) {
            const auto id = speakerReference(label);
            if (id && others.contains(*id)) {
                affected.append(session.id);
                // One match is enough; going on would list a session twice when it names two
                // merged speakers.
                break;
            }
        }
    }
    try {
        for (qsizetype i = 0; i < affected.size(); ++i) {
            co_await rewriteSpeakerReferences(affected.at(i), others, primaryId);
            if (!self)
                co_return;
            // The merge of the speakers counts as one more step. With 3 sessions the progress
            // reads 0.25, 0.5 and 0.75, and the last quarter stands for that step.
            setMergeState(true, double(i + 1) / double(affected.size() + 1));
        }
        // Comes last, since the merged speakers must exist for as long as sessions still refer to
        // them.
        auto merging = memory->mergeSpeakers(primaryId, others);
        co_await std::move(merging);
    } catch (...) {
        if (!self)
            co_return;
        const QString description = errorDescription(std::current_exception());
        log().error(QStringLiteral("Merging speakers failed: ") + description);
        // The sheet and the chosen speakers are left as they are, so the user sees the message
        // there and can try again.
        setMergeError(tr("The speakers could not be merged") + QStringLiteral(": ") + description);
        setMergeState(false, 0);
        co_return;
    }
    if (!self)
        co_return;
    setMergeState(false, 0);
    setShowMergeSheet(false);
    setSpeakersToMerge({});
    // The merged speakers are about to vanish from the list, so the selection is moved to the one
    // that remains.
    setSelectedSpeakerIds({primaryId});
    co_await loadData();
}

// Replaces the merged ids in the session's labels, in its transcript entries and in its speaker
// bundle. After the first suspension it uses only locals and a static helper, so it can run to its
// end even if the model is destroyed, and the caller makes the test.
QCoro::Task<> LibraryViewModel::rewriteSpeakerReferences(QString sessionId, QSet<QUuid> mergedIds, QUuid primaryId)
{
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    auto loadingSession = service->loadSession(sessionId);
    std::optional<LibrarySession> session = co_await std::move(loadingSession);
    // Read afresh from the store, so the save below does not write back an outdated copy. A
    // session that is gone or has become active is left alone.
    if (!session || session->isActive)
        co_return;
    auto loadingEntries = service->loadTranscriptEntries(sessionId);
    QList<TranscriptEntry> entries = co_await std::move(loadingEntries);

    QStringList labels;
    for (const QString &label : std::as_const(session->speakerLabels)) {
        const QString rewritten = rewrittenReference(label, mergedIds, primaryId);
        const auto id = speakerReference(rewritten);
        // Two labels can become one by the rewrite. Labels of primary, merged and Guest turn into
        // primary, primary and Guest, and the second primary is dropped. Ids are compared as ids,
        // so the prefixed and the bare form count as equal; plain names are compared without
        // regard to case.
        const bool duplicate = std::any_of(labels.cbegin(), labels.cend(), [&](const QString &kept) {
            return id ? speakerReference(kept) == id : kept.compare(rewritten, Qt::CaseInsensitive) == 0;
        });
        // The first occurrence stays, which keeps the order of the labels.
        if (!duplicate)
            labels.append(rewritten);
    }
    session->speakerLabels = labels;
    // Entries are changed in place and none is dropped, unlike the labels; those without a speaker
    // stay without one.
    for (auto &entry : entries) {
        if (entry.speaker)
            entry.speaker = rewrittenReference(*entry.speaker, mergedIds, primaryId);
    }
    auto saving = service->saveSession(*session, entries);
    co_await std::move(saving);

    auto loadingBundle = service->loadSpeakerBundle(sessionId);
    std::optional<SessionSpeakerBundle> bundle = co_await std::move(loadingBundle);
    // A session without a bundle is complete at this point.
    if (!bundle)
        co_return;
    bool changed = false;
    for (auto &data : bundle->speakerData) {
        // Only the link to the known speaker changes. Two detected speakers may carry the
        // primary's id afterwards; they are not joined.
        if (data.knownSpeakerId && mergedIds.contains(*data.knownSpeakerId)) {
            data.knownSpeakerId = primaryId;
            changed = true;
        }
    }
    // Spares a write when no detected speaker was linked to a merged one.
    if (changed) {
        auto persisting = service->persistDetectedSpeakerBundle(*bundle);
        co_await std::move(persisting);
    }
}

// ---- history and filing -------------------------------------------------------------------------

QCoro::Task<SpeakerSessionHistoryPage> LibraryViewModel::speakerSessionHistory(QUuid id, int limit, int offset)
{
    // Without a loaded library an empty page would look like a speaker with no sessions, so this
    // is an error instead.
    if (!m_hasLoaded)
        throw LibraryNotOpenError();
    // Out-of-range values are pulled into range and not refused: a limit of 0 becomes 1 and a
    // negative offset becomes 0.
    limit = std::clamp(limit, 1, SessionQuery::maximumLimit);
    offset = std::max(offset, 0);
    SpeakerSessionHistoryPage page;
    for (const auto &session : std::as_const(m_sessions)) {
        const bool named = std::any_of(session.speakerLabels.cbegin(), session.speakerLabels.cend(),
                                       [&](const QString &label) { return speakerReference(label) == id; });
        if (!named)
            continue;
        // The running count doubles as the index of the match. With offset 1, limit 2 and four
        // matches, match 0 is skipped, 1 and 2 are taken, and the page being full keeps 3 out.
        if (page.totalCount >= offset && page.items.size() < limit)
            page.items.append(SpeakerSessionHistoryItem{session.id, session.title, session.startedAt, session.hasAudio()});
        // Counting goes on after the page is full, so the total covers all matches and not just
        // this page.
        ++page.totalCount;
    }
    // In the example above 1 + 2 < 4 gives true. An offset past the end gives an empty page and
    // false, as 10 + 0 is not below 4.
    page.hasMore = offset + page.items.size() < page.totalCount;
    co_return page;
}

QList<LibraryFolderMoveDestination> LibraryViewModel::speakerAssignmentDestinations(const QSet<QUuid> &ids) const
{
    QList<std::optional<QString>> current;
    // Collects where the speakers are now, with the empty value for those in no folder; ids that
    // are not loaded are passed over.
    for (const QUuid &id : ids) {
        const auto it = m_speakerIndexById.constFind(id);
        if (it != m_speakerIndexById.constEnd())
            current.append(m_speakers[*it].folderId);
    }
    return itemMoveDestinations(m_speakerFolderTree, LibraryFolderDomain::speakers, current);
}

// Files speakers into a folder, or out of any folder when none is given. The ids come as text
// because handleDrop passes them on from the drag payload.
QCoro::Task<bool> LibraryViewModel::assignSpeakers(QSet<QString> ids, std::optional<QString> folderId)
{
    QPointer<LibraryViewModel> self(this);
    QSet<QUuid> speakerIds;
    for (const QString &text : std::as_const(ids)) {
        const QUuid id = QUuid::fromString(text);
        // One bad id refuses the whole set, and this happens before anything is stored.
        if (id.isNull() || !m_speakerIndexById.contains(id)) {
            setErrorMessage(tr("The speakers could not be moved: one of them no longer exists."));
            co_return false;
        }
        speakerIds.insert(id);
    }
    const std::shared_ptr<SpeakerMemoryService> memory = m_speakerMemoryService;
    // Returns without a message, unlike the refusals around it.
    if (speakerIds.isEmpty() || !memory || !memory->isAttached())
        co_return false;
    // The tree is checked again here, as the folder may have gone since the caller picked it.
    if (folderId && !m_speakerFolderTree.contains(*folderId)) {
        setErrorMessage(tr("The folder no longer exists."));
        co_return false;
    }
    try {
        auto assigning = memory->assignSpeakers(speakerIds, folderId);
        co_await std::move(assigning);
    } catch (...) {
        if (self)
            reportError(tr("The speakers could not be moved"), std::current_exception());
        co_return false;
    }
    // The store has accepted the change, so the answer is true even though no model is left to
    // update.
    if (!self)
        co_return true;
    // The folder is patched into a copy and no reload is made. The copy is taken after the await,
    // so speakers that changed in the meantime are not overwritten with older ones.
    QList<StoredSpeaker> speakers = m_speakers;
    for (auto &speaker : speakers)
        if (speakerIds.contains(speaker.id))
            speaker.folderId = folderId;
    // Replaced as a whole list, after which the filtered list has to be computed again from it.
    applyLoadedSpeakers(std::move(speakers));
    recomputeFilteredSpeakers();
    co_return true;
}

// ---- speaker analysis ---------------------------------------------------------------------------

void LibraryViewModel::setIsDiarizing(bool diarizing)
{
    if (assignValue(m_isDiarizing, diarizing))
        emit isDiarizingChanged();
}

void LibraryViewModel::setDiarizationProgress(double progress)
{
    if (assignValue(m_diarizationProgress, progress))
        emit diarizationProgressChanged();
}

void LibraryViewModel::setDiarizationError(const std::optional<QString> &error)
{
    if (assignValue(m_diarizationError, error))
        emit diarizationErrorChanged();
}

void LibraryViewModel::cancelActiveDiarization()
{
    if (!m_isDiarizing)
        return;
    // Cancelling only signals the token; work on another thread may go on for a while, so the
    // state is reset here without waiting for it.
    m_diarizationTask.cancel();
    ++m_diarizationGeneration; // whatever the cancelled work still delivers is dropped
    // Has to happen here: with the generation raised, the run's own finish no longer does
    // anything.
    setIsDiarizing(false);
    setDiarizationProgress(0);
}

// Leads to the speaker editor by the shortest way: a remap request if speakers are pending or
// stored, a request to the application to analyse again, or an analysis started here. The state is
// tested after the awaits, since cancelling, a newer run or the end of the model can make this run
// outdated.
QCoro::Task<> LibraryViewModel::editSpeakers(LibrarySession session)
{
    QPointer<LibraryViewModel> self(this);
    if (m_isDiarizing)
        co_return;
    const QString sessionId = session.id;
    // The caller's copy may be old, so the loaded session replaces it; one that is not in the list
    // is used as passed.
    const auto loaded = m_sessionIndexById.constFind(sessionId);
    if (loaded != m_sessionIndexById.constEnd())
        session = m_sessions.at(*loaded);
    if (session.isActive) {
        setDiarizationError(tr("Speakers can be edited once the recording has ended."));
        co_return;
    }
    const std::shared_ptr<SessionServiceProtocol> service = m_sessionService;
    const std::shared_ptr<const SessionDiarizationServiceProtocol> diarization = m_diarizationService;
    const std::shared_ptr<const AudioPlaybackProviding> audio = m_audioProvider;
    if (!service)
        co_return;

    // This run gets its own token and its own generation number. The token tells the work to stop,
    // and the number tells late results apart from those of a newer run.
    const CancellationToken token = m_diarizationTask.reset();
    const quint64 generation = ++m_diarizationGeneration;
    setDiarizationError(std::nullopt);
    setDiarizationProgress(0);
    setIsDiarizing(true);
    // The model is tested first, because the generation is a member and must not be read after the
    // model is gone. The lambda refers to locals of the coroutine frame, so it must not outlive
    // this call.
    const auto isCurrent = [&] { return self && generation == m_diarizationGeneration && !token.isCancelled(); };
    const auto finish = [&] {
        // Does not ask for the token: a cancelled run that is still the latest one has to clear
        // the state itself, while an older run must leave the newer one's state alone.
        if (self && generation == m_diarizationGeneration) {
            setIsDiarizing(false);
            setDiarizationProgress(0);
        }
    };

    try {
        // Speakers waiting for identification are shown as they are, once their background
        // pass is over.
        if (isSessionPendingConfirmation && isSessionPendingConfirmation(sessionId)) {
            // Without this hook the session is remapped straight away.
            if (joinBackgroundSpeakerPass) {
                auto joining = joinBackgroundSpeakerPass(sessionId);
                co_await std::move(joining);
            }
            if (!isCurrent())
                co_return;
            // The state is cleared before the callback, so a callback that calls editSpeakers
            // again is not turned away by the guard at the top.
            finish();
            if (onSpeakerRemapRequested)
                onSpeakerRemapRequested(sessionId);
            co_return;
        }
        // Stored speakers are remapped; nothing needs analysing.
        auto loadingBundle = service->loadSpeakerBundle(sessionId);
        const std::optional<SessionSpeakerBundle> stored = co_await std::move(loadingBundle);
        if (!isCurrent())
            co_return;
        // An empty bundle, or no handler for the remap, lets the run go on towards an analysis.
        if (stored && !stored->isEmpty() && onSpeakerRemapRequested) {
            finish();
            onSpeakerRemapRequested(sessionId);
            co_return;
        }
        // Compressed audio, or no analysis of our own: the application runs the analysis, and
        // asks first where fidelity is lower.
        auto readingFormat = service->audioPayloadFormat(sessionId);
        const std::optional<AudioPayloadFormat> format = co_await std::move(readingFormat);
        if (!isCurrent())
            co_return;
        // Without a handler the run goes on: with an analysis service even compressed audio is
        // analysed here, and without one the next test throws. An unknown format does not count as
        // compressed.
        if (((format && isCompressed(*format)) || !diarization) && onSpeakerReanalysisRequested) {
            finish();
            onSpeakerReanalysisRequested(sessionId);
            co_return;
        }
        if (!diarization)
            throw SpeakerAnalysisError(tr("Speaker analysis is not available."));
        // With no audio provider the question cannot be asked, so the analysis is tried.
        if (audio && !audio->hasAudio(sessionId))
            throw SpeakerAnalysisError(tr("This session keeps no audio, so its speakers cannot be analyzed."));

        // Loaded again from the store, as the session may have been changed or deleted while the
        // steps above were suspended.
        auto loadingSession = service->loadSession(sessionId);
        const std::optional<LibrarySession> current = co_await std::move(loadingSession);
        if (!isCurrent())
            co_return;
        if (!current)
            throw SpeakerAnalysisError(tr("Session is no longer available."));
        auto loadingEntries = service->loadTranscriptEntries(sessionId);
        const QList<TranscriptEntry> entries = co_await std::move(loadingEntries);
        if (!isCurrent())
            co_return;

        // Progress arrives on the analysing thread; it is handed to the main thread (through the
        // application object, which outlives this model) and applied only while this run is
        // current, never going backwards.
        QPointer<LibraryViewModel> receiver(this);
        // Captures copies only, since it runs on another thread and may be called after this
        // coroutine has ended.
        const auto progress = [receiver, generation](double fraction) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [receiver, generation, fraction] {
                    // With 0.6 on display a late 0.4 leaves 0.6, and a fraction of 1.3 counts as
                    // 1.0.
                    if (receiver && generation == receiver->m_diarizationGeneration && receiver->m_isDiarizing)
                        receiver->setDiarizationProgress(std::max(receiver->m_diarizationProgress, std::clamp(fraction, 0.0, 1.0)));
                },
                Qt::QueuedConnection);
        };
        const LibrarySession analysed = *current;
        // The blocking analysis runs away from this coroutine. Service, session, entries and token
        // are captured by value, so the work keeps what it needs even if the model is destroyed
        // meanwhile.
        auto analysing = detail::startBlocking(
            [diarization, analysed, entries, progress, token] { return diarization->analyzeSpeakers(analysed, entries, progress, token); });
        SessionSpeakerBundle bundle = (co_await analysing).take();
        if (!isCurrent())
            co_return;
        // Set here so that the bundle is stored and later found under this session, whatever id
        // the analysis put in.
        bundle.sessionId = sessionId;
        // Kept, so that the next "Edit Speakers" remaps without analysing again.
        try {
            auto persisting = service->persistDetectedSpeakerBundle(bundle);
            co_await std::move(persisting);
        } catch (...) {
            // A failed store is only logged: the result is still handed over below, and the cost
            // is another analysis next time.
            log().warning(QStringLiteral("The analysed speakers could not be stored: ") + errorDescription(std::current_exception()));
        }
        if (!isCurrent())
            co_return;
        // As on the other paths, the state is cleared before the handler runs.
        finish();
        if (onSpeakerBundleReady)
            onSpeakerBundleReady(bundle);
    } catch (const CancellationError &) {
        // Cancelling is no failure, so no message is set. If cancelActiveDiarization has already
        // raised the generation, this call changes nothing.
        finish();
    } catch (...) {
        const auto error = std::current_exception();
        // An outdated run drops its error, so it cannot appear over the state of a newer run or
        // after a cancel.
        if (!self || generation != m_diarizationGeneration)
            co_return;
        const QString description = errorDescription(error);
        log().error(QStringLiteral("Speaker analysis failed: ") + description);
        finish();
        // Set after finish, so that the analysis no longer counts as running when the error signal
        // goes out.
        setDiarizationError(tr("Speaker analysis failed") + QStringLiteral(": ") + description);
    }
}

} // namespace orvella::core
