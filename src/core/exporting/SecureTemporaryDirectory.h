#pragma once

#include <QByteArray>
#include <QString>

namespace orvella {
struct AppRuntimeIdentity;
}

namespace orvella::core {

// Private folders for files that hold decrypted content for a short while (audio snippets
// handed to another application). They live under one folder of the application in the user's
// runtime folder: that folder and each folder in it are 0700, each file 0600. A folder is
// removed whole once it is no longer needed; what a run that stopped left behind is removed at
// the next start.
class SecureTemporaryDirectory
{
public:
    // The folder of the given build's snippet folders, in the runtime folder.
    static QString root(const AppRuntimeIdentity &identity);
    // The root of this process's build.
    static QString defaultRoot();

    // Makes a new, empty 0700 folder under `root` (made 0700 when missing) and returns its path.
    // Throws LibraryFileError when the folder cannot be made private.
    static QString create(const QString &root = defaultRoot());
    // Writes `bytes` to `path` atomically, readable and writable by the user alone.
    static void writePrivateFile(const QString &path, const QByteArray &bytes);
    // Removes a folder made by `create` with everything in it. Only folders directly under
    // `root` are removed: any other path is left alone.
    static void cleanup(const QString &directory, const QString &root = defaultRoot());
    // Removes every folder under `root`: for the start of the application, when no viewer can
    // still be using one.
    static void removeLeftovers(const QString &root = defaultRoot());
};

} // namespace orvella::core
