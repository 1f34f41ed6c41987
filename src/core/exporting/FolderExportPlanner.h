#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/library/FolderTreeSnapshot.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// One session as a folder export sees it: where it is filed and what names its file.
struct FolderExportSession
{
    QString id;
    std::optional<QString> folderId;
    std::optional<QString> title;
    QDateTime startedAt;
};

// Where each exported session goes, below one new directory of the destination: the exported
// folder (or the whole library) with its sub-folders as nested directories. Every name is a
// safe path component, unique among its siblings (ignoring case, so the export can be copied
// to any file system).
struct FolderExportPlan
{
    struct File
    {
        QString sessionId;
        QStringList directory; // components below the export's directory
        QString fileName;
    };

    ExportFormat format = ExportFormat::markdown;
    std::optional<QString> rootFolderId;  // none: the whole library
    bool rootFolderMissing = false;       // the folder to export was not in the tree
    QString directoryName;                // the directory made in the destination
    QList<QStringList> directories;       // every sub-directory, parents first
    QList<File> files;                    // in the order of the sessions given
};

class FolderExportPlanner
{
public:
    // The plan for exporting the folder `rootFolderId` (none: the whole library) of `tree`
    // with those of `sessions` that it holds, directly or in sub-folders. A library export
    // also takes the sessions in no folder (or in a folder the tree does not know) into the
    // top directory. Pure.
    static FolderExportPlan plan(const FolderTreeSnapshot &tree, const QList<FolderExportSession> &sessions,
                                 const std::optional<QString> &rootFolderId, ExportFormat format);

    // The base name of a session's file: "<title> yyyy-MM-dd-HHmm", or "Session-yyyy-MM-dd-HHmm"
    // without a title.
    static QString sessionFileBaseName(const FolderExportSession &session);
};

} // namespace orvella::core
