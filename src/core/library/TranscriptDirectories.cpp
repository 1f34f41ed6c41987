#include "core/library/TranscriptDirectories.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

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
    if (!QDir().mkpath(path))
        throw LibraryFileError(QStringLiteral("The folder %1 could not be created.").arg(path));
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw LibraryFileError(QStringLiteral("The folder %1 could not be made private.").arg(path));
}

void TranscriptDirectories::ensureDirectoriesExist()
{
    ensureDirectory(data());
    ensureDirectory(sessions());
    ensureDirectory(audio());
}

} // namespace orvella::core
