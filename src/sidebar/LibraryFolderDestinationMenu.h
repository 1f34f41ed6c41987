#pragma once

#include "core/library/LibraryFolderEditing.h"

#include <functional>

class QMenu;

namespace orvella {

// Turns the library model's move destinations into nested menu items: a destination with
// children becomes a submenu (led by its own item and a separator when it can be chosen
// itself), a leaf that can be chosen becomes an item, and a leaf that cannot is left out.
// Used by every menu that moves sessions, speakers or folders into a folder.
class LibraryFolderDestinationMenu
{
public:
    using Action = std::function<void(const core::LibraryFolderMoveDestination &)>;

    LibraryFolderDestinationMenu() = delete;

    // Adds one destination (and its subtree) to `menu`; nothing for a leaf that cannot be chosen.
    static void add(QMenu *menu, const core::LibraryFolderMoveDestination &destination, const Action &action);
    // Adds every destination of the list, in order.
    static void addAll(QMenu *menu, const QList<core::LibraryFolderMoveDestination> &destinations, const Action &action);
};

} // namespace orvella
