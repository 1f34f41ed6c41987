#pragma once

#include "library/LibraryCommands.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QMenu;

namespace orvella {

class LibraryView;
class SessionViewerCommands;

// The library window's menu bar: File with the library's commands, Close Window and Quit, Edit with Undo and
// Redo of the window's undo manager, the library's and the open session's timeline edits and
// Settings, "Go" with the numbered jumps, and Help with feedback, diagnostics, the update check
// and About. The application's own actions are shared with its other windows and passed in.
class LibraryMenuBar : public QObject
{
    Q_OBJECT
public:
    struct Actions
    {
        QAction *about = nullptr;
        QAction *settings = nullptr;
        QAction *checkForUpdates = nullptr;
        QAction *sendFeedback = nullptr;
        QAction *submitDiagnostics = nullptr;
        QAction *exportDiagnostics = nullptr;
        // The user asked to quit: Orvella ends, as from the tray's Quit.
        std::function<void()> quit;
    };

    // Fills `window.menuBar()` (after any menu already in it); owned by the window.
    LibraryMenuBar(LibraryView &window, Actions actions, LibraryCommands::Environment environment);

    LibraryCommands *libraryCommands() const { return m_libraryCommands; }
    SessionViewerCommands *sessionViewerCommands() const { return m_sessionViewerCommands; }
    QAction *quitAction() const { return m_quit; }
    QAction *closeWindowAction() const { return m_closeWindow; }

private:
    LibraryCommands *m_libraryCommands = nullptr;
    SessionViewerCommands *m_sessionViewerCommands = nullptr;
    QAction *m_quit = nullptr;
    QAction *m_closeWindow = nullptr;
};

} // namespace orvella
