#include "core/library/TranscriptDirectories.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

#include <cerrno>

namespace orvella::core {

QString TranscriptDirectories::data()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString TranscriptDirectories::sessions() { return QDir(data()).filePath(QStringLiteral("sessions")); }

QString TranscriptDirectories::audio() { return QDir(data()).filePath(QStringLiteral("audio")); }

QString TranscriptDirectories::sessionFolder(const QString &sessionsDirectory, const QString &sessionId)
{
    // The identifier is exactly "yyyyMMdd-HHmmss", so the path stays directly below the root.
    SessionIdentifier::validate(sessionId);
    return QDir(sessionsDirectory).filePath(sessionId);
}

void TranscriptDirectories::ensureDirectory(const QString &path)
{
    errno = 0;
    if (!QDir().mkpath(path))
        throw LibraryFileError(QStringLiteral("The folder %1 could not be created.").arg(path), storageProblemOfErrno(errno));
    // Said as a folder that cannot be written to when the file system refuses the change (read
    // only, or not the user's), so a save that fails here reads as one.
    if (::chmod(QFile::encodeName(path).constData(), S_IRWXU) != 0)
        throw LibraryFileError(QStringLiteral("The folder %1 could not be made private.").arg(path), storageProblemOfErrno(errno));
}

void TranscriptDirectories::ensureDirectoriesExist()
{
    ensureDirectory(data());
    ensureDirectory(sessions());
    ensureDirectory(audio());
}

} // namespace orvella::core
