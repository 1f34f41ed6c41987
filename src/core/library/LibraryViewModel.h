#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/exporting/SessionExportTypes.h"
#include "core/importing/AudioImportTypes.h"
#include "core/importing/MediaImportSource.h"
#include "core/library/FolderTreeSnapshot.h"
#include "core/library/LibraryDragPayload.h"
#include "core/library/LibraryFolderEditing.h"
#include "core/library/LibrarySession.h"
#include "core/library/LibrarySessionCommandTarget.h"
#include "core/library/LibrarySidebarItem.h"
#include "core/library/SessionFilterToken.h"
#include "core/library/SessionQuery.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SessionTitleEdit.h"
#include "core/library/SpeakerSessionHistory.h"
#include "core/library/StoredSpeaker.h"
#include "platform/TaskHandle.h"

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

class QMimeData;

namespace orvella {
class AudioImportServiceProtocol;
class AudioPlaybackProviding;
class Clock;
class DialogPresenter;
class GDPRComplianceServiceProtocol;
class SessionDiarizationServiceProtocol;
class SessionQueryProviding;
class SessionServiceProtocol;
} // namespace orvella

namespace orvella::core {

class KeyDerivationProviding;
class PendingSpeakerConfirmationStore;
class SessionIndex;
class SessionKeyProviding;
class SpeakerMemoryService;

// The observable model of the encrypted library that the library window, its sidebar, menus,
// session list and speaker pages read and drive: sessions, speakers, folders of both domains,
// the selection, search and filters, session and speaker commands, imports, drops and speaker
// analysis. It knows no widget; views connect to its change signals and call its operations.
//
// Threading: a main-thread QObject. Every member is used on the main thread and every
// asynchronous operation resumes there; the stores do their work off it.
//
// Publishing: every observed property has one change signal, emitted only when the value
// actually changed. Derived values (`selectedSession`, `selectedFolderNode`, counts and titles)
// are announced by the signal of what they derive from, as noted at each.
//
// Failures: no asynchronous operation throws except `removeSpeaker`, `forgetSpeaker`,
// `renameSpeaker` and `speakerSessionHistory`, whose callers show the error themselves.
// Everything else reports through `errorMessage` (speaker analysis through `diarizationError`,
// merges through `mergeError`, loading through `sessionLoadError`).
//
// Presentations are requested by state: an operation that needs a sheet or an alert sets the
// matching property (`showDeleteConfirmation`, `commentEditorSession`, `showMergeSheet`,
// `pendingFolderEditor`, `blockedFolderDelete`); the window presents it and writes it back to
// none or false when it closes.
//
// Loading keeps every session record in memory (no session content is read); filtering,
// sorting and counting happen there, while text search asks the index's full-text search off
// the main thread. Each load and each search carries a generation number: a result older than
// the newest request is dropped.
class LibraryViewModel : public QObject
{
    Q_OBJECT

    // Selection.
    Q_PROPERTY(orvella::core::LibrarySidebarItem selectedSidebarItem READ selectedSidebarItem WRITE setSelectedSidebarItem NOTIFY selectedSidebarItemChanged)
    Q_PROPERTY(orvella::core::LibrarySection selectedSection READ selectedSection NOTIFY selectedSectionChanged)
    Q_PROPERTY(std::optional<QString> primarySessionId READ primarySessionId NOTIFY primarySessionIdChanged)
    Q_PROPERTY(QSet<QString> selectedSessionIds READ selectedSessionIds WRITE setSelectedSessionIds NOTIFY selectedSessionIdsChanged)
    Q_PROPERTY(QSet<QUuid> selectedSpeakerIds READ selectedSpeakerIds WRITE setSelectedSpeakerIds NOTIFY selectedSpeakerIdsChanged)
    Q_PROPERTY(bool showInspector READ showInspector WRITE setShowInspector NOTIFY showInspectorChanged)
    // Lists.
    Q_PROPERTY(QList<orvella::core::LibrarySession> sessions READ sessions NOTIFY sessionsChanged)
    Q_PROPERTY(QList<orvella::core::LibrarySession> filteredSessions READ filteredSessions NOTIFY filteredSessionsChanged)
    Q_PROPERTY(QList<orvella::core::StoredSpeaker> speakers READ speakers NOTIFY speakersChanged)
    Q_PROPERTY(QList<orvella::core::StoredSpeaker> filteredSpeakers READ filteredSpeakers NOTIFY filteredSpeakersChanged)
    // Search and filters.
    Q_PROPERTY(QString sessionSearchText READ sessionSearchText WRITE setSessionSearchText NOTIFY sessionSearchTextChanged)
    Q_PROPERTY(QString speakerSearchText READ speakerSearchText WRITE setSpeakerSearchText NOTIFY speakerSearchTextChanged)
    Q_PROPERTY(QList<orvella::core::SessionFilterToken> sessionSearchTokens READ sessionSearchTokens WRITE setSessionSearchTokens NOTIFY sessionSearchTokensChanged)
    Q_PROPERTY(QList<orvella::core::SessionFilterToken> suggestedTokens READ suggestedTokens NOTIFY suggestedTokensChanged)
    Q_PROPERTY(orvella::core::SessionSortOrder sessionSortOrder READ sessionSortOrder WRITE setSessionSortOrder NOTIFY sessionSortOrderChanged)
    Q_PROPERTY(QStringList availableSpeakers READ availableSpeakers NOTIFY availableSpeakersChanged)
    Q_PROPERTY(bool isSpeakerFilterActive READ isSpeakerFilterActive NOTIFY speakerFilterChanged)
    Q_PROPERTY(bool isSearchingSessions READ isSearchingSessions NOTIFY isSearchingSessionsChanged)
    Q_PROPERTY(bool sessionQueryAllowsActions READ sessionQueryAllowsActions NOTIFY sessionQueryAllowsActionsChanged)
    // Work and progress.
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isImporting READ isImporting NOTIFY isImportingChanged)
    Q_PROPERTY(double importProgressValue READ importProgressValue NOTIFY importProgressValueChanged)
    Q_PROPERTY(QString importProgressLabel READ importProgressLabel NOTIFY importProgressLabelChanged)
    Q_PROPERTY(bool canImportAudio READ canImportAudio NOTIFY canImportAudioChanged)
    Q_PROPERTY(bool isDiarizing READ isDiarizing NOTIFY isDiarizingChanged)
    Q_PROPERTY(double diarizationProgress READ diarizationProgress NOTIFY diarizationProgressChanged)
    Q_PROPERTY(bool isMerging READ isMerging NOTIFY isMergingChanged)
    Q_PROPERTY(double mergeProgress READ mergeProgress NOTIFY mergeProgressChanged)
    // Errors and load state.
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(std::optional<QString> diarizationError READ diarizationError WRITE setDiarizationError NOTIFY diarizationErrorChanged)
    Q_PROPERTY(std::optional<QString> mergeError READ mergeError NOTIFY mergeErrorChanged)
    Q_PROPERTY(std::optional<QString> sessionLoadError READ sessionLoadError NOTIFY sessionLoadErrorChanged)
    Q_PROPERTY(std::optional<QString> closedSessionNotice READ closedSessionNotice NOTIFY closedSessionNoticeChanged)
    Q_PROPERTY(bool sessionLoadNeedsKeyRecovery READ sessionLoadNeedsKeyRecovery NOTIFY sessionLoadNeedsKeyRecoveryChanged)
    Q_PROPERTY(bool showsUnavailableSessionWarning READ showsUnavailableSessionWarning NOTIFY unavailableSessionsChanged)
    Q_PROPERTY(qint64 totalTranscriptSize READ totalTranscriptSize NOTIFY totalsChanged)
    Q_PROPERTY(qint64 totalAudioSize READ totalAudioSize NOTIFY totalsChanged)
    // Presentation requests.
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation WRITE setShowDeleteConfirmation NOTIFY showDeleteConfirmationChanged)
    Q_PROPERTY(std::optional<orvella::core::LibrarySession> commentEditorSession READ commentEditorSession WRITE setCommentEditorSession NOTIFY commentEditorSessionChanged)
    Q_PROPERTY(bool showMergeSheet READ showMergeSheet WRITE setShowMergeSheet NOTIFY showMergeSheetChanged)
    Q_PROPERTY(std::optional<orvella::core::LibraryFolderEditorRequest> pendingFolderEditor READ pendingFolderEditor WRITE setPendingFolderEditor NOTIFY pendingFolderEditorChanged)
    Q_PROPERTY(std::optional<orvella::core::LibraryFolderTarget> blockedFolderDelete READ blockedFolderDelete WRITE setBlockedFolderDelete NOTIFY blockedFolderDeleteChanged)
    Q_PROPERTY(bool isImportDropTargeted READ isImportDropTargeted WRITE setIsImportDropTargeted NOTIFY isImportDropTargetedChanged)
    Q_PROPERTY(std::optional<QString> renamingSessionId READ renamingSessionId NOTIFY renamingSessionIdChanged)

public:
    // Made with the window's session store and the application's services; every service but
    // the session store may be absent (the model then offers less: no speakers without the
    // speaker memory, no removal without the data-rights service, no analysis of its own
    // without the diarization service, no imports without the import service). `clock` is the
    // source of "now" for the date filters; the system clock when none is given.
    LibraryViewModel(std::shared_ptr<SessionServiceProtocol> sessionService,
                     std::shared_ptr<const SessionKeyProviding> securityManager,
                     std::shared_ptr<const KeyDerivationProviding> keyProvider,
                     std::shared_ptr<SessionIndex> sessionIndex,
                     std::shared_ptr<SpeakerMemoryService> speakerMemoryService,
                     std::shared_ptr<GDPRComplianceServiceProtocol> gdprService,
                     std::shared_ptr<const SessionDiarizationServiceProtocol> diarizationService,
                     std::shared_ptr<const AudioPlaybackProviding> audioProvider,
                     std::shared_ptr<AudioImportServiceProtocol> audioImportService,
                     Clock *clock = nullptr, QObject *parent = nullptr);
    ~LibraryViewModel() override;

    // ---- Callbacks the library window installs once the library is ready ----------------------

    // A fresh speaker analysis of `editSpeakers` is ready: present its identification.
    std::function<void(SessionSpeakerBundle)> onSpeakerBundleReady;
    // Open the session's speaker identification from what is stored, without a new analysis.
    std::function<void(QString sessionId)> onSpeakerRemapRequested;
    // Open the session's speaker identification with a new analysis run by the application
    // (used where it must ask first, e.g. before analysing compressed audio).
    std::function<void(QString sessionId)> onSpeakerReanalysisRequested;
    // The application's store of identifications waiting for the user; kept for the window's
    // speaker flows.
    std::shared_ptr<PendingSpeakerConfirmationStore> pendingSpeakerConfirmationStore;
    // Whether the session's speakers still wait for identification.
    std::function<bool(QString sessionId)> isSessionPendingConfirmation;
    // Resumes once the background speaker pass of the session is over.
    std::function<QCoro::Task<>(QString sessionId)> joinBackgroundSpeakerPass;

    // ---- Loading ----------------------------------------------------------------------------

    // Reloads sessions, speakers and folders (and the running search). Never throws: a failure
    // sets `sessionLoadError` (and `sessionLoadNeedsKeyRecovery` when the library's key does
    // not open it) and keeps what was shown. Damaged session records are left out and named in
    // `unreadableSessionIds`. A load overtaken by a newer one changes nothing.
    QCoro::Task<> loadData();
    // Reloads the library for the session list's "Retry"; the same as `loadData()`.
    QCoro::Task<> refreshSessions();
    // Takes the opened library: a new session store over `sessionIndex` with `keyProvider` as
    // its key, and the data-rights service (which may be none). Loads nothing by itself.
    QCoro::Task<> updateV2Dependencies(std::shared_ptr<const SessionKeyProviding> keyProvider,
                                       std::shared_ptr<SessionIndex> sessionIndex,
                                       std::shared_ptr<GDPRComplianceServiceProtocol> gdprService);

    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &sessionLoadError() const { return m_sessionLoadError; }
    bool sessionLoadNeedsKeyRecovery() const { return m_sessionLoadNeedsKeyRecovery; }
    // Sessions the index lists but whose records cannot be read (left out of `sessions`).
    const QStringList &unreadableSessionIds() const { return m_unreadableSessionIds; }
    bool showsUnavailableSessionWarning() const { return !m_unreadableSessionIds.isEmpty(); }
    // Bytes of all stored transcripts and of all retained audio (announced by `totalsChanged`).
    qint64 totalTranscriptSize() const { return m_totalTranscriptSize; }
    qint64 totalAudioSize() const { return m_totalAudioSize; }

    // ---- Audio of the leading session -----------------------------------------------------------

    // Reads the retained audio of the first session of `filteredSessions` into a one-session
    // cache, off the main thread, so the viewer opens it without waiting. Recordings longer than
    // `maximumPreloadSeconds` are not preloaded (their samples would take too much memory). A
    // newer preload or `clearCachedSessionAudio()` cancels a running one. Never throws.
    QCoro::Task<> preloadLeadingSessionAudio();
    static constexpr double maximumPreloadSeconds = 20 * 60;
    // The preloaded samples of a session (mono 32-bit float PCM at 16 kHz), if cached and still
    // current.
    std::optional<QByteArray> cachedSessionAudio(const QString &sessionId) const;
    void clearCachedSessionAudio();
    // Asks whatever plays a session's audio to stop (the inspector calls it when another
    // session is selected); announced by `playbackStopRequested`.
    void stopPlayback();

    // ---- Selection ----------------------------------------------------------------------------

    const LibrarySidebarItem &selectedSidebarItem() const { return m_selectedSidebarItem; }
    void setSelectedSidebarItem(const LibrarySidebarItem &item);
    // The section of the selected item; in the settings, the section shown before them.
    LibrarySection selectedSection() const { return m_selectedSection; }
    // The folder record of the selected item when it is a folder (announced by
    // `selectedSidebarItemChanged` and `foldersChanged`).
    std::optional<FolderTreeNode> selectedFolderNode() const;

    // The session shown in the detail column; none for no selection or several selected.
    const std::optional<QString> &primarySessionId() const { return m_primarySessionId; }
    const QSet<QString> &selectedSessionIds() const { return m_selectedSessionIds; }
    // Same as `applySessionListSelection(ids, false)`.
    void setSelectedSessionIds(const QSet<QString> &ids);
    // The session list's selection: one session becomes primary; growing the selection with
    // Command held keeps the primary session while it stays selected; a range of several leaves
    // no primary (the detail shows the count). Identifiers that are not session identifiers
    // are ignored.
    void applySessionListSelection(const QSet<QString> &ids, bool commandModified);
    // Selects the sessions with the first as primary (restoration, routes, jumps).
    void selectSessions(const QStringList &ids);
    void selectSession(const LibrarySession &session);
    void clearSessionSelection();
    // The record of the primary session, or of the one selected session (announced by
    // `primarySessionIdChanged`, `selectedSessionIdsChanged` and `sessionsChanged`).
    std::optional<LibrarySession> selectedSession() const;

    const QSet<QUuid> &selectedSpeakerIds() const { return m_selectedSpeakerIds; }
    void setSelectedSpeakerIds(const QSet<QUuid> &ids);
    // The one selected speaker; none for no or several (announced by
    // `selectedSpeakerIdsChanged` and `speakersChanged`).
    std::optional<StoredSpeaker> selectedSpeaker() const;

    bool showInspector() const { return m_showInspector; }
    void setShowInspector(bool show);

    // The session the session commands act on: the one session named, with whether speaker
    // editing is blocked by a running analysis; none for several sessions or an unknown one.
    std::optional<LibrarySessionCommandTarget> sessionCommandTarget(const QSet<QString> &ids) const;

    // ---- Lists, search and filters --------------------------------------------------------------

    // Every loaded session, newest first.
    const QList<LibrarySession> &sessions() const { return m_sessions; }
    // The sessions of the selected sessions item (smart view or folder; outside the sessions
    // section the last one shown) that pass the search text, the speaker filter and the tokens,
    // in `sessionSortOrder`.
    const QList<LibrarySession> &filteredSessions() const { return m_filteredSessions; }
    // Every stored speaker that is not withdrawn, by name.
    const QList<StoredSpeaker> &speakers() const { return m_speakers; }
    // The speakers of the selected speakers item that match `speakerSearchText`, by name.
    const QList<StoredSpeaker> &filteredSpeakers() const { return m_filteredSpeakers; }

    const QString &sessionSearchText() const { return m_sessionSearchText; }
    // Starts a full-text search (titles, transcripts, speakers; every word as a prefix) off the
    // main thread; `isSearchingSessions` is true until its answer is applied. A session also
    // matches when one of its speakers' names contains the text.
    void setSessionSearchText(const QString &text);
    const QString &speakerSearchText() const { return m_speakerSearchText; }
    void setSpeakerSearchText(const QString &text);
    const QList<SessionFilterToken> &sessionSearchTokens() const { return m_sessionSearchTokens; }
    void setSessionSearchTokens(const QList<SessionFilterToken> &tokens);
    // Tokens offered while the search text is typed: speakers, date and duration ranges and
    // audio filters whose title contains the text, without those already chosen.
    const QList<SessionFilterToken> &suggestedTokens() const { return m_suggestedTokens; }
    SessionSortOrder sessionSortOrder() const { return m_sessionSortOrder; }
    void setSessionSortOrder(SessionSortOrder order);
    // The speaker names (as the list shows them) of all sessions, for the speaker filter.
    const QStringList &availableSpeakers() const { return m_availableSpeakers; }
    bool isSpeakerFilterActive() const { return !m_speakerFilter.isEmpty(); }
    bool isSpeakerFilterActive(const QString &name) const;
    // Adds or removes a name; a session passes the filter when one of its speakers is chosen.
    void toggleSpeakerFilter(const QString &name);
    // Clears the session search text, the tokens and the speaker filter.
    void clearAllFilters();
    bool isSearchingSessions() const { return m_isSearchingSessions; }
    // Whether bulk actions may act on the list: false while a search or a load is under way
    // or the last search failed, so that nothing acts on rows the user does not see.
    bool sessionQueryAllowsActions() const { return m_sessionQueryAllowsActions; }
    // A speaker reference of a session ("uuid:…" or a bare UUID of a stored speaker, "name:…",
    // or a plain name) as the user sees it.
    QString displayName(const QString &speakerLabel) const;
    // The stored speaker a session's speaker reference names ("uuid:…" or a bare UUID); none for
    // a name.
    static std::optional<QUuid> speakerReference(const QString &label);

    // ---- Session commands -----------------------------------------------------------------------

    // Asks the row of the one named session to open its title editor; refused (nothing
    // happens) for several sessions or a session that is still being recorded.
    void requestSessionRename(const QSet<QString> &ids);
    const std::optional<QString> &renamingSessionId() const { return m_renamingSessionId; }
    void clearSessionRenameRequest(const QString &sessionId);
    // Settles an ended inline title edit: `cancel`, a refused edit (an active session, an empty
    // text without `allowsEmptyTitle`) or a failed store give `reverted`; an unchanged title
    // gives none; otherwise the title is stored and returned.
    QCoro::Task<std::optional<SessionTitleEditResolution>> resolveSessionTitleEdit(LibrarySession session,
                                                                                   SessionTitleEditTransaction transaction,
                                                                                   SessionTitleEditTrigger trigger);

    const std::optional<LibrarySession> &commentEditorSession() const { return m_commentEditorSession; }
    // Opens the comment editor; a session that is still being recorded is refused.
    void setCommentEditorSession(const std::optional<LibrarySession> &session);
    // Stores the comment (trimmed; empty removes it). False, with `errorMessage`, when the store
    // fails or the session is still being recorded (the recorder's final save would overwrite
    // the edit).
    QCoro::Task<bool> upsertSessionComment(LibrarySession session, QString rawText);
    QCoro::Task<bool> clearSessionComment(LibrarySession session);

    // Marks the selected (or the given) sessions for deletion and asks for confirmation. A
    // session that is still being recorded is never marked.
    void confirmDeleteSelectedSessions();
    void confirmDeleteSessions(const QSet<QString> &ids);
    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    void setShowDeleteConfirmation(bool show);
    const QList<LibrarySession> &sessionsPendingDeletion() const { return m_sessionsPendingDeletion; }
    qint64 pendingDeletionTranscriptSize() const;
    qint64 pendingDeletionAudioSize() const;
    bool pendingDeletionHasAudio() const;
    void cancelDelete();
    // Crypto-shreds the marked sessions; failures are listed in `errorMessage`.
    QCoro::Task<> executeDeletePendingSessions();

    // "No Folder" and the session folders, for moving the sessions.
    QList<LibraryFolderMoveDestination> sessionAssignmentDestinations(const QSet<QString> &ids) const;
    // Files the loaded sessions among `ids` in a session folder (none: out of every folder).
    QCoro::Task<bool> assignSessions(QSet<QString> ids, std::optional<QString> folderId);

    // Analyses the session's speakers and hands the result to `onSpeakerBundleReady`; a
    // session with stored speakers or waiting for identification goes to
    // `onSpeakerRemapRequested` instead (after its background pass), compressed audio to
    // `onSpeakerReanalysisRequested`. One analysis at a time; progress in
    // `diarizationProgress`, failures in `diarizationError`.
    QCoro::Task<> editSpeakers(LibrarySession session);
    // Stops the running analysis; `isDiarizing` is false at once and the late result dropped.
    void cancelActiveDiarization();
    bool isDiarizing() const { return m_isDiarizing; }
    double diarizationProgress() const { return m_diarizationProgress; }
    const std::optional<QString> &diarizationError() const { return m_diarizationError; }
    void setDiarizationError(const std::optional<QString> &error);

    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // Sets the message under the window's general title ("Library Error").
    void setErrorMessage(const std::optional<QString> &message);
    // The alert's own title for the current message (an import says which file failed); none
    // for the general title.
    const std::optional<QString> &errorTitle() const { return m_errorTitle; }
    void setError(const QString &title, const QString &message);
    // The alert for files that could not be imported: "Could Not Import <file>" with the
    // reason, or for several files their count and one line per file.
    struct ErrorAlert
    {
        QString title;
        QString message;
    };
    static ErrorAlert importFailureAlert(const QList<AudioImportFailure> &failures);

    // Set when a reload finds that the open session was deleted by someone other than this
    // model (an agent, another part of the application): its viewer closes and the user is told
    // why. Cleared when a session is opened again or by `dismissClosedSessionNotice`.
    const std::optional<QString> &closedSessionNotice() const { return m_closedSessionNotice; }
    void dismissClosedSessionNotice();

    // ---- Folders (both domains) -----------------------------------------------------------------

    // "All Sessions", "Unfiled Sessions", "All Speakers", "Unfiled Speakers".
    QString smartViewTitle(LibrarySection section, LibrarySmartViewKind kind) const;
    // Sessions or speakers in the view (announced by `sessionsChanged` / `speakersChanged`).
    int smartViewCount(LibrarySection section, LibrarySmartViewKind kind) const;
    // The folders directly under a parent (none: the top level), by name.
    QList<FolderTreeNode> folders(LibraryFolderDomain domain, const std::optional<QString> &parentFolderId) const;
    // The sessions or speakers filed directly in the folder.
    int folderCount(LibraryFolderDomain domain, const QString &folderId) const;
    // The folder's ancestors from the top level down, as the sidebar's disclosure state holds
    // them; empty for a top-level or unknown folder.
    QStringList folderAncestorIds(LibraryFolderDomain domain, const QString &folderId) const;
    // The session folder tree (announced by `foldersChanged`).
    const FolderTreeSnapshot &sessionFolderTree() const { return m_sessionFolderTree; }
    const FolderTreeSnapshot &speakerFolderTree() const { return m_speakerFolderTree; }

    // Open the folder editor: a new folder at the top level of the current section's domain,
    // inside a folder, or the rename of a folder (unknown folders are refused).
    void requestNewFolder();
    void requestCreateFolder(LibraryFolderDomain domain, const std::optional<QString> &parentFolderId);
    void requestRenameFolder(LibraryFolderDomain domain, const QString &folderId);
    void requestRenameSelectedFolder();
    const std::optional<LibraryFolderEditorRequest> &pendingFolderEditor() const { return m_pendingFolderEditor; }
    void setPendingFolderEditor(const std::optional<LibraryFolderEditorRequest> &request);
    // Carries out the pending request with the name (trimmed, at most `maximumFolderNameLength`
    // characters). A name a sibling already has (case ignored) or a failed store keeps the
    // request open and reports in `errorMessage`; success clears it.
    QCoro::Task<> submitFolderEditor(QString name);
    static constexpr int maximumFolderNameLength = 40;

    // Deletes an empty folder. One that still holds items or subfolders is refused with
    // `blockedFolderDelete` (the store would otherwise empty it silently).
    QCoro::Task<> requestDeleteFolder(LibraryFolderDomain domain, QString folderId);
    QCoro::Task<> requestDeleteSelectedFolder();
    const std::optional<LibraryFolderTarget> &blockedFolderDelete() const { return m_blockedFolderDelete; }
    void setBlockedFolderDelete(const std::optional<LibraryFolderTarget> &target);

    // Where a folder can go: the domain's top level, then its folders, without the folder's own
    // subtree (see folderMoveDestinations).
    QList<LibraryFolderMoveDestination> folderMoveDestinations(LibraryFolderDomain domain, const QString &folderId) const;
    // Moves a folder under another folder of its domain (none: the top level). False, with
    // `errorMessage` for a store failure, when the move is refused (a cycle, another domain,
    // an unknown folder) or changes nothing.
    QCoro::Task<bool> moveFolder(LibraryFolderDomain domain, QString folderId, std::optional<QString> parentFolderId);
    QList<LibraryFolderMoveDestination> moveDestinationsForSelectedFolder() const;
    QCoro::Task<bool> moveSelectedFolder(std::optional<QString> parentFolderId);
    // Destinations for, and filing of, the selected sessions or speakers of the current section.
    QList<LibraryFolderMoveDestination> moveItemDestinationsForCurrentSelection() const;
    QCoro::Task<bool> moveSelectedItems(std::optional<QString> folderId);

    // ---- Import and drops -----------------------------------------------------------------------

    bool canImportAudio() const;
    // Imports the files as one batch, into the destination when it is a session folder;
    // follows its progress, reports failed files in `errorMessage` and reloads afterwards.
    QCoro::Task<> importAudioFiles(QList<MediaImportSource> sources, std::optional<LibrarySidebarItem> destination);
    // Cancels the batch being imported; `isImporting` turns false when no other batch of this
    // model remains.
    void cancelActiveImportBatch();
    bool isImporting() const { return !m_importBatches.isEmpty(); }
    double importProgressValue() const { return m_importProgressValue; }
    const QString &importProgressLabel() const { return m_importProgressLabel; }
    bool isImportDropTargeted() const { return m_isImportDropTargeted; }
    void setIsImportDropTargeted(bool targeted);

    // Whether the payloads may be dropped on the item: the drag contract's rules, and every
    // identifier names a loaded session, a stored speaker or a folder of the item's domain; a
    // folder never goes into itself or below itself, nor where it already is.
    bool canHandleDrop(const QList<LibraryDragPayload> &payloads, const LibrarySidebarItem &item) const;
    // Performs the drop when `canHandleDrop` allows it (checked again): files sessions or
    // speakers, or moves the folder. Nothing is applied unless everything is valid.
    QCoro::Task<bool> handleDrop(QList<LibraryDragPayload> payloads, LibrarySidebarItem item);
    // The payload of the last drag started through `itemProvider`, when it is of that domain
    // and kind (a drop whose data cannot be read falls back to it).
    std::optional<LibraryDragPayload> cachedDragPayload(LibraryFolderDomain domain, LibraryDragPayload::Kind kind) const;
    void clearCachedDragPayload();
    // The drag of a speaker row: the whole speaker selection when the row is part of it.
    LibraryDragPayload speakerDragPayload(const QUuid &speakerId) const;
    // The drag data of a payload under the generic and its kind's type; remembers the payload.
    std::unique_ptr<QMimeData> itemProvider(const LibraryDragPayload &payload);

    // ---- Export ---------------------------------------------------------------------------------

    // The panels the exports ask through (the application's presenter, or a test's). Without
    // one an export says that it cannot ask where to write.
    void setDialogPresenter(DialogPresenter *presenter) { m_dialogPresenter = presenter; }
    // A session's record, its stored transcript entries and the known speakers, decrypted.
    // Throws the store's error.
    QCoro::Task<SessionExportSources> exportSources(QString sessionId);
    // One stored session rendered in `format`: the bytes the single export writes and the folder
    // export writes per session. De-duplication and rendering run off the main thread. Throws.
    QCoro::Task<QByteArray> renderSessionExport(QString sessionId, ExportFormat format, QString appVersion);
    // Renders the session, then asks for a file (proposed "Session-yyyy-MM-dd-HHmm.<ext>") and
    // writes it atomically. Never throws: a failure sets `errorMessage` to its description (no
    // panel opens when rendering fails); cancelling the panel writes and reports nothing.
    QCoro::Task<> exportSession(LibrarySession session, ExportFormat format);
    // Exports a session folder with its sub-folders, or the whole library for none, into a new
    // directory inside a folder the user chooses. The plan is made from the folder tree and
    // every loaded session when called (search and filters do not narrow it). Never throws:
    // failures, and sessions that had to be left out, set `errorMessage`.
    QCoro::Task<> exportFolder(std::optional<QString> folderId, ExportFormat format);

    // ---- Speakers -------------------------------------------------------------------------------

    // Removes the speaker and its voice model (it can be enrolled again). Throws the service's
    // error, or when no data-rights service is available.
    QCoro::Task<> removeSpeaker(QUuid id);
    // Deletes every session the speaker appeared in and the speaker. Throws like removeSpeaker.
    QCoro::Task<> forgetSpeaker(QUuid id);
    // Forgets each speaker; failures go to `errorMessage`. Returns how many were forgotten.
    QCoro::Task<int> forgetSpeakers(QSet<QUuid> ids);
    // Trimmed, not empty, not the name of another speaker (case ignored). Throws otherwise, or
    // the store's error.
    QCoro::Task<> renameSpeaker(QUuid id, QString newName);

    // Prepares merging two or more stored speakers and raises `showMergeSheet`.
    void initiateMerge(const QSet<QUuid> &speakerIds);
    const QList<StoredSpeaker> &speakersToMerge() const { return m_speakersToMerge; }
    bool showMergeSheet() const { return m_showMergeSheet; }
    void setShowMergeSheet(bool show);
    // Merges the other speakers of the pending merge into `primaryId`: the sessions naming them
    // are rewritten to name the primary (progress in `mergeProgress`), then the voice profiles
    // are merged and the others deleted. Success closes the sheet and selects the primary; a
    // failure goes to `mergeError` (a retry is safe).
    QCoro::Task<> executeMerge(QUuid primaryId);
    bool isMerging() const { return m_isMerging; }
    double mergeProgress() const { return m_mergeProgress; }
    const std::optional<QString> &mergeError() const { return m_mergeError; }

    // The sessions naming the speaker, newest first, from `offset`, at most `limit` (1...1000).
    // Throws when the library is not loaded.
    QCoro::Task<SpeakerSessionHistoryPage> speakerSessionHistory(QUuid id, int limit, int offset);

    // "No Folder" and the speaker folders, for filing the speakers.
    QList<LibraryFolderMoveDestination> speakerAssignmentDestinations(const QSet<QUuid> &ids) const;
    // Files speakers (identifiers as lower-case UUID text) in a speaker folder (none: out of
    // every folder). Unknown or malformed identifiers refuse the whole filing.
    QCoro::Task<bool> assignSpeakers(QSet<QString> ids, std::optional<QString> folderId);

Q_SIGNALS:
    void selectedSidebarItemChanged();
    void selectedSectionChanged();
    void primarySessionIdChanged();
    void selectedSessionIdsChanged();
    void selectedSpeakerIdsChanged();
    void showInspectorChanged();
    void sessionsChanged();
    void filteredSessionsChanged();
    void speakersChanged();
    void filteredSpeakersChanged();
    void foldersChanged();
    void sessionSearchTextChanged();
    void speakerSearchTextChanged();
    void sessionSearchTokensChanged();
    void suggestedTokensChanged();
    void sessionSortOrderChanged();
    void availableSpeakersChanged();
    void speakerFilterChanged();
    void isSearchingSessionsChanged();
    void sessionQueryAllowsActionsChanged();
    void isLoadingChanged();
    void isImportingChanged();
    void importProgressValueChanged();
    void importProgressLabelChanged();
    void canImportAudioChanged();
    void isDiarizingChanged();
    void diarizationProgressChanged();
    void isMergingChanged();
    void mergeProgressChanged();
    void errorMessageChanged();
    void closedSessionNoticeChanged();
    void diarizationErrorChanged();
    void mergeErrorChanged();
    void sessionLoadErrorChanged();
    void sessionLoadNeedsKeyRecoveryChanged();
    void unavailableSessionsChanged();
    void totalsChanged();
    void showDeleteConfirmationChanged();
    void sessionsPendingDeletionChanged();
    void commentEditorSessionChanged();
    void showMergeSheetChanged();
    void speakersToMergeChanged();
    void pendingFolderEditorChanged();
    void blockedFolderDeleteChanged();
    void isImportDropTargetedChanged();
    void renamingSessionIdChanged();
    // `stopPlayback()` was called: the player of the open session stops.
    void playbackStopRequested();

private:
    // Stores `value` and tells whether it differed, so a change signal is sent only for a change.
    template<typename T> static bool assignValue(T &field, T value)
    {
        if (field == value)
            return false;
        field = std::move(value);
        return true;
    }

    SessionQueryProviding *queries() const;
    QDateTime now() const;
    // Applies loaded data and recomputes everything derived from it.
    void applyLoadedSessions(LibrarySessionListing listing);
    void applyLoadedSpeakers(QList<StoredSpeaker> speakers);
    void applyLoadedFolders(const QList<LibraryFolder> &folders);
    void rebuildSpeakerNames();
    void recomputeFilteredSessions();
    void recomputeFilteredSpeakers();
    void recomputeSuggestedTokens();
    void recomputeAvailableSpeakers();
    // Publishes the distinct `names` in the library's order of names, one spelling of each.
    void publishAvailableSpeakers(QStringList names);
    void recomputeTotals();
    void recomputeQueryAllowsActions();
    void updateSelectedSection();
    void pruneSelection();
    void setIsLoading(bool loading);
    void setIsSearchingSessions(bool searching);
    void setPrimaryAndSelection(std::optional<QString> primary, QSet<QString> selection);
    void setClosedSessionNotice(const std::optional<QString> &notice);
    void setImportProgress(double value, QString label);
    void setIsDiarizing(bool diarizing);
    void setDiarizationProgress(double progress);
    void setMergeState(bool merging, double progress);
    void setMergeError(const std::optional<QString> &error);
    void setSpeakersToMerge(QList<StoredSpeaker> speakers);
    void setSessionsPendingDeletion(QList<LibrarySession> sessions);
    void setRenamingSessionId(const std::optional<QString> &id);
    void replaceSession(const LibrarySession &session);
    void reportError(const QString &prefix, const std::exception_ptr &error);
    QCoro::Task<> runSearch(quint64 generation, QString text);
    QCoro::Task<> followImportProgress();
    QCoro::Task<> performSessionLoad(quint64 generation);
    QCoro::Task<> rewriteSpeakerReferences(QString sessionId, QSet<QUuid> mergedIds, QUuid primaryId);
    const FolderTreeSnapshot &folderTree(LibraryFolderDomain domain) const;
    bool isDropTargetValid(const LibraryDragPayload &payload, const LibrarySidebarItem &item) const;
    std::optional<FolderTreeNode> folderNode(LibraryFolderDomain domain, const QString &folderId) const;
    QStringList speakerNamesOf(const LibrarySession &session) const;
    QCoro::Task<std::optional<QString>> presentExportSavePanel(const LibrarySession &session, ExportFormat format);
    QCoro::Task<std::optional<QString>> presentFolderExportOpenPanel();

    // Services.
    std::shared_ptr<SessionServiceProtocol> m_sessionService;
    std::shared_ptr<const SessionKeyProviding> m_securityManager;
    std::shared_ptr<const KeyDerivationProviding> m_keyProvider;
    std::shared_ptr<SessionIndex> m_sessionIndex;
    std::shared_ptr<SpeakerMemoryService> m_speakerMemoryService;
    std::shared_ptr<GDPRComplianceServiceProtocol> m_gdprService;
    std::shared_ptr<const SessionDiarizationServiceProtocol> m_diarizationService;
    std::shared_ptr<const AudioPlaybackProviding> m_audioProvider;
    std::shared_ptr<AudioImportServiceProtocol> m_audioImportService;
    Clock *m_clock;
    DialogPresenter *m_dialogPresenter = nullptr;

    // Data.
    QList<LibrarySession> m_sessions;
    QHash<QString, qsizetype> m_sessionIndexById;
    QHash<QString, QStringList> m_speakerNamesBySession;
    QList<StoredSpeaker> m_speakers;
    // Items filed per folder, counted once per version of the lists: the sidebar asks for every
    // folder's count on each update. A count stays valid while its copy still shares the list's
    // data, because any change to the list detaches it from the copy.
    mutable QList<LibrarySession> m_countedSessions;
    mutable QHash<QString, int> m_sessionFolderCounts;
    mutable QList<StoredSpeaker> m_countedSpeakers;
    mutable QHash<QString, int> m_speakerFolderCounts;
    QHash<QUuid, qsizetype> m_speakerIndexById;
    QList<LibraryFolder> m_folders;
    FolderTreeSnapshot m_sessionFolderTree;
    FolderTreeSnapshot m_speakerFolderTree;
    QStringList m_unreadableSessionIds;
    qint64 m_totalTranscriptSize = 0;
    qint64 m_totalAudioSize = 0;
    bool m_hasLoaded = false;

    // Loading and search.
    quint64 m_loadGeneration = 0;
    bool m_isLoading = false;
    std::optional<QString> m_sessionLoadError;
    bool m_sessionLoadNeedsKeyRecovery = false;
    quint64 m_searchGeneration = 0;
    std::optional<QSet<QString>> m_searchMatches; // none: no text search in effect
    bool m_searchFailed = false;
    bool m_isSearchingSessions = false;
    bool m_sessionQueryAllowsActions = true;

    // Selection.
    LibrarySidebarItem m_selectedSidebarItem;
    LibrarySidebarItem m_lastSessionsItem;
    LibrarySidebarItem m_lastSpeakersItem;
    LibrarySection m_selectedSection = LibrarySection::sessions;
    std::optional<QString> m_primarySessionId;
    QSet<QString> m_selectedSessionIds;
    QSet<QUuid> m_selectedSpeakerIds;
    bool m_showInspector = true;

    // Search and filters.
    QString m_sessionSearchText;
    QString m_speakerSearchText;
    QList<SessionFilterToken> m_sessionSearchTokens;
    QList<SessionFilterToken> m_suggestedTokens;
    SessionSortOrder m_sessionSortOrder = SessionSortOrder::dateDescending;
    QStringList m_availableSpeakers;
    QSet<QString> m_speakerFilter; // case-folded names
    QList<LibrarySession> m_filteredSessions;
    QList<StoredSpeaker> m_filteredSpeakers;

    // Commands and presentations.
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_errorTitle;
    std::optional<QString> m_closedSessionNotice;
    // Sessions this model deleted itself: their leaving the list needs no notice.
    QSet<QString> m_sessionsDeletedHere;
    std::optional<QString> m_renamingSessionId;
    std::optional<LibrarySession> m_commentEditorSession;
    bool m_showDeleteConfirmation = false;
    QList<LibrarySession> m_sessionsPendingDeletion;
    std::optional<LibraryFolderEditorRequest> m_pendingFolderEditor;
    std::optional<LibraryFolderTarget> m_blockedFolderDelete;

    // Speaker analysis.
    bool m_isDiarizing = false;
    double m_diarizationProgress = 0;
    std::optional<QString> m_diarizationError;
    quint64 m_diarizationGeneration = 0;
    TaskHandle m_diarizationTask;

    // Merge.
    QList<StoredSpeaker> m_speakersToMerge;
    bool m_showMergeSheet = false;
    bool m_isMerging = false;
    double m_mergeProgress = 0;
    std::optional<QString> m_mergeError;

    // Import and drops.
    QList<QUuid> m_importBatches; // this model's unfinished batches, oldest first
    QHash<QUuid, double> m_importFractions;
    std::optional<QUuid> m_processingBatch;
    bool m_followingImportProgress = false;
    double m_importProgressValue = 0;
    QString m_importProgressLabel;
    bool m_isImportDropTargeted = false;
    std::optional<LibraryDragPayload> m_cachedDragPayload;

    // Audio cache.
    TaskHandle m_preloadTask;
    quint64 m_preloadGeneration = 0;
    QString m_cachedAudioSessionId;
    std::optional<QString> m_cachedAudioRevision;
    QByteArray m_cachedAudio;
};

} // namespace orvella::core
