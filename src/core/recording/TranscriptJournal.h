#pragma once

#include "core/library/TranscriptEntry.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvella::core {

// The lines of a recording's transcript journal: one entry per line, as compact JSON, appended
// as it is transcribed and read back when an interrupted recording is recovered.
namespace TranscriptJournal {

// The journal's file in its session's folder. While it is there, the session's audio is still to
// be transcribed from, at least in part.
inline QString fileName()
{
    return QStringLiteral("transcript.journal");
}

// The entry's line, without its line feed.
QByteArray encodeEntry(const TranscriptEntry &entry);
// None when the line is not a JSON object (a line cut short by the interruption, or damage).
std::optional<TranscriptEntry> decodeEntry(const QByteArray &line);

// The line saying that the recording's audio is transcribed up to `seconds`: the journal's
// entries that start later are dropped on recovery and that audio is transcribed again.
QByteArray encodeTranscribedUntil(double seconds);
// None when the line is no such line.
std::optional<double> decodeTranscribedUntil(const QByteArray &line);

} // namespace TranscriptJournal

} // namespace orvella::core
