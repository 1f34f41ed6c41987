#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/library/LibraryFolderEditing.h"
#include "core/library/LibrarySessionCommandTarget.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace orvella {

// The values the library window publishes for the menus (through `FocusedValues`). The menus
// hold no reference to the window: they read these values, ask their flags whether an item
// may run and call their functions, which act on the window's model. Each value is built from
// the window's state when it is read; its functions read the model again when they run.

// Imports audio or video files into the library (no folder).
struct LibraryImportAction
{
    std::function<void(const QList<QUrl> &)> action;
    bool isEnabled = false;
};

// Deletes what is selected in the current section, through the window's confirmation.
struct LibraryDeleteAction
{
    std::function<void()> action;
    bool isEnabled = false;
};

// The folder commands of the File menu.
struct LibraryFolderCommandsAction
{
    std::function<void()> newFolder;
    std::function<void()> renameFolder;
    std::function<void()> deleteFolder;
    bool isFolderSelected = false;
    QList<core::LibraryFolderMoveDestination> moveItemDestinations;
    // Moves the selected items into a folder (none: out of every folder).
    std::function<void(const std::optional<QString> &)> moveItem;
    QList<core::LibraryFolderMoveDestination> moveFolderDestinations;
    // Moves the selected folder under a folder (none: to the top level).
    std::function<void(const std::optional<QString> &)> moveFolder;
};

// The commands on the selected session.
struct LibrarySessionActions
{
    core::LibrarySessionCommandTarget target;
    std::function<void()> rename;
    std::function<void()> editComment;
    std::function<void(core::ExportFormat)> exportSession;
    std::function<void()> editSpeakers;
};

// One numbered entry of the Go menu: `id` runs 1...9 in list order and is the digit of its
// shortcut; `title` is shown as it is.
struct LibraryJumpItem
{
    int id = 0;
    QString title;

    bool operator==(const LibraryJumpItem &) const = default;
};

// The Go menu's jumps to the first sessions of the list and the first sidebar items.
struct LibraryJumpAction
{
    QList<LibraryJumpItem> sessions;
    QList<LibraryJumpItem> sidebars;
    std::function<void(int)> selectSession;
    std::function<void(int)> selectSidebar;
};

// How the session list, the arrow keys and the space bar ask the viewer to play or skip.
struct SessionViewerPlaybackActions
{
    std::function<void()> toggle;
    std::function<void(double)> skip;
};

// "Add Comment…" or "Edit Comment…" for the session's comment command.
QString libraryCommentActionTitle(const core::LibrarySession &session);

} // namespace orvella
