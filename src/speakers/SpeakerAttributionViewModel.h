#pragma once

#include "core/library/AttributedSpeaker.h"
#include "core/library/SessionSpeakerAttribution.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/StoredSpeaker.h"
#include "platform/AudioPreviewPlaying.h"
#include "platform/TaskHandle.h"
#include "speakers/SpeakerAttributionTypes.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

class AudioPlaybackProviding;
namespace core {
class SpeakerMatchingService;
class SpeakerMemoryService;
} // namespace core

// The review of one session's detected speakers ("Identify Speakers"): the user names them,
// identifies them as stored speakers (suggestions ranked by voice similarity), merges them,
// marks the user of this computer, hands unassigned speech to someone, chooses whose voices to
// remember, undoes and redoes, listens to samples, and saves or skips.
//
// The host builds one model per request, sets the hooks (`setOnComplete`,
// `setValidateBeforeSaving`, `setIsAnalysisPreview`, `setReplacesOriginalPCMAnalysis`), starts
// `loadKnownSpeakers()` when the sheet is shown, and drops the model with the sheet (which stops
// a playing preview). Views read the state below and call exactly one operation per control.
//
// Observation: each field has a change signal. Assigning an equal value signals nothing; the
// hooks and the pending local-user merge signal on every assignment; an in-place change (one
// speaker inside `session`) always signals. Computed members (`speakerCount`, `canUndo`,
// candidates...) follow the signals of the fields they read: `session`, `unassignedSelections`,
// `knownSpeakers`, `undoEdits`, `redoEdits`, `isSaving`, `newUnassignedSpeakerName`.
//
// Edits are refused silently while a save runs, and each records at most one undo step (100
// kept). Main thread only; asynchronous operations are QCoro tasks resumed on the main thread.
// Log category "SpeakerAttribution": identifiers and counts, never names.
class SpeakerAttributionViewModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool showUnassignedSpeech READ showUnassignedSpeech WRITE setShowUnassignedSpeech NOTIFY showUnassignedSpeechChanged)
    Q_PROPERTY(QString newUnassignedSpeakerName READ newUnassignedSpeakerName WRITE setNewUnassignedSpeakerName NOTIFY newUnassignedSpeakerNameChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
    Q_PROPERTY(int enrolledCount READ enrolledCount NOTIFY enrolledCountChanged)
    Q_PROPERTY(bool showDuplicateAlert READ showDuplicateAlert WRITE setShowDuplicateAlert NOTIFY showDuplicateAlertChanged)
    Q_PROPERTY(bool isAnalysisPreview READ isAnalysisPreview WRITE setIsAnalysisPreview NOTIFY isAnalysisPreviewChanged)
    Q_PROPERTY(bool replacesOriginalPCMAnalysis READ replacesOriginalPCMAnalysis WRITE setReplacesOriginalPCMAnalysis NOTIFY replacesOriginalPCMAnalysisChanged)
    Q_PROPERTY(bool showAnalysisReplacementConfirmation READ showAnalysisReplacementConfirmation WRITE setShowAnalysisReplacementConfirmation NOTIFY showAnalysisReplacementConfirmationChanged)
    Q_PROPERTY(bool showLocalUserMergeConfirmation READ showLocalUserMergeConfirmation WRITE setShowLocalUserMergeConfirmation NOTIFY showLocalUserMergeConfirmationChanged)

public:
    using ValidationHook = std::function<QCoro::Task<>()>;
    using CompletionHandler = std::function<void(const core::SpeakerAttributionResult &)>;
    using SessionIdentifiedHandler = std::function<void(const QString &sessionId)>;

    // The merge that the local-user confirmation would make: `sourceId` into `targetId`.
    struct LocalUserMerge
    {
        QString sourceId;
        QString targetId;
        bool operator==(const LocalUserMerge &) const = default;
    };

    // Calls no service and loads nothing. Without a bundle there is no unassigned speech and no
    // suggestion; without a matching service no suggestion; without a memory service no known
    // speaker, and the save stores no speaker. `previewPlayers` makes each preview's player;
    // none: the application's audio output.
    SpeakerAttributionViewModel(core::SessionSpeakerAttribution session, std::optional<core::SessionSpeakerBundle> speakerBundle,
                                std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService,
                                std::shared_ptr<const core::SpeakerMatchingService> speakerMatchingService,
                                std::shared_ptr<const AudioPlaybackProviding> audioProvider, bool audioRetentionEnabled,
                                AudioPreviewPlayerFactory previewPlayers = {}, QObject *parent = nullptr);
    // Stops a playing preview: its read is cancelled and nothing more is heard.
    ~SpeakerAttributionViewModel() override;

    // --- State -------------------------------------------------------------------------------
    const core::SessionSpeakerAttribution &session() const { return m_session; }
    void setSession(core::SessionSpeakerAttribution session);
    const std::optional<core::SessionSpeakerBundle> &speakerBundle() const { return m_speakerBundle; }
    bool audioRetentionEnabled() const { return m_audioRetentionEnabled; }
    // Every stored speaker that can still be named here (withdrawn ones left out), in the
    // memory's order; empty until `loadKnownSpeakers()` finished.
    const QList<core::StoredSpeaker> &knownSpeakers() const { return m_knownSpeakers; }
    // The number of distinct people the review will name (session header).
    int speakerCount() const;

    // --- Known speakers and suggestions --------------------------------------------------------
    // Fills `knownSpeakers`; never fails (a failing memory empties the list, both are logged).
    QCoro::Task<> loadKnownSpeakers();
    // Stored speakers whose voice resembles the speaker's (score >= 0.4), best first; equal
    // scores keep the memory's order. Only profiles of the speaker's extractor and vector length
    // are scored.
    QList<KnownSpeakerCandidate> knownSpeakerCandidates(const core::UnidentifiedSpeaker &speaker) const;
    // Every other session speaker, in session order.
    QList<core::UnidentifiedSpeaker> mergeCandidates(const core::UnidentifiedSpeaker &speaker) const;
    // Unidentified speakers whose best candidate scores >= 0.85 (and whose typed name, if any,
    // is their suggested match's), in session order.
    QList<ConfidentSpeakerMatch> confidentIdentifyMatches() const;
    int confidentMatchCount() const;
    // Identifies every confident match, as one undo step.
    void applyConfidentMatches();

    // --- Edits (undoable) ---------------------------------------------------------------------
    // Speakers are found by `UnidentifiedSpeaker::id`; the value passed serves only as a key.
    void updateName(const QString &name, const core::UnidentifiedSpeaker &speaker);
    void toggleRemember(const core::UnidentifiedSpeaker &speaker);
    void identifySpeaker(const core::UnidentifiedSpeaker &speaker, const KnownSpeakerCandidate &candidate);
    void mergeSpeaker(const core::UnidentifiedSpeaker &source, const core::UnidentifiedSpeaker &target);
    // Marks the user of this computer; when another speaker already is, asks to merge instead
    // (`showLocalUserMergeConfirmation`).
    void markAsLocalUser(const core::UnidentifiedSpeaker &speaker);
    void confirmLocalUserMerge();
    void cancelLocalUserMerge();
    // Merges every speaker carrying this name (trimmed, case-sensitive) into the first.
    void mergeSpeakersWithName(const QString &name);
    void undo();
    void redo();
    bool canUndo() const;
    bool canRedo() const;
    bool hasUnsavedEdits() const;
    std::optional<QString> duplicateNameForAlert() const { return findDuplicateName(); }

    // --- Unassigned speech --------------------------------------------------------------------
    // Speech no detected speaker owns, in time order; fixed for the model's life.
    const QList<core::SpeakerSegment> &unassignedSegments() const { return m_unassignedSegments; }
    bool showUnassignedSpeech() const { return m_showUnassignedSpeech; }
    void setShowUnassignedSpeech(bool show);
    const QSet<QUuid> &selectedUnassignedSegmentIDs() const { return m_selectedUnassignedSegmentIDs; }
    void setSelectedUnassignedSegmentIDs(const QSet<QUuid> &ids);
    const SpeechAssignments &unassignedSelections() const { return m_unassignedSelections; }
    QString newUnassignedSpeakerName() const { return m_newUnassignedSpeakerName; }
    void setNewUnassignedSpeakerName(const QString &name);
    // Targets: named or identified session speakers, stored speakers no session speaker is,
    // then the typed names in use (code-point order).
    QList<SpeechAssignmentCandidate> unassignedSpeakerCandidates() const;
    // The label of a segment's target; none when unassigned or the target went stale.
    std::optional<QString> unassignedSelectionName(const QUuid &segmentId) const;
    // Sets (none: removes) the target of one segment / of every selected segment.
    void assignUnassigned(const QUuid &segmentId, const std::optional<SpeechAssignment> &target);
    void assignSelectedUnassigned(const std::optional<SpeechAssignment> &target);
    // Assigns the selection to the typed name (an existing target of that name in any letter
    // case when there is one), then clears the typed name.
    void assignSelectedUnassignedToNewName();

    // --- Save and skip ------------------------------------------------------------------------
    bool isSaving() const { return m_isSaving; }
    int enrolledCount() const { return m_enrolledCount; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // Names of speakers whose voice was to be remembered but was not (too little speech, no
    // voice, or the speaker memory refused it) in the last save, for the host to report.
    const QStringList &unrememberedVoiceNames() const { return m_unrememberedVoiceNames; }
    bool showDuplicateAlert() const { return m_showDuplicateAlert; }
    void setShowDuplicateAlert(bool show);
    bool showAnalysisReplacementConfirmation() const { return m_showAnalysisReplacementConfirmation; }
    void setShowAnalysisReplacementConfirmation(bool show);
    bool showLocalUserMergeConfirmation() const { return m_showLocalUserMergeConfirmation; }
    void setShowLocalUserMergeConfirmation(bool show);
    bool isAnalysisPreview() const { return m_isAnalysisPreview; }
    void setIsAnalysisPreview(bool preview);
    bool replacesOriginalPCMAnalysis() const { return m_replacesOriginalPCMAnalysis; }
    void setReplacesOriginalPCMAnalysis(bool replaces);
    void setValidateBeforeSaving(ValidationHook hook);
    void setOnComplete(CompletionHandler handler);
    void setOnSessionIdentified(SessionIdentifiedHandler handler);
    // True once `onComplete` received a result: the review is over and changes nothing more.
    bool hasCompleted() const { return m_hasCompleted; }

    // The sheet's save: the duplicate alert, the analysis-replacement confirmation, or the save.
    void requestSave();
    // Starts the save (a failure sets `errorMessage`). Nothing while a save runs or after the end.
    void saveRequestedAttributions();
    // The save pipeline; on success `onComplete` receives the attribution. Throws the failure.
    QCoro::Task<> saveAttributions();
    // The first name (trimmed, case-sensitive) two session speakers share.
    std::optional<QString> findDuplicateName() const;
    bool hasDuplicateNames() const { return findDuplicateName().has_value(); }
    // Ends the review without saving (`skipped`). Nothing while a save runs or after the end.
    void skipAll();

    // --- Previews -----------------------------------------------------------------------------
    bool isPlaying() const { return m_isPlaying; }
    const std::optional<QUuid> &playingSegmentId() const { return m_playingSegmentId; }
    // Plays the segment from the session's retained audio; stops any other preview first. The
    // audio is read and cut off the main thread. Returns once the preview ended or was stopped.
    QCoro::Task<> playSegment(core::SpeakerSegment segment);
    void stopPlayback();

Q_SIGNALS:
    void sessionChanged();
    void showUnassignedSpeechChanged();
    void selectedUnassignedSegmentIDsChanged();
    void unassignedSelectionsChanged();
    void newUnassignedSpeakerNameChanged();
    void initialEditSnapshotChanged();
    void undoEditsChanged();
    void redoEditsChanged();
    void editDepthChanged();
    void editBeforeChanged();
    void isPlayingChanged();
    void playingSegmentIdChanged();
    void errorMessageChanged();
    void isSavingChanged();
    void enrolledCountChanged();
    void showDuplicateAlertChanged();
    void validateBeforeSavingChanged();
    void isAnalysisPreviewChanged();
    void replacesOriginalPCMAnalysisChanged();
    void showAnalysisReplacementConfirmationChanged();
    void onCompleteChanged();
    void playbackTaskChanged();
    void audioPlayerChanged();
    void onSessionIdentifiedChanged();
    void knownSpeakersChanged();
    void showLocalUserMergeConfirmationChanged();
    void pendingLocalUserMergeChanged();
    void unrememberedVoiceNamesChanged();

private:
    struct PlaybackTask
    {
        quint64 generation = 0;
        TaskHandle handle;
        bool operator==(const PlaybackTask &other) const { return generation == other.generation; }
    };

    // Stores a field's new value; signals only when it differs.
    template<typename T> void assign(T &field, T value, void (SpeakerAttributionViewModel::*changed)())
    {
        if (field == value)
            return;
        field = std::move(value);
        Q_EMIT(this->*changed)();
    }

    EditSnapshot editSnapshot() const { return {m_session, m_unassignedSelections}; }
    void beginEdit();
    void endEdit();
    void restore(bool undoing);
    void setUnassignedSelections(SpeechAssignments selections);
    void setPendingLocalUserMerge(std::optional<LocalUserMerge> merge);
    // The index of the first session speaker with this identifier, or -1.
    int indexOfSpeaker(const QString &id) const;
    // Applies `change` to the speaker at `index` in place (always signals `sessionChanged`).
    void changeSpeaker(int index, const std::function<void(core::UnidentifiedSpeaker &)> &change);

    void setIsSaving(bool saving);
    void setEnrolledCount(int count);
    void setErrorMessage(std::optional<QString> message);
    void setKnownSpeakers(QList<core::StoredSpeaker> speakers);
    void finish(const core::SpeakerAttributionResult &result);
    QCoro::Task<> runSave();
    // Fails when a stored speaker the save would refer to is gone from the memory.
    QCoro::Task<> checkStoredSpeakersStillExist();
    QCoro::Task<> enrollSpeakers(QList<core::UnidentifiedSpeaker> speakers);
    QCoro::Task<std::optional<QUuid>> enrollSpeakerWithoutAuth(core::UnidentifiedSpeaker speaker);

    void setPlaying(bool playing, std::optional<QUuid> segmentId);
    void setPlaybackTask(std::optional<PlaybackTask> task);
    void setAudioPlayer(std::unique_ptr<AudioPreviewPlaying> player);
    QCoro::Task<> playPCMAudio(QByteArray wavData, quint64 generation, CancellationToken token);

    // Fields, in the order of the review's description.
    core::SessionSpeakerAttribution m_session;
    bool m_showUnassignedSpeech = false;
    QList<core::SpeakerSegment> m_unassignedSegments;
    QSet<QUuid> m_selectedUnassignedSegmentIDs;
    SpeechAssignments m_unassignedSelections;
    QString m_newUnassignedSpeakerName;
    std::optional<EditSnapshot> m_initialEditSnapshot;
    QList<EditSnapshot> m_undoEdits;
    QList<EditSnapshot> m_redoEdits;
    int m_editDepth = 0;
    std::optional<EditSnapshot> m_editBefore;
    bool m_isPlaying = false;
    std::optional<QUuid> m_playingSegmentId;
    bool m_audioRetentionEnabled = false;
    std::optional<QString> m_errorMessage;
    bool m_isSaving = false;
    int m_enrolledCount = 0;
    bool m_showDuplicateAlert = false;
    ValidationHook m_validateBeforeSaving;
    bool m_isAnalysisPreview = false;
    bool m_replacesOriginalPCMAnalysis = false;
    bool m_showAnalysisReplacementConfirmation = false;
    CompletionHandler m_onComplete;
    std::optional<PlaybackTask> m_playbackTask;
    std::optional<core::SessionSpeakerBundle> m_speakerBundle;
    std::shared_ptr<core::SpeakerMemoryService> m_speakerMemoryService;
    std::shared_ptr<const AudioPlaybackProviding> m_audioProvider;
    std::unique_ptr<AudioPreviewPlaying> m_audioPlayer;
    std::shared_ptr<const core::SpeakerMatchingService> m_speakerMatchingService;
    SessionIdentifiedHandler m_onSessionIdentified;
    QList<core::StoredSpeaker> m_knownSpeakers;
    // knownSpeakerCandidates() by the voice's index in the bundle, for these known speakers.
    mutable QHash<int, QList<KnownSpeakerCandidate>> m_candidatesByVoice;
    bool m_showLocalUserMergeConfirmation = false;
    std::optional<LocalUserMerge> m_pendingLocalUserMerge;

    QStringList m_unrememberedVoiceNames;
    bool m_hasCompleted = false;
    AudioPreviewPlayerFactory m_previewPlayers;
    quint64 m_playbackGeneration = 0;
};

} // namespace orvella
