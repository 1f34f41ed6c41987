#pragma once

#include <QString>

namespace orvella::core {

// The library's folders under the application data folder. `data` holds the index and the
// `sessions` folder (one folder per session identifier with its encrypted files); `audio` holds
// key material of retained audio. All are created with mode 0700.
class TranscriptDirectories
{
public:
    static QString data();
    static QString sessions();
    static QString audio();
    // The folder of one session; the identifier is validated first.
    static QString sessionFolder(const QString &sessionsDirectory, const QString &sessionId);
    // Throws LibraryFileError when a folder cannot be created or restricted.
    static void ensureDirectoriesExist();
    static void ensureDirectory(const QString &path);
};

} // namespace orvella::core
