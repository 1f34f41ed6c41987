#pragma once

#include "core/library/LibrarySession.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/StoredSpeaker.h"

#include <QString>

#include <functional>
#include <memory>

class QObject;
class QWidget;

namespace orvella {

class AudioPlaybackProviding;
class LibraryAppState;
class LibraryView;
class NotificationCenter;
class SessionServiceProtocol;
class UndoManager;

// What the window hands the maker of a session viewer's model.
struct LibraryViewerModelInputs
{
    QString sessionId;
    // The window's session store and audio provider; the maker takes the library's key, index,
    // speaker memory and embedding extractor from `appState` (none without it).
    std::shared_ptr<SessionServiceProtocol> sessionService;
    std::shared_ptr<AudioPlaybackProviding> audioProvider;
    LibraryAppState *appState = nullptr;
    // The window's undo manager, where the viewer files its timeline edits.
    UndoManager *undoManager = nullptr;
    // The window's notification centre: the viewer announces the sessions it changes there, so
    // the window's list reloads, and hears there of changes made elsewhere.
    NotificationCenter *notificationCenter = nullptr;
};

// What the speaker-identification sheet's content is built with.
struct LibrarySpeakerAttributionSheetInputs
{
    core::SessionSpeakerBundle bundle;
    // The request the sheet belongs to; every new request builds a new content.
    quint64 requestRevision = 0;
    // The sheet's re-run: closes the sheet; the analysis runs once it has closed.
    std::function<void()> rerunAnalysis;
    // Closes the sheet (after a save, skip or cancel), unless a newer request has begun.
    std::function<void()> dismiss;
};

// The views of the library window that other parts of the program provide. Each factory is
// called when the window shows that view and returns a new widget, which the window owns and
// deletes when it shows something else; an unset factory leaves its place empty. Every
// factory gets the window, through which it reaches the library model (`model()`), the
// application state (`appState()`, possibly null), the focus, density, Ctrl-hint and
// navigation state and their change signals. Views report running work with a
// `LibraryActivityPublisher`.
struct LibraryViewFactories
{
    // Menu bar, toolbar, search field and window commands; called once, after the window is
    // built. The window's `menuBar()` exists already (other menus may be in it).
    std::function<void(LibraryView &window)> installCommands;

    // Above the workspace: the setup notice while the library is not ready, the recovery notice
    // while a partial recovery needs attention outside the settings.
    std::function<QWidget *(LibraryView &window)> setupNotice;
    std::function<QWidget *(LibraryView &window)> recoveryNotice;
    // Above those, made once: the notice of a recording that could not be saved, which shows
    // and hides itself.
    std::function<QWidget *(LibraryView &window)> saveFailureNotice;

    // The sidebar column, made once. `activityDock` is the window's activity dock, which the
    // sidebar places at its bottom.
    std::function<QWidget *(LibraryView &window, QWidget *activityDock)> sidebar;

    // The middle column, by pane.
    std::function<QWidget *(LibraryView &window)> sessionList;
    std::function<QWidget *(LibraryView &window)> speakerList;
    std::function<QWidget *(LibraryView &window)> settingsCategories;

    // The detail column. The viewer is made for the primary session with the model
    // `makeSessionViewerModel` made for it (null while that factory is unset); a different
    // session makes a new viewer and a new model.
    std::function<QWidget *(LibraryView &window, QObject *viewerModel, const QString &sessionId)> sessionViewer;
    std::function<QWidget *(LibraryView &window, int count, qint64 totalSize)> multipleSessionsSelected;
    std::function<QWidget *(LibraryView &window)> noSessionSelected;
    std::function<QWidget *(LibraryView &window)> emptyLibraryOnboarding;
    std::function<QWidget *(LibraryView &window)> emptyCatalogPlaceholder;
    // The speaker detail; opening a session from the speaker's history calls
    // `window.openSpeakerHistorySession(sessionId, speaker)`.
    std::function<QWidget *(LibraryView &window, const core::StoredSpeaker &speaker)> speakerDetail;
    std::function<QWidget *(LibraryView &window)> noSpeakerSelected;
    std::function<QWidget *(LibraryView &window)> settingsDetail;

    // The session inspector beside the detail.
    std::function<QWidget *(LibraryView &window, const core::LibrarySession &session)> sessionInspector;

    // Sheets: the content of a window-modal dialog over the window; `dismiss` closes it.
    std::function<QWidget *(LibraryView &window, std::function<void()> dismiss)> sessionDeleteConfirmation;
    std::function<QWidget *(LibraryView &window, const core::LibrarySession &session, std::function<void()> dismiss)>
        sessionCommentEditor;
    std::function<QWidget *(LibraryView &window, std::function<void()> dismiss)> speakerMergeSheet;
    std::function<QWidget *(LibraryView &window, const LibrarySpeakerAttributionSheetInputs &inputs)> speakerAttributionSheet;

    // The model of the session shown in the viewer: one per primary session, made when the
    // primary session changes and dropped when it does again.
    std::function<std::unique_ptr<QObject>(const LibraryViewerModelInputs &inputs)> makeSessionViewerModel;
};

} // namespace orvella
