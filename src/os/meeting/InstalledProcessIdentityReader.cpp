/*
 * Matches a running process to a configured vendor by the file it executes. identity() takes the
 * file's inode and path from the process's exe link, then tries each vendor's install locations
 * and Flatpak deployments. A candidate counts only if it resolves to the same inode inside the
 * expected folder and every step up to the root passes the ownership check. Whatever cannot be
 * read or matched ends in no identity.
 */
#include "os/meeting/InstalledProcessIdentityReader.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace orvella::os {

namespace {

// With `follow` a link's target is examined, without it the link itself. `info` is meaningful only
// when this returns true.
bool statPath(const QString &path, struct stat &info, bool follow)
{
    const QByteArray native = QFile::encodeName(path);
    return (follow ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) == 0;
}

// Judges a single file or folder; isAdministratorControlledPath() applies it to each level of a
// path.
bool isOwnedAndProtected(const struct stat &info, uid_t trustedOwner)
{
    if (info.st_uid != 0 && info.st_uid != trustedOwner)
        return false;
    if (S_ISLNK(info.st_mode))
        return false;
    // Group write access counts as well: mode 0755 passes, 0775 does not, and a root-owned folder
    // with mode 1777 passes through the sticky rule below.
    const bool othersMayWrite = info.st_mode & (S_IWGRP | S_IWOTH);
    if (!othersMayWrite)
        return true;
    // Sticky shared folders: entries of others cannot be renamed or removed.
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) && info.st_uid == 0;
}

// Compares text only, without touching the disk. The added slash keeps "/opt/application/x" from
// counting as inside "/opt/app", and a relative or empty folder contains nothing.
bool isInside(const QString &path, const QString &folder)
{
    const QString root = QDir::cleanPath(folder);
    return root.startsWith(QLatin1Char('/')) && path.startsWith(root + QLatin1Char('/'));
}

// The running file, if `candidate` is that very file and lies under `folder`.
bool isRunningFileIn(const QString &candidate, const QString &folder, const struct stat &running, uid_t trustedOwner)
{
    // Both sides are resolved, since the folder may itself be reached through links. A path that
    // does not exist resolves to an empty string.
    const QString real = QFileInfo(candidate).canonicalFilePath();
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    if (real.isEmpty() || realFolder.isEmpty() || !isInside(real, realFolder))
        return false;
    struct stat info;
    if (!statPath(real, info, false) || !S_ISREG(info.st_mode))
        return false;
    // Device and inode together identify a file, so a copy with identical contents does not match.
    if (info.st_dev != running.st_dev || info.st_ino != running.st_ino)
        return false;
    return isAdministratorControlledPath(real, trustedOwner);
}

} // namespace

bool isAdministratorControlledPath(const QString &path, uid_t trustedOwner)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    QString current = QDir::cleanPath(path);
    while (true) {
        struct stat info;
        if (!statPath(current, info, false) || !isOwnedAndProtected(info, trustedOwner))
            return false;
        if (current == QStringLiteral("/"))
            return true;
        const int slash = current.lastIndexOf(QLatin1Char('/'));
        // Goes up one level at a time: "/opt/a/b", "/opt/a", "/opt", then "/" once the only slash
        // left is at index 0. The root is checked too before the loop ends.
        current = slash <= 0 ? QStringLiteral("/") : current.left(slash);
    }
}

InstalledProcessIdentityReader::InstalledProcessIdentityReader(Options options)
    : m_options(std::move(options))
{
}

std::optional<ProcessIdentity> InstalledProcessIdentityReader::identity(qint32 processIdentifier)
{
    if (processIdentifier <= 0)
        return std::nullopt;
    const QString exe = m_options.procRoot + QLatin1Char('/') + QString::number(processIdentifier) + QStringLiteral("/exe");
    // The link's text is the path in the process's own view of the file system; the inode
    // behind the link is the file it actually runs.
    struct stat running;
    if (!statPath(exe, running, true) || !S_ISREG(running.st_mode))
        return std::nullopt;
    const QString target = QFile::symLinkTarget(exe);
    // Linux adds this suffix to the link's text once the running file has been unlinked, so the
    // path no longer leads to it.
    if (target.isEmpty() || target.endsWith(QStringLiteral(" (deleted)")))
        return std::nullopt;

    for (const auto &vendor : m_options.vendors) {
        // The text comparison comes first and spares the file system work for locations that
        // cannot match.
        for (const auto &location : vendor.installLocations)
            if (isInside(QDir::cleanPath(target), location) && isRunningFileIn(target, location, running, m_options.trustedOwner))
                return ProcessIdentity{vendor.bundleIdentifier, vendor.teamIdentifier};
        // Inside a Flatpak sandbox the application's files are mounted at /app.
        if (!target.startsWith(QStringLiteral("/app/")))
            continue;
        for (const auto &appId : vendor.flatpakApplicationIds) {
            // The id becomes one folder name in the path below, so a slash or a leading dot, as in
            // "..", must not get in.
            if (appId.isEmpty() || appId.contains(QLatin1Char('/')) || appId.startsWith(QLatin1Char('.')))
                continue;
            const QString deployment = m_options.flatpakSystemRoot + QStringLiteral("/app/") + appId + QStringLiteral("/current/active/files");
            // mid(4) drops "/app": "/app/bin/tool" becomes "/bin/tool" below the deployment's
            // files folder. The inode comparison then ties that host path to the file running in
            // the sandbox.
            if (isRunningFileIn(deployment + target.mid(4), deployment, running, m_options.trustedOwner))
                return ProcessIdentity{vendor.bundleIdentifier, vendor.teamIdentifier};
        }
    }
    return std::nullopt;
}

} // namespace orvella::os
