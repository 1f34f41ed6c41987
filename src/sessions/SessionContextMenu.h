#pragma once

#include "core/config/OrvellaConfiguration.h"

#include <QSet>
#include <QString>

#include <functional>

class QMenu;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// The session list's context menu, built from the model each time it opens, for the clicked row
// or, when that row is selected, for the whole selection. One session: Open (Return), Rename,
// the comment items, Export, Edit Speakers…, Move to Folder and Delete; several: Move to Folder
// and "Delete N Sessions"; nothing for no row, an unknown session, or several while the list's
// query forbids bulk actions.
class SessionContextMenu
{
public:
    struct Environment
    {
        // Moves the keyboard focus to the detail column ("Open").
        std::function<void()> focusDetail;
        std::function<core::OutputFormat()> configuredOutputFormat;
    };

    SessionContextMenu() = delete;

    // Fills `menu`; false when it holds nothing.
    static bool fill(QMenu *menu, core::LibraryViewModel *model, const QSet<QString> &ids, const Environment &environment);
    // The "Move to Folder" submenu for the sessions.
    static QMenu *addAssignmentMenu(QMenu *menu, core::LibraryViewModel *model, const QSet<QString> &ids);
};

} // namespace orvella
