/*
 * Computes the whole layout of a folder or library export in memory, without touching the disk.
 * Folders are placed first, each below the directory already recorded for its parent; then each
 * session is looked up in that record to find its directory. One NameAllocator serves both passes,
 * so a file also cannot take the name of a sub-directory beside it.
 */
#include "core/exporting/FolderExportPlanner.h"

#include "BuildConfig.h"
#include "core/exporting/ExportPathComponent.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

namespace orvella::core {

namespace {

// Hands out sibling names, case-insensitively unique within each directory.
class NameAllocator
{
public:
    // Tries the plain name, then 2, 3 and so on until the case-folded form is free in that
    // directory. Siblings "Work" and "work" become "Work" and "work 2".
    QString take(const QStringList &directory, const QString &base, const QString &extension)
    {
        QSet<QString> &taken = m_taken[directory.join(QLatin1Char('/'))];
        for (int number = 1;; ++number) {
            const QString name = numberedName(base, number, extension);
            const QString key = name.toCaseFolded();
            if (!taken.contains(key)) {
                taken.insert(key);
                return name;
            }
        }
    }

private:
    QHash<QString, QSet<QString>> m_taken;
};

} // namespace

QString FolderExportPlanner::sessionFileBaseName(const FolderExportSession &session)
{
    const QString date = exportDateText(session.startedAt);
    if (session.title && !session.title->trimmed().isEmpty()) {
        // The title is cut to 100 bytes so that the date still fits: with a space and 15
        // characters of date the base has at most 116 bytes, far below the 255 that
        // isSafePathComponent accepts.
        const QString title = safePathComponent(*session.title, QString(), 100);
        if (!title.isEmpty())
            return title + QLatin1Char(' ') + date;
    }
    return safePathComponent(QStringLiteral("Session-") + date, QStringLiteral("Session"));
}

FolderExportPlan FolderExportPlanner::plan(const FolderTreeSnapshot &tree, const QList<FolderExportSession> &sessions,
                                           const std::optional<QString> &rootFolderId, ExportFormat format)
{
    FolderExportPlan plan;
    plan.format = format;
    plan.rootFolderId = rootFolderId;
    const QString folderFallback =
        QCoreApplication::translate("SessionExporter", "Folder", "Export: directory name of a folder without a usable name");

    // Folder id -> directory components below the export's directory.
    QHash<QString, QStringList> directoryOf;
    NameAllocator names;
    QStringList topLevel;
    if (rootFolderId) {
        const auto root = tree.folder(*rootFolderId);
        if (!root) {
            plan.rootFolderMissing = true;
            plan.directoryName = folderFallback;
            return plan;
        }
        plan.directoryName = safePathComponent(root->name, folderFallback);
        // The exported folder maps to the empty path: its own sessions and direct children go to
        // the top of the export.
        directoryOf.insert(root->id, {});
        // The walk begins with the folder itself, which is already mapped, so it is skipped.
        topLevel = tree.subtreeIds(root->id).mid(1);
    } else {
        plan.directoryName = safePathComponent(QStringLiteral(ORVELLA_PRODUCT_NAME " Library"), QStringLiteral("Library"));
        for (const auto &folder : tree.children(std::nullopt))
            topLevel += tree.subtreeIds(folder.id);
    }

    // Parents come before their children in a subtree walk.
    for (const QString &id : std::as_const(topLevel)) {
        const auto folder = tree.folder(id);
        // A parent without a recorded directory puts the folder at the top level. The lookup works
        // only because parents were inserted earlier in this loop.
        const QStringList parent = folder->parentId && directoryOf.contains(*folder->parentId)
            ? directoryOf.value(*folder->parentId)
            : QStringList();
        QStringList path = parent;
        // The name is made safe before it is made unique, since two different names can become
        // equal by cleaning: "a/b" and "a:b" both give "a-b".
        path.append(names.take(parent, safePathComponent(folder->name, folderFallback), QString()));
        directoryOf.insert(id, path);
        plan.directories.append(path);
    }

    const QString extension = fileExtension(format);
    for (const auto &session : sessions) {
        QStringList directory;
        // In a library export, a session with no known folder keeps the empty path and lands in
        // the top directory.
        if (session.folderId && directoryOf.contains(*session.folderId))
            directory = directoryOf.value(*session.folderId);
        else if (rootFolderId)
            continue; // not in the exported folder
        plan.files.append({session.id, directory, names.take(directory, sessionFileBaseName(session), extension)});
    }
    return plan;
}

} // namespace orvella::core
