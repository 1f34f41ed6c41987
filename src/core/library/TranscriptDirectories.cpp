#include "core/library/TranscriptDirectories.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

#include <cerrno>

namespace orvella::core {

namespace {

// The system's reason after a sentence, where it gave one (the log tells a read-only disk
// from a full one by it).
QString systemReason(int errorNumber)
{
    return errorNumber != 0 ? QLatin1Char(' ') + storageWriteReason(errorNumber) : QString();
}

} // namespace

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
    if (!QDir().mkpath(path)) {
        const int error = errno;
        throw LibraryFileError(QStringLiteral("The folder %1 could not be created.%2").arg(path, systemReason(error)),
                               storageProblemOfErrno(error));
    }
    // Said as a folder that cannot be written to when the file system refuses the change (read
    // only, or not the user's), so a save that fails here reads as one. The error number is
    // read before anything else can change it.
    const QByteArray encoded = QFile::encodeName(path);
    if (::chmod(encoded.constData(), S_IRWXU) != 0) {
        const int error = errno;
        throw LibraryFileError(QStringLiteral("The folder %1 could not be made private.%2").arg(path, systemReason(error)),
                               storageProblemOfErrno(error));
    }
}

void TranscriptDirectories::ensureDirectoriesExist()
{
    ensureDirectory(data());
    ensureDirectory(sessions());
    ensureDirectory(audio());
}

} // namespace orvella::core
