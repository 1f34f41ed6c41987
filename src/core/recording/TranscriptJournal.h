#pragma once

#include "core/library/TranscriptEntry.h"

#include <QByteArray>

#include <optional>

namespace orvella::core {

// The lines of a recording's transcript journal: one entry per line, as compact JSON, appended
// as it is transcribed and read back when an interrupted recording is recovered.
namespace TranscriptJournal {

// The entry's line, without its line feed.
QByteArray encodeEntry(const TranscriptEntry &entry);
// None when the line is not a JSON object (a line cut short by the interruption, or damage).
std::optional<TranscriptEntry> decodeEntry(const QByteArray &line);

} // namespace TranscriptJournal

} // namespace orvella::core
