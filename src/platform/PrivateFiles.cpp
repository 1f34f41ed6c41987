/*
 * Restricts settings files and their folders to the owner. Both public functions check through
 * narrowMode() and report failure as text, with an empty string meaning success.
 */
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace orvella::PrivateFiles {

namespace {

// Narrows `path` to `mode` when group or others have any access; errno's text when it fails.
QString narrowMode(const QString &path, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    if (::stat(native.constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    // The mask 077 picks the group and other bits: 0755 leaves 055, so chmod runs, while 0600
    // leaves 0 and the mode stays untouched.
    if ((info.st_mode & 077) == 0 || ::chmod(native.constData(), mode) == 0)
        return QString();
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString prepareFolderOf(const QString &filePath)
{
    const QString configurationHome = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    QString folder = QDir::cleanPath(QFileInfo(filePath).absolutePath());
    // Innermost first: the file's folder, then its parents up to the configuration folder.
    QStringList folders{folder};
    // For a file in a/b under the configuration folder, the list becomes a/b, then a. The appended
    // slash keeps a sibling whose name merely begins the same from matching. A file elsewhere gets
    // only its own folder.
    while (folder.startsWith(configurationHome + QLatin1Char('/'))) {
        folder = QFileInfo(folder).absolutePath();
        if (folder == configurationHome || !folder.startsWith(configurationHome + QLatin1Char('/')))
            break;
        folders.append(folder);
    }
    if (!QDir().mkpath(QFileInfo(folders.constLast()).absolutePath()))
        return QStringLiteral("The folder %1 could not be made.").arg(QFileInfo(folders.constLast()).absolutePath());
    // Goes outermost first because mkdir creates a single level. EEXIST is accepted, and
    // narrowMode() then tightens a folder that was already there.
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
        const QByteArray native = QFile::encodeName(*it);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("The folder %1 could not be made: %2").arg(*it, QString::fromLocal8Bit(std::strerror(errno)));
        if (const QString problem = narrowMode(*it, 0700); !problem.isEmpty())
            return QStringLiteral("The folder %1 could not be made private: %2").arg(*it, problem);
    }
    return QString();
}

QString narrowFile(const QString &filePath)
{
    // A file not yet written counts as success.
    if (!QFileInfo::exists(filePath))
        return QString();
    if (const QString problem = narrowMode(filePath, 0600); !problem.isEmpty())
        return QStringLiteral("The file %1 could not be made private: %2").arg(filePath, problem);
    return QString();
}

} // namespace orvella::PrivateFiles
