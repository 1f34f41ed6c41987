/*
 * Holds the transcript of one recording session in memory so that it can be read while entries
 * still arrive. publish() parses a JSON entry and files it in a map by segment id, emptying the
 * map first when the entry belongs to another session. Readers name a session and get a copy of
 * its entries. One mutex guards the session id and the map, which change together.
 */
#include "core/mcp/MCPLiveTranscript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvella::core {

// At least 1: with 0, the loop in publish() would erase an entry right after inserting it.
MCPLiveTranscript::MCPLiveTranscript(int capacity)
    : m_capacity(qMax(1, capacity))
{
}

std::optional<TranscriptEntry> MCPLiveTranscript::parseEntry(const QString &entryJson)
{
    const QJsonDocument document = QJsonDocument::fromJson(entryJson.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (!object.value(QStringLiteral("id")).isDouble() || !object.value(QStringLiteral("text")).isString())
        return std::nullopt;
    TranscriptEntry entry;
    entry.id = object.value(QStringLiteral("id")).toInt();
    entry.timestamp = QDateTime::fromString(object.value(QStringLiteral("timestamp")).toString(), Qt::ISODateWithMs);
    entry.start = object.value(QStringLiteral("start")).toDouble();
    entry.duration = object.value(QStringLiteral("duration")).toDouble();
    entry.text = object.value(QStringLiteral("text")).toString();
    const QString source = object.value(QStringLiteral("source")).toString();
    if (source == QLatin1String("microphone"))
        entry.source = AudioSource::microphone;
    else if (source == QLatin1String("systemAudio"))
        entry.source = AudioSource::systemAudio;
    const QString phase = object.value(QStringLiteral("phase")).toString();
    // Only the exact text "live" gives a live entry; a missing or unknown phase counts as final.
    entry.phase = phase == QLatin1String("live") ? TranscriptEntryPhase::live : TranscriptEntryPhase::final;
    if (object.value(QStringLiteral("speaker")).isString())
        entry.speaker = object.value(QStringLiteral("speaker")).toString();
    return entry;
}

void MCPLiveTranscript::publish(const QString &entryJson, const QString &sessionId)
{
    const std::optional<TranscriptEntry> entry = parseEntry(entryJson);
    if (!entry || sessionId.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    // An unset m_sessionId equals no string, so the first entry after construction or reset() also
    // takes this branch.
    if (m_sessionId != sessionId) {
        m_entries.clear();
        m_sessionId = sessionId;
    }
    m_entries.insert(entry->id, *entry);
    // The map is sorted by id, so begin() is the lowest id: with capacity 3 and ids 4, 5 and 6
    // kept, publishing 7 drops 4.
    while (m_entries.size() > m_capacity)
        m_entries.erase(m_entries.begin());
}

void MCPLiveTranscript::reset()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
    m_sessionId.reset();
}

std::optional<QList<TranscriptEntry>> MCPLiveTranscript::entries(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    if (m_sessionId != sessionId)
        return std::nullopt;
    return m_entries.values();
}

std::optional<QString> MCPLiveTranscript::sessionId() const
{
    QMutexLocker lock(&m_mutex);
    return m_sessionId;
}

} // namespace orvella::core
