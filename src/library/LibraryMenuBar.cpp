/*
 * Fills the library window's menu bar once, in the constructor; the order of the calls there is
 * the order of the menus and their items. The items come from two command objects created here,
 * from the window's undo manager and from actions the caller shares. The command objects must
 * exist before the first menu is filled, since File, Edit and Go each ask one of them for items.
 */
#include "library/LibraryMenuBar.h"

#include "library/LibraryView.h"
#include "library/SessionViewerCommands.h"
#include "platform/UndoManager.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

namespace orvella {

namespace {

QString tr(const char *text, const char *comment) { return QCoreApplication::translate("LibraryMenuBar", text, comment); }

// The accessible name drops the mnemonic mark, so "&File" is announced as "File".
QMenu *addMenu(QMenuBar *bar, const QString &title, const char *name)
{
    QMenu *menu = bar->addMenu(title);
    menu->setObjectName(QLatin1String(name));
    // Menus are read by their titles over the accessibility bus.
    menu->setAccessibleName(QString(title).remove(QLatin1Char('&')));
    return menu;
}

// An action the caller left null is skipped, so its menu simply lacks that item.
void addIfPresent(QMenu *menu, QAction *action)
{
    if (action)
        menu->addAction(action);
}

} // namespace

LibraryMenuBar::LibraryMenuBar(LibraryView &window, Actions actions, LibraryCommands::Environment environment)
    : QObject(&window)
{
    QMenuBar *bar = window.menuBar();
    m_libraryCommands = new LibraryCommands(std::move(environment), this);
    m_sessionViewerCommands = new SessionViewerCommands(&window, nullptr, this);

    // The desktop's conventions: Quit ends File, Settings ends Edit, About ends Help; there is
    // no menu named after the application.
    QMenu *file = addMenu(bar, tr("&File", "Menu bar: File menu"), "library-file-menu");
    m_libraryCommands->addFileItems(file);
    file->addSeparator();
    // Closing the window leaves Orvella running (in the tray, where there is one); Quit ends it.
    m_closeWindow = file->addAction(tr("Close Window", "File menu: close the library window"));
    m_closeWindow->setObjectName(QStringLiteral("library-command-close-window"));
    m_closeWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    m_closeWindow->setShortcutContext(Qt::WindowShortcut);
    // Closes the top-level window that holds the view, which need not be the view itself. The
    // QPointer keeps the handler from using a view that is gone.
    connect(m_closeWindow, &QAction::triggered, &window, [shown = QPointer<LibraryView>(&window)] {
        if (shown)
            shown->window()->close();
    });
    m_quit = file->addAction(tr("Quit", "File menu: quit the application"));
    m_quit->setObjectName(QStringLiteral("library-command-quit"));
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setShortcutContext(Qt::WindowShortcut);
    // On macOS this role moves the item into the application menu.
    m_quit->setMenuRole(QAction::QuitRole);
    // Calling an empty std::function throws, so a caller that passed no quit handler gets an item
    // that does nothing.
    connect(m_quit, &QAction::triggered, this, [quit = actions.quit] {
        if (quit)
            quit();
    });

    QMenu *edit = addMenu(bar, tr("&Edit", "Menu bar: Edit menu"), "library-edit-menu");
    // These are the undo manager's own actions, not copies, so a change to their text or enabled
    // state shows here too.
    edit->addAction(window.undoManager()->undoAction());
    edit->addAction(window.undoManager()->redoAction());
    edit->addSeparator();
    m_libraryCommands->addEditItems(edit);
    edit->addSeparator();
    m_sessionViewerCommands->addTimelineItems(edit);
    if (actions.settings) {
        edit->addSeparator();
        // The menu does not take ownership of an added action, so the shared one can sit in other
        // windows' menus as well.
        edit->addAction(actions.settings);
    }

    QMenu *go = addMenu(bar, tr("Go", "Go menu for Library jumps"), "library-go-menu");
    m_sessionViewerCommands->addGoItems(go);

    QMenu *help = addMenu(bar, tr("&Help", "Menu bar: Help menu"), "library-help-menu");
    // A command this build cannot run says why in its tooltip.
    help->setToolTipsVisible(true);
    addIfPresent(help, actions.sendFeedback);
    // Separators are added even when the actions around them are null: QMenu by default collapses
    // adjacent ones and hides those at either end.
    help->addSeparator();
    addIfPresent(help, actions.submitDiagnostics);
    addIfPresent(help, actions.exportDiagnostics);
    help->addSeparator();
    addIfPresent(help, actions.checkForUpdates);
    help->addSeparator();
    addIfPresent(help, actions.about);
}

} // namespace orvella
