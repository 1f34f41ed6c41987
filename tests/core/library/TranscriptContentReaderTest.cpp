/*
 * Checks that three ways of decoding a transcript's JSON agree. The document-based decoder is the
 * reference and throws on text it refuses; the direct reader may decline by returning no value;
 * decodeTranscriptEntries must give the reference's result or its refusal in either case. The
 * first test encodes sample entries and requires the direct reader to accept them, while the
 * second feeds in unusual and malformed texts, where it may decline but not differ. Both read
 * every text in local time and in UTC and compare the results through expectSame.
 */
#include "core/library/TranscriptContentReader.h"

#include "core/library/LibraryErrors.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTimeZone>

#include <bit>

using namespace orvella::core;

namespace {

// A transcript as the session store writes it.
QByteArray written(const QList<TranscriptEntry> &entries, QJsonDocument::JsonFormat format = QJsonDocument::Compact)
{
    return encodeTranscriptEntries(entries, format);
}

// Builds six entries that between them cover absent optionals, escapes, non-ASCII text, control
// characters, an empty string and extreme numbers. The speakers and texts lists are indexed by the
// same i, so a text added to one needs a speaker in the other.
QList<TranscriptEntry> sampleEntries()
{
    const QDateTime start(QDate(2025, 3, 30), QTime(0, 59, 58, 125), QTimeZone::utc()); // across a summer-time change
    QList<TranscriptEntry> entries;
    // Entries 0 and 3 share a speaker, and the last one only adds a letter to it, so a reader that
    // reuses an earlier string after comparing just its beginning would be caught.
    const QList<std::optional<QString>> speakers{QStringLiteral("uuid:4f1c2a"), std::nullopt, QStringLiteral("name:Zoë"),
                                                 QStringLiteral("uuid:4f1c2a"), QStringLiteral("say \"hi\"\\"),
                                                 QStringLiteral("uuid:4f1c2ab")};
    const QStringList texts{QStringLiteral("plain words"),
                            QStringLiteral("quote \" backslash \\ slash / newline\n tab\t return\r"),
                            QString::fromUtf8("Grüße, 日本語, emoji \xF0\x9F\x98\x80 and \x7F"),
                            QString(QChar(1)) + QStringLiteral("control") + QChar(0x1F) + QChar(0),
                            QString(),
                            QStringLiteral("last")};
    for (int i = 0; i < texts.size(); ++i) {
        TranscriptEntry entry;
        // The ids run 0, 1000, 2000, 3000, -7, 5000, so a negative one is covered too.
        entry.id = i == 4 ? -7 : i * 1000;
        // Steps of 1.5 seconds take entry 1 to 00:59:59.625 and entry 2 to 01:00:01.125 UTC, past
        // the hour at which European summer time begins that day.
        entry.timestamp = start.addMSecs(qint64(i) * 1500);
        // Entries 2 and 5 have no source; 0 and 4 get the microphone, 1 and 3 the system audio.
        // The phase is missing from entry 3 alone, so each field is seen absent while the other is
        // present.
        entry.source = i % 3 == 2 ? std::nullopt : std::optional(i % 2 ? AudioSource::systemAudio : AudioSource::microphone);
        entry.phase = i == 3 ? std::nullopt : std::optional(i % 2 ? TranscriptEntryPhase::live : TranscriptEntryPhase::final);
        entry.start = i * 0.1 + 1e-7;
        // 3.5e20 is a whole number beyond the 64-bit integer range, and the thirds have no exact
        // binary form, so they come back equal only if enough digits were written.
        entry.duration = i == 5 ? 3.5e20 : 1.0 / 3.0 + i;
        entry.text = texts[i];
        entry.speaker = speakers[i];
        // Entries 0, 2 and 4 carry two words, the second repeating the entry's own text, which is
        // empty for entry 4. The odd entries keep an empty word list.
        if (i % 2 == 0)
            entry.words = {{QStringLiteral("plain"), entry.start, entry.start + 0.25}, {texts[i], 1e-300, 12345.678}};
        entries.append(entry);
    }
    return entries;
}

// Equal to the last bit: the same numbers (not just equal ones) and time stamps in the same zone.
void expectSame(const QList<TranscriptEntry> &actual, const QList<TranscriptEntry> &expected)
{
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on with its next check.
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        const TranscriptEntry &a = actual[i];
        const TranscriptEntry &e = expected[i];
        EXPECT_EQ(a, e);
        // Comparing doubles with == takes -0.0 and 0.0 as equal; comparing their bits tells them
        // apart, which the "-0.0" text in the last test relies on.
        EXPECT_EQ(std::bit_cast<quint64>(a.start), std::bit_cast<quint64>(e.start));
        EXPECT_EQ(std::bit_cast<quint64>(a.duration), std::bit_cast<quint64>(e.duration));
        EXPECT_EQ(a.timestamp.isValid(), e.timestamp.isValid());
        // QDateTime equality compares the moment alone, so a UTC time and a local time for the
        // same instant would pass as equal without these checks.
        EXPECT_EQ(a.timestamp.timeSpec(), e.timestamp.timeSpec());
        EXPECT_EQ(a.timestamp.timeZone(), e.timestamp.timeZone());
        EXPECT_EQ(a.timestamp.offsetFromUtc(), e.timestamp.offsetFromUtc());
        ASSERT_EQ(a.words.size(), e.words.size());
        for (qsizetype w = 0; w < a.words.size(); ++w) {
            EXPECT_EQ(std::bit_cast<quint64>(a.words[w].start), std::bit_cast<quint64>(e.words[w].start));
            EXPECT_EQ(std::bit_cast<quint64>(a.words[w].end), std::bit_cast<quint64>(e.words[w].end));
        }
    }
}

constexpr Qt::TimeSpec kTimeSpecs[] = {Qt::LocalTime, Qt::UTC};

} // namespace

// What the store writes is read in one pass, to the same entries as the document reading gives
// and as were written.
TEST(TranscriptContentReaderTest, ReadsWhatTheStoreWritesDirectlyAsTheDocumentDoes)
{
    const QList<TranscriptEntry> entries = sampleEntries();
    struct Case
    {
        const char *name;
        QByteArray json;
        qsizetype count;
    };
    const Case cases[] = {
        {"compact", written(entries), entries.size()},
        {"indented", written(entries, QJsonDocument::Indented), entries.size()},
        {"no entries", written({}), 0},
        {"one entry of nothing", R"({"entries":[{}],"version":1})", 1},
    };
    for (const Case &c : cases) {
        for (const Qt::TimeSpec timeSpec : kTimeSpecs) {
            SCOPED_TRACE(testing::Message() << c.name << " in time zone mode " << int(timeSpec));
            const std::optional<QList<TranscriptEntry>> direct = readTranscriptEntriesDirectly(c.json, timeSpec);
            // No value would mean the direct reader declined the store's own output. That has to
            // be checked here, because decodeTranscriptEntries can still give the right entries
            // when it declines.
            ASSERT_TRUE(direct.has_value());
            // The count comes from the case itself, since two readers that both lost entries would
            // still agree with each other.
            ASSERT_EQ(direct->size(), c.count);
            expectSame(*direct, decodeTranscriptEntriesAsDocument(c.json, timeSpec));
            expectSame(decodeTranscriptEntries(c.json, timeSpec), *direct);
        }
    }
    // The comparisons above only set the readers against each other; this one sets the result
    // against the entries that were encoded.
    const QList<TranscriptEntry> read = decodeTranscriptEntries(written(entries), Qt::UTC);
    EXPECT_EQ(read, entries);
    EXPECT_EQ(read[0].speaker, read[3].speaker);
    EXPECT_EQ(read[2].timestamp.timeSpec(), Qt::UTC);
}

// Any other text either is read exactly as the document reads it or left to the document; what
// the document refuses is refused.
TEST(TranscriptContentReaderTest, OtherTextsReadAsTheDocumentReadsThem)
{
    const char *const cases[] = {
        // Values of other types or sizes than the store writes.
        R"({"entries":[{"id":1.0,"text":"a"}],"version":1})",
        R"({"entries":[{"id":3000000000}],"version":1})",
        R"({"entries":[{"id":"7"}],"version":1})",
        R"({"entries":[{"id":01}],"version":1})",
        R"({"entries":[{"timestamp":1e300}],"version":1})",
        R"({"entries":[{"timestamp":-1.5}],"version":1})",
        R"({"entries":[{"timestamp":9007199254740993}],"version":1})",
        R"({"entries":[{"start":-0,"duration":-0.0}],"version":1})",
        R"({"entries":[{"start":1e-400,"duration":2E+3}],"version":1})",
        R"({"entries":[{"text":5,"speaker":6}],"version":1})",
        R"({"entries":[{"speaker":true}],"version":1})",
        R"({"entries":[{"source":2,"phase":5}],"version":1})",
        R"({"entries":[{"source":-1,"phase":1.0}],"version":1})",
        R"({"entries":[{"words":[["a",1]]}],"version":1})",
        R"({"entries":[{"words":[["a",1,2,3]]}],"version":1})",
        R"({"entries":[{"words":["a"]}],"version":1})",
        R"({"entries":[{"words":{}}],"version":1})",
        R"({"entries":[1,null,[]],"version":1})",
        R"({"entries":{},"version":1})",
        R"({"version":1})",
        R"({"entries":[],"version":"one"})",
        // Repeated and unknown keys, keys with escapes.
        R"({"entries":[{"text":"first","text":"second"}],"version":1})",
        R"({"entries":[{"id":1}],"entries":[{"id":2}]})",
        R"({"entries":[{"extra":[1,{"a":2}],"text":"kept"}]})",
        R"({"entries":[{"te\u0078t":"escaped key"}]})",
        // Escapes and bytes a closer look decides.
        R"({"entries":[{"text":"pair \ud83d\ude00 lone \ud800 end"}]})",
        R"({"entries":[{"text":"\uFFFE \uFDD0 \u00e9 \u0000"}]})",
        R"({"entries":[{"text":"bad \x escape"}]})",
        R"({"entries":[{"text":"short \u12"}]})",
        "{\"entries\":[{\"text\":\"raw \x01 control\"}]}",
        "{\"entries\":[{\"text\":\"invalid \xC3\x28 utf-8\"}]}",
        "{\"entries\":[{\"text\":\"overlong \xC0\xAF slash\"}]}",
        "{\"entries\":[{\"text\":\"surrogate \xED\xA0\x80 bytes\"}]}",
        "{\"entries\":[{\"text\":\"nonchar \xEF\xBF\xBE bytes\"}]}",
        "{\"entries\":[{\"text\":\"cut \xE6\x97",
        "\xEF\xBB\xBF{\"entries\":[]}",
        // Not a transcript at all, or more than one.
        R"({"entries":[]} trailing)",
        "{\"entries\":[]} \n\t",
        R"({"entries":[{"text":"open")",
        R"({"entries":[,]})",
        R"({"entries":[{"id":1,}]})",
        R"([])",
        "",
        "   ",
    };
    for (const char *json : cases) {
        for (const Qt::TimeSpec timeSpec : kTimeSpecs) {
            SCOPED_TRACE(testing::Message() << json << " in time zone mode " << int(timeSpec));
            const QByteArray text(json);
            // Stays empty when the document decoder refuses the text, which makes a refusal
            // distinct from a valid transcript with no entries.
            std::optional<QList<TranscriptEntry>> document;
            try {
                document = decodeTranscriptEntriesAsDocument(text, timeSpec);
            } catch (const EncryptedContentCorruptedError &) {
            }
            // Called outside the try block, so the direct reader must report text it cannot handle
            // by returning no value; an exception from it fails the test.
            const std::optional<QList<TranscriptEntry>> direct = readTranscriptEntriesDirectly(text, timeSpec);
            if (!document) {
                // Entries returned here would mean the direct reader accepted text that the
                // reference calls corrupted.
                EXPECT_FALSE(direct.has_value());
                EXPECT_THROW(decodeTranscriptEntries(text, timeSpec), EncryptedContentCorruptedError);
                continue;
            }
            // Declining is allowed for these texts, so there is something to compare only when a
            // value came back.
            if (direct)
                expectSame(*direct, *document);
            // Holds whether or not the direct reader declined, so callers get the same entries by
            // either route.
            expectSame(decodeTranscriptEntries(text, timeSpec), *document);
        }
    }
}
