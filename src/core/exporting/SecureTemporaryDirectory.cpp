/*
 * Decrypted files get a folder of their own, and removal is confined to what lies directly under
 * one root. create makes the root private before it adds a randomly named folder; the caller
 * writes into that folder and later hands it to cleanup with the same root. No list of folders is
 * kept, so removeLeftovers finds forgotten ones by listing the root and must run before new ones
 * are in use.
 */
#include "core/exporting/SecureTemporaryDirectory.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/Logger.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("SecureTemporaryDirectory")};
    return logger;
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Makes `path` a folder of the user's alone; false when that cannot be done.
bool ensurePrivateFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    const QFileInfo info(path);
    // mkpath also succeeds when the path already exists, and isDir follows links. Without the link
    // test, a link to a folder elsewhere would be accepted and the permissions set on its target.
    if (!info.isDir() || info.isSymLink())
        return false;
    return QFile::setPermissions(path, kOwnerOnly);
}

bool isDirectlyUnder(const QString &directory, const QString &root)
{
    const QFileInfo folder(directory);
    // Only the parent is compared, so with root /run/a.snippets the path /run/a.snippets/x passes,
    // while /run/a.snippets/x/y and the root itself do not. The names "." and ".." are excluded
    // because their textual parent is the root although they lead to the root or above it.
    return !directory.isEmpty() && QDir::cleanPath(folder.absolutePath()) == QDir::cleanPath(QFileInfo(root).absoluteFilePath())
           && folder.fileName() != QLatin1String(".") && folder.fileName() != QLatin1String("..");
}

} // namespace

QString SecureTemporaryDirectory::root(const AppRuntimeIdentity &identity)
{
    const QString name = identity.bundleIdentifier.isEmpty() ? QStringLiteral("orvella") : identity.bundleIdentifier;
    return AppRuntimeIdentity::runtimeDirectory() + QLatin1Char('/') + name + QStringLiteral(".snippets");
}

QString SecureTemporaryDirectory::defaultRoot() { return root(AppRuntimeIdentity::current()); }

QString SecureTemporaryDirectory::create(const QString &root)
{
    if (!ensurePrivateFolder(root))
        throw LibraryFileError(QStringLiteral("A private folder for snippets could not be made."));
    QTemporaryDir folder(root + QStringLiteral("/snippet-XXXXXX"));
    if (!folder.isValid())
        throw LibraryFileError(QStringLiteral("A private folder for snippets could not be made: ") + folder.errorString());
    // QTemporaryDir would otherwise delete the folder when this function returns. From here on the
    // caller owns it, and the failure branch below has to remove it explicitly.
    folder.setAutoRemove(false);
    if (!QFile::setPermissions(folder.path(), kOwnerOnly)) {
        folder.remove();
        throw LibraryFileError(QStringLiteral("A private folder for snippets could not be made."));
    }
    return folder.path();
}

void SecureTemporaryDirectory::writePrivateFile(const QString &path, const QByteArray &bytes)
{
    EnvelopeCrypto::writeFileAtomically(path, bytes);
}

void SecureTemporaryDirectory::cleanup(const QString &directory, const QString &root)
{
    if (!isDirectlyUnder(directory, root)) {
        log().warning(QStringLiteral("Refused to remove a folder outside the snippet folder"));
        return;
    }
    QDir folder(directory);
    if (folder.exists() && !folder.removeRecursively())
        log().warning(QStringLiteral("A snippet folder could not be removed"));
}

void SecureTemporaryDirectory::removeLeftovers(const QString &root)
{
    QDir folder(root);
    if (!folder.exists())
        return;
    const QStringList entries = folder.entryList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QString path = folder.filePath(entry);
        const QFileInfo info(path);
        // A link to a folder is removed as a link, so the contents of its target stay. One failure
        // is logged and the loop goes on with the remaining entries.
        const bool removed = info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        if (!removed)
            log().warning(QStringLiteral("A snippet left by an earlier run could not be removed"));
    }
}

} // namespace orvella::core
