#pragma once

#include "core/library/LibraryFolder.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// An immutable, consistent view of one folder tree at one moment. The stored parent links may
// be broken (a parent that no longer exists, or a cycle written by an interrupted move); the
// snapshot repairs them in the view only: such a folder is placed at the top level with no
// parent and listed in `detachedFolderIds()`, so every walk over the tree ends. Of two folders
// with one identifier the first is kept; a folder without an identifier is left out. Cheap to copy; safe to read from any thread.
class FolderTreeSnapshot
{
public:
    FolderTreeSnapshot() = default;
    explicit FolderTreeSnapshot(const QList<LibraryFolder> &folders);

    // Every folder once, in the given order, with its effective parent.
    const QList<LibraryFolder> &folders() const { return m_folders; }
    bool isEmpty() const { return m_folders.isEmpty(); }
    qsizetype size() const { return m_folders.size(); }

    bool contains(const QString &folderId) const { return m_index.contains(folderId); }
    std::optional<LibraryFolder> folder(const QString &folderId) const;

    // The direct children of a folder, or the top-level folders for none, in the given order.
    QList<LibraryFolder> children(const std::optional<QString> &parentId) const;
    // The folder and every folder below it, parents before children; empty for an unknown id.
    QStringList subtreeIds(const QString &folderId) const;
    // The identifiers from the top level down to the folder itself; empty for an unknown id.
    QStringList pathIds(const QString &folderId) const;

    // Folders whose stored parent is missing or lies on a cycle, shown at the top level.
    const QSet<QString> &detachedFolderIds() const { return m_detached; }

    friend bool operator==(const FolderTreeSnapshot &a, const FolderTreeSnapshot &b) { return a.m_folders == b.m_folders; }

private:
    QList<LibraryFolder> m_folders;
    QHash<QString, qsizetype> m_index;                 // id -> position in m_folders
    QHash<QString, QList<qsizetype>> m_children;       // parent id ("" for the top level) -> positions
    QSet<QString> m_detached;
};

} // namespace orvella::core
