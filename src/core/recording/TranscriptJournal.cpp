/*
 * Converts transcript entries and progress notes to compact JSON objects and back. Both kinds of
 * line share one journal and are told apart by the `transcribedUntil` key, so a reader can offer
 * each line to both decoders and at most one accepts it. Unparsable lines give none instead of
 * throwing, which lets recovery skip them and go on.
 */
#include "core/recording/TranscriptJournal.h"

#include "core/audio/AudioSource.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace orvella::core::TranscriptJournal {

QByteArray encodeEntry(const TranscriptEntry &entry)
{
    QJsonObject object{{"id", entry.id},
                       {"timestamp", entry.timestamp.toUTC().toString(Qt::ISODateWithMs)},
                       {"start", entry.start},
                       {"duration", entry.duration},
                       {"text", entry.text}};
    // Unset optional fields are left out instead of written as null.
    if (entry.source)
        object.insert("source", audioSourceIdentifier(*entry.source));
    if (entry.phase)
        object.insert("phase", *entry.phase == TranscriptEntryPhase::final ? "final" : "live");
    if (entry.speaker)
        object.insert("speaker", *entry.speaker);
    QJsonArray words;
    // Words are stored by position, such as ["hello",1.5,1.9] for text, start and end; decodeEntry
    // relies on this order.
    for (const auto &word : entry.words)
        words.append(QJsonArray{word.text, word.start, word.end});
    object.insert("words", words);
    // Compact output has no line breaks, and a line feed inside the text is escaped, so splitting
    // the journal at '\n' cannot cut an entry.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<TranscriptEntry> decodeEntry(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // A progress note is a JSON object too and would otherwise decode as an empty entry with id 0.
    if (object.contains(QLatin1String("transcribedUntil")))
        return std::nullopt;
    TranscriptEntry entry;
    // Missing or mistyped fields don't reject the line: numbers become 0 and strings empty.
    entry.id = object.value("id").toInt();
    entry.timestamp = QDateTime::fromString(object.value("timestamp").toString(), Qt::ISODateWithMs);
    entry.start = object.value("start").toDouble();
    entry.duration = object.value("duration").toDouble();
    entry.text = object.value("text").toString();
    entry.source = audioSourceFromIdentifier(object.value("source").toString());
    const QString phase = object.value("phase").toString();
    if (phase == QLatin1String("final"))
        entry.phase = TranscriptEntryPhase::final;
    else if (phase == QLatin1String("live"))
        entry.phase = TranscriptEntryPhase::live;
    if (object.value("speaker").isString())
        entry.speaker = object.value("speaker").toString();
    for (const auto &value : object.value("words").toArray()) {
        const QJsonArray parts = value.toArray();
        // Missing parts read as empty text or 0.
        entry.words.append({parts.at(0).toString(), parts.at(1).toDouble(), parts.at(2).toDouble()});
    }
    return entry;
}

QByteArray encodeTranscribedUntil(double seconds)
{
    return QJsonDocument(QJsonObject{{"transcribedUntil", seconds}}).toJson(QJsonDocument::Compact);
}

std::optional<double> decodeTranscribedUntil(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue value = document.object().value(QLatin1String("transcribedUntil"));
    // Zero is valid; -1 or a string gives none, and decodeEntry refuses that line as well.
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() < 0)
        return std::nullopt;
    return value.toDouble();
}

} // namespace orvella::core::TranscriptJournal
