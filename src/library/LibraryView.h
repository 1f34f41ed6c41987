#pragma once

#include "app/LibraryRouteDelivery.h"
#include "core/library/LibraryActivity.h"
#include "core/library/LibraryWorkspaceNavigation.h"
#include "library/LibraryActivityModel.h"
#include "library/LibraryAppState.h"
#include "library/LibraryCommandActions.h"
#include "library/LibraryFocusField.h"
#include "library/LibrarySpeakerAttributionCoordinator.h"
#include "library/LibraryViewFactories.h"
#include "library/LibraryWorkspaceRules.h"
#include "viewer/SessionViewerPlaybackRequest.h"
#include "platform/NotificationCenter.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QLabel;
class QSplitter;

namespace orvella {

class AudioPlaybackProviding;
class Clock;
class DialogPresenter;
class LibraryActivityCollector;
class LibraryActivityDock;
class LibraryContentSlot;
class LibraryStatusFooter;
class LibraryTaskProgress;
class SessionServiceProtocol;
class UndoManager;
class UpdaterController;
class UserDefaults;

namespace core {
class LibraryViewModel;
} // namespace core

// The library window: the application's main window over the encrypted library. A notice
// strip above a workspace of three columns in a splitter (sidebar, content, detail) with the
// session inspector beside the detail. The selected sidebar item's pane (sessions, speakers,
// settings) picks what the content and detail show; the views themselves come from
// `LibraryViewFactories`. The window loads the library model once the library is ready, keeps
// its navigation in step with the model and restores it when it opens again (user default
// "library.workspace.restoration"), follows routes handed in by the application, presents its
// sheets and alerts, and reports running work in its activity dock and footer.
//
// A `QMainWindow` used as the content of the "library" scene window, so it carries the menu
// bar and toolbar that the window commands fill. Main thread only.
class LibraryView : public QMainWindow
{
    Q_OBJECT
public:
    // What the scene hands the window.
    struct Inputs
    {
        // The window's library model, built by the scene from the application's services.
        std::unique_ptr<core::LibraryViewModel> model;
        // The session store passed to every viewer model; made from `appState` when null (and
        // again each time the library becomes ready).
        std::shared_ptr<SessionServiceProtocol> sessionService;
        std::shared_ptr<AudioPlaybackProviding> audioProvider;
        // Whether the library is open now; followed through the application state afterwards.
        bool libraryReady = false;
        // The application state; null in a window without one (every use has a path for that).
        LibraryAppState *appState = nullptr;
        UpdaterController *updaterController = nullptr;
        // The application object's route delivery: read, and written back as a whole. The
        // scene calls `routeDeliveryDidChange()` when the application stores a new one.
        std::function<LibraryRouteDelivery()> routeDelivery;
        std::function<void(const LibraryRouteDelivery &)> setRouteDelivery;
        // Where `sessionDataDidChange` is observed (the default centre when null).
        NotificationCenter *notificationCenter = nullptr;
        // Alerts (null: none are shown).
        DialogPresenter *dialogs = nullptr;
        // The restoration snapshot and the sidebar width (the standard defaults when null).
        UserDefaults *defaults = nullptr;
        // The completion flash's wait (the system clock when null).
        Clock *clock = nullptr;
    };

    static constexpr const char *restorationKey = "library.workspace.restoration";
    static constexpr const char *sidebarWidthKey = "library.sidebar.width.v4";

    LibraryView(Inputs inputs, LibraryViewFactories factories, QWidget *parent = nullptr);
    ~LibraryView() override;

    // ---- What the views of the window read ------------------------------------------------------
    core::LibraryViewModel *model() const { return m_model.get(); }
    LibraryAppState *appState() const { return m_appState; }
    UpdaterController *updaterController() const { return m_updaterController; }
    bool isLibraryReady() const { return m_libraryReady; }
    core::LibraryWorkspacePane pane() const;
    const std::shared_ptr<SessionServiceProtocol> &sessionService() const { return m_sessionService; }
    const std::shared_ptr<AudioPlaybackProviding> &audioProvider() const { return m_audioProvider; }
    // The window's one undo manager: every view of the window files its steps here, and the
    // Edit menu shows its Undo and Redo actions.
    UndoManager *undoManager() const { return m_undoManager; }
    // The window's notification centre and alert presenter, for the views its factories make.
    NotificationCenter *notificationCenter() const { return m_notificationCenter; }
    DialogPresenter *dialogs() const { return m_dialogs; }

    std::optional<LibraryFocusField> focusedField() const { return m_focusedField; }
    // Moves the keyboard focus into that column (none: leaves the columns alone).
    void setFocusedField(std::optional<LibraryFocusField> field);
    // True while Ctrl is held: the rows and the sidebar show their shortcut hints.
    bool commandHeld() const { return m_commandHeld; }
    core::LibraryDensity density() const { return m_density; }
    LibrarySplitVisibility splitVisibility() const { return m_splitVisibility; }
    core::LibraryColumnVisibility columnVisibility() const { return libraryColumnVisibility(m_splitVisibility); }
    void setSplitVisibility(LibrarySplitVisibility visibility);

    const QString &transcriptSearchText() const { return m_transcriptSearchText; }
    void setTranscriptSearchText(const QString &text);
    const std::optional<QUuid> &speakerListScrollAnchor() const { return m_speakerListScrollAnchor; }
    void setSpeakerListScrollAnchor(const std::optional<QUuid> &anchor);

    // ---- Navigation and routes --------------------------------------------------------------------
    const core::LibraryWorkspaceNavigation &workspaceNavigation() const { return m_workspaceNavigation; }
    // Copies the model's and the window's state into the navigation and stores its snapshot.
    void syncWorkspaceNavigationFromViewModel();
    // The viewer reports that its transcript gained (true) or lost the keyboard focus.
    void noteTranscriptFocusChange(bool focused);
    // Opens a session from a speaker's history so that the way back leads to the speaker.
    void openSpeakerHistorySession(const QString &sessionId, const core::StoredSpeaker &speaker);
    // One step back, when that step shows a speaker.
    void goBackToSpeaker();
    // Leaves the settings pane for the library state from before.
    void exitSettings();
    // The application stored a new route delivery.
    void routeDeliveryDidChange();

    // ---- Playback of the session shown ---------------------------------------------------------------
    // Present while a session is shown in the viewer.
    bool hasPlaybackActions() const;
    // Stores a new request for the viewer of the primary session; nothing without one.
    void requestPlayback(const SessionViewerPlaybackCommand &command);
    const std::optional<SessionViewerPlaybackRequest> &playbackRequest() const { return m_playbackRequest; }
    // The model made for the primary session's viewer; null without one.
    QObject *sessionViewerModel() const { return m_viewerModel.get(); }

    // ---- Activities -------------------------------------------------------------------------------
    // The detail views', the model's and the application state's running work.
    QList<core::LibraryActivity> libraryActivities() const;
    QList<core::LibraryActivity> footerActivities() const;
    std::optional<LibraryActivityFooterSnapshot> footerSnapshot() const;
    const LibraryActivityFooterPhase &footerPhase() const { return m_footerPhase; }
    // The strip's cancels: the completion of the cancelled work is not flashed.
    void cancelImport();
    void cancelDiarization();
    // A new task progress view for a placement (the sidebar's dock has its own).
    enum class TaskProgressPlacement { docked, compact };
    LibraryTaskProgress *makeTaskProgress(TaskProgressPlacement placement, QWidget *parent = nullptr);
    QString sessionStatusText() const;
    QString speakerStatusText() const;

    // ---- What the window offers the menus ---------------------------------------------------------
    // The window publishes these through `FocusedValues` (import, delete, folder and session
    // commands only while `commandsAvailable()`; the jumps always), so the menus see them while
    // the focus is inside the window.
    // The library is ready and the settings pane is not shown.
    bool commandsAvailable() const;
    LibraryImportAction importAction() const;
    LibraryDeleteAction deleteAction() const;
    LibraryFolderCommandsAction folderCommandsAction() const;
    // None outside the sessions section or without a command target for the selection.
    std::optional<LibrarySessionActions> sessionActions() const;
    LibraryJumpAction jumpAction() const;
    // The smart views and every folder of both sections, in sidebar order (never the settings
    // item): the first nine get the Go menu's Ctrl+Shift+digit jumps and the sidebar's labels.
    QList<core::LibrarySidebarItem> jumpSidebarItems() const;
    // None while no session is shown.
    std::optional<SessionViewerPlaybackActions> playbackActions() const;
    // The loaded sessions, in the model's order, that wait for speaker identification.
    QList<core::LibrarySession> pendingSessions() const;
    // The toolbar's Delete is disabled (and the menu's Delete with it).
    bool deleteButtonDisabled() const;

    // ---- Sheets and confirmations -------------------------------------------------------------------
    // Presents `content` as a window-modal sheet; `onClosed` runs once when it has closed.
    QDialog *presentSheet(QWidget *content, const QString &objectName, std::function<void()> onClosed = {});
    // Delete of the current section: sessions ask the model for its confirmation; selected
    // speakers ask for the removal confirmation.
    void confirmDeleteForCurrentSection();
    const QSet<QUuid> &speakerIdsPendingRemoval() const { return m_speakerIdsPendingRemoval; }
    QString speakerRemoveConfirmationTitle() const;
    // Removes the speakers waiting for removal, one by one; a failure is reported and the
    // next is still removed. Returns when all were tried.
    QCoro::Task<> removeSelectedSpeakers();

Q_SIGNALS:
    void libraryReadyChanged(bool ready);
    void paneChanged();
    void focusedFieldChanged();
    void commandHeldChanged(bool held);
    void densityChanged();
    void splitVisibilityChanged();
    void transcriptSearchTextChanged();
    void speakerListScrollAnchorChanged();
    void workspaceNavigationChanged();
    void playbackRequestChanged();
    void sessionViewerModelChanged();
    void activitiesChanged();
    void footerPhaseChanged();
    // One run of the library-ready task has finished (loaded, or stopped before loading).
    void libraryReadyTaskFinished();
    // A reload after `sessionDataDidChange` has finished.
    void reloadFinished();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Composition.
    void buildWorkspace();
    void buildSidebar();
    void publishFocusedValues();
    void connectModel();
    void connectAppState();
    void refreshNotice();
    void refreshContent();
    void refreshDetail();
    void refreshInspector();
    void refreshColumns();
    void refreshBanner();
    void refreshFooter();
    void refreshActivityViews();
    void layoutOverlays();
    void updateDensity();
    void splitterMoved();
    void applySplitVisibility();
    LibraryDetailFacts detailFacts() const;
    void updateViewerModel();
    void setLibraryReady(bool ready);

    // Lifecycle.
    void workspaceDidAppear();
    void startLibraryReadyTask();
    QCoro::Task<> runLibraryReadyTask(CancellationToken token);
    void wireModelCallbacks();
    void restartPreload();
    QCoro::Task<> runPreload(CancellationToken token);
    void focusChanged(QWidget *old, QWidget *now);
    std::optional<LibraryFocusField> fieldOf(const QWidget *widget) const;
    void setFocusedFieldState(std::optional<LibraryFocusField> field);
    void setCommandHeld(bool held);
    bool handleKeyPress(QKeyEvent *event);
    void paneDidChange();

    // Navigation.
    void restoreWorkspaceIfNeeded();
    bool applyRouteDelivery();
    void applyAttributionRoute();
    void applyWorkspaceNavigationToViewModel();
    void setTranscriptFocused(bool focused);
    void storeRestorationSnapshot();
    QString librarySearchQuery() const;

    // Presentation.
    void sessionDataDidChange();
    QCoro::Task<> runReload();
    void presentLibraryErrorIfNeeded();
    QCoro::Task<> runLibraryErrorAlert();
    void presentAnalysisWarningIfNeeded();
    QCoro::Task<> runAnalysisWarningAlert(QUuid warningId);
    void speakerIdentificationDidChange();
    void refreshAttributionSheet();
    void attributionSheetDidClose();
    void refreshModelSheets();
    QCoro::Task<> runSpeakerRemoveConfirmation();

    // Activities.
    void scheduleFooterPhaseSync();
    void syncFooterPhase();
    void setFooterPhase(const LibraryActivityFooterPhase &phase);
    void restartCompletionFlash();
    QCoro::Task<> runCompletionFlash(CancellationToken token);
    void detailActivitiesDidChange();

    // Inputs.
    std::unique_ptr<core::LibraryViewModel> m_model;
    std::shared_ptr<SessionServiceProtocol> m_sessionService;
    std::shared_ptr<AudioPlaybackProviding> m_audioProvider;
    bool m_libraryReady = false;
    QPointer<LibraryAppState> m_appState;
    UpdaterController *m_updaterController = nullptr;
    UndoManager *m_undoManager = nullptr;
    std::function<LibraryRouteDelivery()> m_routeDelivery;
    std::function<void(const LibraryRouteDelivery &)> m_setRouteDelivery;
    NotificationCenter *m_notificationCenter = nullptr;
    NotificationCenter::Token m_sessionDataObserver = 0;
    DialogPresenter *m_dialogs = nullptr;
    UserDefaults *m_defaults = nullptr;
    Clock *m_clock = nullptr;
    LibraryViewFactories m_factories;

    // View-local state.
    std::optional<LibrarySpeakerAttributionCoordinator::DeferredReanalysis> m_pendingSpeakerReanalysis;
    std::optional<LibrarySpeakerAttributionCoordinator::FocusReturn> m_speakerAttributionFocusReturn;
    QSet<QUuid> m_speakerIdsPendingRemoval;
    core::LibraryWorkspaceNavigation m_workspaceNavigation;
    // What this window last wrote under the restoration key.
    std::optional<core::LibraryWorkspaceRestorationSnapshot> m_storedRestorationSnapshot;
    bool m_hasRestoredWorkspace = false;
    std::optional<QUuid> m_speakerListScrollAnchor;
    LibrarySplitVisibility m_splitVisibility = LibrarySplitVisibility::all;
    QString m_transcriptSearchText;
    core::LibraryDensity m_density = core::LibraryDensity::standard;
    bool m_commandHeld = false;
    std::optional<SessionViewerPlaybackRequest> m_playbackRequest;
    QList<core::LibraryActivity> m_detailActivities;
    LibraryActivityFooterPhase m_footerPhase;
    bool m_skipCompletedFlash = false;
    bool m_footerSyncPending = false;
    std::optional<LibraryFocusField> m_focusedField;

    // Bookkeeping of the change handlers.
    bool m_hasAppeared = false;
    bool m_syncHeld = false;
    bool m_applyingSplitVisibility = false;
    core::LibraryWorkspacePane m_lastPane = core::LibraryWorkspacePane::sessions;
    quint64 m_lastRouteRevision = 0;
    std::optional<quint64> m_lastAttributionRevision;
    std::optional<QString> m_lastPrepareError;
    std::optional<LibraryActivityFooterSnapshot> m_lastSnapshot;
    std::optional<QString> m_lastDiarizationError;
    bool m_lastIsDiarizing = false;
    std::optional<QString> m_lastErrorMessage;
    std::optional<QString> m_leadingSessionId;
    bool m_preloadKeyKnown = false;
    TaskHandle m_readyTask;
    TaskHandle m_preloadTask;
    TaskHandle m_flashTask;
    std::optional<QString> m_flashKey;
    bool m_reloadRunning = false;
    bool m_reloadPending = false;
    TaskHandle m_reloadTask;
    bool m_errorAlertShowing = false;
    bool m_warningAlertShowing = false;
    bool m_removeConfirmationShowing = false;
    std::optional<QString> m_viewerSessionId;
    std::unique_ptr<QObject> m_viewerModel;
    // Where the listener left the last viewer that was let go: the next viewer of that session
    // (back from the speakers or the settings) goes on from there.
    struct ViewerPlace
    {
        QString sessionId;
        double time = 0;
    };
    std::optional<ViewerPlace> m_leftViewerPlace;

    // Sheets presented for model state.
    QPointer<QDialog> m_deleteSheet;
    QPointer<QDialog> m_commentSheet;
    QPointer<QDialog> m_mergeSheet;
    QPointer<QDialog> m_attributionSheet;
    // The identification sheet's captured binding: its session and request revision.
    QString m_attributionSheetSessionId;
    quint64 m_attributionSheetRevision = 0;
    QPointer<QWidget> m_attributionContent;

    // Widgets.
    QWidget *m_root = nullptr;
    LibraryContentSlot *m_noticeSlot = nullptr;
    QWidget *m_workspace = nullptr;
    QSplitter *m_splitter = nullptr;
    QWidget *m_sidebarColumn = nullptr;
    QWidget *m_contentColumn = nullptr;
    QWidget *m_detailColumn = nullptr;
    LibraryContentSlot *m_contentSlot = nullptr;
    LibraryContentSlot *m_detailSlot = nullptr;
    LibraryContentSlot *m_inspectorSlot = nullptr;
    QWidget *m_inspectorDivider = nullptr;
    LibraryActivityCollector *m_detailCollector = nullptr;
    LibraryActivityDock *m_activityDock = nullptr;
    LibraryStatusFooter *m_statusFooter = nullptr;
    LibraryTaskProgress *m_cornerProgress = nullptr;
    QWidget *m_dropBanner = nullptr;
    QList<QPointer<LibraryTaskProgress>> m_taskProgressViews;
};

} // namespace orvella
