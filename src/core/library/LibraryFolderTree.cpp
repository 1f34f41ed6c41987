/*
 * Turns the flat folder list into the ordered tree of one domain and derives from such a tree the
 * nested rows offered when a folder or items are moved. Both destination functions build a row for
 * the top level and leave the folder rows to one recursive walk. They differ in the predicate that
 * says which rows can be chosen and in whether a subtree is skipped. No state is kept between
 * calls.
 */
#include "core/library/LibraryFolderTree.h"

#include "core/library/LibrarySidebarItem.h"

#include <QCoreApplication>

#include <algorithm>
#include <functional>

namespace orvella::core {

FolderTreeSnapshot libraryFolderTree(LibraryFolderDomain domain, const QList<LibraryFolder> &folders)
{
    QList<LibraryFolder> ofDomain;
    for (const auto &folder : folders)
        if (folder.domain == domain)
            ofDomain.append(folder);
    // The order has to be settled before the snapshot is built, as nothing later in these
    // functions sorts siblings. The identifier breaks ties, so "Work" and "work" come out in the
    // same order however the input was arranged.
    std::stable_sort(ofDomain.begin(), ofDomain.end(), [](const LibraryFolder &a, const LibraryFolder &b) {
        const int byName = QString::compare(a.name, b.name, Qt::CaseInsensitive);
        return byName != 0 ? byName < 0 : a.id < b.id;
    });
    return FolderTreeSnapshot(ofDomain);
}

namespace {

// The destinations of the folders under `parentId`, leaving out the subtree of `excluded`.
QList<LibraryFolderMoveDestination> folderDestinations(const FolderTreeSnapshot &tree, const std::optional<QString> &parentId,
                                                       const std::function<bool(const QString &)> &isSelectable,
                                                       const QString &excluded)
{
    QList<LibraryFolderMoveDestination> out;
    for (const LibraryFolder &folder : tree.children(parentId)) {
        // Skipping before the recursive call drops the whole subtree and not just this row, so a
        // folder can't be offered a place below itself.
        if (folder.id == excluded)
            continue;
        LibraryFolderMoveDestination destination;
        destination.id = folder.id;
        destination.title = folder.name;
        destination.folderId = folder.id;
        // The predicate only marks the row. A folder that cannot be chosen is still listed and its
        // children are still walked, so they can be chosen on their own.
        destination.isSelectable = isSelectable(folder.id);
        destination.children = folderDestinations(tree, folder.id, isSelectable, excluded);
        out.append(std::move(destination));
    }
    return out;
}

QString rootId(LibraryFolderDomain domain) { return QStringLiteral("root:") + libraryFolderDomainWord(domain); }

} // namespace

QList<LibraryFolderMoveDestination> folderMoveDestinations(const FolderTreeSnapshot &tree, LibraryFolderDomain domain,
                                                           const QString &movingFolderId)
{
    const auto moving = tree.folder(movingFolderId);
    if (!moving)
        return {};
    const std::optional<QString> currentParent = moving->parentId;
    LibraryFolderMoveDestination root;
    root.id = rootId(domain);
    root.title = QCoreApplication::translate("LibraryFolderMoveDestination", "Top Level",
                                             "Move destination: the top level of the folder tree");
    // A folder without a parent is already at the top level, so moving it there would change
    // nothing.
    root.isSelectable = currentParent.has_value();
    // An empty parent equals no identifier. A folder inside A gets A blocked and the top level
    // open; a folder at the top level gets the top level blocked and every listed folder open.
    root.children = folderDestinations(
        tree, std::nullopt, [&](const QString &id) { return currentParent != id; }, movingFolderId);
    return {root};
}

QList<LibraryFolderMoveDestination> itemMoveDestinations(const FolderTreeSnapshot &tree, LibraryFolderDomain domain,
                                                          const QList<std::optional<QString>> &currentFolderIds)
{
    if (currentFolderIds.isEmpty())
        return {};
    // Compares against each item's place: for items in A and A, folder A cannot be chosen, while
    // for items in A and B both can, since each choice still moves one item.
    auto holdsAll = [&](const std::optional<QString> &folderId) {
        return std::all_of(currentFolderIds.cbegin(), currentFolderIds.cend(),
                           [&](const std::optional<QString> &current) { return current == folderId; });
    };
    LibraryFolderMoveDestination none;
    none.id = rootId(domain);
    none.title = QCoreApplication::translate("LibraryFolderMoveDestination", "No Folder",
                                             "Move destination: take the items out of every folder");
    none.isSelectable = !holdsAll(std::nullopt);
    // Unlike the folder variant, the folders follow the "No Folder" row as its siblings and not as
    // its children.
    QList<LibraryFolderMoveDestination> out{none};
    out += folderDestinations(
        tree, std::nullopt, [&](const QString &id) { return !holdsAll(id); }, QString());
    return out;
}

} // namespace orvella::core
