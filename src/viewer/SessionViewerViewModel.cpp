// Construction, the observed fields, session loading, snapshot publication, label reloads and
// clean-up. The other concerns live in SessionViewerViewModel<Concern>.cpp.
#include "viewer/SessionViewerViewModel.h"
#include "viewer/TaskFailure.h"

#include "core/library/AudioFileManager.h"
#include "core/library/SessionServiceFactory.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/timeline/ActiveTimeline.h"
#include "platform/Logger.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace orvella {

namespace {

// Created on first use and kept for the life of the program; C++ makes the initialisation of a
// local static thread-safe.
const Logger &log()
{
    static const Logger logger{QStringLiteral("SessionViewer")};
    return logger;
}

// The default preparation: `materializeAudio` on the thread pool, told to stop through the
// token. Its result travels back by value; the samples are shared, never copied.
QCoro::Task<SessionViewerViewModel::MaterializedAudio> materializeInBackground(QByteArray pcm,
                                                                               core::SessionExclusionRanges exclusions,
                                                                               CancellationToken token)
{
    // Carries either the audio or the exception out of the worker. QtConcurrent passes on only
    // exceptions derived from QException with their type intact, so any other is caught and sent
    // as a value.
    struct Outcome
    {
        SessionViewerViewModel::MaterializedAudio audio;
        std::exception_ptr error;
    };
    // The lambda is `mutable` so that the captured bytes can be moved on into the preparation; a
    // const capture would be copied instead.
    QFuture<Outcome> future = QtConcurrent::run([pcm = std::move(pcm), exclusions = std::move(exclusions), token]() mutable {
        Outcome outcome;
        try {
            outcome.audio = SessionViewerViewModel::materializeAudio(std::move(pcm), exclusions, token);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    // Rethrown on the awaiting side, so the caller sees the same exception as if it had called
    // `materializeAudio` directly.
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(outcome.audio);
}

} // namespace

SessionViewerViewModel::SessionViewerViewModel(std::shared_ptr<SessionServiceProtocol> sessionService,
                                               std::shared_ptr<const core::SessionKeyProviding> securityManager,
                                               std::shared_ptr<const core::KeyDerivationProviding> keyProvider,
                                               std::shared_ptr<core::SessionIndex> sessionIndex,
                                               std::shared_ptr<const AudioPlaybackProviding> audioProvider,
                                               std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService,
                                               std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor,
                                               std::function<QDateTime()> now, QObject *parent)
    : QObject(parent)
    , m_speakerMemoryService(std::move(speakerMemoryService))
    , m_embeddingExtractor(std::move(embeddingExtractor))
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); })
    , m_audioProvider(std::move(audioProvider))
    , m_audioMaterializer(materializeInBackground)
    , m_playbackEngine(new core::AudioPlaybackEngine(this))
    , m_selection(new core::SegmentSelection(this))
{
    // The constructor's remaining arguments are moved into the service made here. From this point
    // on the session service is reached through `m_sessionService`, as the parameters have been
    // given away.
    m_sessionService = core::SessionServiceFactory::make(std::move(sessionService), std::move(securityManager),
                                                         std::move(keyProvider), std::move(sessionIndex),
                                                         std::make_shared<core::AudioFileManager>(std::nullopt));

    QPointer<SessionViewerViewModel> self(this);
    // The engine's handlers hold the model weakly and check it on each call, so a late call finds
    // a null pointer and not a destroyed model.
    m_playbackEngine->positionResetHandler = [self] {
        if (self)
            self->handlePositionReset();
    };
    // Each tick carries the playback time, from which both the highlighted segment and the
    // possibility of a split are worked out again.
    m_playbackEngine->timeTickHandler = [self](double time) {
        if (!self)
            return;
        self->refreshActiveSegment(time);
        self->refreshSplitEligibility(time);
    };

    m_notificationCenter = &NotificationCenter::defaultCenter();
    observeSessionDataChanges();
}

// Registers for saved-session changes and keeps the registration in `m_sessionDataChangeObserver`,
// which also serves as the mark that the model is listening. An earlier registration is not
// removed here, so a caller must stop observing first, as setNotificationCenter() does.
void SessionViewerViewModel::observeSessionDataChanges()
{
    if (!m_notificationCenter)
        return;
    QPointer<SessionViewerViewModel> self(this);
    m_sessionDataChangeObserver = m_notificationCenter->addObserver(
        NotificationNames::sessionDataDidChange(), this, [self](const Notification &notification) {
            // Only a string object names a session. With any other object the identifier stays
            // empty and reloadIfOpenSessionSaved() returns without reloading.
            std::optional<QString> sessionId;
            if (notification.object.typeId() == QMetaType::QString)
                sessionId = notification.object.toString();
            if (!self)
                return;
            // Runs to its end on its own; it holds the model weakly.
            auto reloading = self->reloadIfOpenSessionSaved(std::move(sessionId));
            Q_UNUSED(reloading);
        });
}

// Can be called repeatedly: without a registration nothing is removed. The field is reset even
// when the centre is gone, so the model then counts as not listening.
void SessionViewerViewModel::stopObservingSessionDataChanges()
{
    if (m_sessionDataChangeObserver && m_notificationCenter)
        m_notificationCenter->removeObserver(*m_sessionDataChangeObserver);
    m_sessionDataChangeObserver.reset();
}

void SessionViewerViewModel::setNotificationCenter(NotificationCenter *center)
{
    if (center == m_notificationCenter)
        return;
    // A model that was cleaned up stays deaf; otherwise it listens on the new centre only.
    const bool observing = m_sessionDataChangeObserver.has_value();
    // Must come before the pointer changes, because the registration is removed from whatever
    // centre `m_notificationCenter` names. The state was saved above because this call clears it.
    stopObservingSessionDataChanges();
    m_notificationCenter = center;
    if (observing)
        observeSessionDataChanges();
}

// Takes the centre as a weak pointer and uses no model state, so it can still post after the model
// that started the work is gone.
void SessionViewerViewModel::postSessionDataChange(const QPointer<NotificationCenter> &center)
{
    if (center)
        center->post(NotificationNames::sessionDataDidChange());
}

SessionViewerViewModel::~SessionViewerViewModel()
{
    // First, so that no notification can start a reload while the rest is being taken down.
    stopObservingSessionDataChanges();
    // Workers still running stop at their next check; their results find no model.
    m_audioRetrievalCoordinator.cancel();
    // The handles are cancelled in place and not through their setters, which would emit change
    // signals from an object under destruction.
    if (m_audioMaterialization)
        m_audioMaterialization->task.cancel();
    if (m_isolationMaterialization)
        m_isolationMaterialization->task.cancel();
    if (m_playbackRefreshTask)
        m_playbackRefreshTask->cancel();
    cancelActiveAudioPreparation();
    // Snippet files hold decrypted audio: they go with the model.
    clearMaterializedSnippets();
}

// ---- Observed fields ----

namespace {

// Stores a value and emits its signal only if it differs from the old one. The field is written
// first, so a slot that reads the getter sees the new value. The silence on equal values also ends
// loops: a closing sheet may write false to a flag that is already false. A NaN never equals
// itself and would signal each time.
template<typename T, typename Signal> void assign(SessionViewerViewModel *model, T &field, T value, Signal signal)
{
    if (field == value)
        return;
    field = std::move(value);
    (model->*signal)();
}

} // namespace

// The whole record is compared, so a reload that reads back an equal record causes no signal.
void SessionViewerViewModel::setSession(std::optional<core::LibrarySession> session)
{
    assign(this, m_session, std::move(session), &SessionViewerViewModel::sessionChanged);
}
void SessionViewerViewModel::setIsLoading(bool value) { assign(this, m_isLoading, value, &SessionViewerViewModel::isLoadingChanged); }
void SessionViewerViewModel::setLoadProgress(double value)
{
    assign(this, m_loadProgress, value, &SessionViewerViewModel::loadProgressChanged);
}
void SessionViewerViewModel::setErrorMessage(std::optional<QString> message)
{
    assign(this, m_errorMessage, std::move(message), &SessionViewerViewModel::errorMessageChanged);
}
void SessionViewerViewModel::setActionErrorMessage(std::optional<QString> message)
{
    assign(this, m_actionErrorMessage, std::move(message), &SessionViewerViewModel::actionErrorMessageChanged);
}
void SessionViewerViewModel::setSourceDuration(double value)
{
    assign(this, m_sourceDuration, value, &SessionViewerViewModel::sourceDurationChanged);
}
void SessionViewerViewModel::setLoadGeneration(quint64 value)
{
    assign(this, m_loadGeneration, value, &SessionViewerViewModel::loadGenerationChanged);
}
void SessionViewerViewModel::setSpeakerSnapshotRequestRevision(quint64 value)
{
    assign(this, m_speakerSnapshotRequestRevision, value, &SessionViewerViewModel::speakerSnapshotRequestRevisionChanged);
}
// Signals even when the new list equals the old one, unlike the setters built on assign(). Slots
// must cope with a repeat.
void SessionViewerViewModel::setSegments(QList<ViewerSegment> segments)
{
    m_segments = std::move(segments);
    emit segmentsChanged();
}
void SessionViewerViewModel::setLoadedEntries(QList<core::TranscriptEntry> entries)
{
    assign(this, m_loadedEntries, std::move(entries), &SessionViewerViewModel::loadedEntriesChanged);
}
// Split eligibility is checked again at the current playback time, so it follows the change
// without waiting for the next time tick. The check runs even when the value stayed the same.
void SessionViewerViewModel::setHasAudio(bool value)
{
    assign(this, m_hasAudio, value, &SessionViewerViewModel::hasAudioChanged);
    refreshSplitEligibility(currentPlaybackTime());
}
void SessionViewerViewModel::setAudioState(AudioState state)
{
    assign(this, m_audioState, state, &SessionViewerViewModel::audioStateChanged);
}
void SessionViewerViewModel::setTimelineEnvelope(core::SpeakerTimelineEnvelope envelope)
{
    m_timelineEnvelope = std::move(envelope);
    emit timelineEnvelopeChanged();
}
void SessionViewerViewModel::setPcmSamples(core::SampleBuffer samples)
{
    assign(this, m_pcmSamples, std::move(samples), &SessionViewerViewModel::pcmSamplesChanged);
}
void SessionViewerViewModel::setSourcePCMSamples(core::SampleBuffer samples)
{
    assign(this, m_sourcePCMSamples, std::move(samples), &SessionViewerViewModel::sourcePCMSamplesChanged);
}
// Replaces the handle and always signals. The setter does not itself cancel the task it replaces.
void SessionViewerViewModel::setAudioMaterialization(std::optional<GenerationTask> task)
{
    m_audioMaterialization = std::move(task);
    emit audioMaterializationChanged();
}
void SessionViewerViewModel::setLoadedAudioRevision(std::optional<QString> revision)
{
    assign(this, m_loadedAudioRevision, std::move(revision), &SessionViewerViewModel::loadedAudioRevisionChanged);
}
// Dropping a handle here is not a cancellation; cleanup() calls cancel() on the task before it
// passes an empty value.
void SessionViewerViewModel::setPlaybackRefreshTask(std::optional<TaskHandle> task)
{
    m_playbackRefreshTask = std::move(task);
    emit playbackRefreshTaskChanged();
}
void SessionViewerViewModel::setSourceExclusionRanges(core::SessionExclusionRanges ranges)
{
    assign(this, m_sourceExclusionRanges, std::move(ranges), &SessionViewerViewModel::sourceExclusionRangesChanged);
}
void SessionViewerViewModel::setTimeSelection(std::optional<core::ClosedTimeRange> selection)
{
    assign(this, m_timeSelection, selection, &SessionViewerViewModel::timeSelectionChanged);
}
void SessionViewerViewModel::setCanMutateTimeline(bool value)
{
    assign(this, m_canMutateTimeline, value, &SessionViewerViewModel::canMutateTimelineChanged);
    refreshSplitEligibility(currentPlaybackTime());
}
// The progress signal goes out before split eligibility is checked again, so a slot may still read
// the old `canSplitAtPlayhead`. If that value then changes, its own signal follows and the toolbar
// refreshes once more.
void SessionViewerViewModel::setIsTimelineMutationInProgress(bool value)
{
    assign(this, m_isTimelineMutationInProgress, value, &SessionViewerViewModel::isTimelineMutationInProgressChanged);
    refreshSplitEligibility(currentPlaybackTime());
}
void SessionViewerViewModel::setTimelineMutationHelp(std::optional<QString> help)
{
    assign(this, m_timelineMutationHelp, std::move(help), &SessionViewerViewModel::timelineMutationHelpChanged);
}
void SessionViewerViewModel::setTimelineMutationError(std::optional<QString> message)
{
    assign(this, m_timelineMutationError, std::move(message), &SessionViewerViewModel::timelineMutationErrorChanged);
}
// Eligibility is worked out on each playback tick, but listeners hear of it only when the answer
// changes.
void SessionViewerViewModel::setCanSplitAtPlayhead(bool value)
{
    assign(this, m_canSplitAtPlayhead, value, &SessionViewerViewModel::canSplitAtPlayheadChanged);
}
void SessionViewerViewModel::setKnownSpeakers(QList<core::StoredSpeaker> speakers)
{
    assign(this, m_knownSpeakers, std::move(speakers), &SessionViewerViewModel::knownSpeakersChanged);
}
void SessionViewerViewModel::setLocalUserBinding(core::LocalUserBinding binding)
{
    assign(this, m_localUserBinding, std::move(binding), &SessionViewerViewModel::localUserBindingChanged);
}
void SessionViewerViewModel::setMicrophonePersonSegments(QSet<int> segments)
{
    assign(this, m_microphonePersonSegments, std::move(segments), &SessionViewerViewModel::microphonePersonSegmentsChanged);
}
// Changing this flag opens or closes the picker, and the picker's closing writes false back. If it
// is already false, nothing is signalled and the exchange ends.
void SessionViewerViewModel::setShowSpeakerPicker(bool show)
{
    assign(this, m_showSpeakerPicker, show, &SessionViewerViewModel::showSpeakerPickerChanged);
}
void SessionViewerViewModel::setShowLocalUserMergeConfirmation(bool show)
{
    assign(this, m_showLocalUserMergeConfirmation, show, &SessionViewerViewModel::showLocalUserMergeConfirmationChanged);
}
// Always signals, also when an empty value replaces an empty one.
void SessionViewerViewModel::setPendingLocalUserMerge(std::optional<PendingLocalUserMerge> merge)
{
    m_pendingLocalUserMerge = std::move(merge);
    emit pendingLocalUserMergeChanged();
}
void SessionViewerViewModel::setShowNewSpeakerSheet(bool show)
{
    assign(this, m_showNewSpeakerSheet, show, &SessionViewerViewModel::showNewSpeakerSheetChanged);
}
void SessionViewerViewModel::setNewSpeakerName(const QString &name)
{
    assign(this, m_newSpeakerName, name, &SessionViewerViewModel::newSpeakerNameChanged);
}
void SessionViewerViewModel::setNewSpeakerEnrollmentIsDegraded(bool value)
{
    assign(this, m_newSpeakerEnrollmentIsDegraded, value, &SessionViewerViewModel::newSpeakerEnrollmentIsDegradedChanged);
}
void SessionViewerViewModel::setPendingNewSpeakerSegments(QList<ViewerSegment> segments)
{
    m_pendingNewSpeakerSegments = std::move(segments);
    emit pendingNewSpeakerSegmentsChanged();
}
void SessionViewerViewModel::setIsolatedTimelineSpeaker(std::optional<core::SpeakerTimelineIdentity> speaker)
{
    assign(this, m_isolatedTimelineSpeaker, std::move(speaker), &SessionViewerViewModel::isolatedTimelineSpeakerChanged);
}
void SessionViewerViewModel::setIsPlaybackMixTransitioning(bool value)
{
    assign(this, m_isPlaybackMixTransitioning, value, &SessionViewerViewModel::isPlaybackMixTransitioningChanged);
}
void SessionViewerViewModel::setPlaybackMixError(std::optional<QString> message)
{
    assign(this, m_playbackMixError, std::move(message), &SessionViewerViewModel::playbackMixErrorChanged);
}
void SessionViewerViewModel::setIsolationMaterialization(std::optional<GenerationTask> task)
{
    m_isolationMaterialization = std::move(task);
    emit isolationMaterializationChanged();
}
void SessionViewerViewModel::setIsolationGeneration(quint64 value)
{
    assign(this, m_isolationGeneration, value, &SessionViewerViewModel::isolationGenerationChanged);
}
// Keeps the request that failed, or clears it, and signals in both cases without comparing.
void SessionViewerViewModel::setFailedPlaybackMixRequest(std::optional<PlaybackMixRequest> request)
{
    m_failedPlaybackMixRequest = std::move(request);
    emit failedPlaybackMixRequestChanged();
}
void SessionViewerViewModel::setRequiresFullMixPublication(bool value)
{
    assign(this, m_requiresFullMixPublication, value, &SessionViewerViewModel::requiresFullMixPublicationChanged);
}
void SessionViewerViewModel::setSourceSpeakerActivity(QList<core::SessionSpeakerActivity> activity)
{
    assign(this, m_sourceSpeakerActivity, std::move(activity), &SessionViewerViewModel::sourceSpeakerActivityChanged);
}
void SessionViewerViewModel::setSpeakerTimelineBase(core::SpeakerTimelineModel model)
{
    assign(this, m_speakerTimelineBase, std::move(model), &SessionViewerViewModel::speakerTimelineBaseChanged);
}
void SessionViewerViewModel::setSpeakerRegistryBase(std::optional<core::SessionSpeakerRegistry> registry)
{
    assign(this, m_speakerRegistryBase, std::move(registry), &SessionViewerViewModel::speakerRegistryBaseChanged);
}
void SessionViewerViewModel::setSelectedTimelineSpeaker(std::optional<core::SpeakerTimelineIdentity> speaker)
{
    assign(this, m_selectedTimelineSpeaker, std::move(speaker), &SessionViewerViewModel::selectedTimelineSpeakerChanged);
}
void SessionViewerViewModel::setActiveSegmentId(std::optional<int> id)
{
    // Signals when the active segment changes, not on each playback tick that finds the same
    // segment.
    assign(this, m_activeSegmentId, id, &SessionViewerViewModel::activeSegmentIdChanged);
}
void SessionViewerViewModel::setSpeakingSegmentIDs(QSet<int> ids)
{
    assign(this, m_speakingSegmentIDs, std::move(ids), &SessionViewerViewModel::speakingSegmentIDsChanged);
}
void SessionViewerViewModel::setAutoScrollEnabled(bool enabled)
{
    assign(this, m_autoScrollEnabled, enabled, &SessionViewerViewModel::autoScrollEnabledChanged);
}
// An empty function brings back the thread-pool default, so the field never holds an empty
// materializer and can be called without a check.
void SessionViewerViewModel::setAudioMaterializer(AudioMaterializer materializer)
{
    m_audioMaterializer = materializer ? std::move(materializer) : AudioMaterializer(materializeInBackground);
}

// ---- Loading ----

QList<core::TranscriptEntry> SessionViewerViewModel::deduplicateEntries(const QList<core::TranscriptEntry> &entries)
{
    return core::deduplicateEntries(entries);
}

// Tells a coroutine after a suspension whether its result still belongs to what is shown. The
// identifier alone would not do: if session A is loading under generation 4 and is opened again,
// generation 5 starts, and the results of 4 are stale although the identifier matches.
bool SessionViewerViewModel::isCurrentSession(quint64 generation, const QString &sessionId) const
{
    return generation == m_loadGeneration && m_session && m_session->id == sessionId;
}

// Reports at most one activity, in the order session, audio, playback mix. With the session at
// 0.25 and audio loading too, only the session's entry is returned. The mix entry has no progress
// value.
QList<core::LibraryActivity> SessionViewerViewModel::libraryActivities() const
{
    if (m_isLoading)
        return {{core::LibraryActivity::Kind::session, tr("Loading session…", "Activity while the viewer loads a session"),
                 m_loadProgress, std::nullopt}};
    if (m_audioState.isLoading())
        return {{core::LibraryActivity::Kind::audio, tr("Loading audio…", "Activity while the viewer loads session audio"),
                 m_audioState.progress(), std::nullopt}};
    if (m_isPlaybackMixTransitioning)
        return {{core::LibraryActivity::Kind::playback,
                 tr("Updating speaker playback…", "Activity while the speaker playback mix changes"), std::nullopt,
                 std::nullopt}};
    return {};
}

// Starts a new load: raises the generation, which makes loads still suspended stale, clears the
// old session's state, looks up the record and hands it to loadSession() with the same generation.
// The identifier is taken by value because the coroutine outlives the caller's argument.
QCoro::Task<> SessionViewerViewModel::loadSessionById(QString sessionId)
{
    QPointer<SessionViewerViewModel> self(this);
    setLoadGeneration(m_loadGeneration + 1);
    const quint64 generation = m_loadGeneration;
    resetForNewSessionLoad();
    setIsLoading(true);
    setErrorMessage(std::nullopt);

    // A local copy of the shared pointer keeps the service alive through the wait, even if the
    // model is destroyed meanwhile.
    auto service = m_sessionService;
    std::optional<core::LibrarySession> record;
    // Stores the result in `record` and hands back a thrown exception as a pointer, so failures
    // can be sorted out after the staleness check.
    auto lookup = failureOf([&] { return service->loadSession(sessionId); }, record);
    std::exception_ptr failure = co_await std::move(lookup);
    // `self` has to be tested first, since reading `m_loadGeneration` of a destroyed model would
    // be invalid.
    if (!self || generation != m_loadGeneration)
        co_return; // a newer load or the clean-up took over; its failure is not shown
    if (failure) {
        setErrorMessage(tr("Failed to load session: %1", "Error loading session by ID").arg(errorDescription(failure)));
        // Each exit of a load that is still current clears the flag. The stale exit above leaves
        // it alone, because it then belongs to the newer load or was already cleared.
        setIsLoading(false);
        co_return;
    }
    // No exception and no record means the lookup worked but found nothing, which gets its own
    // message.
    if (!record) {
        setErrorMessage(tr("Session not found.", "Error when session ID does not match any session"));
        setIsLoading(false);
        co_return;
    }
    auto loading = loadSession(std::move(*record), generation);
    co_await std::move(loading);
}

// Returns the per-session fields to their empty state before the lookup begins, so nothing of the
// previous session shows while the new one loads. The known speakers are not reset: they are not
// tied to one session, and loadSession() falls back on them if listing fails.
void SessionViewerViewModel::resetForNewSessionLoad()
{
    // Retrieval is cancelled before the loaded audio is cleared, so the old session's request is
    // already called off when its audio goes.
    m_audioRetrievalCoordinator.cancel();
    clearLoadedAudio();
    setSession(std::nullopt);
    setSegments({});
    setSourceSpeakerActivity({});
    setActiveSegmentId(std::nullopt);
    setSpeakingSegmentIDs({});
    m_readingTime = 0;
    setSpeakerTimelineBase(core::SpeakerTimelineModel());
    setSourceExclusionRanges({});
    setTimeSelection(std::nullopt);
    m_selection->clearSelection();
    setSelectedTimelineSpeaker(std::nullopt);
    setIsolatedTimelineSpeaker(std::nullopt);
    setAutoScrollEnabled(true);
    setSourceDuration(0);
    setAudioState(AudioState::notRequested());
    setLoadedEntries({});
    setLocalUserBinding(core::LocalUserBinding::unbound());
    setCanMutateTimeline(false);
    setTimelineMutationHelp(std::nullopt);
    setTimelineMutationError(std::nullopt);
    // An action's failure belongs to the session it happened in.
    setActionErrorMessage(std::nullopt);
}

// Fills the viewer from a record in steps: the record itself, the known speakers, then the speaker
// snapshot with the transcript. Progress goes 0, 0.25, 0.4 and 1. The generation is compared after
// each wait, and a stale run changes nothing further.
QCoro::Task<> SessionViewerViewModel::loadSession(core::LibrarySession session, quint64 generation)
{
    if (generation != m_loadGeneration)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    setIsLoading(true);
    setLoadProgress(0);
    setErrorMessage(std::nullopt);
    // A merge still waiting for an answer refers to the previously shown session and is dropped
    // before the record is replaced.
    cancelLocalUserMerge();
    setSession(session);
    setTimelineMutationError(std::nullopt);
    setTimeSelection(std::nullopt);
    m_selection->clearSelection();
    // A damaged record's duration must not reach the time and sample arithmetic.
    setSourceDuration(core::ActiveTimeline::finiteDuration(session.duration));
    setLoadProgress(0.25);

    // The memory service is optional; without it the load goes straight on to the snapshot. The
    // local copy keeps it alive while the speakers are listed.
    if (auto memory = m_speakerMemoryService) {
        std::optional<QList<core::StoredSpeaker>> speakers;
        try {
            auto listing = memory->listSpeakers();
            speakers = co_await std::move(listing);
        } catch (...) {
            // The load goes on with the speakers already known.
        }
        if (!self)
            co_return;
        // `speakers` stays empty when listing threw, and the list from before is then kept.
        if (speakers && generation == m_loadGeneration)
            setKnownSpeakers(std::move(*speakers));
    }

    // A stale run skips this block and needs no early return, since the last check of the method
    // also leaves the loading flag to the newer load.
    if (generation == m_loadGeneration) {
        setLoadProgress(0.4);
        std::optional<core::SessionSpeakerPresentationSnapshot> snapshot;
        auto reading = failureOf([&] { return readCurrentSpeakerSnapshot(session.id); }, snapshot);
        std::exception_ptr failure = co_await std::move(reading);
        if (!self)
            co_return;
        if (generation == m_loadGeneration) {
            // Neither a failure nor a snapshot is possible, for instance when a newer snapshot
            // request replaced this one. Then nothing is published and no error is shown.
            if (failure) {
                setErrorMessage(QStringLiteral("Failed to load session: ") + errorDescription(failure));
            } else if (snapshot) {
                publishSpeakerSnapshot(*snapshot, session, std::nullopt, false);
                setLoadProgress(1);
            }
        }
    }
    if (generation == m_loadGeneration)
        setIsLoading(false);
}

// Reads the speaker snapshot so that only the latest request delivers. Each call raises the
// revision: if request 8 starts while 7 is waiting, 7 returns an empty value, even if it failed,
// and 8 returns its snapshot or throws. Callers must treat an empty result as replaced and not as
// an error.
QCoro::Task<std::optional<core::SessionSpeakerPresentationSnapshot>>
SessionViewerViewModel::readCurrentSpeakerSnapshot(QString sessionId)
{
    QPointer<SessionViewerViewModel> self(this);
    setSpeakerSnapshotRequestRevision(m_speakerSnapshotRequestRevision + 1);
    // This snapshot publishes instead of an edit's that is still building its audio.
    cancelActiveAudioPreparation();
    // Captured before the first suspension, so any request started during the wait differs from
    // it.
    const quint64 revision = m_speakerSnapshotRequestRevision;
    auto service = m_sessionService;
    std::optional<core::SessionSpeakerPresentationSnapshot> snapshot;
    auto fetching = failureOf([&] { return service->fetchSpeakerPresentationSnapshot(sessionId); }, snapshot);
    std::exception_ptr failure = co_await std::move(fetching);
    if (!self || revision != m_speakerSnapshotRequestRevision)
        co_return std::nullopt;
    // Only the newest request reports its failure to the caller.
    if (failure)
        std::rethrow_exception(failure);
    co_return snapshot;
}

// Puts a snapshot on display in one run without suspension, so no other coroutine of this thread
// can step in between the ranges, the transcript and the audio. Slots connected directly to the
// signals do run in between and may see a partly updated model. Callers check beforehand that the
// snapshot is still current.
void SessionViewerViewModel::publishSpeakerSnapshot(const core::SessionSpeakerPresentationSnapshot &snapshot,
                                                    const core::LibrarySession &session,
                                                    const std::optional<core::StoredSpeaker> &suppliedSpeaker,
                                                    bool forceAudioRebuild)
{
    // Compared before the ranges are overwritten below; afterwards the two would be equal and the
    // audio would not be rebuilt.
    const bool rangesUnchanged = m_sourceExclusionRanges == snapshot.exclusionRanges;

    if (suppliedSpeaker) {
        // Works on a copy, so setKnownSpeakers() can compare old with new and signal the change. A
        // speaker with the same identifier is replaced in its place, otherwise the supplied one is
        // appended.
        QList<core::StoredSpeaker> speakers = m_knownSpeakers;
        auto known = std::find_if(speakers.begin(), speakers.end(),
                                  [&](const core::StoredSpeaker &speaker) { return speaker.id == suppliedSpeaker->id; });
        if (known != speakers.end())
            *known = *suppliedSpeaker;
        else
            speakers.append(*suppliedSpeaker);
        setKnownSpeakers(std::move(speakers));
    }

    setSourceExclusionRanges(snapshot.exclusionRanges);
    setSourceSpeakerActivity(snapshot.speakerActivity);
    setLocalUserBinding(snapshot.localUserBinding);
    setMicrophonePersonSegments(snapshot.microphonePersonSegments);

    // An excluded range may reach past the recorded duration, which is then extended. With a
    // duration of 60 and ranges ending at 20 and 75 it becomes 75; if the last range ends at 40 it
    // stays 60. The duration is never shortened here.
    if (!snapshot.exclusionRanges.isEmpty()) {
        double lastEnd = 0;
        for (const auto &range : snapshot.exclusionRanges)
            lastEnd = std::max(lastEnd, range.end);
        setSourceDuration(std::max(m_sourceDuration, core::ActiveTimeline::finiteDuration(lastEnd)));
    }

    // Duplicates are removed first, because both the edit eligibility and the displayed segments
    // are derived from this stored list.
    setLoadedEntries(deduplicateEntries(snapshot.entries));
    updateTimelineEligibility(m_loadedEntries);
    replaceSegments(m_loadedEntries, session.startedAt);

    // A snapshot that changes only labels or text leaves the audio, the snippets and the
    // selections alone. They are renewed when the excluded ranges differ or the caller forces it.
    if (forceAudioRebuild || !rangesUnchanged) {
        clearMaterializedSnippets();
        try {
            rebuildActiveAudio();
            // Without audio in the model the state is not set to ready here, so audio that was not
            // loaded is not announced as playable.
            if (m_hasAudio)
                setAudioState(AudioState::ready());
            setTimelineMutationError(std::nullopt);
        } catch (...) {
            // If the rebuild fails, the transcript and speakers published above stay on display.
            // Playback stops, the audio is marked failed, and the reason appears as a timeline
            // error, not as a failed load.
            m_playbackEngine->stop();
            setHasAudio(false);
            setAudioState(AudioState::failed());
            setTimelineMutationError(errorDescription(std::current_exception()));
        }
        // Runs after success and failure alike: a selection made on the old timeline need not
        // match the one with the new ranges.
        m_selection->clearSelection();
        setTimeSelection(std::nullopt);
    }
}

// Lets through only a save of the session now open; an empty identifier or another session's ends
// here.
QCoro::Task<> SessionViewerViewModel::reloadIfOpenSessionSaved(std::optional<QString> sessionId)
{
    if (!sessionId || !m_session || m_session->id != *sessionId)
        co_return;
    auto reloading = reloadOpenSession();
    co_await std::move(reloading);
}

// Reads the open session again without raising the load generation or showing the loading state.
// Generation and identifier are noted at the start and compared after each wait, so a load that
// begins meanwhile wins and this run ends without touching it.
QCoro::Task<> SessionViewerViewModel::reloadOpenSession()
{
    if (!m_session)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    const quint64 generation = m_loadGeneration;
    // Copied, because `m_session` may be replaced or emptied during the waits below.
    const QString sessionId = m_session->id;

    // The record as saved: a save may have changed its facts as well as its lines (the save
    // that finishes a recovered recording's transcription takes its mark away).
    auto service = m_sessionService;
    std::optional<core::LibrarySession> record;
    auto lookup = failureOf([&] { return service->loadSession(sessionId); }, record);
    std::exception_ptr lookupFailure = co_await std::move(lookup);
    if (!self || !isCurrentSession(generation, sessionId))
        co_return;
    if (lookupFailure) {
        setActionErrorMessage(QStringLiteral("Failed to load session: ") + errorDescription(lookupFailure));
        co_return;
    }
    // If the record is no longer found, the one on display is kept and the reload goes on with it.
    if (record)
        setSession(std::move(record));
    // The check above has just confirmed that `m_session` holds a value. The copy stays fixed for
    // the publication after the next waits.
    const core::LibrarySession session = *m_session;

    auto listing = loadKnownSpeakers();
    co_await std::move(listing);
    if (!self || !isCurrentSession(generation, sessionId))
        co_return;

    std::optional<core::SessionSpeakerPresentationSnapshot> snapshot;
    auto reading = failureOf([&] { return readCurrentSpeakerSnapshot(sessionId); }, snapshot);
    std::exception_ptr failure = co_await std::move(reading);
    // Only the model's existence is tested at first; whether the session is still current decides
    // next if a failure is shown or dropped.
    if (!self)
        co_return;
    if (failure) {
        // The session stays shown with its speakers: a failed reload is an alert, not a failed load.
        if (isCurrentSession(generation, sessionId))
            setActionErrorMessage(QStringLiteral("Failed to load session: ") + errorDescription(failure));
        co_return;
    }
    // An empty snapshot means a newer request took this one's place and will publish instead.
    if (!snapshot || !isCurrentSession(generation, sessionId))
        co_return;
    publishSpeakerSnapshot(*snapshot, session, std::nullopt, false);
    // Read after publication, so it reflects a rebuild that has just failed. Audio that is not
    // ready, because it was not requested, is still loading or has failed, is not fetched by a
    // reload.
    if (m_audioState.isReady()) {
        auto refreshing = retrieveAndPublishAudio(2, std::nullopt);
        co_await std::move(refreshing);
    }
}

// Stops the model's work and empties most of its state while the object lives on. Waiting
// coroutines are not awaited: they notice the raised generation when they resume.
void SessionViewerViewModel::cleanup()
{
    setPendingResumeTime(std::nullopt);
    forgetUndoSteps();
    cancelLocalUserMerge();
    // Cancelled before the handle is dropped, since the setter alone would let the task run on.
    if (m_playbackRefreshTask) {
        m_playbackRefreshTask->cancel();
        setPlaybackRefreshTask(std::nullopt);
    }
    stopObservingSessionDataChanges();
    // Makes loads and reloads that are still suspended stale, so they return without writing into
    // the state cleared below.
    setLoadGeneration(m_loadGeneration + 1);
    m_audioRetrievalCoordinator.cancel();
    clearLoadedAudio();
    setSourceExclusionRanges({});
    setTimeSelection(std::nullopt);
    setSelectedTimelineSpeaker(std::nullopt);
    setCanMutateTimeline(false);
    setTimelineMutationHelp(std::nullopt);
    setTimelineMutationError(std::nullopt);
    setSourceDuration(0);
    setSourceSpeakerActivity({});
    setAudioState(AudioState::notRequested());
    setLoadedEntries({});
    // Has to be cleared here, because a load made stale by the new generation leaves the flag as
    // it finds it.
    setIsLoading(false);
    setLoadProgress(0);
    setErrorMessage(std::nullopt);
    setActionErrorMessage(std::nullopt);
    log().debug(QStringLiteral("Viewer cleaned up"));
}

} // namespace orvella
