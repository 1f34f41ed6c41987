#pragma once

#include "core/library/LibrarySidebarItem.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// What the folder editor sheet edits: a new folder at the top level of a domain, a new folder
// inside another folder, or the name of an existing folder.
struct LibraryFolderEditorMode
{
    enum class Kind { createRoot, createChild, rename };

    Kind kind = Kind::createRoot;
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
    // The parent of a new child folder, or the folder being renamed; empty for a new root.
    QString folderId;

    static LibraryFolderEditorMode createRoot(LibraryFolderDomain domain) { return {Kind::createRoot, domain, {}}; }
    static LibraryFolderEditorMode createChild(LibraryFolderDomain domain, QString parentId)
    {
        return {Kind::createChild, domain, std::move(parentId)};
    }
    static LibraryFolderEditorMode rename(LibraryFolderDomain domain, QString folderId)
    {
        return {Kind::rename, domain, std::move(folderId)};
    }

    bool operator==(const LibraryFolderEditorMode &) const = default;
};

// The library model's request for the folder editor sheet. The three texts are ready for
// display; `id` is new for every request, so a new request replaces a sheet already showing.
struct LibraryFolderEditorRequest
{
    QUuid id;
    LibraryFolderEditorMode mode;
    QString title;        // "New Folder", "Rename Folder"
    QString confirmTitle; // "Create", "Rename"
    QString initialName;  // empty for a new folder, the current name for a rename

    bool operator==(const LibraryFolderEditorRequest &) const = default;
};

// One place items or a folder can be moved to, as a tree for nested menus. `folderId` none
// stands for no folder (the top level of the domain, or out of every folder). A destination
// that cannot be chosen is still listed when one of its children can.
struct LibraryFolderMoveDestination
{
    QString id; // identity among its siblings: the folder identifier, or "root:<domain word>"
    QString title;
    std::optional<QString> folderId;
    bool isSelectable = true;
    QList<LibraryFolderMoveDestination> children;

    bool operator==(const LibraryFolderMoveDestination &) const = default;
};

// A folder named by domain, identifier and name; the library model publishes the folder whose
// deletion it refused because it still holds items or subfolders.
struct LibraryFolderTarget
{
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
    QString folderId;
    QString name;

    bool operator==(const LibraryFolderTarget &) const = default;
};

} // namespace orvella::core
