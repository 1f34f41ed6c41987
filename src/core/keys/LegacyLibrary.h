#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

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

// Where migrated sessions go: the envelope library (each session under its own data key,
// wrapped by the master key). Called from one worker thread, one call at a time.
class LegacySessionImporting
{
public:
    virtual ~LegacySessionImporting() = default;
    // Stores the session, replacing what an interrupted earlier run stored for it. Throws.
    virtual void importLegacySession(const LegacySessionRecord &record) = 0;
    // Reads the stored session back: true when it holds what the record holds.
    virtual bool verifyImportedSession(const LegacySessionRecord &record) = 0;
};

} // namespace orvella::core
