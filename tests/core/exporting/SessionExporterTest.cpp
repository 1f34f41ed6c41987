/*
 * Renders a fixture session in the export formats and checks the bytes by reading them back. Small
 * readers for the text formats turn an export into a list of speaker, text and start time, which
 * is compared with the transcript the fixture expects; the PDF and audio exports go through
 * pdftotext and ffmpeg instead. The readers also check syntax as they go, with non-fatal
 * expectations, so a malformed export reports the broken rule as well as the differing entries.
 * Tests that change the stored session or its speakers load the export sources again before
 * rendering, because rendering works from what was loaded.
 */
#include "ExportFixture.h"

#include "core/exporting/SessionExporter.h"
#include "core/exporting/TranscriptBundle.h"
#include "core/exporting/WaveFile.h"
#include "core/timeline/SpeakerResolver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtEndian>

#include <algorithm>

using namespace orvella;
using namespace orvella::test;
using core::ExportFormat;

namespace {

// What a reader of an export gets back of one entry.
struct Parsed
{
    QString speaker;
    QString text;
    qint64 startMs = -1; // -1: the format does not carry it

    // A start of -1 on either side matches any start, so a format without times can still be
    // compared by speaker and text. With both starts known they must agree to the millisecond.
    bool operator==(const Parsed &other) const
    {
        return speaker == other.speaker && text == other.text
            && (startMs < 0 || other.startMs < 0 || startMs == other.startMs);
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print entries of a failed
// comparison, which would otherwise appear as raw bytes.
void PrintTo(const Parsed &p, std::ostream *os)
{
    *os << "{" << p.speaker.toStdString() << " | " << p.text.toStdString() << " | " << p.startMs << "}";
}

qint64 clockMs(const QString &text) // "HH:MM:SS[.,]mmm"
{
    // "01:02:03,450" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 450 = 3723450. Hours may have more
    // than two digits, so sessions of 100 hours and more still match. Text of another form records
    // a failure and yields 0, since empty captures convert to 0.
    static const QRegularExpression form(QStringLiteral("^(\\d{2,}):(\\d{2}):(\\d{2})[.,](\\d{3})$"));
    const auto m = form.match(text);
    EXPECT_TRUE(m.hasMatch()) << text.toStdString();
    return ((m.captured(1).toLongLong() * 60 + m.captured(2).toLongLong()) * 60 + m.captured(3).toLongLong()) * 1000
        + m.captured(4).toLongLong();
}

std::pair<QString, QString> splitSpeaker(const QString &line)
{
    // The first ": " ends the name, so a colon later in the speech stays in the text, while a name
    // that itself held ": " would be cut short.
    const qsizetype colon = line.indexOf(QLatin1String(": "));
    return {line.left(colon), line.mid(colon + 2)};
}

QList<Parsed> parseJsonl(const QByteArray &bytes)
{
    QList<Parsed> out;
    EXPECT_TRUE(bytes.isEmpty() || bytes.endsWith('\n'));
    // The bytes can be split before decoding: a line feed inside speech is escaped in JSON, and no
    // multi-byte UTF-8 sequence contains the byte of a line feed.
    for (const auto &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        // The start is in seconds as a floating-point number. Rounding, not truncating, keeps a
        // product that lands just under a whole millisecond from losing one.
        out.append({o.value("speaker").toString(), o.value("text").toString(), qint64(std::llround(o.value("start").toDouble() * 1000))});
    }
    return out;
}

// RFC 4180: quoted fields may hold commas, doubled quotes and line breaks; records end in CRLF.
QList<QStringList> csvRecords(const QString &text)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the closing one: the content "a""b" in
            // quotes reads as a"b, and the other order would end the field at the first of the
            // two. The second quote is skipped by the extra increment.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            EXPECT_TRUE(field.isEmpty()) << "quote inside an unquoted field";
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
        } else if (c == QLatin1Char('\r')) {
            // The carriage return closes the record, and the increment below skips the line feed
            // that must follow it. Inside quotes neither character gets here, so line breaks in
            // speech stay in the field.
            EXPECT_EQ(text.mid(i + 1, 1), QStringLiteral("\n")) << "records end in CRLF";
            record << field;
            records << record;
            record.clear();
            field.clear();
            ++i;
        } else {
            EXPECT_NE(c, QLatin1Char('\n')) << "bare line feed outside quotes";
            field += c;
        }
    }
    EXPECT_FALSE(quoted);
    // Each CRLF clears both the field and the record, so anything left over here means that the
    // text went on after the last line end.
    EXPECT_TRUE(field.isEmpty() && record.isEmpty()) << "last record not terminated";
    return records;
}

QList<Parsed> parseCsv(const QByteArray &bytes)
{
    // The UTF-8 byte order mark is three bytes long; it is cut off before parsing, or it would
    // become part of the first column's name.
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    auto records = csvRecords(QString::fromUtf8(bytes.mid(3)));
    EXPECT_EQ(records.value(0), (QStringList{"Start", "End", "Speaker", "Source", "Text"}));
    QList<Parsed> out;
    for (qsizetype i = 1; i < records.size(); ++i) {
        // Takes off the apostrophe that keeps a spreadsheet from reading the text as a formula:
        // '=1+1 reads back as =1+1. One that comes before any other character, as in 'tis, belongs
        // to the speech and stays.
        QString text = records[i].value(4);
        if (text.startsWith(QLatin1Char('\'')) && text.size() > 1 && QStringLiteral("=+-@").contains(text[1]))
            text.remove(0, 1);
        out.append({records[i].value(2), text, clockMs(records[i].value(0))});
    }
    return out;
}

// Cue blocks: [identifier] timing text..., separated by blank lines.
QList<Parsed> parseCues(const QString &body, QChar fraction, bool numbered, bool voiceSpans)
{
    // Both subtitle formats go through here. The caller chooses the decimal sign, whether the
    // identifiers must count up from 1, and whether the speaker stands in a voice span or before
    // ": ".
    static const QRegularExpression timing(QStringLiteral("^(\\S+) --> (\\S+)$"));
    QList<Parsed> out;
    int expectedNumber = 1;
    // A blank line ends a cue, so an empty line within the speech would split its cue in two, and
    // the second part would fail the timing match below.
    for (const auto &block : body.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        QStringList lines = block.split(QLatin1Char('\n'));
        if (numbered)
            EXPECT_EQ(lines.takeFirst(), QString::number(expectedNumber++));
        else
            lines.removeFirst(); // cue identifier
        // The identifier has been taken off in either branch, which leaves the timing as the first
        // line. Once it is taken as well, the remaining lines are the cue's text.
        const auto m = timing.match(lines.takeFirst());
        EXPECT_TRUE(m.hasMatch()) << block.toStdString();
        // clockMs accepts a comma as well as a point, so the separator the format demands has to
        // be checked here.
        EXPECT_TRUE(m.captured(1).contains(fraction) && m.captured(2).contains(fraction));
        const qint64 startMs = clockMs(m.captured(1));
        EXPECT_GT(clockMs(m.captured(2)), startMs) << "cue must end after it starts";
        for (const auto &line : lines)
            EXPECT_FALSE(line.contains(QLatin1String("-->"))) << "timing arrow inside cue text";
        QString text = lines.join(QLatin1Char('\n'));
        QString speaker;
        if (voiceSpans) {
            static const QRegularExpression voice(QStringLiteral("^<v ([^>]*)>"));
            const auto v = voice.match(text);
            EXPECT_TRUE(v.hasMatch()) << text.toStdString();
            speaker = v.captured(1);
            text = text.mid(v.capturedLength());
            // Checked while the text is still escaped, because the replacements below bring back
            // the angle brackets that were spoken.
            EXPECT_FALSE(text.contains(QLatin1Char('<')) || text.contains(QLatin1Char('>'))) << "unescaped markup";
            // The ampersand comes last. Speech that contains a literal &lt; is written as &amp;lt;
            // and must read back as &lt;. If &amp; were replaced first, the next replacement would
            // turn that result into a bare angle bracket.
            for (QString *s : {&speaker, &text})
                s->replace(QLatin1String("&lt;"), QLatin1String("<")).replace(QLatin1String("&gt;"), QLatin1String(">")).replace(QLatin1String("&amp;"), QLatin1String("&"));
        } else {
            // U+2060 is the invisible word joiner. It is removed only here, after the checks for
            // arrows and tags have seen the text as a player would, so that what remains can be
            // compared with the spoken text.
            text.remove(QChar(0x2060));
            std::tie(speaker, text) = splitSpeaker(text);
        }
        out.append({speaker, text, startMs});
    }
    return out;
}

QList<Parsed> parseSrt(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    // An angle bracket counts as a tag when a letter or a slash follows it, so speech such as "3 <
    // 4" is allowed.
    static const QRegularExpression tag(QStringLiteral("<[a-zA-Z/]"));
    EXPECT_FALSE(tag.match(text).hasMatch()) << "a player would read a tag";
    return parseCues(text, QLatin1Char(','), true, false);
}

QList<Parsed> parseVtt(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    EXPECT_TRUE(text.startsWith(QLatin1String("WEBVTT\n\n")));
    // The signature and its blank line are 8 characters long; the cues start right after them.
    return parseCues(text.mid(8), QLatin1Char('.'), false, true);
}

// Reads one message per line and turns its absolute timestamp back into an offset from the
// session's start, so the caller must pass the same start the session was rendered with. The
// pattern is strict: priority 14 (facility 1 * 8 + severity 6), software version 1.2.3, and
// microphone or systemAudio as the source. An imported file's source would not match.
QList<Parsed> parseSyslog(const QByteArray &bytes, const QDateTime &sessionStart)
{
    // <PRI>VERSION TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA BOM MSG
    static const QRegularExpression form(QStringLiteral(
        "^<14>1 (\\S+) - (\\S{1,48}) (\\S{1,128}) (microphone|systemAudio) (\\[origin software=\"[^\"]+\" swVersion=\"1\\.2\\.3\"\\]) \\x{FEFF}(.*)$"));
    QList<Parsed> out;
    for (const auto &raw : bytes.split('\n')) {
        if (raw.isEmpty())
            continue;
        const QString line = QString::fromUtf8(raw);
        const auto m = form.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        const QDateTime moment = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
        EXPECT_TRUE(moment.isValid()) << m.captured(1).toStdString();
        EXPECT_EQ(m.captured(3), QStringLiteral("20250303-140500"));
        auto [speaker, text] = splitSpeaker(m.captured(6));
        // A message takes one line, so a line feed in the speech is written as # and its octal
        // code, 012, which is 10 in decimal.
        text.replace(QLatin1String("#012"), QLatin1String("\n"));
        out.append({speaker, text, sessionStart.msecsTo(moment)});
    }
    return out;
}

// The text of a TOON tabular row's fields, unquoted and unescaped.
QStringList toonFields(const QString &row)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < row.size(); ++i) {
        const QChar c = row[i];
        // Escapes count inside quotes. The letters n, t and r stand for control characters, and
        // any other character stands for itself, which covers the escaped quote and the escaped
        // backslash. A character must follow the backslash within the row.
        if (quoted && c == QLatin1Char('\\')) {
            const QChar next = row[++i];
            field += next == QLatin1Char('n') ? QChar('\n') : next == QLatin1Char('t') ? QChar('\t') : next == QLatin1Char('r') ? QChar('\r') : next;
        } else if (c == QLatin1Char('"')) {
            // Escaped quotes were consumed above, so a quote that gets here opens or closes a
            // field and is not part of its text.
            quoted = !quoted;
        } else if (c == QLatin1Char(',') && !quoted) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    // No comma follows the last field, so it is added after the loop. An empty row therefore gives
    // one empty field, not none.
    fields << field;
    return fields;
}

QList<Parsed> parseToon(const QByteArray &bytes)
{
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // The 6 in the header is the number of entries in the fixture's expected transcript. The whole
    // line must match, so a change to that number or to the columns has to be made here too.
    const qsizetype header = lines.indexOf(QStringLiteral("entries[6]{id,start,end,speaker,source,text}:"));
    EXPECT_GE(header, 0) << bytes.toStdString();
    QList<Parsed> out;
    // Rows are indented by two spaces, and the first line without that indent ends the table.
    for (qsizetype i = header + 1; i < lines.size() && lines[i].startsWith(QLatin1String("  ")); ++i) {
        const QStringList f = toonFields(lines[i].mid(2));
        EXPECT_EQ(f.size(), 6) << lines[i].toStdString();
        out.append({f.value(3), f.value(5), qint64(std::llround(f.value(1).toDouble() * 1000))});
    }
    return out;
}

// Markdown: every entry is one paragraph "**[time] Name:** text"; backslash escapes and hard
// breaks read back as the characters and line breaks they stand for.
QList<Parsed> parseMarkdown(const QByteArray &bytes)
{
    // The name is matched lazily, up to the first ":**", so bold markers or colons later in the
    // paragraph stay in the text. The dot has to match line feeds because an entry with hard
    // breaks spans several lines.
    static const QRegularExpression paragraph(QStringLiteral("^\\*\\*\\[(\\d{2}:\\d{2}:\\d{2})\\] (.*?):\\*\\* (.*)$"),
                                              QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression escape(QStringLiteral("\\\\([!-/:-@\\[-`{-~])"));
    QList<Parsed> out;
    for (QString block : QString::fromUtf8(bytes).split(QStringLiteral("\n\n"))) {
        // The title and other blocks that are not entries don't match and are passed over, so a
        // malformed entry shows up as one missing from the result.
        const auto m = paragraph.match(block);
        if (!m.hasMatch())
            continue;
        QString text = m.captured(3).trimmed();
        // A backslash at the end of a line is a hard break. The escape pattern covers punctuation,
        // not line feeds, so this case needs a replacement of its own.
        text.replace(QLatin1String("\\\n"), QLatin1String("\n"));
        text.replace(escape, QStringLiteral("\\1"));
        QString speaker = m.captured(2);
        speaker.replace(escape, QStringLiteral("\\1"));
        // The format shows whole seconds, while clockMs demands a fraction; hence the added zeros.
        out.append({speaker, text, clockMs(m.captured(1) + QStringLiteral(".000")) / 1000 * 1000});
    }
    return out;
}

QList<Parsed> parsePlainText(const QByteArray &bytes)
{
    static const QRegularExpression entryLine(QStringLiteral("^\\[(\\d{2}:\\d{2}:\\d{2})\\] (.*)$"));
    QList<Parsed> out;
    for (const auto &line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const auto m = entryLine.match(line);
        if (m.hasMatch()) {
            // The pattern is anchored at the line's start, so a continuation line that happens to
            // contain a bracketed time is not taken for a new entry: its indent comes first.
            const auto [speaker, text] = splitSpeaker(m.captured(2));
            out.append({speaker, text, clockMs(m.captured(1) + QStringLiteral(".000"))});
        } else if (line.startsWith(QLatin1String("    ")) && !out.isEmpty()) {
            // Four spaces mark a further line of the entry above. Just those four are removed, so
            // any deeper indent stays in the text. The check for an empty list protects last()
            // from indented lines before the first entry.
            out.last().text += QLatin1Char('\n') + line.mid(4);
        }
    }
    return out;
}

} // namespace

// Adds to the fixture the form in which its expected transcript should come out of the readers
// above.
class SessionExporterTest : public ExportFixture
{
protected:
    // The expected reading with start times truncated to whole seconds where the format shows
    // only those.
    QList<Parsed> expectedReading(bool wholeSeconds) const
    {
        QList<Parsed> out;
        for (const auto &e : expected) {
            // A start of 12.345 s becomes 12345 ms. For formats that show whole seconds, integer
            // division makes it 12000; 12.999 s would give 12000 too, since nothing is rounded up.
            const qint64 ms = std::llround(e.start * 1000);
            out.append({speakerName(e), e.text, wholeSeconds ? ms / 1000 * 1000 : ms});
        }
        return out;
    }
};

// Renders the same session once for each text format and compares the reading with one expected
// transcript, so a new text format needs just a reader and a row in the table.
TEST_F(SessionExporterTest, EveryTextFormatReadsBackAsTheDeduplicatedTranscript)
{
    // The fixture names its speakers from the known speaker, "name:" and a plain label.
    EXPECT_EQ(core::exportSpeakerNames(expected, speakers), (QStringList{"Ana", "Björn", "Ирина"}));
    // Fatal, because parseToon looks for a header with exactly this number of entries.
    ASSERT_EQ(expected.size(), 6);

    struct Case
    {
        ExportFormat format;
        // A std::function rather than a plain function pointer, because the syslog reader also
        // needs the session's start and is wrapped in a capturing lambda.
        std::function<QList<Parsed>(const QByteArray &)> parse;
        bool wholeSeconds;
    };
    const Case cases[] = {
        {ExportFormat::jsonl, parseJsonl, false},
        {ExportFormat::csv, parseCsv, false},
        {ExportFormat::srt, parseSrt, false},
        {ExportFormat::vtt, parseVtt, false},
        {ExportFormat::syslog, [this](const QByteArray &b) { return parseSyslog(b, start); }, false},
        {ExportFormat::toon, parseToon, false},
        {ExportFormat::markdown, parseMarkdown, true},
        {ExportFormat::plainText, parsePlainText, true},
    };
    for (const auto &c : cases) {
        const QByteArray bytes = render(c.format);
        EXPECT_EQ(c.parse(bytes), expectedReading(c.wholeSeconds)) << core::rawValue(c.format).toStdString() << "\n"
                                                                   << bytes.toStdString();
        // Rendering is deterministic: the same session gives the same bytes.
        EXPECT_EQ(render(c.format), bytes) << core::rawValue(c.format).toStdString();
    }
}

// An imported call's lines carry no speaker: the export names them as the viewer does, after the
// analysed voice they overlap most once that voice is a stored speaker, and the user's hand
// corrections (to nobody as well) win over the analysis.
TEST_F(SessionExporterTest, SpeechOfAnImportedFileIsMarkedAsTheFilesNotTheComputersSound)
{
    // What each format says for the other side's speech, recorded and imported; the microphone
    // is the microphone either way.
    struct Case
    {
        // The strings include the neighbouring commas, quotes or spaces, so that the counts below
        // find the source field and not the same words in somebody's speech.
        ExportFormat format;
        QString recorded;
        QString imported;
    };
    const Case cases[] = {
        {ExportFormat::csv, QStringLiteral(",System Audio,"), QStringLiteral(",Imported file,")},
        {ExportFormat::toon, QStringLiteral(",systemAudio,"), QStringLiteral(",importedFile,")},
        {ExportFormat::syslog, QStringLiteral(" systemAudio [origin"), QStringLiteral(" importedFile [origin")},
        {ExportFormat::jsonl, QStringLiteral("\"source\":\"systemAudio\""), QStringLiteral("\"source\":\"importedFile\"")},
    };
    // The session is saved with its flag set, and the sources are then loaded again. Without the
    // reload, render would go on using the sources from before the change. Both values are written
    // explicitly, so neither pass depends on how the fixture left the flag.
    for (const bool imported : {false, true}) {
        std::optional<core::LibrarySession> session = awaitTask(service->loadSession(sessionId));
        ASSERT_TRUE(session);
        session->isImportedFile = imported;
        awaitTask(service->saveSession(*session, stored));
        sources = awaitTask(core::loadSessionExportSources(*service, memory.get(), sessionId));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(imported ? "imported, " : "recorded, ") + c.recorded.toStdString());
            const QString text = QString::fromUtf8(render(c.format));
            // Three of the fixture's entries are the other side's speech. Together with the check
            // that the other label is absent, this shows that all of them changed and none was
            // left behind.
            EXPECT_EQ(text.count(imported ? c.imported : c.recorded), 3) << text.toStdString();
            EXPECT_FALSE(text.contains(imported ? c.recorded : c.imported)) << text.toStdString();
            // The first letter is left out because formats differ in its case: some write a
            // display name and others an identifier.
            EXPECT_TRUE(text.contains(QStringLiteral("icrophone"))) << "the microphone's lines keep their source";
        }
    }
}

// Stores a second session whose lines have no speaker, adds two analysed voices and two
// corrections by hand, and then compares the exported names. Voice S1 covers seconds 0 to 10 and
// is bound to Bea; speaker-2 covers 10 to 20 and is bound to nobody. The line at second 1
// therefore reads as Bea and the one at 12 as Speaker 2, while the lines at 5 and 7 lie in Bea's
// span but follow their corrections.
TEST_F(SessionExporterTest, UnlabelledSpeechIsNamedAsTheViewerNamesIt)
{
    using core::AudioSource;
    const core::StoredSpeaker bea = awaitTask(memory->enrollSpeaker(QStringLiteral("Bea"), {0.4f, 0.5f, 0.6f},
                                                                   QStringLiteral("test-model"), 12));
    // The reference starts with the five characters "uuid:", which QUuid can't parse.
    const QUuid ana = QUuid::fromString(anaRef.mid(5));
    const QString unassigned = QStringLiteral("Unassigned");
    struct Row
    {
        int id;
        double at;
        AudioSource source;
        const char *text;
        QString expected;
        const char *what;
    };
    // Listed by start time, not by id, because the exported lines are compared with these rows by
    // position.
    const QList<Row> rows{
        {11, 1, AudioSource::systemAudio, "Thanks for joining", QStringLiteral("Bea"), "in the voice bound to Bea"},
        {15, 3, AudioSource::microphone, "Glad to be here", core::SpeakerResolver::microphoneDisplayName(),
         "microphone speech stays its person's"},
        {13, 5, AudioSource::systemAudio, "Not me, actually", unassigned, "moved to nobody by hand"},
        {14, 7, AudioSource::systemAudio, "That was Ana", QStringLiteral("Ana"), "moved to Ana by hand"},
        {12, 12, AudioSource::systemAudio, "Who is this?", QStringLiteral("Speaker 2"),
         "a voice nobody has named, as the analysis numbered it"},
    };

    const QDateTime callStart = start.addDays(1);
    const QString callId = awaitTask(service->createSession(callStart));
    core::LibrarySession call;
    call.id = callId;
    call.startedAt = callStart;
    call.duration = 20;
    QList<core::TranscriptEntry> entries;
    for (const Row &row : rows) {
        core::TranscriptEntry e = line(row.id, row.at, 2, row.source, QString(), row.text);
        // Leaves the entry without a speaker whatever the helper made of the empty name, so the
        // names in the export have to come from the voices and the corrections below.
        e.speaker = std::nullopt;
        entries.append(e);
    }
    awaitTask(service->saveSession(call, entries));
    core::SpeakerSessionData named;
    named.speakerId = QStringLiteral("S1");
    named.knownSpeakerId = bea.id;
    core::SpeakerSessionData unnamed;
    unnamed.speakerId = QStringLiteral("speaker-2");
    ASSERT_TRUE(awaitTask(service->persistDetectedSpeakerBundle(
        {callId,
         {named, unnamed},
         {{0, 10, core::SpeakerActivityKind::speaker, QStringLiteral("S1"), AudioSource::systemAudio},
          {10, 20, core::SpeakerActivityKind::speaker, unnamed.speakerId, AudioSource::systemAudio}}})));
    awaitTask(service->reassignSegmentSpeakers(callId, {13}, std::nullopt));
    awaitTask(service->reassignSegmentSpeakers(callId, {14}, ana));

    // Loaded after the corrections, since rendering sees the state at the time of loading.
    const core::SessionExportSources callSources = awaitTask(core::loadSessionExportSources(*service, memory.get(), callId));
    using Parser = QList<Parsed> (*)(const QByteArray &);
    // Both formats show whole seconds. The rows start on whole seconds, so their times can be
    // compared without truncating them.
    const std::pair<ExportFormat, Parser> formats[] = {{ExportFormat::markdown, parseMarkdown},
                                                       {ExportFormat::plainText, parsePlainText}};
    for (const auto &[format, parse] : formats) {
        const QByteArray bytes = awaitTask(core::renderSessionExport(callSources, format, QStringLiteral("1.2.3"), audio));
        const QList<Parsed> read = parse(bytes);
        // Fatal, because the loop below reads an exported line for every row by index.
        ASSERT_EQ(read.size(), rows.size()) << bytes.toStdString();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(read.at(i), (Parsed{rows.at(i).expected, QString::fromUtf8(rows.at(i).text),
                                          qint64(rows.at(i).at * 1000)}))
                << rows.at(i).what << " in " << core::rawValue(format).toStdString();
        }
    }
    // The transcript its other readers get keeps those lines without a speaker.
    for (const auto &e : awaitTask(service->loadTranscriptEntries(callId))) {
        if (e.id != 14) {
            EXPECT_EQ(e.speaker, std::nullopt) << e.id;
        }
    }
}

// A stored speaker is exported under the name it has now: a rename reaches sessions recorded
// before it.
TEST_F(SessionExporterTest, ARenamedSpeakerIsExportedUnderItsNewName)
{
    const auto ana = core::speakerNamed(awaitTask(memory->listSpeakers()), QStringLiteral("Ana"));
    ASSERT_TRUE(ana.has_value());
    awaitTask(memory->renameSpeaker(ana->id, QStringLiteral("Ana Lima")));
    // The renderer is given no speaker store, so a new name can reach the export just through
    // freshly loaded sources.
    const core::SessionExportSources renamed = awaitTask(core::loadSessionExportSources(*service, memory.get(), sessionId));
    const QByteArray bytes = awaitTask(core::renderSessionExport(renamed, ExportFormat::markdown, QStringLiteral("1.2.3"), audio));
    QStringList names;
    for (const Parsed &line : parseMarkdown(bytes))
        names.append(line.speaker);
    EXPECT_TRUE(names.contains(QStringLiteral("Ana Lima"))) << names.join(u'|').toStdString();
    // The list is searched for whole names, so "Ana Lima" does not count as "Ana".
    EXPECT_FALSE(names.contains(QStringLiteral("Ana"))) << names.join(u'|').toStdString();
}

// Looks at the raw output instead of reading it back, because the readers above undo the escaping
// that is checked here.
TEST_F(SessionExporterTest, FormatsKeepSpeechFromBecomingMarkupOrFormulas)
{
    const QString csv = QString::fromUtf8(render(ExportFormat::csv));
    // The apostrophe inside the quotes makes a spreadsheet show the text instead of calculating 2.
    // The CRLF shows that it is the last field of its record.
    EXPECT_TRUE(csv.contains(QLatin1String(",\"'=1+1\"\r\n"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QLatin1String("\"She said \"\"yes, later\"\"\nand left.\"")));

    const QString markdown = QString::fromUtf8(render(ExportFormat::markdown));
    EXPECT_TRUE(markdown.contains(QLatin1String("\\<b\\>here\\</b\\> \\& there")));
    // A hash sign or "1." begins a heading or a list when it opens a line, and each hard break
    // opens a new one, so the escapes are needed after a break as well as at the start.
    EXPECT_TRUE(markdown.contains(QLatin1String("\\\n\\# not a heading\\\n1\\. not a list")));
    EXPECT_TRUE(markdown.startsWith(QLatin1String("# Planning: Q2 / budget\n")));

    const QString vtt = QString::fromUtf8(render(ExportFormat::vtt));
    EXPECT_TRUE(vtt.contains(QLatin1String("The arrow --&gt; points &lt;b&gt;here&lt;/b&gt; &amp; there")));

    // The private comment stays out of everything but the full-fidelity bundle.
    for (auto format : {ExportFormat::markdown, ExportFormat::plainText, ExportFormat::csv, ExportFormat::jsonl,
                        ExportFormat::toon, ExportFormat::srt, ExportFormat::vtt, ExportFormat::syslog})
        EXPECT_FALSE(render(format).contains("private note")) << core::rawValue(format).toStdString();
}

TEST_F(SessionExporterTest, TranscriptBundleReadsBackWhole)
{
    const core::TranscriptBundle bundle = core::TranscriptBundle::fromJson(render(ExportFormat::transcriptBundle));
    EXPECT_EQ(bundle.entries, expected);
    EXPECT_EQ(bundle.speakers, speakers);
    EXPECT_EQ(bundle.metadata, sources.metadata);
    EXPECT_EQ(bundle.appVersion, QStringLiteral("1.2.3"));
    // Fatal, because an Ana without her stored id would mean that the bundle had lost the link to
    // the speaker store, not just a name.
    ASSERT_TRUE(bundle.speakers.value(anaRef).storedSpeakerId.has_value());

    // A bundle of a later version, or something else, is refused with a clear error.
    QJsonObject root = QJsonDocument::fromJson(render(ExportFormat::transcriptBundle)).object();
    root.insert(QStringLiteral("version"), core::TranscriptBundle::currentVersion + 1);
    EXPECT_THROW(core::TranscriptBundle::fromJson(QJsonDocument(root).toJson()), core::ExportError);
    // In turn: no JSON at all, JSON that isn't an object, an object of another format, and the
    // right format without a version.
    for (const char *garbage : {"", "[]", "{\"format\":\"other\",\"version\":1}", "{\"format\":\"orvella.transcript-bundle\"}"})
        EXPECT_THROW(core::TranscriptBundle::fromJson(garbage), core::ExportError) << garbage;
    // The version goes back to 1 so that the refusal below is due to the unknown source and not to
    // the version tried above.
    root.insert(QStringLiteral("version"), 1);
    QJsonArray entries = root.value("entries").toArray();
    QJsonObject first = entries.first().toObject();
    first.insert(QStringLiteral("source"), QStringLiteral("telepathy"));
    // Qt's JSON types are values: changing the copied entry alters neither the array nor the root,
    // so each has to be put back into its parent.
    entries.replace(0, first);
    root.insert(QStringLiteral("entries"), entries);
    EXPECT_THROW(core::TranscriptBundle::fromJson(QJsonDocument(root).toJson()), core::ExportError);
}

TEST_F(SessionExporterTest, PdfHoldsEveryLineAsText)
{
    const QString pdftotext = requireTool("pdftotext");
    ASSERT_FALSE(pdftotext.isEmpty());
    const QByteArray bytes = render(ExportFormat::pdf);
    ASSERT_TRUE(bytes.startsWith("%PDF-"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.pdf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out whatever QFile still buffers; the tool reads the file from its own
    // process and would otherwise see it cut short.
    file.close();
    QProcess process;
    // The final dash sends the extracted text to standard output.
    process.start(pdftotext, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), path, QStringLiteral("-")});
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // The page wraps long lines. Collapsing all white space to single spaces, here and in the
    // expected lines, makes the comparison independent of where the breaks fall.
    const QString text = QString::fromUtf8(process.readAllStandardOutput()).simplified();

    qsizetype from = 0;
    for (const auto &e : expected) {
        const QString line = QStringLiteral("%1: %2").arg(speakerName(e), e.text.simplified());
        // The search starts behind the previous match, so a line that appears too early counts as
        // missing. That is how the order is checked, while the count below rules out a line
        // printed twice.
        const qsizetype at = text.indexOf(line, from);
        EXPECT_GE(at, from) << "missing or out of order: " << line.toStdString() << "\nin: " << text.toStdString();
        EXPECT_EQ(text.count(line), 1) << line.toStdString();
        // After a missing line the position stays where it was, so the following lines are still
        // looked for and reported on their own.
        if (at >= 0)
            from = at + line.size();
    }
    EXPECT_TRUE(text.contains(QLatin1String("Planning: Q2 / budget")));
}

// A transcript longer than a page: every page keeps the text inside its margins (the page's
// own and 2 cm more) and carries its number, right-aligned below the text.
TEST_F(SessionExporterTest, PdfPagesKeepTheirMarginsAndNumbers)
{
    const QString pdftotext = requireTool("pdftotext");
    ASSERT_FALSE(pdftotext.isEmpty());
    const core::TranscriptEntry model = sources.entries.at(1);
    // Adds lines starting from second 80 to 80 + 149 * 6 = 974. The id, start and text differ in
    // each, so that no two look like the same line.
    for (int i = 0; i < 150; ++i) {
        core::TranscriptEntry entry = model;
        entry.id = 100 + i;
        entry.start = 80.0 + i * 6;
        entry.text = QStringLiteral("Item %1 of the long agenda stays open until the customer answers.").arg(i);
        sources.entries.append(entry);
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.pdf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(render(ExportFormat::pdf));
    file.close();
    QProcess process;
    // With this option the tool writes markup that gives the size of each page and the bounding
    // box of each word, in points.
    process.start(pdftotext, {QStringLiteral("-bbox"), path, QStringLiteral("-")});
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QString html = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(html.contains(QLatin1String("<title>Planning: Q2 / budget</title>")));
    EXPECT_TRUE(html.contains(QLatin1String("1.2.3")));

    // The lazy group ends at the page's own closing tag; a greedy one would take all pages as one.
    // The dot must match line feeds, as a page's words are spread over many lines.
    static const QRegularExpression pageForm(QStringLiteral("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\">(.*?)</page>"),
                                             QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression wordForm(
        QStringLiteral("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>"));
    // 18 mm of page margin and 2 cm around the text, in points, less a point for rounding.
    const double margin = (18 + 20) / 25.4 * 72 - 1;
    int pages = 0;
    for (auto page = pageForm.globalMatch(html); page.hasNext();) {
        const auto p = page.next();
        ++pages;
        SCOPED_TRACE(pages);
        const double width = p.captured(1).toDouble();
        const double height = p.captured(2).toDouble();
        struct Word
        {
            double xMin, yMin, xMax, yMax;
            QString text;
        };
        QList<Word> words;
        for (auto word = wordForm.globalMatch(p.captured(3)); word.hasNext();) {
            const auto w = word.next();
            words.append({w.captured(1).toDouble(), w.captured(2).toDouble(), w.captured(3).toDouble(),
                          w.captured(4).toDouble(), w.captured(5)});
        }
        // The page number and at least one word of text. The check is fatal because the search
        // below would return the end of an empty list, which must not be dereferenced.
        ASSERT_GE(words.size(), 2);
        // Vertical positions grow downwards from the top of the page, so the word with the
        // greatest yMin is the lowest one, which should be the page number.
        const auto lowest = std::max_element(words.cbegin(), words.cend(),
                                             [](const Word &a, const Word &b) { return a.yMin < b.yMin; });
        // Copied before erase, which invalidates the iterator. Taking the number out of the list
        // lets the loop below hold the remaining words to the text margins.
        const Word number = *lowest;
        words.erase(lowest);
        EXPECT_EQ(number.text, QString::number(pages));
        double textRight = 0;
        double textBottom = 0;
        for (const Word &w : words) {
            // The margin is 38 mm, or 107.7 points, less one: about 106.7.
            EXPECT_GE(w.xMin, margin) << w.text.toStdString();
            EXPECT_LE(w.xMax, width - margin) << w.text.toStdString();
            EXPECT_GE(w.yMin, margin) << w.text.toStdString();
            EXPECT_LE(w.yMax, height - margin) << w.text.toStdString();
            textRight = std::max(textRight, w.xMax);
            textBottom = std::max(textBottom, w.yMax);
        }
        EXPECT_GT(number.yMin, textBottom);
        EXPECT_LE(number.xMax, width - margin);
        // With the check above, the number's right edge must lie within the 3 points left of the
        // text's right limit, which tells right alignment from centring.
        EXPECT_GE(number.xMax, width - margin - 3);
    }
    // Three pages or more include a middle one, so the checks are not limited to the first and the
    // last page.
    EXPECT_GE(pages, 3);
}

TEST_F(SessionExporterTest, AudioIsTheStoredAudioAsWave)
{
    const QByteArray wav = render(ExportFormat::audio);
    // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the format chunk, 12 for the fact
    // chunk and 8 for the data chunk's own header. A longer file has samples.
    ASSERT_GT(wav.size(), 58);
    EXPECT_EQ(wav.left(4), QByteArray("RIFF"));
    EXPECT_EQ(wav.mid(8, 4), QByteArray("WAVE"));
    EXPECT_EQ(wav.mid(wav.size() - pcm.size()), pcm);

    // An independent reader decodes the same samples.
    const QString ffmpeg = requireTool("ffmpeg");
    ASSERT_FALSE(ffmpeg.isEmpty());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("a.wav")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(wav);
    file.close();
    QProcess process;
    // Decodes to headerless 32-bit little-endian floats on standard output, the same form as the
    // stored samples, so the two can be compared byte for byte.
    process.start(ffmpeg, {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"), file.fileName(),
                           QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"),
                           QStringLiteral("-")});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.readAllStandardOutput(), pcm);
}

// The sources are not loaded again after the deletion, so the export has to notice the missing
// audio when it renders.
TEST_F(SessionExporterTest, SessionWithoutAudioFailsClearlyForAudioOnly)
{
    awaitTask(service->deleteRetainedAudio({sessionId}));
    // A try block instead of EXPECT_THROW, because the message shown to the user is checked as
    // well.
    try {
        render(ExportFormat::audio);
        FAIL() << "an audio export of a session without audio succeeded";
    } catch (const core::ExportError &error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("This session keeps no audio to export."));
    }
    // Every other format still renders.
    EXPECT_FALSE(render(ExportFormat::markdown).isEmpty());
}

TEST_F(SessionExporterTest, EmptySessionRendersValidEmptyDocuments)
{
    sources.entries.clear();
    // The readers check the framing too: no entries may mean no bytes at all here, whereas the CSV
    // export must still have its byte order mark and its header.
    EXPECT_EQ(parseJsonl(render(ExportFormat::jsonl)), QList<Parsed>());
    EXPECT_EQ(parseCsv(render(ExportFormat::csv)), QList<Parsed>());
    EXPECT_EQ(render(ExportFormat::vtt), QByteArray("WEBVTT\n\n"));
    // Compared directly, because parseToon accepts a header for six entries and no other.
    EXPECT_TRUE(render(ExportFormat::toon).contains("entries[0]{id,start,end,speaker,source,text}:"));
    EXPECT_TRUE(render(ExportFormat::pdf).startsWith("%PDF-"));
    EXPECT_TRUE(core::TranscriptBundle::fromJson(render(ExportFormat::transcriptBundle)).entries.isEmpty());
}

// Puts each form of speaker reference through one map and checks the name that comes out. An id is
// recognised bare, in braces or after "uuid:"; an id that is unknown or belongs to a withdrawn
// speaker gives "Unknown Speaker". The line break in Dana's name must become a space, and 32
// hexadecimal digits without hyphens stay a plain label.
TEST(SpeakersMapTest, NamesEveryKindOfReference)
{
    core::StoredSpeaker known;
    known.id = QUuid::createUuid();
    known.name = QStringLiteral("Dana\nSmith");
    core::StoredSpeaker withdrawn;
    withdrawn.id = QUuid::createUuid();
    withdrawn.name = QStringLiteral("Eve");
    withdrawn.isWithdrawn = true;

    auto entry = [](std::optional<QString> speaker, std::optional<core::AudioSource> source) {
        core::TranscriptEntry e;
        e.speaker = std::move(speaker);
        e.source = source;
        return e;
    };
    const QString knownBare = known.id.toString(QUuid::WithoutBraces);
    struct Case
    {
        core::TranscriptEntry entry;
        const char *name;
    };
    const Case cases[] = {
        {entry(knownBare, core::AudioSource::systemAudio), "Dana Smith"},
        {entry(QStringLiteral("uuid:") + knownBare, std::nullopt), "Dana Smith"},
        {entry(known.id.toString(), std::nullopt), "Dana Smith"},
        {entry(QStringLiteral("uuid:") + withdrawn.id.toString(QUuid::WithoutBraces), std::nullopt), "Unknown Speaker"},
        {entry(QUuid::createUuid().toString(QUuid::WithoutBraces), std::nullopt), "Unknown Speaker"},
        {entry(QStringLiteral("name:  Fatima "), std::nullopt), "Fatima"},
        {entry(QStringLiteral("name:"), std::nullopt), "Unknown Speaker"},
        {entry(QStringLiteral("Guo"), std::nullopt), "Guo"},
        // The analysis' label of a voice nobody named reads as the viewer reads it.
        {entry(QStringLiteral("speaker-2"), core::AudioSource::systemAudio), "Speaker 2"},
        // The viewer's rule: unlabelled microphone speech is the local user's; other speech of
        // nobody is "Unassigned".
        {entry(QStringLiteral("  "), core::AudioSource::microphone), "Me"},
        {entry(std::nullopt, core::AudioSource::microphone), "Me"},
        {entry(QStringLiteral("Guo"), core::AudioSource::microphone), "Guo"},
        {entry(std::nullopt, core::AudioSource::systemAudio), "Unassigned"},
        {entry(QStringLiteral(" "), core::AudioSource::systemAudio), "Unassigned"},
        {entry(std::nullopt, std::nullopt), "Unassigned"},
        {entry(QStringLiteral("0123456789abcdef0123456789abcdef"), std::nullopt), "0123456789abcdef0123456789abcdef"},
    };
    QList<core::TranscriptEntry> entries;
    for (const auto &c : cases)
        entries.append(c.entry);
    // One map is built from all the entries together, as for a real transcript, so the different
    // kinds of reference also have to get along with one another.
    const auto map = core::makeSpeakersMap(entries, {known, withdrawn});
    for (const auto &c : cases)
        EXPECT_EQ(core::exportSpeakerName(c.entry, map), QString::fromUtf8(c.name)) << c.entry.speaker.value_or("-").toStdString();
    // The map is looked up with the reference as it is written in the entry, here the bare id.
    EXPECT_EQ(map.value(knownBare).storedSpeakerId, known.id);
    EXPECT_FALSE(map.value(QStringLiteral("Guo")).storedSpeakerId.has_value());
}

TEST(WaveFileTest, HeaderDescribesMonoFloatAtTheRate)
{
    // One second of silence: 16000 samples of 4 bytes, 64000 bytes in all. The contents don't
    // matter, as the header is what is checked.
    QByteArray pcm(16000 * 4, '\0');
    const QByteArray wav = core::floatWaveFile(pcm, 16000);
    // Reads from raw bytes because fields such as the one at offset 46 are not aligned to their
    // size, and converts from little-endian whatever the host's byte order.
    auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
    auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
    // The RIFF size leaves out its own tag and the size field: 64000 + 58 - 8 = 64050.
    EXPECT_EQ(u32(4), quint32(wav.size() - 8));
    EXPECT_EQ(wav.mid(12, 4), QByteArray("fmt "));
    EXPECT_EQ(u16(20), 3);     // IEEE float
    EXPECT_EQ(u16(22), 1);     // mono
    EXPECT_EQ(u32(24), 16000u);
    EXPECT_EQ(u32(28), 64000u); // bytes per second
    EXPECT_EQ(u16(34), 32);
    // The format chunk starts at 12 and takes 8 bytes of header and 18 of content, which puts the
    // fact chunk at 38. That one takes 8 + 4, so the data chunk follows at 50.
    EXPECT_EQ(wav.mid(38, 4), QByteArray("fact"));
    // The number of samples, 64000 / 4. It equals the sample rate just because the audio lasts one
    // second.
    EXPECT_EQ(u32(46), 16000u);
    EXPECT_EQ(wav.mid(50, 4), QByteArray("data"));
    EXPECT_EQ(u32(54), quint32(pcm.size()));
}
