#pragma once

#include "core/importing/MediaImportSource.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <optional>

class QMimeData;

namespace orvella::core {

// Decides which files and dragged data can be imported and turns them into import sources.
class MediaImportSourceResolver
{
public:
    static const QStringList &audioFileExtensions();
    static const QStringList &videoFileExtensions();
    // MIME types of audio data that can be taken from a drag or the clipboard, preferred first.
    static const QStringList &audioDataTypes();

    // A local, existing regular file whose extension names an audio or video format.
    static bool canImportConcreteFileURL(const QUrl &url);
    static bool hasImportableExtension(const QString &fileName);

    // The importable files among `urls`, in order, each once. Folders, remote URLs and other
    // file types are left out.
    static QList<MediaImportSource> resolveSources(const QList<QUrl> &urls);
    // The files of a drop, or else the audio data it carries (copied to a managed temporary file).
    static QList<MediaImportSource> resolveSources(const QMimeData *data);

    // The first importable audio data of a drag's types, or none.
    static std::optional<PasteboardAudioPayload> pasteboardAudioPayload(const QHash<QString, QByteArray> &typeData,
                                                                        const std::optional<QString> &suggestedName);
    // Writes the payload to a private file in the managed temporary drop folder; none when the
    // payload holds no importable audio or cannot be written.
    static std::optional<MediaImportSource> resolveSource(const PasteboardAudioPayload &payload);

    // Private folder (mode 0700) that holds dropped audio data until it is imported. Files left
    // there by an earlier run are removed at start-up.
    static QString managedTemporaryDropDirectory();
    // A file name that is safe inside a folder of ours: no separators, no control characters,
    // not hidden, bounded length.
    static QString sanitizedFileName(const QString &name);
};

// What the library accepts from external drags.
class AudioImportDropPayloadResolver
{
public:
    // The drag types the library registers for: file lists, then audio data types.
    static QStringList supportedDropTypeIdentifiers();
    // True when at least one file is importable, or, without files, when audio data of a
    // supported type is offered.
    static bool canAcceptExternalDrop(const QList<QUrl> &fileURLs, const QStringList &offeredTypeIdentifiers);
};

} // namespace orvella::core
