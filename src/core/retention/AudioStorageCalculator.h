#pragma once

#include "core/library/AudioFileManager.h"

#include <QString>

#include <optional>

namespace orvella::core {

// Storage taken by retained audio: the `audio.enc` files in the session folders (one level
// deep; hidden entries skipped).
struct AudioStorageCalculator
{
    struct StorageInfo
    {
        qint64 totalBytes = 0;
        QString formattedSize; // file-style byte count ("0 KB", "12 KB", "3.4 MB")
        int fileCount = 0;
    };

    AudioFileManager fileManager;
    std::optional<QString> sessionsDirectory;

    StorageInfo calculateStorageInfo() const;

    // Byte count as file managers show it: decimal units, whole KB, one decimal from MB on.
    static QString formatByteCount(qint64 bytes);
};

} // namespace orvella::core
