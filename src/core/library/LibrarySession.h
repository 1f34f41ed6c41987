#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// The core's record of a stored session, as the library lists it. Nothing here is read from
// the content files: the record lives in the encrypted index.
struct LibrarySession
{
    QString id;                             // "yyyyMMdd-HHmmss"
    std::optional<QString> title;
    QDateTime startedAt;
    double duration = 0;                    // seconds
    QStringList speakerLabels;              // speaker references: names, "name:…", UUIDs or "uuid:…"
    std::optional<QString> comment;
    qint64 transcriptSize = 0;              // bytes of the stored transcript
    std::optional<qint64> audioSize;        // bytes of retained audio, none when none is kept
    std::optional<QDateTime> audioExpiresAt;
    bool isActive = false;                  // the recording in progress
    bool systemAudioCaptureIncomplete = false;
    bool transcriptionIncomplete = false;
    std::optional<QString> folderId;        // none: in no folder
    bool isImportedFile = false;            // made from an imported file, not recorded

    bool hasAudio() const { return audioSize.has_value() && *audioSize > 0; }
    bool hasComment() const { return comment.has_value() && !comment->trimmed().isEmpty(); }

    bool operator==(const LibrarySession &) const = default;
};

} // namespace orvella::core
