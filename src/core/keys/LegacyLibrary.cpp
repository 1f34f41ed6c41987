/*
 * Carries old session documents, JSON files in a folder of the data directory, over to the
 * library's session and entry types. The path runs from discovery by file name, through a strict
 * read that throws on any malformed field, to a conversion and finally a comparison of the
 * converted session with what was stored. The conversion checks nothing itself and relies on the
 * read having accepted the document. Nothing here writes to the library or changes the old files.
 */
#include "core/keys/LegacyLibrary.h"

#include "platform/OrvellaError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace orvella::core {

namespace {

// A session document far beyond any real meeting is refused rather than read into memory.
constexpr qint64 kMaxDocumentBytes = 64LL * 1024 * 1024;
// Times in a document, in seconds. Beyond this a number is damage, and it could not become a
// time stamp in milliseconds.
constexpr double kMaxSeconds = 1e9;

// Negative times pass, since only the magnitude is bounded. At the limit, 1e9 seconds become 1e12
// milliseconds, well within a qint64.
bool isTime(const QJsonValue &value)
{
    return value.isDouble() && std::isfinite(value.toDouble()) && std::abs(value.toDouble()) <= kMaxSeconds;
}

// A speaker may be left out, but one given as null or a number makes the entry invalid. A source
// that is not a string reads as empty and so fails the comparison.
bool isValidEntry(const QJsonValue &value)
{
    if (!value.isObject())
        return false;
    const QJsonObject entry = value.toObject();
    const QString source = entry.value(QStringLiteral("source")).toString();
    return entry.value(QStringLiteral("text")).isString() && isTime(entry.value(QStringLiteral("start")))
        && isTime(entry.value(QStringLiteral("end")))
        && (source == QLatin1String("microphone") || source == QLatin1String("system"))
        && (entry.value(QStringLiteral("speaker")).isString() || entry.value(QStringLiteral("speaker")).isUndefined());
}

} // namespace

// The pattern fixes the shape and the date parse then refuses impossible values: 20240230-101500
// fits the pattern, but there is no 30 February.
bool EnvelopeMigrationDiscovery::isSessionIdentifier(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9]{8}-[0-9]{6}$"));
    return form.match(text).hasMatch()
        && QDateTime::fromString(text, QStringLiteral("yyyyMMdd-HHmmss")).isValid();
}

// A missing folder gives an empty list, not an error. Sorting by name is also sorting by time,
// because the identifiers are zero-padded from year down to second.
QList<LegacySessionItem> EnvelopeMigrationDiscovery::discover(const QString &dataDirectory) const
{
    QList<LegacySessionItem> items;
    const QDir folder(QDir(dataDirectory).filePath(QString::fromLatin1(kFolderName)));
    if (!folder.exists())
        return items;
    const QStringList names = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        // Drops the five characters of ".json", so 20240105-093000.json gives 20240105-093000.
        // Files with other names are passed over silently.
        const QString id = name.chopped(5);
        if (isSessionIdentifier(id))
            items.append({id, folder.filePath(name)});
    }
    return items;
}

LegacySessionRecord EnvelopeMigrationDiscovery::read(const LegacySessionItem &item)
{
    // The item may not come from discover(), so its identifier is checked again before it becomes
    // the session's id.
    if (!isSessionIdentifier(item.sessionId))
        throw OrvellaError(QStringLiteral("Not a session identifier."));
    QFile file(item.filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw OrvellaError(QStringLiteral("The session file cannot be opened: %1").arg(file.errorString()));
    // The size is checked before readAll(), which would otherwise take the whole file into memory.
    if (file.size() > kMaxDocumentBytes)
        throw OrvellaError(QStringLiteral("The session file is too large."));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw OrvellaError(QStringLiteral("The session file is not a session document."));
    const QJsonObject object = document.object();
    const QDateTime startedAt = QDateTime::fromString(object.value(QStringLiteral("startedAt")).toString(), Qt::ISODate);
    const QJsonValue entries = object.value(QStringLiteral("entries"));
    if (!startedAt.isValid() || !object.value(QStringLiteral("title")).isString()
        || !isTime(object.value(QStringLiteral("duration"))) || !entries.isArray())
        throw OrvellaError(QStringLiteral("The session document lacks required fields."));
    // One bad entry refuses the whole document, so a session is not migrated with part of its
    // transcript missing.
    for (const QJsonValue &entry : entries.toArray()) {
        if (!isValidEntry(entry))
            throw OrvellaError(QStringLiteral("The session document holds a malformed entry."));
    }
    return {item.sessionId, object};
}

// Expects a record that read() accepted: a missing or mistyped field would turn into an empty or
// zero value here without an error.
MigratedSession migratedSession(const LegacySessionRecord &record)
{
    const QJsonObject &document = record.document;
    MigratedSession migrated;
    LibrarySession &session = migrated.session;
    session.id = record.sessionId;
    const QString title = document.value(QStringLiteral("title")).toString();
    // A title of only blanks leaves the session's default in place; any other title is kept as
    // written, outer spaces included.
    if (!title.trimmed().isEmpty())
        session.title = title;
    session.startedAt = QDateTime::fromString(document.value(QStringLiteral("startedAt")).toString(), Qt::ISODate);
    session.duration = document.value(QStringLiteral("duration")).toDouble();

    const QJsonArray entries = document.value(QStringLiteral("entries")).toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject object = entries.at(i).toObject();
        TranscriptEntry entry;
        entry.id = int(i);
        entry.start = object.value(QStringLiteral("start")).toDouble();
        // An entry that ends before it starts gets length zero: start 12.5 and end 15 give 2.5,
        // while end 10 gives 0.
        entry.duration = std::max(0.0, object.value(QStringLiteral("end")).toDouble() - entry.start);
        entry.timestamp = session.startedAt.addMSecs(qint64(entry.start * 1000.0));
        entry.source = object.value(QStringLiteral("source")).toString() == QLatin1String("system")
            ? AudioSource::systemAudio
            : AudioSource::microphone;
        entry.phase = TranscriptEntryPhase::final;
        entry.text = object.value(QStringLiteral("text")).toString();
        const QString speaker = object.value(QStringLiteral("speaker")).toString();
        if (!speaker.isEmpty()) {
            entry.speaker = speaker;
            // Labels keep the order of first appearance without repeats, so speakers B, A, B give
            // the list B, A.
            if (!session.speakerLabels.contains(speaker))
                session.speakerLabels.append(speaker);
        }
        migrated.entries.append(entry);
    }
    return migrated;
}

// Entries are compared by position, so the stored ones must come in the document's order. Entry
// ids, time stamps and speaker labels are not compared.
bool matchesMigratedSession(const MigratedSession &expected, const std::optional<LibrarySession> &storedSession,
                            const QList<TranscriptEntry> &storedEntries)
{
    if (!storedSession)
        return false;
    const LibrarySession &stored = *storedSession;
    const LibrarySession &wanted = expected.session;
    // qFuzzyCompare works relative to the smaller value, so zero would match nothing but zero
    // itself; adding 1.0 to both sides lets tiny rounding differences near zero pass.
    if (stored.id != wanted.id || stored.title != wanted.title || stored.startedAt != wanted.startedAt
        || !qFuzzyCompare(1.0 + stored.duration, 1.0 + wanted.duration))
        return false;
    if (storedEntries.size() != expected.entries.size())
        return false;
    for (qsizetype i = 0; i < storedEntries.size(); ++i) {
        const TranscriptEntry &a = storedEntries.at(i);
        const TranscriptEntry &b = expected.entries.at(i);
        if (a.text != b.text || a.source != b.source || a.speaker != b.speaker
            || !qFuzzyCompare(1.0 + a.start, 1.0 + b.start) || !qFuzzyCompare(1.0 + a.duration, 1.0 + b.duration))
            return false;
    }
    return true;
}

} // namespace orvella::core
