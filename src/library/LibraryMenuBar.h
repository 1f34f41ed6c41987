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

// The library window's menu bar: the application menu (About, Settings..., Check for Updates...,
// Quit), File and Edit with the library's commands, Edit's Undo and Redo of the window's undo
// manager and the open session's timeline edits, "Go" with the numbered jumps, and Help. The
// application's own actions are shared with its other windows and passed in.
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
        // The user asked to quit.
        std::function<void()> quit;
    };

    // Fills `window.menuBar()` (after any menu already in it); owned by the window.
    LibraryMenuBar(LibraryView &window, Actions actions, LibraryCommands::Environment environment);

    LibraryCommands *libraryCommands() const { return m_libraryCommands; }
    SessionViewerCommands *sessionViewerCommands() const { return m_sessionViewerCommands; }
    QAction *quitAction() const { return m_quit; }

private:
    LibraryCommands *m_libraryCommands = nullptr;
    SessionViewerCommands *m_sessionViewerCommands = nullptr;
    QAction *m_quit = nullptr;
};

} // namespace orvella
