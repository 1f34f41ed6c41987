#pragma once

#include "core/library/LibraryFolder.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace orvella::core {

// One folder row as the index stores it, whether or not it can be read.
struct FolderRepairRow
{
    QString id;
    // The name and creation time read as what they must be (text, a whole number).
    bool readable = true;
    std::optional<QString> parentId;
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
};

// What a repair of one domain's folder tree would do. Verified: every folder row of the domain
// reads, so the tree is rebuilt from them (broken parent links go to the top level); otherwise
// the domain starts again with an empty tree. `unmatchedAssignments` counts the sessions or
// speakers filed in a folder the repaired tree will not have (they become unfiled).
struct FolderRepairPreview
{
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
    bool hasVerifiedFolderData = false;
    int unmatchedAssignments = 0;
    int folderCount = 0;
    int unreadableFolderCount = 0;

    bool operator==(const FolderRepairPreview &) const = default;
};

// A repair's changes to the index.
struct FolderRepairPlan
{
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
    // The domain starts again with an empty tree (every row of it is deleted).
    bool startsEmptyTree = false;
    QSet<QString> removedFolderIds;  // rows deleted
    QSet<QString> detachedFolderIds; // rows moved to the top level
    QSet<QString> keptFolderIds;     // rows of the repaired tree
};

// The domains whose folder tree needs repair: a row that cannot be read, a parent that is
// missing or of the other domain, or parents that close a cycle.
QSet<LibraryFolderDomain> foldersNeedingRepair(const QList<FolderRepairRow> &rows);
// The preview of one domain's repair; `filedFolderIds` are the folders the domain's items are
// filed in (one entry per item).
FolderRepairPreview folderRepairPreview(LibraryFolderDomain domain, const QList<FolderRepairRow> &rows,
                                        const QList<QString> &filedFolderIds);
FolderRepairPlan folderRepairPlan(LibraryFolderDomain domain, const QList<FolderRepairRow> &rows);

} // namespace orvella::core
