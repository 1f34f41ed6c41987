#pragma once

#include "core/exporting/SessionExportTypes.h"

#include <QByteArray>

// The renderers behind SessionExporter, one per document format. Each is pure and blocking:
// it depends on its arguments (and the default locale for the dates it shows) only.
namespace orvella::core::exportrender {

struct Input
{
    const SessionMetadata &metadata;
    const QList<TranscriptEntry> &entries; // de-duplicated, in time order
    const BundleSpeakerMap &speakers;
    const QString &appVersion;
};

QByteArray markdown(const Input &input);
QByteArray plainText(const Input &input);
QByteArray srt(const Input &input);
QByteArray vtt(const Input &input);
QByteArray csv(const Input &input);
QByteArray jsonl(const Input &input);
QByteArray toon(const Input &input);
QByteArray syslog(const Input &input);
QByteArray pdf(const Input &input);

// Helpers shared by the renderers.
QString sessionTitle(const SessionMetadata &metadata);
QString displayDate(const QDateTime &startedAt);
QString displayDuration(double seconds);
// "HH:MM:SS" followed, when `fractionSeparator` is given, by it and the milliseconds.
QString clockTime(double seconds, QChar fractionSeparator = QChar());
double entryEnd(const TranscriptEntry &entry);
// The entry's text with line ends as "\n", trailing white space of each line and blank lines
// removed: one utterance never contains an empty line.
QString normalizedText(const QString &text);
// Seconds from the session start, rounded to milliseconds, without trailing zeros ("1.25").
QString secondsText(double seconds);

} // namespace orvella::core::exportrender
