#pragma once

#include "core/library/LibrarySession.h"
#include "core/library/StoredSpeaker.h"
#include "core/library/TranscriptEntry.h"
#include "platform/OrvellaError.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// What an export says about its session, taken from the session's record.
struct SessionMetadata
{
    QString id;                    // "yyyyMMdd-HHmmss"
    std::optional<QString> title;
    QDateTime startedAt;
    double duration = 0;           // seconds
    std::optional<QString> comment;
    bool isImportedFile = false;   // the speech came from an imported file

    static SessionMetadata from(const LibrarySession &session)
    {
        return SessionMetadata{session.id, session.title, session.startedAt, session.duration, session.comment,
                               session.isImportedFile};
    }

    bool operator==(const SessionMetadata &) const = default;
};

// One speaker of an export, under the reference its entries carry.
struct BundleSpeaker
{
    QString id;                        // the entries' speaker reference, as stored
    QString name;                      // what the export shows
    std::optional<QUuid> storedSpeakerId; // the known speaker the reference names, if any

    bool operator==(const BundleSpeaker &) const = default;
};

// Speaker reference -> speaker, in reference order so that renderings repeat byte for byte.
using BundleSpeakerMap = QMap<QString, BundleSpeaker>;

// Everything one session's export is rendered from, read decrypted from the library.
struct SessionExportSources
{
    SessionMetadata metadata;
    QList<TranscriptEntry> entries;    // as stored: not yet de-duplicated
    QList<StoredSpeaker> knownSpeakers;
};

// A session could not be rendered or written in the chosen format.
class ExportError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

} // namespace orvella::core
