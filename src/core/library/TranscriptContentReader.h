#pragma once

#include "core/library/TranscriptEntry.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>

#include <optional>

namespace orvella::core {

// A session's stored transcript, {"version": 1, "entries": [{"id": .., "timestamp": ..,
// "start": .., "duration": .., "text": .., "speaker": .., "source": .., "phase": ..,
// "words": [[text, start, end], ...]}, ...]}, read into its entries. Time stamps are in
// `timeSpec` (local time: the system's zone). A text that is not JSON, or not an object,
// throws EncryptedContentCorruptedError. Pure; safe on any thread.
//
// The transcript as this program writes it is read in one pass straight into the entries; any
// other text (other spacing, keys or value types, escapes that need a closer look, repeated
// keys) is read as a JSON document instead, with the same result.
QList<TranscriptEntry> decodeTranscriptEntries(const QByteArray &json, Qt::TimeSpec timeSpec = Qt::LocalTime);

// The transcript as the session store writes it (compact; indented only for tests of the
// reading of other spacing).
QByteArray encodeTranscriptEntries(const QList<TranscriptEntry> &entries,
                                   QJsonDocument::JsonFormat format = QJsonDocument::Compact);

// The two readings behind it. The direct one gives nullopt for a text it leaves to the
// document; what it reads, it reads as the document reading does.
std::optional<QList<TranscriptEntry>> readTranscriptEntriesDirectly(const QByteArray &json, Qt::TimeSpec timeSpec);
QList<TranscriptEntry> decodeTranscriptEntriesAsDocument(const QByteArray &json, Qt::TimeSpec timeSpec);

} // namespace orvella::core
