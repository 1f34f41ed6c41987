/*
 * Turns stored transcript JSON into a list of entries and back. Decoding tries a hand-written
 * scanner over the raw bytes first, and only if that gives up does it parse the whole input as a
 * Qt JSON document. The scanner may refuse input that is valid but must not read it differently,
 * so any doubt ends in nullopt and not in an error or a guess. Errors come from the document path
 * alone, which fills missing or mistyped values with defaults. The two paths must stay in step: a
 * field or mapping changed in one needs the same change in the other, and in the encoder.
 */
#include "core/library/TranscriptContentReader.h"

#include "core/library/LibraryErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace orvella::core {

namespace {

// A stored time stamp; a number no time stamp can have (damage) gives an invalid one instead
// of an undefined conversion. Readers that only compare and offset the time stamps take UTC,
// which needs no time-zone lookup per entry; the others the system's zone, fetched once per
// transcript (a time in the C library's local time would look the zone up again for each entry,
// re-reading the zone file's status every time when TZ is unset).
QDateTime timestampFromMilliseconds(double milliseconds, Qt::TimeSpec timeSpec, const QTimeZone &zone)
{
    constexpr double limit = 8.64e15; // the farthest a QDateTime reaches, in either direction
    // The check has to come before the casts to qint64 below, which are undefined for NaN,
    // infinity or values out of range. Inside the limit a fraction is cut off: 1500.9 becomes
    // 1500.
    if (!std::isfinite(milliseconds) || std::abs(milliseconds) > limit)
        return {};
    // An invalid system zone falls through to the conversion by time spec below.
    if (timeSpec == Qt::LocalTime && zone.isValid())
        return QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), zone);
    return QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), timeSpec);
}

// For other specs the default-constructed zone is invalid, which sends timestampFromMilliseconds
// to its conversion by time spec.
QTimeZone zoneFor(Qt::TimeSpec timeSpec) { return timeSpec == Qt::LocalTime ? QTimeZone::systemTimeZone() : QTimeZone(); }

// Whether `bytes` is UTF-8 that every reader decodes alike: no overlong forms, no surrogates,
// nothing past U+10FFFF and no noncharacters (which a JSON reader may refuse).
bool isPlainUtf8(const char *data, qsizetype size)
{
    // Unsigned bytes are needed for the comparisons below: where char is signed, a byte such as
    // 0xC3 would be negative and pass as ASCII.
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    const auto *end = s + size;
    while (s < end) {
        // Eight ASCII bytes at a time.
        while (end - s >= 8) {
            quint64 word;
            // Copied and not read through a cast pointer, as s may be unaligned.
            std::memcpy(&word, s, 8);
            // The mask tests the top bit of all eight bytes at once. A hit does not say which byte
            // it was, so the code below steps over the leading ASCII bytes singly until it reaches
            // it.
            if (word & 0x8080808080808080ULL)
                break;
            s += 8;
        }
        if (s == end)
            break;
        const unsigned char c = *s;
        if (c < 0x80) {
            ++s;
            continue;
        }
        // The bounds test comes first, so a sequence cut off by the end of the input is refused
        // without reading past it.
        auto continuation = [&](qsizetype at) { return s + at < end && (s[at] & 0xC0) == 0x80; };
        char32_t point = 0;
        qsizetype length = 0;
        // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII. With them left out,
        // two-byte sequences need no minimum check later.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        for (qsizetype i = 1; i < length; ++i) {
            if (!continuation(i))
                return false;
            // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82
            // to 0x20AC.
            point = (point << 6) | (s[i] & 0x3F);
        }
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
            return false;
        if (point >= 0xD800 && point <= 0xDFFF)
            return false;
        // The mask drops the plane and the lowest bit, so the last two code points of every plane
        // match: both 0xFFFE and 0x1FFFF give 0xFFFE.
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE)
            return false;
        s += length;
    }
    return true;
}

// Reads the transcript in the shape this program writes it. Anything it is not sure to read
// exactly as a JSON document would makes it give up (nullopt), and the caller reads the
// document instead.
class DirectTranscriptReader
{
public:
    // Keeps pointers into the buffer of `json` and not a copy, so the byte array must outlive the
    // reader and stay unmodified. The bytes must already have passed isPlainUtf8, because the
    // string conversions here do not check them.
    DirectTranscriptReader(const QByteArray &json, Qt::TimeSpec timeSpec)
        : m_at(json.constData())
        , m_end(json.constData() + json.size())
        , m_timeSpec(timeSpec)
        , m_zone(zoneFor(timeSpec))
    {
    }

    std::optional<QList<TranscriptEntry>> read()
    {
        // Single use: the cursor is not reset, and after nullopt it stands wherever reading
        // stopped. The two known keys may come in either order, but a repeated or unknown key
        // gives up.
        QList<TranscriptEntry> entries;
        bool seenEntries = false;
        bool seenVersion = false;
        if (!take('{'))
            return std::nullopt;
        if (!peek('}')) {
            do {
                std::string_view key;
                if (!readKey(key))
                    return std::nullopt;
                if (key == "entries" && !seenEntries) {
                    seenEntries = true;
                    if (!readEntries(entries))
                        return std::nullopt;
                } else if (key == "version" && !seenVersion) {
                    seenVersion = true;
                    // The version must be a well-formed number, but its value is not compared with
                    // anything.
                    Number version;
                    if (!readNumber(version))
                        return std::nullopt;
                } else {
                    return std::nullopt;
                }
            } while (take(','));
        }
        // An object without entries is left to the document path, which reads it as an empty list.
        // A trailing comma has failed by now, since readKey demands a quote after each comma.
        if (!take('}') || !seenEntries)
            return std::nullopt;
        skipSpace();
        // Anything but white space after the closing brace means this is not a single JSON
        // document.
        if (m_at != m_end)
            return std::nullopt;
        return entries;
    }

private:
    struct Number
    {
        double value = 0;
        std::optional<qint64> integer; // a number written without fraction or exponent
    };

    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool peek(char c)
    {
        // White space is consumed even when the answer is no, so callers can peek for several
        // characters in turn; the character itself stays unread.
        skipSpace();
        return m_at < m_end && *m_at == c;
    }

    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++m_at;
        return true;
    }

    // A key of plain ASCII letters, then its colon.
    bool readKey(std::string_view &key)
    {
        if (!take('"'))
            return false;
        const char *begin = m_at;
        while (m_at < m_end && ((*m_at >= 'a' && *m_at <= 'z') || (*m_at >= 'A' && *m_at <= 'Z')))
            ++m_at;
        if (m_at == m_end || *m_at != '"')
            return false;
        // The view points into the input, so a key is compared without allocating. Keys with
        // escapes, digits or other characters have already made the reader give up.
        key = std::string_view(begin, size_t(m_at - begin));
        ++m_at;
        return take(':');
    }

    bool readNull()
    {
        skipSpace();
        // What follows the four letters is not checked here: in "nullx" the x makes the caller's
        // next take() fail.
        if (m_end - m_at < 4 || std::memcmp(m_at, "null", 4) != 0)
            return false;
        m_at += 4;
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool readNumber(Number &number)
    {
        // Walks the JSON number grammar by hand before converting, because from_chars is more
        // lenient and would take "01" or "inf". The cursor moves past the number only on success.
        skipSpace();
        const char *begin = m_at;
        const char *s = m_at;
        if (s < m_end && *s == '-')
            ++s;
        if (s == m_end)
            return false;
        // A leading zero ends the integer part. For "01" the number read is 0 and the leftover 1
        // fails the caller's next take().
        if (*s == '0') {
            ++s;
        } else if (*s >= '1' && *s <= '9') {
            while (s < m_end && isDigit(*s))
                ++s;
        } else {
            return false;
        }
        bool integral = true;
        if (s < m_end && *s == '.') {
            integral = false;
            ++s;
            if (s == m_end || !isDigit(*s))
                return false;
            while (s < m_end && isDigit(*s))
                ++s;
        }
        if (s < m_end && (*s == 'e' || *s == 'E')) {
            integral = false;
            ++s;
            if (s < m_end && (*s == '+' || *s == '-'))
                ++s;
            if (s == m_end || !isDigit(*s))
                return false;
            while (s < m_end && isDigit(*s))
                ++s;
        }
        if (integral) {
            // Integers a double holds exactly; larger ones are left to the document.
            qint64 value = 0;
            const auto [end, error] = std::from_chars(begin, s, value);
            // 2^53, or 9007199254740992. Beyond it neighbouring integers can share one double, so
            // `value` and `integer` could disagree.
            constexpr qint64 exact = qint64(1) << 53;
            // "-0" too: whether it reads as an integer or as a negative zero is the document's.
            if (error != std::errc() || end != s || value > exact || value < -exact || (value == 0 && *begin == '-'))
                return false;
            number.integer = value;
            number.value = double(value);
        } else {
            // from_chars ignores the locale, so the decimal point is always a dot. A value out of
            // range, such as 1e400, comes back as an error and gives up.
            const auto [end, error] = std::from_chars(begin, s, number.value, std::chars_format::general);
            if (error != std::errc() || end != s || !std::isfinite(number.value))
                return false;
        }
        m_at = s;
        return true;
    }

    bool readDouble(double &value)
    {
        Number number;
        if (!readNumber(number))
            return false;
        value = number.value;
        return true;
    }

    // A number written as an integer that fits an int.
    bool readInt(int &value)
    {
        // 5 is accepted, while 5.0 and 5e0 leave `integer` empty and give up, as does an integer
        // outside the range of int.
        Number number;
        if (!readNumber(number) || !number.integer || *number.integer < std::numeric_limits<int>::min()
            || *number.integer > std::numeric_limits<int>::max())
            return false;
        value = int(*number.integer);
        return true;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // A string; `raw` is its bytes between the quotes when it has no escapes.
    bool readString(QString &text, std::string_view *raw = nullptr)
    {
        if (!take('"'))
            return false;
        // `run` marks the first byte not yet copied. Each escape flushes the run before it: for
        // a\nb, "a" is appended, then the line feed, and a new run starts at b.
        const char *run = m_at;
        QString built;
        bool escaped = false;
        while (true) {
            const char *s = m_at;
            while (s < m_end && *s != '"' && *s != '\\' && static_cast<unsigned char>(*s) >= 0x20)
                ++s;
            // A raw control character inside a string is invalid JSON, and reaching the end means
            // the closing quote is missing.
            if (s == m_end || static_cast<unsigned char>(*s) < 0x20)
                return false;
            if (*s == '"') {
                // Without escapes the text is converted in one piece and `built` stays unused.
                if (!escaped) {
                    if (raw)
                        *raw = std::string_view(run, size_t(s - run));
                    text = QString::fromUtf8(run, s - run);
                } else {
                    built += QString::fromUtf8(run, s - run);
                    text = std::move(built);
                }
                m_at = s + 1;
                return true;
            }
            // An escape.
            if (!escaped) {
                escaped = true;
                // Emptied because the bytes between the quotes no longer equal the text;
                // readSpeaker takes an empty view as a sign not to remember the string.
                if (raw)
                    *raw = {};
            }
            built += QString::fromUtf8(run, s - run);
            if (m_end - s < 2)
                return false;
            char16_t unit = 0;
            qsizetype length = 2;
            switch (s[1]) {
            case '"': unit = u'"'; break;
            case '\\': unit = u'\\'; break;
            case '/': unit = u'/'; break;
            case 'b': unit = u'\b'; break;
            case 'f': unit = u'\f'; break;
            case 'n': unit = u'\n'; break;
            case 'r': unit = u'\r'; break;
            case 't': unit = u'\t'; break;
            case 'u': {
                if (m_end - s < 6)
                    return false;
                int code = 0;
                for (int i = 2; i < 6; ++i) {
                    const int digit = hexDigit(s[i]);
                    if (digit < 0)
                        return false;
                    // Four hex digits, highest first: 00e9 gives 0, 0, 14 and then 14 * 16 + 9 =
                    // 233.
                    code = code * 16 + digit;
                }
                // Surrogates and noncharacters are left to the document.
                if ((code >= 0xD800 && code <= 0xDFFF) || (code >= 0xFDD0 && code <= 0xFDEF) || code >= 0xFFFE)
                    return false;
                unit = char16_t(code);
                length = 6;
                break;
            }
            default:
                return false;
            }
            built += QChar(unit);
            m_at = s + length;
            run = m_at;
        }
    }

    // The speakers of a transcript are few: entries of one speaker share one string.
    bool readSpeaker(std::optional<QString> &speaker)
    {
        if (peek('n')) {
            if (!readNull())
                return false;
            speaker.reset();
            return true;
        }
        QString text;
        std::string_view raw;
        // Remembered so that a speaker not yet known can be read again from its opening quote by
        // readString.
        const char *before = m_at;
        if (!take('"'))
            return false;
        // The first quote may be an escaped one inside the string. That cannot cause a false
        // match: the candidate then ends in a backslash, and the remembered strings contain none.
        const char *close = static_cast<const char *>(std::memchr(m_at, '"', size_t(m_end - m_at)));
        if (close) {
            const std::string_view candidate(m_at, size_t(close - m_at));
            for (const auto &known : m_speakers) {
                if (known.first == candidate) {
                    speaker = known.second;
                    m_at = close + 1;
                    return true;
                }
            }
        }
        m_at = before;
        if (!readString(text, &raw))
            return false;
        // Strings with escapes and empty ones have an empty view and are not remembered. The cap
        // keeps the linear search above short; speakers past the sixteenth are still read, each
        // time as a string of their own.
        if (!raw.empty() && m_speakers.size() < 16)
            m_speakers.append({raw, text});
        speaker = std::move(text);
        return true;
    }

    bool readWords(QList<TranscriptWord> &words)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        // Each word must be exactly [text, start, end]. Arrays of another length give up here,
        // while the document path fills missing parts with defaults and ignores extra ones.
        do {
            TranscriptWord word;
            if (!take('[') || !readString(word.text) || !take(',') || !readDouble(word.start) || !take(',')
                || !readDouble(word.end) || !take(']'))
                return false;
            words.append(std::move(word));
        } while (take(','));
        return take(']');
    }

    bool readEntry(TranscriptEntry &entry)
    {
        // One bit per key, collected in `seen` to notice a key that appears twice.
        enum Field : unsigned {
            duration = 1u << 0,
            id = 1u << 1,
            phase = 1u << 2,
            source = 1u << 3,
            speaker = 1u << 4,
            start = 1u << 5,
            text = 1u << 6,
            timestamp = 1u << 7,
            words = 1u << 8,
        };
        if (!take('{'))
            return false;
        unsigned seen = 0;
        // Stays 0 when the entry has no timestamp, which gives the epoch, the same as the document
        // path's default.
        double milliseconds = 0;
        // Stands before the && in each branch below, so a repeated key is refused before its value
        // can overwrite the first one.
        auto first = [&](Field field) {
            if (seen & field)
                return false;
            seen |= field;
            return true;
        };
        if (!peek('}')) {
            do {
                std::string_view key;
                if (!readKey(key))
                    return false;
                // Stays false for a key no branch matches, so an unknown key gives up the direct
                // reading.
                bool read = false;
                int number = 0;
                if (key == "id")
                    read = first(id) && readInt(entry.id);
                else if (key == "timestamp")
                    read = first(timestamp) && readDouble(milliseconds);
                else if (key == "start")
                    read = first(start) && readDouble(entry.start);
                else if (key == "duration")
                    read = first(duration) && readDouble(entry.duration);
                else if (key == "text")
                    read = first(text) && readString(entry.text);
                else if (key == "speaker")
                    read = first(speaker) && readSpeaker(entry.speaker);
                else if (key == "source") {
                    read = first(source) && readInt(number);
                    // Only 1 means system audio; 0, 7 or any other integer gives microphone. An
                    // entry without the key keeps the default of TranscriptEntry. The phase below
                    // works the same way with live and final.
                    entry.source = number == 1 ? AudioSource::systemAudio : AudioSource::microphone;
                } else if (key == "phase") {
                    read = first(phase) && readInt(number);
                    entry.phase = number == 1 ? TranscriptEntryPhase::live : TranscriptEntryPhase::final;
                } else if (key == "words")
                    read = first(words) && readWords(entry.words);
                if (!read)
                    return false;
            } while (take(','));
        }
        // Converted once all keys are read, so the place of the timestamp in the object does not
        // matter.
        entry.timestamp = timestampFromMilliseconds(milliseconds, m_timeSpec, m_zone);
        return take('}');
    }

    bool readEntries(QList<TranscriptEntry> &entries)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        do {
            TranscriptEntry entry;
            if (!readEntry(entry))
                return false;
            entries.append(std::move(entry));
        } while (take(','));
        return take(']');
    }

    const char *m_at;
    const char *m_end;
    const Qt::TimeSpec m_timeSpec;
    const QTimeZone m_zone;
    // Raw bytes between the quotes, paired with the decoded string. The views point into the
    // input; copies of a QString share its data, so a repeated speaker costs no new text.
    QList<std::pair<std::string_view, QString>> m_speakers;
};

std::optional<QString> readOptionalString(const QJsonValue &value)
{
    // Null, a missing key and a value of another type all give none, while an empty string stays a
    // present value.
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

QList<TranscriptEntry> decodeTranscriptEntriesAsDocument(const QByteArray &json, Qt::TimeSpec timeSpec)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // The only format error raised: text that is not JSON, or whose top level is not an object. A
    // missing or mistyped "entries" below gives an empty list instead.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw EncryptedContentCorruptedError(QStringLiteral("The transcript has an unknown format."));
    const QTimeZone zone = zoneFor(timeSpec);
    const QJsonArray stored = document.object().value("entries").toArray();
    QList<TranscriptEntry> entries;
    entries.reserve(stored.size());
    for (const auto &value : stored) {
        // An element that is not an object becomes an empty one, and so an entry with default
        // values; it is not skipped.
        const QJsonObject object = value.toObject();
        TranscriptEntry entry;
        entry.id = object.value("id").toInt();
        entry.timestamp = timestampFromMilliseconds(object.value("timestamp").toDouble(), timeSpec, zone);
        entry.start = object.value("start").toDouble();
        entry.duration = object.value("duration").toDouble();
        entry.text = object.value("text").toString();
        entry.speaker = readOptionalString(object.value("speaker"));
        // Asks for the key and not for a number: an absent key leaves the entry's default, while a
        // null reads as 0 and so as microphone.
        if (object.contains("source"))
            entry.source = object.value("source").toInt() == 1 ? AudioSource::systemAudio : AudioSource::microphone;
        if (object.contains("phase"))
            entry.phase = object.value("phase").toInt() == 1 ? TranscriptEntryPhase::live : TranscriptEntryPhase::final;
        const QJsonArray words = object.value("words").toArray();
        entry.words.reserve(words.size());
        for (const auto &word : words) {
            const QJsonArray parts = word.toArray();
            // at() past the end of the array gives an undefined value, so a short word gets an
            // empty text or zero times.
            entry.words.append({parts.at(0).toString(), parts.at(1).toDouble(), parts.at(2).toDouble()});
        }
        entries.append(std::move(entry));
    }
    return entries;
}

std::optional<QList<TranscriptEntry>> readTranscriptEntriesDirectly(const QByteArray &json, Qt::TimeSpec timeSpec)
{
    // Checked over the whole buffer first, because the scanner looks only at ASCII characters and
    // hands the other bytes to QString::fromUtf8, which replaces malformed ones silently.
    if (!isPlainUtf8(json.constData(), json.size()))
        return std::nullopt;
    return DirectTranscriptReader(json, timeSpec).read();
}

QByteArray encodeTranscriptEntries(const QList<TranscriptEntry> &entries, QJsonDocument::JsonFormat format)
{
    QJsonArray array;
    for (const auto &entry : entries) {
        // A missing speaker is written as an explicit null, which readSpeaker accepts.
        QJsonObject object{{"id", entry.id},
                           {"timestamp", double(entry.timestamp.toMSecsSinceEpoch())},
                           {"start", entry.start},
                           {"duration", entry.duration},
                           {"text", entry.text},
                           {"speaker", entry.speaker ? QJsonValue(*entry.speaker) : QJsonValue()}};
        // Left out when unset, so that it is still unset after reading. The number is the
        // enumerator's own value, and both decoders recognise only 1 as systemAudio and as live,
        // so those values must not change.
        if (entry.source)
            object.insert("source", int(*entry.source));
        if (entry.phase)
            object.insert("phase", int(*entry.phase));
        QJsonArray words;
        for (const auto &word : entry.words)
            words.append(QJsonArray{word.text, word.start, word.end});
        object.insert("words", words);
        array.append(object);
    }
    // White space between tokens is skipped by the scanner, so the indented format can be read
    // directly as well as the compact one.
    return QJsonDocument(QJsonObject{{"version", 1}, {"entries", array}}).toJson(format);
}

QList<TranscriptEntry> decodeTranscriptEntries(const QByteArray &json, Qt::TimeSpec timeSpec)
{
    // Nullopt means only that the scanner was not sure. Empty or damaged input gets here too, and
    // it is the document path that then throws EncryptedContentCorruptedError.
    if (auto entries = readTranscriptEntriesDirectly(json, timeSpec))
        return std::move(*entries);
    return decodeTranscriptEntriesAsDocument(json, timeSpec);
}

} // namespace orvella::core
