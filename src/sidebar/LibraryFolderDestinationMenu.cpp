/*
 * Fills a menu from a tree of folder destinations by mutual recursion: add() handles one node and
 * hands its children to addAll(), which calls add() for each. The depth of the menus therefore
 * follows the depth of the tree.
 */
#include "sidebar/LibraryFolderDestinationMenu.h"

#include <QMenu>

namespace orvella {

namespace {

QAction *addChoice(QMenu *menu, const core::LibraryFolderMoveDestination &destination,
                   const LibraryFolderDestinationMenu::Action &action)
{
    // Titles are folder names: an ampersand is shown, never taken as a mnemonic.
    QString title = destination.title;
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction *item = menu->addAction(title);
    item->setObjectName(QStringLiteral("folderDestination:") + destination.id);
    // Captures copies of the callback and the destination, because the references passed in may be
    // gone by the time the user picks an item. The menu is the context object, so the connection
    // ends with it.
    QObject::connect(item, &QAction::triggered, menu, [action, destination] { action(destination); });
    return item;
}

} // namespace

void LibraryFolderDestinationMenu::add(QMenu *menu, const core::LibraryFolderMoveDestination &destination, const Action &action)
{
    if (destination.children.isEmpty()) {
        if (destination.isSelectable)
            addChoice(menu, destination, action);
        return;
    }
    QString title = destination.title;
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QMenu *submenu = menu->addMenu(title);
    submenu->setObjectName(QStringLiteral("folderDestinationMenu:") + destination.id);
    submenu->menuAction()->setObjectName(QStringLiteral("folderDestinationSubmenu:") + destination.id);
    // Clicking an entry that has a submenu only opens it, so a folder that can itself be chosen
    // needs an item of its own inside.
    if (destination.isSelectable) {
        addChoice(submenu, destination, action);
        submenu->addSeparator();
    }
    addAll(submenu, destination.children, action);
}

void LibraryFolderDestinationMenu::addAll(QMenu *menu, const QList<core::LibraryFolderMoveDestination> &destinations,
                                          const Action &action)
{
    for (const auto &destination : destinations)
        add(menu, destination, action);
}

} // namespace orvella
