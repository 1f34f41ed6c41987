#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvella::core {

// One importable media file. `isManagedTemporary` marks a copy the import made itself (audio
// taken from a drag's data): the import deletes it when the file has been imported.
struct MediaImportSource
{
    QUrl fileUrl;
    bool isManagedTemporary = false;

    QString displayName() const { return fileUrl.fileName(); }
    bool operator==(const MediaImportSource &) const = default;
};

// Audio data carried by a drag or the clipboard instead of a file: the data of one audio type,
// that type's identifier (a MIME type) and the name the offering application suggests.
struct PasteboardAudioPayload
{
    QByteArray data;
    QString typeIdentifier;
    std::optional<QString> suggestedName;
};

} // namespace orvella::core
