#pragma once

#include "core/library/LibrarySession.h"
#include "core/library/TranscriptEntry.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The older, plain library layout that the envelope migration moves from: one JSON document
// per session, unencrypted, at <data directory>/transcripts/<session identifier>.json, the
// identifier in the form "yyyyMMdd-HHmmss". The document is an object with "title" (text),
// "startedAt" (ISO 8601 date and time), "duration" (seconds) and "entries" (array of objects
// with "speaker", "text", "start" and "end" in seconds, and "source": "microphone" or
// "system"). Anything else in that folder is not a session and is left alone.
namespace orvella::core {

struct LegacySessionItem
{
    QString sessionId;
    QString filePath;
};

struct LegacySessionRecord
{
    QString sessionId;
    QJsonObject document;   // the stored document, validated for the fields above
};

// Finds the sessions of the older layout.
class EnvelopeMigrationDiscovery
{
public:
    static constexpr const char *kFolderName = "transcripts";

    // Items in identifier order. Never fails: a missing folder has no items.
    QList<LegacySessionItem> discover(const QString &dataDirectory) const;
    bool hasLegacySessions(const QString &dataDirectory) const { return !discover(dataDirectory).isEmpty(); }

    // Reads one item. Throws OrvellaError when the file cannot be read or is not a session
    // document of the layout above.
    static LegacySessionRecord read(const LegacySessionItem &item);

    static bool isSessionIdentifier(const QString &text);
};

// A legacy session as the envelope library stores it.
struct MigratedSession
{
    LibrarySession session;
    QList<TranscriptEntry> entries;
};

MigratedSession migratedSession(const LegacySessionRecord &record);

// Whether what the library gives back for a migrated session holds what the legacy file held.
bool matchesMigratedSession(const MigratedSession &expected, const std::optional<LibrarySession> &storedSession,
                            const QList<TranscriptEntry> &storedEntries);

} // namespace orvella::core
