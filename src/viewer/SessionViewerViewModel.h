#pragma once

#include "core/audio/SampleBuffer.h"
#include "core/exporting/SnippetShareBuilder.h"
#include "core/library/KeyProviding.h"
#include "core/library/LibraryActivity.h"
#include "core/library/LibrarySession.h"
#include "core/library/SessionSplitResult.h"
#include "core/library/StoredSpeaker.h"
#include "core/library/TranscriptEntry.h"
#include "core/playback/AudioPlaybackEngine.h"
#include "core/timeline/LocalUserBinding.h"
#include "core/timeline/SegmentSelection.h"
#include "core/timeline/SessionExclusionRange.h"
#include "core/timeline/SessionSpeakerActivity.h"
#include "core/timeline/SessionSpeakerPresentationSnapshot.h"
#include "core/timeline/SessionSpeakerRegistry.h"
#include "core/timeline/SpeakerNameDirectory.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineEnvelope.h"
#include "core/timeline/SpeakerTimelineIdentity.h"
#include "core/timeline/SpeakerTimelineModel.h"
#include "core/timeline/TimeRange.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/ModelLifetime.h"
#include "platform/NotificationCenter.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/TaskHandle.h"
#include "platform/UndoManager.h"
#include "viewer/SessionViewerAudioRetrievalCoordinator.h"
#include "viewer/ViewerSegment.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvella {

class SpeakerEmbeddingExtracting;

namespace core {
class SessionIndex;
class SpeakerMemoryService;
} // namespace core

// The model of one stored session open in the library window's viewer: its record, its
// transcript as viewer segments, its audio in the playback engine, the active timeline (the
// recording less its exclusion ranges) with the time selection, the speaker timeline and the
// session speaker registry, playhead tracking, and the state of edits, sheets and alerts.
//
// One model per opened session. Construction loads nothing; the viewer awaits
// `loadSessionById`, then `requestAudio`, and calls `cleanup()` when it goes away. Main thread
// only. Every observed field notifies through its own `<field>Changed()` signal, and only when
// its value changed (`segments`, `pendingNewSpeakerSegments` and the fields holding tasks or
// records notify on every write).
class SessionViewerViewModel : public QObject
{
    Q_OBJECT

public:
    // How far the session's audio got.
    class AudioState
    {
    public:
        enum class Kind : quint8 { loading, notRequested, ready, unavailable, expired, decryptionFailed, cancelled, failed };

        AudioState() = default; // notRequested
        static AudioState loading(double progress) { return AudioState(Kind::loading, progress); }
        static AudioState notRequested() { return AudioState(Kind::notRequested, 0); }
        static AudioState ready() { return AudioState(Kind::ready, 0); }
        static AudioState unavailable() { return AudioState(Kind::unavailable, 0); }
        static AudioState expired() { return AudioState(Kind::expired, 0); }
        static AudioState decryptionFailed() { return AudioState(Kind::decryptionFailed, 0); }
        static AudioState cancelled() { return AudioState(Kind::cancelled, 0); }
        static AudioState failed() { return AudioState(Kind::failed, 0); }

        Kind kind() const { return m_kind; }
        bool isLoading() const { return m_kind == Kind::loading; }
        bool isReady() const { return m_kind == Kind::ready; }
        // The loading progress, 0...1 (0 for the other states).
        double progress() const { return m_progress; }

        bool operator==(const AudioState &) const = default;

    private:
        AudioState(Kind kind, double progress)
            : m_kind(kind)
            , m_progress(progress)
        {
        }
        Kind m_kind = Kind::notRequested;
        double m_progress = 0;
    };

    // The result of preparing a session's audio for playback.
    struct MaterializedAudio
    {
        core::SampleBuffer sourceSamples; // the whole recording
        core::SampleBuffer activeSamples; // the active timeline; shares the recording while nothing is excluded
        core::SpeakerTimelineEnvelope timelineEnvelope;
        core::AudioPlaybackEngine::PreparedAudio preparedWAV;
    };

    // A speaker playback mix asked for (speaker isolation).
    struct PlaybackMixRequest
    {
        std::optional<QList<core::TimeInterval>> ranges; // audible stretches; none: every speaker
        std::optional<core::SpeakerTimelineIdentity> isolatedSpeaker;
        bool requiresSuccessfulPublication = false;

        bool operator==(const PlaybackMixRequest &) const = default;
    };

    // A merge of stored speakers into the local user that waits for the user's confirmation.
    struct PendingLocalUserMerge
    {
        QString sessionId;
        quint64 generation = 0;
        QSet<QUuid> speakerIds;
        QUuid localUserId;
        QList<int> segmentIds;

        bool operator==(const PendingLocalUserMerge &) const = default;
    };

    // Background work belonging to one generation, cancellable through its handle.
    struct GenerationTask
    {
        quint64 generation = 0;
        TaskHandle task;
    };

    struct MaterializedSnippet
    {
        QSet<int> ids;
        QUrl url;
    };

    // Prepares stored audio (raw PCM) for the active timeline of the given exclusion ranges;
    // fails with CancellationError once the token is cancelled.
    using AudioMaterializer = std::function<QCoro::Task<MaterializedAudio>(QByteArray pcm, core::SessionExclusionRanges exclusions,
                                                                          CancellationToken token)>;
    // Builds a speaker playback mix from the active samples and the audible ranges.
    using PlaybackMixMaterializer = std::function<QCoro::Task<core::AudioPlaybackEngine::PreparedAudio>(
        core::SampleBuffer samples, std::optional<QList<core::TimeInterval>> audibleRanges, CancellationToken token)>;

    // Everything optional may be absent: without a session service a new store is made from the
    // keys and the index; without an audio provider the audio is `unavailable`; without the
    // speaker memory the known speakers stay empty. `now` defaults to the system time (tests
    // pass a clock of their own).
    SessionViewerViewModel(std::shared_ptr<SessionServiceProtocol> sessionService,
                           std::shared_ptr<const core::SessionKeyProviding> securityManager,
                           std::shared_ptr<const core::KeyDerivationProviding> keyProvider,
                           std::shared_ptr<core::SessionIndex> sessionIndex,
                           std::shared_ptr<const AudioPlaybackProviding> audioProvider,
                           std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService,
                           std::shared_ptr<SpeakerEmbeddingExtracting> embeddingExtractor,
                           std::function<QDateTime()> now = {}, QObject *parent = nullptr);
    ~SessionViewerViewModel() override;

    // ---- Session and loading ----

    const std::optional<core::LibrarySession> &session() const { return m_session; }
    bool isLoading() const { return m_isLoading; }
    double loadProgress() const { return m_loadProgress; }
    // A failure to load the session; while it is set the viewer shows its error view.
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(std::optional<QString> message);
    // A failure of an action or of a reload of the session shown; the viewer shows it as an
    // alert over the session, which stays shown (and its registry published).
    const std::optional<QString> &actionErrorMessage() const { return m_actionErrorMessage; }
    void setActionErrorMessage(std::optional<QString> message);
    double sourceDuration() const { return m_sourceDuration; }
    quint64 loadGeneration() const { return m_loadGeneration; }
    quint64 speakerSnapshotRequestRevision() const { return m_speakerSnapshotRequestRevision; }
    const std::shared_ptr<SessionServiceProtocol> &sessionService() const { return m_sessionService; }
    const std::shared_ptr<core::SpeakerMemoryService> &speakerMemoryService() const { return m_speakerMemoryService; }
    const std::shared_ptr<SpeakerEmbeddingExtracting> &embeddingExtractor() const { return m_embeddingExtractor; }
    // Whether the `sessionDataDidChange` observer is registered (from construction to cleanup).
    bool isObservingSessionDataChanges() const { return m_sessionDataChangeObserver.has_value(); }
    // Where the model hears of and announces changes to stored sessions (`sessionDataDidChange`):
    // the window's centre; the process's default centre until one is set.
    NotificationCenter *notificationCenter() const { return m_notificationCenter; }
    void setNotificationCenter(NotificationCenter *center);

    // Loads the session: record, known speakers, transcript, speaker activity and timeline.
    // Never fails to its caller: failures land in `errorMessage`. A newer load or `cleanup()`
    // drops what this one would publish.
    QCoro::Task<> loadSessionById(QString sessionId);
    // The viewer goes away: work in flight is dropped, playback stops and the audio is released.
    void cleanup();

    // ---- Lifetime (the window lets the model go; work that must finish keeps it) ----
    // Deletes the model once no work holds it (at once when idle). Work that must reach its end
    // after the viewer closed (an edit that writes the store) holds `lifetime().begin()`.
    void releaseWhenIdle() { m_lifetime.releaseWhenIdle(); }
    const ModelLifetime &lifetime() const { return m_lifetime; }

    // One entry per identifier (final over live; the last of each phase), ascending by time
    // stamp, then identifier; entries without a phase are left out.
    static QList<core::TranscriptEntry> deduplicateEntries(const QList<core::TranscriptEntry> &entries);

    // The activities the library window's footer shows for this viewer.
    QList<core::LibraryActivity> libraryActivities() const;

    // ---- Transcript ----

    const QList<ViewerSegment> &segments() const { return m_segments; }
    const QList<core::TranscriptEntry> &loadedEntries() const { return m_loadedEntries; }

    // ---- Audio ----

    bool hasAudio() const { return m_hasAudio; }
    const AudioState &audioState() const { return m_audioState; }
    const core::SpeakerTimelineEnvelope &timelineEnvelope() const { return m_timelineEnvelope; }
    // The active samples (16 kHz mono float) and the whole recording's; they share one storage
    // while nothing is excluded.
    const core::SampleBuffer &pcmSamples() const { return m_pcmSamples; }
    const core::SampleBuffer &sourcePCMSamples() const { return m_sourcePCMSamples; }
    const SessionViewerAudioRetrievalCoordinator &audioRetrievalCoordinator() const { return m_audioRetrievalCoordinator; }
    const std::shared_ptr<const AudioPlaybackProviding> &audioProvider() const { return m_audioProvider; }
    const std::optional<GenerationTask> &audioMaterialization() const { return m_audioMaterialization; }
    const std::optional<QString> &loadedAudioRevision() const { return m_loadedAudioRevision; }
    // Replaces the preparation of fetched audio (the model's own runs `materializeAudio` on the
    // thread pool).
    void setAudioMaterializer(AudioMaterializer materializer);

    // Fetches and prepares the session's audio unless the loaded audio is current; every outcome
    // ends in `audioState`.
    QCoro::Task<> requestAudio();
    // Where the listener left this session in an earlier viewer (the library window builds a new
    // one when the user comes back from another pane): the audio, once read, is paused there.
    // With the audio already loaded the engine goes there at once.
    void resumePlaybackAt(double seconds);
    // What the transport's clock shows: the engine's position, or, until the audio read to go on
    // from a place is ready, that place (the emptied engine would read 0 meanwhile).
    double playbackClockTime() const;

    // Reads raw PCM as samples (no copy), cuts out the exclusions, prepares it for the engine and
    // computes the envelope. Checks `token` every 16384 samples copied.
    static MaterializedAudio materializeAudio(QByteArray pcmData, const core::SessionExclusionRanges &exclusions,
                                              const CancellationToken &token = CancellationToken::none());

    // ---- Playback transport ----

    core::AudioPlaybackEngine *playbackEngine() const { return m_playbackEngine; }
    bool hasPlaybackRefreshTask() const { return m_playbackRefreshTask.has_value(); }
    // Audio is loaded and no speaker mix is being changed or owed.
    bool canControlPlaybackTransport() const;

    void playFrom(double time);
    void seekPlayback(double time);
    void togglePlayback();
    void skipPlayback(double offset);

    // ---- Active timeline and time selection ----

    const core::SessionExclusionRanges &sourceExclusionRanges() const { return m_sourceExclusionRanges; }
    const std::optional<core::ClosedTimeRange> &timeSelection() const { return m_timeSelection; }
    bool canMutateTimeline() const { return m_canMutateTimeline; }
    bool isTimelineMutationInProgress() const { return m_isTimelineMutationInProgress; }
    const std::optional<QString> &timelineMutationHelp() const { return m_timelineMutationHelp; }
    const std::optional<QString> &timelineMutationError() const { return m_timelineMutationError; }
    void setTimelineMutationError(std::optional<QString> message);
    bool canSplitAtPlayhead() const { return m_canSplitAtPlayhead; }
    core::SegmentSelection *selection() const { return m_selection; }

    double activeDuration() const;
    double sourceTime(double activeTime) const;
    bool canApplyTimelineSelectionMutation() const;
    std::optional<core::ClosedTimeRange> validTimelineSelection() const;

    void selectTimeRange(core::ClosedTimeRange range);
    void selectTranscriptSegments(const QSet<int> &ids);
    void synchronizeTimeSelectionToTranscriptSelection();
    void setSelectionStartAtPlayhead();
    void setSelectionEndAtPlayhead();

    // ---- Timeline range edits with undo and redo (SessionViewerViewModelEdits.cpp) ----

    // The undo manager of the viewer's window. Each stored edit files one step there; without
    // one, edits are stored and announced but cannot be undone. The model's steps leave it at
    // `cleanup()` and when the model is destroyed.
    UndoManager *undoManager() const { return m_undoManager; }
    void setUndoManager(UndoManager *undoManager);

    // "Remove Selection", "Trim to Selection", "Remove After Playhead", "Remove Before
    // Playhead". Each stores the session's new exclusion ranges, republishes the session and
    // announces the change; failures land in `timelineMutationError`. An edit started while
    // another timeline change is being stored is dropped.
    QCoro::Task<> removeSelection();
    QCoro::Task<> trimToSelection();
    QCoro::Task<> keepBeforePlayhead();
    QCoro::Task<> keepAfterPlayhead();

    // ---- Split at playhead with undo and redo (SessionViewerViewModelSplit.cpp) ----

    // "Split at Playhead": the store splits the session at the playhead's point of the
    // recording; the viewer stays on the part before it and the part after it appears in the
    // library. One undo step joins the two again; its redo splits again at the same point. A
    // split the store made is never reported as failed.
    QCoro::Task<> splitAtPlayhead();

    // ---- Speaker corrections and new speakers (their operations come with the correction
    // and enrolment features) ----

    const QList<core::StoredSpeaker> &knownSpeakers() const { return m_knownSpeakers; }
    bool showSpeakerPicker() const { return m_showSpeakerPicker; }
    void setShowSpeakerPicker(bool show);
    bool showLocalUserMergeConfirmation() const { return m_showLocalUserMergeConfirmation; }
    void setShowLocalUserMergeConfirmation(bool show);
    // How the session's local user is bound and which segments are the microphone person's,
    // as the last published snapshot says.
    const core::LocalUserBinding &localUserBinding() const { return m_localUserBinding; }
    const QSet<int> &microphonePersonSegments() const { return m_microphonePersonSegments; }
    bool microphoneUserIsBound() const { return m_localUserBinding.isBound(); }
    // The selected segments that are system audio (only those can be corrected).
    QSet<int> selectedSystemAudioSegmentIds() const;
    // The stored speakers to which system-audio speech of this session is attributed.
    QSet<QUuid> sessionSpeakerIds() const;
    const std::optional<PendingLocalUserMerge> &pendingLocalUserMerge() const { return m_pendingLocalUserMerge; }
    void presentPendingLocalUserMerge();
    void cancelLocalUserMerge();

    bool showNewSpeakerSheet() const { return m_showNewSpeakerSheet; }
    void setShowNewSpeakerSheet(bool show);
    const QString &newSpeakerName() const { return m_newSpeakerName; }
    void setNewSpeakerName(const QString &name);
    bool newSpeakerEnrollmentIsDegraded() const { return m_newSpeakerEnrollmentIsDegraded; }
    const QList<ViewerSegment> &pendingNewSpeakerSegments() const { return m_pendingNewSpeakerSegments; }
    void setPendingNewSpeakerSegments(QList<ViewerSegment> segments);

    // ---- Speaker corrections, "This is me" and new speakers (SessionViewerViewModelCorrections.cpp) ----

    // Moves the given segments' system-audio speech to a stored speaker, or to nobody with
    // none, in one store write (all or nothing). Failures land in `actionErrorMessage`.
    QCoro::Task<> reassignSegments(QSet<int> segmentIds, std::optional<core::StoredSpeaker> speaker);
    // "This is me" for the selected system-audio speech: binds the local user, marks the speech
    // as the microphone person's, or prepares a session-only merge that waits for confirmation.
    QCoro::Task<> identifySelectedAsMicrophoneUser();
    QCoro::Task<> confirmLocalUserMerge();
    // Opens the speaker picker when system-audio speech is selected.
    bool openSpeakerPickerIfValid();
    // The known speakers, those owning system-audio speech of this session first, each group by
    // name (case-insensitive, equal names in their listed order).
    QList<core::StoredSpeaker> sortedSpeakersForPicker() const;
    // Enrols a new stored speaker from the system-audio segments' speech and moves the segments
    // to it; true when done and published. Failures land in `actionErrorMessage`.
    QCoro::Task<bool> createNewSpeaker(QList<ViewerSegment> segments, QString name);

    // ---- Shared transcript text (SessionViewerViewModelSharedText.cpp) ----

    // Writes `text` as "Orvella Snippet.txt" into a new private snippet folder (0700, the file
    // 0600), removed with the other snippet folders; its path, or none when it could not be written.
    std::optional<QString> snippetTextFile(const QString &text);

    // ---- Speaker isolation playback mix (its operations come with speaker isolation) ----

    const std::optional<core::SpeakerTimelineIdentity> &isolatedTimelineSpeaker() const { return m_isolatedTimelineSpeaker; }
    bool isPlaybackMixTransitioning() const { return m_isPlaybackMixTransitioning; }
    const std::optional<QString> &playbackMixError() const { return m_playbackMixError; }
    const std::optional<GenerationTask> &isolationMaterialization() const { return m_isolationMaterialization; }
    quint64 isolationGeneration() const { return m_isolationGeneration; }
    const std::optional<PlaybackMixRequest> &failedPlaybackMixRequest() const { return m_failedPlaybackMixRequest; }
    bool requiresFullMixPublication() const { return m_requiresFullMixPublication; }
    bool requiresPlaybackMixRetry() const { return m_requiresFullMixPublication; }

    // Speaker isolation (SessionViewerViewModelIsolation.cpp): plays the selected timeline
    // speaker alone, or every speaker again while one is isolated. The mix is built off the main
    // thread; the transport is blocked meanwhile and the engine keeps its position.
    QCoro::Task<> toggleSpeakerIsolation();
    QCoro::Task<> retryPlaybackMixTransition();
    // Ignored while a full mix is owed (`requiresFullMixPublication`).
    void dismissPlaybackMixError();
    // Replaces the building of mixes (the model's own runs `preparePlaybackMix` on the thread
    // pool).
    void setPlaybackMixMaterializer(PlaybackMixMaterializer materializer);
    // The engine's audio for a mix: the samples themselves (shared, not copied) without ranges,
    // else `isolatedSamples` of them.
    static core::AudioPlaybackEngine::PreparedAudio preparePlaybackMix(const core::SampleBuffer &samples,
                                                                      const std::optional<QList<core::TimeInterval>> &audibleRanges,
                                                                      const CancellationToken &token = CancellationToken::none());
    // As many samples as `samples`, silent outside the audible ranges: sample i of a range
    // start..<end is kept when ceil(rate × start) <= i < ceil(rate × end), clamped to the buffer.
    // A rate that is not positive and finite gives silence. Checks `token` every 16384 samples.
    static core::SampleBuffer isolatedSamples(const core::SampleBuffer &samples, const QList<core::TimeInterval> &audibleRanges,
                                              double sampleRate, const CancellationToken &token = CancellationToken::none());

    // ---- Speaker timeline and session speaker registry ----

    const QList<core::SessionSpeakerActivity> &sourceSpeakerActivity() const { return m_sourceSpeakerActivity; }
    const core::SpeakerTimelineModel &speakerTimelineBase() const { return m_speakerTimelineBase; }
    const std::optional<core::SessionSpeakerRegistry> &speakerRegistryBase() const { return m_speakerRegistryBase; }
    const std::optional<core::SpeakerTimelineIdentity> &selectedTimelineSpeaker() const { return m_selectedTimelineSpeaker; }

    // The timeline the views draw: the base with the selected speaker.
    core::SpeakerTimelineModel speakerTimeline() const;
    // The registry handed up to the library window; absent while loading, while a load error is
    // shown, and whenever the built registry belongs to another session.
    std::optional<core::SessionSpeakerRegistry> speakerRegistry() const;
    core::SpeakerNameDirectory speakerNameDirectory() const;
    QString timelineSpeakerName(const core::SpeakerTimelineIdentity &identity) const;
    core::SpeakerTimelineColorToken sessionColor(const QUuid &storedSpeakerId) const;
    core::SpeakerTimelineColorToken timelineColor(const core::SpeakerTimelineIdentity &identity) const;
    bool isTimelineSpeakerSelected(const ViewerSegment &segment) const;
    void selectTimelineSpeaker(const core::SpeakerTimelineIdentity &identity);
    void clearTimelineSpeakerSelection();

    // ---- Playhead tracking ----

    const std::optional<int> &activeSegmentId() const { return m_activeSegmentId; }
    const QSet<int> &speakingSegmentIDs() const { return m_speakingSegmentIDs; }
    quint64 playbackPositionRevision() const { return m_playbackPositionRevision; }
    double readingTime() const { return m_readingTime; }
    bool autoScrollEnabled() const { return m_autoScrollEnabled; }
    void setAutoScrollEnabled(bool enabled);

    // The segment playback has reached at `time`: the latest start at or before it, ties to the
    // larger identifier; none before the first start.
    static std::optional<int> activeSegmentId(const QList<ViewerSegment> &segments, double time);

    // ---- Segment snippets (their operations come with snippets) ----

    const QList<QUrl> &snippetAudioDirectories() const { return m_snippetAudioDirectories; }
    const std::optional<MaterializedSnippet> &materializedSnippet() const { return m_materializedSnippet; }
    void clearMaterializedSnippets();

    // Snippets of the segments with these identifiers, in transcript order
    // (SessionViewerViewModelSnippets.cpp). The text for "Copy" and "Share Text…"; none when no
    // loaded segment is named.
    std::optional<QString> snippetText(const QSet<int> &ids) const;
    // Whether the audio items may be offered: audio is loaded and a loaded segment is named.
    bool canShareSnippetAudio(const QSet<int> &ids) const;
    // "Share Audio Range, Including Gaps…": writes the span's audio into a private folder (the
    // same file again for the same selection until the timeline changes); none without audio or
    // when nothing could be written.
    std::optional<QUrl> snippetAudioFileURL(const QSet<int> &ids);
    // "Save Audio Range, Including Gaps…": writes the span's audio straight to `path`; throws an
    // error that says why when nothing was written.
    void saveSnippetAudio(const QSet<int> &ids, const QString &path);

signals:
    void sessionChanged();
    void isLoadingChanged();
    void loadProgressChanged();
    void errorMessageChanged();
    void actionErrorMessageChanged();
    void sourceDurationChanged();
    void loadGenerationChanged();
    void speakerSnapshotRequestRevisionChanged();

    void segmentsChanged();
    void loadedEntriesChanged();

    void hasAudioChanged();
    void audioStateChanged();
    void timelineEnvelopeChanged();
    void pcmSamplesChanged();
    void sourcePCMSamplesChanged();
    void audioMaterializationChanged();
    void loadedAudioRevisionChanged();
    void playbackClockTimeChanged();

    void playbackRefreshTaskChanged();

    void sourceExclusionRangesChanged();
    void timeSelectionChanged();
    void canMutateTimelineChanged();
    void isTimelineMutationInProgressChanged();
    void timelineMutationHelpChanged();
    void timelineMutationErrorChanged();
    void canSplitAtPlayheadChanged();

    void knownSpeakersChanged();
    void localUserBindingChanged();
    void microphonePersonSegmentsChanged();
    void showSpeakerPickerChanged();
    void showLocalUserMergeConfirmationChanged();
    void pendingLocalUserMergeChanged();

    void showNewSpeakerSheetChanged();
    void newSpeakerNameChanged();
    void newSpeakerEnrollmentIsDegradedChanged();
    void pendingNewSpeakerSegmentsChanged();

    void isolatedTimelineSpeakerChanged();
    void isPlaybackMixTransitioningChanged();
    void playbackMixErrorChanged();
    void isolationMaterializationChanged();
    void isolationGenerationChanged();
    void failedPlaybackMixRequestChanged();
    void requiresFullMixPublicationChanged();

    void sourceSpeakerActivityChanged();
    void speakerTimelineBaseChanged();
    void speakerRegistryBaseChanged();
    void selectedTimelineSpeakerChanged();

    void activeSegmentIdChanged();
    void speakingSegmentIDsChanged();
    void playbackPositionRevisionChanged();
    void autoScrollEnabledChanged();

private:
    struct PlaybackResumeState
    {
        double time = 0;
        bool wasPlaying = false;
        std::optional<core::SpeakerTimelineIdentity> isolatedSpeaker;
    };

    // Loading (SessionViewerViewModel.cpp)
    bool isCurrentSession(quint64 generation, const QString &sessionId) const;
    void resetForNewSessionLoad();
    QCoro::Task<> loadSession(core::LibrarySession session, quint64 generation);
    QCoro::Task<std::optional<core::SessionSpeakerPresentationSnapshot>> readCurrentSpeakerSnapshot(QString sessionId);
    void publishSpeakerSnapshot(const core::SessionSpeakerPresentationSnapshot &snapshot, const core::LibrarySession &session,
                                const std::optional<core::StoredSpeaker> &suppliedSpeaker, bool forceAudioRebuild);
    // A save of the open session, announced: its record, lines and speakers are read again.
    QCoro::Task<> reloadIfOpenSessionSaved(std::optional<QString> sessionId);
    QCoro::Task<> reloadOpenSession();

    // Transcript (SessionViewerViewModelTranscript.cpp)
    void replaceSegments(const QList<core::TranscriptEntry> &entries, const QDateTime &sessionStart);

    // Audio (SessionViewerViewModelAudio.cpp)
    QCoro::Task<> retrieveAndPublishAudio(int retriesRemaining, std::optional<PlaybackResumeState> resumeState);
    bool isAudioExpired() const;
    void setHeldClockTime(std::optional<double> time);
    void setPendingResumeTime(std::optional<double> time);
    void applyAudioFailure(std::exception_ptr error, quint64 generation, const QString &sessionId);
    void clearLoadedAudio();
    void rebuildActiveAudio();
    static void appendSamples(const core::SampleBuffer &source, qsizetype begin, qsizetype end, QByteArray &target,
                              const CancellationToken &token);
    void appendSourceSamples(double from, double to, double sampleRate, QByteArray &target) const;

    // Transport (SessionViewerViewModelTransport.cpp)
    void withFreshPlayback(std::function<void(core::AudioPlaybackEngine &)> action);
    QCoro::Task<> refreshPlaybackThen(quint64 generation, QString sessionId, CancellationToken token,
                                      std::function<void(core::AudioPlaybackEngine &)> action);

    // Active timeline (SessionViewerViewModelTimeline.cpp)
    void updateTimelineEligibility(const QList<core::TranscriptEntry> &entries);
    void refreshSplitEligibility(double playhead);
    double currentPlaybackTime() const;

    // Speakers (SessionViewerViewModelSpeakers.cpp)
    QList<core::SessionSpeakerActivity> activeSpeakerActivity() const;
    void rebuildSpeakerTimelineBase();
    QCoro::Task<> loadKnownSpeakers();

    // Speaker corrections and new speakers (SessionViewerViewModelCorrections.cpp)
    QCoro::Task<> refreshLocalUserPresentation(core::LibrarySession session);
    // The voice embedding of enrolment samples; none with the extractor's reason in the user's
    // words (empty when it gave none).
    struct ExtractedEmbedding
    {
        std::optional<QList<float>> embedding;
        QString refusal;
    };
    QCoro::Task<ExtractedEmbedding> extractEmbedding(std::vector<float> samples);
    QCoro::Task<> refreshNewSpeakerEnrollmentQuality(QString sessionId, quint64 generation);
    QCoro::Task<> restoreFullMixAfterSpeakerIdentityChange(bool ifNeeded);
    bool playbackMixNeedsRestoring() const { return m_isolatedTimelineSpeaker.has_value() || m_isPlaybackMixTransitioning; }

    // Playhead (SessionViewerViewModelPlayhead.cpp)
    void refreshActiveSegment(double time);
    void handlePositionReset();

    // Range edits (SessionViewerViewModelEdits.cpp)
    struct RangeTransition
    {
        core::SessionExclusionRanges to;      // stored when the step runs
        core::SessionExclusionRanges inverse; // stored by the opposite step
        double playheadTo = 0;                // active time after the step
        double playheadInverse = 0;           // active time after the opposite step
        QString actionName;
    };
    // What a stored range change leaves: the ranges before it, and the playhead as it stood when
    // the store answered, on the old and on the new timeline.
    struct PersistedRanges
    {
        core::SessionExclusionRanges previous;
        double playheadBefore = 0;
        double playheadAfter = 0;
    };
    enum class StepFiling : quint8 { ordinary, undoStack, redoStack };
    QCoro::Task<> trimToActiveRange(core::ClosedTimeRange range, QString actionName);
    QCoro::Task<> applyTimelineRanges(core::SessionExclusionRanges ranges, QString actionName);
    QCoro::Task<std::optional<PersistedRanges>> persistTimelineRanges(core::SessionExclusionRanges ranges);
    void fileUndoStep(StepFiling filing, const QString &actionName, std::function<void()> handler);
    void registerTimelineTransition(RangeTransition transition, StepFiling filing);
    QCoro::Task<> runTimelineTransition(RangeTransition transition, bool undoing);
    void beginTimelineMutation();
    void endTimelineMutation();
    // Posts on `center` unless it is gone: callers capture it before awaiting, since a change
    // the store has made is announced even when the model was destroyed meanwhile.
    static void postSessionDataChange(const QPointer<NotificationCenter> &center);
    void observeSessionDataChanges();
    void stopObservingSessionDataChanges();
    void forgetUndoSteps();
    // The active audio of a new timeline, built off the main thread for the publication that
    // follows a stored range change; taken over by `rebuildActiveAudio` when it still fits.
    struct PreparedActiveAudio
    {
        core::SampleBuffer source;
        core::SessionExclusionRanges ranges;
        MaterializedAudio audio;
    };
    QCoro::Task<std::optional<PreparedActiveAudio>> prepareActiveAudio(core::SessionExclusionRanges ranges);
    void cancelActiveAudioPreparation();
    std::optional<PreparedActiveAudio> m_preparedActiveAudio;
    std::optional<TaskHandle> m_activeAudioPreparation;

    // Split (SessionViewerViewModelSplit.cpp)
    struct SplitStep
    {
        QString beforeSessionId;
        QString afterSessionId; // empty in a redo step
        double splitTime = 0;   // source time
        QString actionName;
    };
    // A stored split; `refreshFailure` holds why the viewer could not show its result.
    struct StoredSplit
    {
        core::SessionSplitResult result;
        std::optional<QString> refreshFailure;
    };
    QCoro::Task<std::optional<StoredSplit>> persistSplit(QString sessionId, double splitTime, quint64 generation);
    QCoro::Task<> refreshTimelineAfterSplitMutation(QString sessionId, quint64 generation);
    QCoro::Task<std::optional<QString>> persistUnsplit(QString beforeSessionId, QString afterSessionId);
    void registerSplitUndo(SplitStep step, StepFiling filing);
    void registerSplitRedo(SplitStep step, StepFiling filing);
    QCoro::Task<> runSplitUndo(SplitStep step, bool undoing);
    QCoro::Task<> runSplitRedo(SplitStep step, bool redoing);

    // Writes of observed fields: each notifies only on a change.
    void setSession(std::optional<core::LibrarySession> session);
    void setIsLoading(bool value);
    void setLoadProgress(double value);
    void setSourceDuration(double value);
    void setLoadGeneration(quint64 value);
    void setSpeakerSnapshotRequestRevision(quint64 value);
    void setSegments(QList<ViewerSegment> segments);
    void setLoadedEntries(QList<core::TranscriptEntry> entries);
    void setHasAudio(bool value);
    void setAudioState(AudioState state);
    void setTimelineEnvelope(core::SpeakerTimelineEnvelope envelope);
    void setPcmSamples(core::SampleBuffer samples);
    void setSourcePCMSamples(core::SampleBuffer samples);
    void setAudioMaterialization(std::optional<GenerationTask> task);
    void setLoadedAudioRevision(std::optional<QString> revision);
    void setPlaybackRefreshTask(std::optional<TaskHandle> task);
    void setSourceExclusionRanges(core::SessionExclusionRanges ranges);
    void setTimeSelection(std::optional<core::ClosedTimeRange> selection);
    void setCanMutateTimeline(bool value);
    void setIsTimelineMutationInProgress(bool value);
    void setTimelineMutationHelp(std::optional<QString> help);
    void setCanSplitAtPlayhead(bool value);
    void setKnownSpeakers(QList<core::StoredSpeaker> speakers);
    void setLocalUserBinding(core::LocalUserBinding binding);
    void setMicrophonePersonSegments(QSet<int> segments);
    void setPendingLocalUserMerge(std::optional<PendingLocalUserMerge> merge);
    void setNewSpeakerEnrollmentIsDegraded(bool value);
    void setIsolatedTimelineSpeaker(std::optional<core::SpeakerTimelineIdentity> speaker);
    void setIsPlaybackMixTransitioning(bool value);
    void setPlaybackMixError(std::optional<QString> message);
    void setIsolationMaterialization(std::optional<GenerationTask> task);
    void setIsolationGeneration(quint64 value);
    void setFailedPlaybackMixRequest(std::optional<PlaybackMixRequest> request);
    void setRequiresFullMixPublication(bool value);
    void setSourceSpeakerActivity(QList<core::SessionSpeakerActivity> activity);
    void setSpeakerTimelineBase(core::SpeakerTimelineModel model);
    void setSpeakerRegistryBase(std::optional<core::SessionSpeakerRegistry> registry);
    void setSelectedTimelineSpeaker(std::optional<core::SpeakerTimelineIdentity> speaker);
    void setActiveSegmentId(std::optional<int> id);
    void setSpeakingSegmentIDs(QSet<int> ids);
    void cancelIsolationWork();

    // Snippets (SessionViewerViewModelSnippets.cpp)
    QList<core::SnippetShareBuilder::Segment> snippetSegments(const QSet<int> &ids) const;

    // Speaker isolation (SessionViewerViewModelIsolation.cpp)
    QCoro::Task<> restoreAllSpeakers();
    QCoro::Task<> loadPlaybackMix(core::SampleBuffer samples, std::optional<QList<core::TimeInterval>> ranges,
                                  std::optional<core::SpeakerTimelineIdentity> isolatedSpeaker,
                                  bool requiresSuccessfulPublication);

    // Session and loading
    std::optional<core::LibrarySession> m_session;
    bool m_isLoading = false;
    double m_loadProgress = 0;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_actionErrorMessage;
    double m_sourceDuration = 0;
    quint64 m_loadGeneration = 0;
    quint64 m_speakerSnapshotRequestRevision = 0;
    std::shared_ptr<SessionServiceProtocol> m_sessionService;
    std::shared_ptr<core::SpeakerMemoryService> m_speakerMemoryService;
    std::shared_ptr<SpeakerEmbeddingExtracting> m_embeddingExtractor;
    // The wall clock, unless the constructor was handed a clock (tests pin the time).
    std::function<QDateTime()> m_now;
    QPointer<NotificationCenter> m_notificationCenter;
    std::optional<NotificationCenter::Token> m_sessionDataChangeObserver;

    // Transcript
    QList<ViewerSegment> m_segments;
    QList<core::TranscriptEntry> m_loadedEntries;

    // Audio
    bool m_hasAudio = false;
    AudioState m_audioState;
    core::SpeakerTimelineEnvelope m_timelineEnvelope;
    core::SampleBuffer m_pcmSamples;
    core::SampleBuffer m_sourcePCMSamples;
    SessionViewerAudioRetrievalCoordinator m_audioRetrievalCoordinator;
    std::shared_ptr<const AudioPlaybackProviding> m_audioProvider;
    AudioMaterializer m_audioMaterializer;
    std::optional<GenerationTask> m_audioMaterialization;
    std::optional<QString> m_loadedAudioRevision;
    std::optional<double> m_pendingResumeTime;
    std::optional<double> m_heldClockTime;

    // Playback transport
    core::AudioPlaybackEngine *m_playbackEngine = nullptr;
    std::optional<TaskHandle> m_playbackRefreshTask;

    // Active timeline, time selection and edits
    core::SessionExclusionRanges m_sourceExclusionRanges;
    std::optional<core::ClosedTimeRange> m_timeSelection;
    bool m_canMutateTimeline = false;
    bool m_isTimelineMutationInProgress = false;
    std::optional<QString> m_timelineMutationHelp;
    std::optional<QString> m_timelineMutationError;
    bool m_canSplitAtPlayhead = false;
    core::SegmentSelection *m_selection = nullptr;

    // Range edits
    QPointer<UndoManager> m_undoManager;

    // Speaker corrections
    QList<core::StoredSpeaker> m_knownSpeakers;
    core::LocalUserBinding m_localUserBinding;
    QSet<int> m_microphonePersonSegments;
    bool m_showSpeakerPicker = false;
    bool m_showLocalUserMergeConfirmation = false;
    std::optional<PendingLocalUserMerge> m_pendingLocalUserMerge;

    // New-speaker enrolment
    bool m_showNewSpeakerSheet = false;
    QString m_newSpeakerName;
    bool m_newSpeakerEnrollmentIsDegraded = false;
    QList<ViewerSegment> m_pendingNewSpeakerSegments;

    // Speaker isolation playback mix
    std::optional<core::SpeakerTimelineIdentity> m_isolatedTimelineSpeaker;
    bool m_isPlaybackMixTransitioning = false;
    std::optional<QString> m_playbackMixError;
    PlaybackMixMaterializer m_playbackMixMaterializer;
    std::optional<GenerationTask> m_isolationMaterialization;
    quint64 m_isolationGeneration = 0;
    std::optional<PlaybackMixRequest> m_failedPlaybackMixRequest;
    bool m_requiresFullMixPublication = false;

    // Speaker timeline and registry
    QList<core::SessionSpeakerActivity> m_sourceSpeakerActivity;
    core::SpeakerTimelineModel m_speakerTimelineBase;
    std::optional<core::SessionSpeakerRegistry> m_speakerRegistryBase;
    std::optional<core::SpeakerTimelineIdentity> m_selectedTimelineSpeaker;

    // Playhead tracking
    std::optional<int> m_activeSegmentId;
    QSet<int> m_speakingSegmentIDs;
    quint64 m_playbackPositionRevision = 0;
    double m_readingTime = 0;
    bool m_autoScrollEnabled = true;

    // Segment snippets
    QList<QUrl> m_snippetAudioDirectories;
    std::optional<MaterializedSnippet> m_materializedSnippet;

    // Lifetime
    ModelLifetime m_lifetime{this};
};

} // namespace orvella
