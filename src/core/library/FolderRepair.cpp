#include "core/library/FolderRepair.h"

#include <QHash>

#include <algorithm>

namespace orvella::core {

namespace {

QList<FolderRepairRow> rowsOf(LibraryFolderDomain domain, const QList<FolderRepairRow> &rows)
{
    QList<FolderRepairRow> result;
    for (const FolderRepairRow &row : rows)
        if (row.domain == domain)
            result.append(row);
    // A stable order, so that which folder of a cycle goes to the top level does not depend on
    // how the rows were read.
    std::sort(result.begin(), result.end(), [](const FolderRepairRow &a, const FolderRepairRow &b) { return a.id < b.id; });
    return result;
}

// The domain's rows whose parent link must go for the tree to stand: a missing parent (or one
// of the other domain), or the link that closes a cycle (one per cycle).
QSet<QString> brokenParentLinks(const QList<FolderRepairRow> &rows)
{
    QHash<QString, std::optional<QString>> parents;
    for (const FolderRepairRow &row : rows)
        parents.insert(row.id, row.parentId);
    QSet<QString> broken;
    for (const FolderRepairRow &row : rows) {
        if (row.parentId && !parents.contains(*row.parentId))
            broken.insert(row.id);
    }
    for (const FolderRepairRow &row : rows) {
        QSet<QString> seen{row.id};
        std::optional<QString> parent = broken.contains(row.id) ? std::nullopt : parents.value(row.id);
        while (parent) {
            if (seen.contains(*parent)) {
                // The chain from this row comes back to a folder already on it.
                if (*parent == row.id)
                    broken.insert(row.id);
                break;
            }
            seen.insert(*parent);
            parent = broken.contains(*parent) ? std::nullopt : parents.value(*parent);
        }
    }
    return broken;
}

} // namespace

QSet<LibraryFolderDomain> foldersNeedingRepair(const QList<FolderRepairRow> &rows)
{
    QSet<LibraryFolderDomain> domains;
    for (LibraryFolderDomain domain : {LibraryFolderDomain::sessions, LibraryFolderDomain::speakers}) {
        const QList<FolderRepairRow> own = rowsOf(domain, rows);
        const bool unreadable = std::any_of(own.cbegin(), own.cend(), [](const FolderRepairRow &row) { return !row.readable; });
        if (unreadable || !brokenParentLinks(own).isEmpty())
            domains.insert(domain);
    }
    return domains;
}

FolderRepairPlan folderRepairPlan(LibraryFolderDomain domain, const QList<FolderRepairRow> &rows)
{
    const QList<FolderRepairRow> own = rowsOf(domain, rows);
    FolderRepairPlan plan;
    plan.domain = domain;
    const bool verified = std::all_of(own.cbegin(), own.cend(), [](const FolderRepairRow &row) { return row.readable; });
    if (!verified) {
        plan.startsEmptyTree = true;
        for (const FolderRepairRow &row : own)
            plan.removedFolderIds.insert(row.id);
        return plan;
    }
    plan.detachedFolderIds = brokenParentLinks(own);
    for (const FolderRepairRow &row : own)
        plan.keptFolderIds.insert(row.id);
    return plan;
}

FolderRepairPreview folderRepairPreview(LibraryFolderDomain domain, const QList<FolderRepairRow> &rows,
                                        const QList<QString> &filedFolderIds)
{
    const QList<FolderRepairRow> own = rowsOf(domain, rows);
    const FolderRepairPlan plan = folderRepairPlan(domain, rows);
    FolderRepairPreview preview;
    preview.domain = domain;
    preview.folderCount = int(own.size());
    preview.unreadableFolderCount = int(std::count_if(own.cbegin(), own.cend(), [](const FolderRepairRow &row) { return !row.readable; }));
    preview.hasVerifiedFolderData = preview.unreadableFolderCount == 0;
    preview.unmatchedAssignments = int(std::count_if(filedFolderIds.cbegin(), filedFolderIds.cend(),
                                                     [&](const QString &id) { return !plan.keptFolderIds.contains(id); }));
    return preview;
}

} // namespace orvella::core
