/*
 * Renders a session's metadata, entries and speakers as Markdown, plain text, SRT, WebVTT, CSV,
 * JSON Lines, TOON or syslog bytes. Each renderer reads the same Input and can be called alone and
 * in whatever order, since the only state kept between calls is constant patterns. Data passes
 * from raw seconds and text through the shared time and text helpers, then through the escaping of
 * the chosen format, and only then into the markup around it. The formats built from a list of
 * lines end in utf8(), while jsonl and syslog append bytes straight to their result.
 */
#include "BuildConfig.h"
#include "core/exporting/ExportRenderers.h"
#include "core/exporting/SpeakersMap.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace orvella::core::exportrender {

namespace {

// Looks strings up under the context "SessionExporter", since a free function has no QObject
// context of its own. TranscriptBundle.cpp uses the same context, so renaming it here alone would
// split the translations.
QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("SessionExporter", text, comment);
}

// Turns an offset in seconds into whole milliseconds, rounded to the nearest: 1.2346 becomes 1235.
// Zero, negative, infinite and NaN input all give 0, so callers can divide and take remainders
// without meeting a negative number.
qint64 milliseconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    // The cap of 1e9 seconds limits the result to 1e12, which fits qint64. Without it a huge input
    // could exceed what llround can return.
    return std::llround(std::min(seconds, 1.0e9) * 1000.0);
}

// The speech of an imported file is stored as the other side's, but it came from the file.
QString sourceIdentifier(const TranscriptEntry &entry, const SessionMetadata &session)
{
    // These names are fixed and untranslated because programs read them. An entry without a source
    // gives an empty string, so jsonl, toon and syslog test entry.source first and write their own
    // form of a missing value.
    if (!entry.source)
        return QString();
    if (*entry.source == AudioSource::microphone)
        return QStringLiteral("microphone");
    return session.isImportedFile ? QStringLiteral("importedFile") : QStringLiteral("systemAudio");
}

// Makes the same choice as sourceIdentifier in translated words, for the CSV column. The two must
// be changed together. An unknown source ends up as an empty cell.
QString sourceTitle(const TranscriptEntry &entry, const SessionMetadata &session)
{
    if (!entry.source)
        return QString();
    if (*entry.source == AudioSource::microphone)
        return tr("Microphone", "Export: audio source of an entry");
    return session.isImportedFile ? tr("Imported file", "Export: audio source of an entry")
                                  : tr("System Audio", "Export: audio source of an entry");
}

// Subtitle cues must start in order and end after they start.
struct Cue
{
    qint64 start;
    qint64 end;
    // Points into the list given to cues() and owns nothing, so that list must outlive the cues
    // and stay unchanged while they are used.
    const TranscriptEntry *entry;
};

// Builds the timing list that srt and vtt share, in three steps: drop entries without words, round
// the times, sort by start.
QList<Cue> cues(const QList<TranscriptEntry> &entries)
{
    QList<Cue> list;
    for (const auto &entry : entries) {
        if (normalizedText(entry.text).trimmed().isEmpty())
            continue;
        const qint64 start = milliseconds(entry.start);
        // Both ends can round to the same millisecond. A start of 2.0001 s lasting 0.0001 s gives
        // 2000 and 2000, and the end is then moved to 2001.
        const qint64 end = std::max(milliseconds(entryEnd(entry)), start + 1);
        list.append(Cue{start, end, &entry});
    }
    // The sort is stable, so entries that start in the same millisecond keep their transcript
    // order.
    std::stable_sort(list.begin(), list.end(), [](const Cue &a, const Cue &b) { return a.start < b.start; });
    return list;
}

QString cueTime(qint64 ms, QChar separator)
{
    return clockTime(double(ms) / 1000.0, separator);
}

QString withEntityEscapes(QString text)
{
    // The ampersand must go first. Replaced last, it would turn a fresh "&lt;" into "&amp;lt;".
    return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

// Puts lineEnd after every line, the last one included. An empty string in the list therefore
// comes out as a blank line, which is how the renderers separate their blocks.
QByteArray utf8(const QStringList &lines, const char *lineEnd = "\n")
{
    QByteArray out;
    for (const auto &line : lines) {
        out += line.toUtf8();
        out += lineEnd;
    }
    return out;
}

// ---- Markdown ----

// Backslash-escapes what would otherwise become markup, so the text reads as it was said
// whatever renders it (inline HTML included).
QString markdownInline(const QString &text)
{
    // Marks such as # + = - are missing from this set because they matter at the start of a line,
    // where markdownLineStart handles them.
    static const QString special = QStringLiteral("\\`*_[]<>|~&");
    QString out;
    out.reserve(text.size() + 8);
    for (QChar c : text) {
        if (special.contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// A line that continues a paragraph must not start a heading, list, quote or underline.
QString markdownLineStart(const QString &escapedLine)
{
    // Group 1 is the indent and group 2 the marker. Digits match only before a dot or a closing
    // bracket, so "12. eggs" matches and "12 eggs" does not. The lookahead keeps the dot out of
    // the group, so the backslash can go in front of it.
    static const QRegularExpression blockStart(QStringLiteral("^(\\s*)([#+=-]|\\d+(?=[.)]))"));
    const auto match = blockStart.match(escapedLine);
    if (!match.hasMatch())
        return escapedLine;
    const QString marker = match.captured(2);
    if (marker.front().isDigit()) // "12. " → "12\. "
        return escapedLine.left(match.capturedEnd(2)) + QLatin1Char('\\') + escapedLine.mid(match.capturedEnd(2));
    // Other markers take the backslash before them and keep their indent: "  - milk" becomes "  \-
    // milk".
    return match.captured(1) + QLatin1Char('\\') + escapedLine.mid(match.capturedStart(2));
}

QString markdownText(const QString &text)
{
    QStringList lines = normalizedText(text).split(QLatin1Char('\n'));
    // Inline escaping runs first, as it would otherwise double the backslash that
    // markdownLineStart adds. The first line needs no such check because markdown() places it
    // after the bold time and name, not at the start of a line.
    for (qsizetype i = 0; i < lines.size(); ++i)
        lines[i] = i == 0 ? markdownInline(lines[i]) : markdownLineStart(markdownInline(lines[i]));
    // A backslash at the end of a line is a hard line break.
    return lines.join(QStringLiteral("\\\n"));
}

// ---- CSV ----

QString csvCell(const QString &value)
{
    QString cell = value;
    bool quote = false;
    // A cell that a spreadsheet would read as a formula is kept as text.
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front())) {
        // The apostrophe is added before the quoting below, so it lands inside the quotes: =1+1 is
        // written as "'=1+1".
        cell.prepend(QLatin1Char('\''));
        quote = true;
    }
    // A comma, quote or line break belongs to the value only inside a quoted cell; bare, it would
    // end the cell or the row.
    if (cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) || cell.contains(QLatin1Char('\n'))
        || cell.contains(QLatin1Char('\r')))
        quote = true;
    if (!quote)
        return cell;
    // Inner quotes are doubled so that they do not end the cell: He said "no" becomes "He said
    // ""no""".
    return QLatin1Char('"') + cell.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// ---- TOON ----

QString toonString(const QString &value)
{
    // Text that looks like a number has to be quoted to stay text. This matches 42, -1.5e3 and
    // 007.
    static const QRegularExpression numberLike(QStringLiteral("^-?\\d+(\\.\\d+)?([eE][+-]?\\d+)?$|^0\\d+$"));
    static const QRegularExpression needsQuotes(QStringLiteral("[:\"\\\\\\[\\]{},\\x{0}-\\x{1f}\\x{7f}]"));
    // A value stays bare only if it would be read back as the same string. The empty test must
    // come first, because front() and back() need at least one character.
    const bool quote = value.isEmpty() || value.front().isSpace() || value.back().isSpace() || value == QLatin1String("true")
        || value == QLatin1String("false") || value == QLatin1String("null") || value.startsWith(QLatin1Char('-'))
        || value.startsWith(QLatin1Char('#')) || numberLike.match(value).hasMatch() || needsQuotes.match(value).hasMatch();
    if (!quote)
        return value;
    QString out = QStringLiteral("\"");
    for (QChar c : value) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        // Writing a line break as a backslash and a letter keeps an entry on its single row in
        // toon().
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            // Other control characters have no escape in the format; they carry no speech.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QLatin1Char(' ');
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

// ---- Syslog ----

// Control characters as "#" and three octal digits, the way syslog daemons escape them, so
// that every entry stays one line.
QString syslogMessageText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const ushort u = c.unicode();
        // A line feed, code 10, becomes #012, and a tab, code 9, becomes #011.
        if (u < 0x20 || u == 0x7f)
            out += QLatin1Char('#') + QStringLiteral("%1").arg(u, 3, 8, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// PRINTUSASCII without spaces, at most `length` characters; "-" (no value) when nothing is left.
QString syslogHeaderField(const QString &value, int length)
{
    QString out;
    for (QChar c : value) {
        // Spaces separate the header fields, so one left inside a value would shift the fields
        // after it: "Room 7" becomes Room7. Filtering before the cut makes the length count kept
        // characters only.
        if (c.unicode() > 32 && c.unicode() < 127)
            out += c;
    }
    out.truncate(length);
    return out.isEmpty() ? QStringLiteral("-") : out;
}

// The backslash goes first, since the later steps add backslashes that must not be doubled. An
// unescaped quote would end the parameter value early.
QString syslogParamValue(QString value)
{
    return value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char(']'), QLatin1String("\\]"));
}

QString rfc3339(const QDateTime &moment)
{
    if (!moment.isValid())
        return QStringLiteral("-");
    const QDateTime local = moment.toLocalTime();
    // Plain local time is printed without an offset. Converting to a fixed offset first makes
    // toString add a suffix such as +02:00.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace

// ---- Shared helpers ----

QString sessionTitle(const SessionMetadata &metadata)
{
    // A title of only spaces counts as missing. simplified() folds line breaks and runs of spaces
    // into single spaces, which keeps the title on one heading line.
    if (metadata.title && !metadata.title->trimmed().isEmpty())
        return metadata.title->simplified();
    return tr("Session %1", "Export: title of a session without a title; the argument is its date")
        .arg(displayDate(metadata.startedAt));
}

QString displayDate(const QDateTime &startedAt)
{
    // An invalid date gives an empty string, so the label in the export stands with nothing after
    // it.
    if (!startedAt.isValid())
        return QString();
    const QDateTime local = startedAt.toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ')
        + locale.toString(local.time(), QLocale::ShortFormat);
}

// Drops the fraction and shows hours only when there are some: 3725.9 gives 1:02:05 and 65 gives
// 1:05. The leading number is not padded, unlike in clockTime.
QString displayDuration(double seconds)
{
    const qint64 total = milliseconds(seconds) / 1000;
    const qint64 hours = total / 3600, minutes = (total / 60) % 60, secs = total % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(secs, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
}

QString clockTime(double seconds, QChar fractionSeparator)
{
    // All parts come from one rounded count, so a carry reaches each of them: 59.9996 becomes
    // 60000 ms and prints as one minute, not as 60 seconds. Hours are padded to two digits but may
    // grow beyond them.
    const qint64 ms = milliseconds(seconds);
    const qint64 total = ms / 1000;
    QString text = QStringLiteral("%1:%2:%3")
                       .arg(total / 3600, 2, 10, QLatin1Char('0'))
                       .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
                       .arg(total % 60, 2, 10, QLatin1Char('0'));
    // A null separator leaves the milliseconds out, and the seconds are then cut rather than
    // rounded: 1.9 shows as 00:00:01.
    if (!fractionSeparator.isNull())
        text += fractionSeparator + QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

// Picks the end in three steps: a finite positive duration, else the latest word end, else one
// second after the start. With a start of 12.0 and no duration, a last word ending at 13.4 gives
// 13.4, and no words at all give 13.0.
double entryEnd(const TranscriptEntry &entry)
{
    if (std::isfinite(entry.duration) && entry.duration > 0)
        return entry.start + entry.duration;
    // Beginning at the entry's start means that word ends before it are ignored, and the words
    // need not be in order.
    double end = entry.start;
    for (const auto &word : entry.words)
        end = std::max(end, word.end);
    return end > entry.start ? end : entry.start + 1.0;
}

// Reduces all line breaks to line feeds and drops blank lines and trailing spaces, but keeps
// indentation. srt and vtt depend on this, because a blank line inside a text would end its cue.
QString normalizedText(const QString &text)
{
    QString unified = text;
    unified.replace(QLatin1String("\r\n"), QLatin1String("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'))
        .replace(QChar(0x2028), QLatin1Char('\n'))
        .replace(QChar(0x2029), QLatin1Char('\n'));
    QStringList lines;
    for (const auto &line : unified.split(QLatin1Char('\n'))) {
        QString kept = line;
        while (!kept.isEmpty() && kept.back().isSpace())
            kept.chop(1);
        if (!kept.trimmed().isEmpty())
            lines.append(kept);
    }
    return lines.join(QLatin1Char('\n'));
}

QString secondsText(double seconds)
{
    // Three decimals are forced so that the trimming below stops at the point: 12.5 goes from
    // "12.500" to "12.5", and 10 goes from "10.000" to "10." and then "10" with its own zero
    // intact.
    QString text = QString::number(double(milliseconds(seconds)) / 1000.0, 'f', 3);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// ---- Formats ----

QByteArray markdown(const Input &in)
{
    QStringList lines;
    lines << QStringLiteral("# ") + markdownInline(sessionTitle(in.metadata)) << QString();
    lines << QStringLiteral("- **%1** %2").arg(tr("Date:", "Export: label of the session's date"),
                                                markdownInline(displayDate(in.metadata.startedAt)));
    lines << QStringLiteral("- **%1** %2").arg(tr("Duration:", "Export: label of the session's duration"),
                                                displayDuration(in.metadata.duration));
    lines << QStringLiteral("- **%1** %2").arg(tr("Speakers:", "Export: label of the session's speakers"),
                                                markdownInline(exportSpeakerNames(in.entries, in.speakers).join(QStringLiteral(", "))));
    lines << QString() << QStringLiteral("## ") + tr("Transcript", "Export: heading of the transcript") << QString();
    for (const auto &entry : in.entries) {
        // One arg() call fills all three places, so a "%1" within a name or a spoken text is not
        // taken for a place marker.
        lines << QStringLiteral("**[%1] %2:** %3")
                     .arg(clockTime(entry.start), markdownInline(exportSpeakerName(entry, in.speakers)), markdownText(entry.text));
        // The blank line ends the paragraph; without it the next entry would run on in the same
        // one.
        lines << QString();
    }
    return utf8(lines);
}

QByteArray plainText(const Input &in)
{
    QStringList lines;
    lines << sessionTitle(in.metadata);
    lines << tr("Date:", "Export: label of the session's date") + QLatin1Char(' ') + displayDate(in.metadata.startedAt);
    lines << tr("Duration:", "Export: label of the session's duration") + QLatin1Char(' ')
                 + displayDuration(in.metadata.duration);
    lines << tr("Speakers:", "Export: label of the session's speakers") + QLatin1Char(' ')
                 + exportSpeakerNames(in.entries, in.speakers).join(QStringLiteral(", "));
    lines << QString();
    for (const auto &entry : in.entries) {
        // Continuation lines are indented by four spaces, so they stand apart from the bracketed
        // time that opens an entry.
        const QString text = normalizedText(entry.text).replace(QLatin1Char('\n'), QLatin1String("\n    "));
        lines << QLatin1Char('[') + clockTime(entry.start) + QLatin1String("] ") + exportSpeakerName(entry, in.speakers)
                     + QLatin1String(": ") + text;
    }
    return utf8(lines);
}

QByteArray srt(const Input &in)
{
    // The lookahead matches the two hyphens of an arrow but not its ">", so the joiner lands
    // between them and the ">" stays in place.
    static const QRegularExpression arrow(QStringLiteral("--(?=>)"));
    QStringList lines;
    int number = 0;
    for (const auto &cue : cues(in.entries)) {
        // A word joiner keeps the text looking as said while no reader takes it for a cue
        // timing ("-->"), a tag ("<i>") or a style override ("{\an8}").
        QString text = normalizedText(cue.entry->text);
        text.replace(arrow, QStringLiteral("--\u2060"))
            .replace(QLatin1Char('<'), QStringLiteral("<\u2060"))
            .replace(QLatin1String("{\\"), QStringLiteral("{\u2060\\"));
        QString name = exportSpeakerName(*cue.entry, in.speakers);
        name.replace(arrow, QStringLiteral("--\u2060")).replace(QLatin1Char('<'), QStringLiteral("<\u2060"));
        // Counted here instead of using the entry's id, so that skipped or reordered entries leave
        // no gap in the numbering.
        lines << QString::number(++number);
        lines << cueTime(cue.start, QLatin1Char(',')) + QLatin1String(" --> ") + cueTime(cue.end, QLatin1Char(','));
        lines << name + QLatin1String(": ") + text;
        lines << QString();
    }
    return utf8(lines);
}

QByteArray vtt(const Input &in)
{
    QStringList lines{QStringLiteral("WEBVTT"), QString()};
    for (const auto &cue : cues(in.entries)) {
        // The cue identifier is the entry's own id. Cues are sorted by start, so these numbers
        // need not rise.
        lines << QString::number(cue.entry->id);
        lines << cueTime(cue.start, QLatin1Char('.')) + QLatin1String(" --> ") + cueTime(cue.end, QLatin1Char('.'));
        // The name stands inside a voice tag, which an unescaped ">" would close early. Escaping
        // ">" also keeps a spoken "-->" from being read as a timing line.
        lines << QLatin1String("<v ") + withEntityEscapes(exportSpeakerName(*cue.entry, in.speakers)) + QLatin1Char('>')
                     + withEntityEscapes(normalizedText(cue.entry->text));
        lines << QString();
    }
    return utf8(lines);
}

QByteArray csv(const Input &in)
{
    QStringList rows;
    rows << QStringList{tr("Start", "Export: CSV column"), tr("End", "Export: CSV column"),
                        tr("Speaker", "Export: CSV column"), tr("Source", "Export: CSV column"),
                        tr("Text", "Export: CSV column")}
                .join(QLatin1Char(','));
    for (const auto &entry : in.entries) {
        // The cells must keep the order of the header row above. The text goes in with its line
        // breaks, which csvCell keeps by quoting.
        const QStringList cells{clockTime(entry.start, QLatin1Char('.')), clockTime(entryEnd(entry), QLatin1Char('.')),
                                exportSpeakerName(entry, in.speakers), sourceTitle(entry, in.metadata), entry.text};
        QStringList quoted;
        for (const auto &cell : cells)
            quoted << csvCell(cell);
        rows << quoted.join(QLatin1Char(','));
    }
    // The byte-order mark lets spreadsheets read the file as UTF-8.
    return QByteArray("\xEF\xBB\xBF") + utf8(rows, "\r\n");
}

QByteArray jsonl(const Input &in)
{
    QByteArray out;
    for (const auto &entry : in.entries) {
        // Times go through secondsText and back to a number, which rounds them to milliseconds and
        // removes NaN, for which JSON has no value: 1.23456 becomes 1.235.
        QJsonObject object{{QStringLiteral("id"), entry.id},
                           {QStringLiteral("start"), secondsText(entry.start).toDouble()},
                           {QStringLiteral("end"), secondsText(entryEnd(entry)).toDouble()},
                           {QStringLiteral("timestamp"), rfc3339(entry.timestamp)},
                           {QStringLiteral("speaker"), exportSpeakerName(entry, in.speakers)},
                           {QStringLiteral("text"), entry.text}};
        if (entry.source)
            object.insert(QStringLiteral("source"), sourceIdentifier(entry, in.metadata));
        // The compact form escapes line breaks inside strings, so each object fills exactly one
        // line.
        out += QJsonDocument(object).toJson(QJsonDocument::Compact);
        out += '\n';
    }
    return out;
}

QByteArray toon(const Input &in)
{
    QStringList lines;
    lines << QStringLiteral("session:");
    lines << QStringLiteral("  id: ") + toonString(in.metadata.id);
    // A missing title is a bare null; a title that reads "null" gets quotes from toonString, so
    // the two stay distinct.
    lines << QStringLiteral("  title: ")
                 + (in.metadata.title ? toonString(*in.metadata.title) : QStringLiteral("null"));
    lines << QStringLiteral("  startedAt: ") + toonString(rfc3339(in.metadata.startedAt));
    lines << QStringLiteral("  duration: ") + secondsText(in.metadata.duration);
    const QStringList names = exportSpeakerNames(in.entries, in.speakers);
    QStringList quotedNames;
    for (const auto &name : names)
        quotedNames << toonString(name);
    lines << QStringLiteral("  speakers[%1]:").arg(names.size())
                 + (names.isEmpty() ? QString() : QLatin1Char(' ') + quotedNames.join(QLatin1Char(',')));
    // The bracketed number announces how many rows follow, and the field list fixes their columns.
    // Skipping entries in the loop below would need the same change in this count.
    lines << QStringLiteral("entries[%1]{id,start,end,speaker,source,text}:").arg(in.entries.size());
    for (const auto &entry : in.entries) {
        lines << QStringLiteral("  ")
                     + QStringList{QString::number(entry.id), secondsText(entry.start), secondsText(entryEnd(entry)),
                                   toonString(exportSpeakerName(entry, in.speakers)),
                                   entry.source ? toonString(sourceIdentifier(entry, in.metadata)) : QStringLiteral("null"),
                                   toonString(entry.text)}
                           .join(QLatin1Char(','));
    }
    return utf8(lines);
}

QByteArray syslog(const Input &in)
{
    // Facility "user", severity "informational"; the session identifier stands in the place
    // of the process so that the lines of one session can be told from another's.
    const QString appName = syslogHeaderField(QStringLiteral(ORVELLA_PRODUCT_NAME), 48);
    const QString procId = syslogHeaderField(in.metadata.id, 128);
    // The cut to length comes before the escaping, so it cannot split an escape pair and leave a
    // lone backslash.
    const QString origin = QStringLiteral("[origin software=\"%1\" swVersion=\"%2\"]")
                               .arg(syslogParamValue(QStringLiteral(ORVELLA_PRODUCT_NAME).left(48)),
                                    syslogParamValue(in.appVersion.left(32)));
    QByteArray out;
    for (const auto &entry : in.entries) {
        // The stamp is the session's start plus the entry's offset: a start at 10:00:00 and an
        // entry at 90 s give 10:01:30. Without a valid start, rfc3339 writes "-".
        const QDateTime moment = in.metadata.startedAt.isValid()
            ? in.metadata.startedAt.addMSecs(milliseconds(entry.start))
            : QDateTime();
        // The 14 is facility 1 times 8 plus severity 6, and the 1 after it is the protocol
        // version. The hyphen stands for the host name, and the source fills the place of the
        // message identifier.
        const QString header = QStringLiteral("<14>1 %1 - %2 %3 %4 %5 ")
                                   .arg(rfc3339(moment), appName, procId,
                                        entry.source ? sourceIdentifier(entry, in.metadata) : QStringLiteral("-"), origin);
        out += header.toUtf8();
        out += "\xEF\xBB\xBF"; // the message is UTF-8
        out += syslogMessageText(exportSpeakerName(entry, in.speakers) + QLatin1String(": ") + entry.text).toUtf8();
        out += '\n';
    }
    return out;
}

} // namespace orvella::core::exportrender
