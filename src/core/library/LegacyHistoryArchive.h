#pragma once

#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QStringList>

#include <functional>

namespace orvella::core {

// Copies folders of the older library (versions before 0.4) into a new, unencrypted archive
// folder, with a "REPORT.txt" that states the archive's scope and lists every file that could
// not be copied. Each source folder becomes its own numbered folder inside the archive. The
// archive folder is created with mode 0700 and never replaces anything; symbolic links are
// not followed (they are listed as unresolved), so nothing outside the chosen folders is read.
// Holds no state of its own: one value serves any number of exports.
class LegacyHistoryArchive
{
public:
    static constexpr const char *kReportFileName = "REPORT.txt";

    enum class Status { complete, incomplete };

    struct Manifest
    {
        bool wasCancelled = false;
        Status status = Status::complete;
        int copiedFiles = 0;
        QStringList unresolvedFiles; // paths relative to the archive, with the reason
    };

    struct Report
    {
        QString archiveURL; // the archive folder written
        Manifest manifest;
    };

    class ArchiveError : public OrvellaError
    {
    public:
        enum class Case {
            destinationInsideSource, // the destination lies inside (or is) a source folder
            destinationExists,       // nothing is replaced
            completionUnconfirmed,   // the archive could not be finished; exportFolder() holds what was written
            sourceUnavailable,       // a source is missing, not a folder, or a link
            destinationUnavailable,  // the destination's folder is missing or not writable
        };
        ArchiveError(Case errorCase, QString description, QString exportFolder = {})
            : OrvellaError(std::move(description))
            , m_case(errorCase)
            , m_exportFolder(std::move(exportFolder))
        {
        }
        Case errorCase() const { return m_case; }
        const QString &exportFolder() const { return m_exportFolder; }

    private:
        Case m_case;
        QString m_exportFolder;
    };

    // The older library's data root.
    static QString legacyData();
    static bool hasLegacyData();

    // Runs the export off the calling thread. `progress` gets fractions from 0 to 1 on the
    // worker thread. Cancelled before copying began it throws CancellationError and writes
    // nothing; cancelled later it stops and answers a report marked cancelled.
    QCoro::Task<Report> exportArchive(QStringList roots, QString destination,
                                      std::function<void(double)> progress = {},
                                      CancellationToken token = CancellationToken::none()) const;

    // The same, on the calling thread.
    Report exportBlocking(const QStringList &roots, const QString &destination,
                          const std::function<void(double)> &progress, const CancellationToken &token) const;
};

} // namespace orvella::core
