#pragma once

#include "core/library/FolderTreeSnapshot.h"
#include "core/library/LibraryFolder.h"
#include "core/library/LibraryFolderEditing.h"

#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// The folder tree of one domain in display order: siblings by name (case ignored), then by
// identifier. Folders of the other domain are left out, so a folder whose stored parent lies in
// the other domain is detached to the top level like one whose parent is missing.
FolderTreeSnapshot libraryFolderTree(LibraryFolderDomain domain, const QList<LibraryFolder> &folders);

// Where a folder of `tree` (a tree of `domain`) can be moved: one destination for the domain's
// top level ("Top Level"), whose children are the domain's folders as a tree. The folder
// itself and everything below it are left out (a folder cannot go inside itself); its current
// parent is listed but cannot be chosen. Empty when the folder is unknown.
QList<LibraryFolderMoveDestination> folderMoveDestinations(const FolderTreeSnapshot &tree, LibraryFolderDomain domain,
                                                           const QString &movingFolderId);

// Where items (sessions or speakers) that are now in `currentFolderIds` (none: in no folder) can
// be filed: "No Folder" first, then the domain's folders as a tree. A destination that already
// holds every one of the items cannot be chosen. Empty for no items.
QList<LibraryFolderMoveDestination> itemMoveDestinations(const FolderTreeSnapshot &tree, LibraryFolderDomain domain,
                                                          const QList<std::optional<QString>> &currentFolderIds);

} // namespace orvella::core
