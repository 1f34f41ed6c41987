#pragma once

#include "core/library/TranscriptEntry.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <optional>

namespace orvella::core {

// The entries of the recording in progress, as the recording publishes them, so that agents
// can read a transcript that is not saved yet. Only one session is kept; a later entry of a
// segment (the final one after the live one) replaces the earlier. At most `capacity` segments
// are kept, the oldest dropped first. Thread-safe.
class MCPLiveTranscript
{
public:
    static constexpr int kDefaultCapacity = 5000;

    explicit MCPLiveTranscript(int capacity = kDefaultCapacity);

    // One published entry: its compact JSON as the recording writes it, and its session.
    // Entries that do not parse are dropped.
    void publish(const QString &entryJson, const QString &sessionId);
    void reset();

    // The kept entries of `sessionId` in segment order, or none when it is not the session kept.
    std::optional<QList<TranscriptEntry>> entries(const QString &sessionId) const;
    std::optional<QString> sessionId() const;

    static std::optional<TranscriptEntry> parseEntry(const QString &entryJson);

private:
    int m_capacity;
    mutable QMutex m_mutex;
    std::optional<QString> m_sessionId;
    QMap<int, TranscriptEntry> m_entries;
};

} // namespace orvella::core
