#pragma once

#include "core/exporting/FolderExportPlanner.h"
#include "core/exporting/SessionExportTypes.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace orvella::core {

// What a folder export wrote.
struct FolderExportReport
{
    QString directory;              // the export's own directory, absolute
    QStringList writtenFiles;       // absolute paths, in plan order
    QStringList leftOutSessionIds;  // sessions that could not be rendered or written
};

// Some sessions could not be exported; every other one was written.
class FolderExportIncompleteError : public ExportError
{
public:
    FolderExportIncompleteError(FolderExportReport report, const QString &firstProblem);
    const FolderExportReport &report() const { return m_report; }

private:
    FolderExportReport m_report;
};

// The bytes of one session's export, rendered by the caller; may throw.
using FolderExportPayload = std::function<QCoro::Task<QByteArray>(QString sessionId)>;

class FolderExporter
{
public:
    // Writes the plan into a new directory in `destination`: the plan's directory name, or
    // "<name> 2", "<name> 3"... when that name is taken, so nothing already there is touched.
    // Below it no symbolic link is followed and no file is replaced. The payload is called on
    // the caller's thread, for a few sessions at a time; the files are written off it. A
    // session whose payload throws or whose file cannot be written is left out and the rest
    // go on; afterwards FolderExportIncompleteError names how many were left out. Throws
    // ExportError before writing anything when the destination cannot take the export.
    static QCoro::Task<FolderExportReport> exportPlan(FolderExportPlan plan, QString destination,
                                                      FolderExportPayload payload);
};

} // namespace orvella::core
