/*
 * Writes a session's transcript as a JSON document and reads it back with strict checks. toJson
 * turns optional values, dates and times into forms that the field helpers used by fromJson
 * accept, so the two directions have to be changed together. fromJson checks the syntax, then the
 * format name, then the version, and only after that the content. A failed check throws
 * ExportError, so a caller gets either a complete bundle or none.
 */
#include "core/exporting/TranscriptBundle.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("SessionExporter", text, comment);
}

// Shared exit for malformed input. Because it never returns, the helpers can go on after the call
// as if their check had passed.
[[noreturn]] void damaged()
{
    throw ExportError(tr("The file is not a readable transcript bundle.", "Error reading a transcript bundle"));
}

// Keeps missing text apart from empty text: the first is written as null, the second as an empty
// string, and optionalTextField restores the same difference.
QJsonValue optionalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// An invalid moment becomes null, which dateField turns back into an invalid QDateTime.
QJsonValue dateValue(const QDateTime &moment)
{
    if (!moment.isValid())
        return QJsonValue(QJsonValue::Null);
    // The offset is kept so the bundle tells the local time of the recording.
    return moment.toOffsetFromUtc(moment.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// JSON has no value for infinity or NaN; such a time is written as 0.
double finite(double value)
{
    // numberField accepts nothing but finite numbers, so the 0 also keeps the written bundle
    // readable.
    return std::isfinite(value) ? value : 0.0;
}

// ---- Reading, strictly: a field of the wrong type is damage, not a default ----

QJsonObject objectField(const QJsonObject &object, const char *key)
{
    // A missing key gives an undefined value, which fails the type test as well. Absence is
    // therefore damage here and in the array, text and number helpers.
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isObject())
        damaged();
    return value.toObject();
}

QJsonArray arrayField(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isArray())
        damaged();
    return value.toArray();
}

QString textField(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        damaged();
    return value.toString();
}

// The lenient case: a missing key and null both mean no value. A value of another type, such as a
// number, is still damage.
std::optional<QString> optionalTextField(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        damaged();
    return value.toString();
}

double numberField(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        damaged();
    return value.toDouble();
}

int integerField(const QJsonObject &object, const char *key)
{
    const double number = numberField(object, key);
    // JSON numbers arrive as doubles, so 3.0 passes and 3.5 is rejected. The range is checked
    // before the cast, because casting a double that does not fit in an int is undefined.
    if (number != std::floor(number) || std::abs(number) > 2147483647.0)
        damaged();
    return int(number);
}

QDateTime dateField(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // Only an explicit null stands for no date. A missing key is undefined rather than null, so it
    // fails the string test below, unlike in optionalTextField.
    if (value.isNull())
        return QDateTime();
    if (!value.isString())
        damaged();
    const QDateTime moment = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!moment.isValid())
        damaged();
    return moment;
}

} // namespace

QByteArray TranscriptBundle::toJson() const
{
    QJsonObject session{{QStringLiteral("id"), metadata.id},
                        {QStringLiteral("title"), optionalText(metadata.title)},
                        {QStringLiteral("startedAt"), dateValue(metadata.startedAt)},
                        {QStringLiteral("duration"), finite(metadata.duration)},
                        {QStringLiteral("comment"), optionalText(metadata.comment)}};

    QJsonArray speakerArray;
    for (const auto &speaker : speakers) {
        // The speaker's own id is written, not its key in the map. fromJson uses that id as the
        // key again, so key and id must agree for a bundle to survive the round trip.
        speakerArray.append(QJsonObject{
            {QStringLiteral("id"), speaker.id},
            {QStringLiteral("name"), speaker.name},
            {QStringLiteral("storedSpeakerId"),
             speaker.storedSpeakerId ? QJsonValue(speaker.storedSpeakerId->toString(QUuid::WithoutBraces))
                                     : QJsonValue(QJsonValue::Null)}});
    }

    QJsonArray entryArray;
    for (const auto &entry : entries) {
        QJsonArray words;
        for (const auto &word : entry.words) {
            words.append(QJsonObject{{QStringLiteral("text"), word.text},
                                     {QStringLiteral("start"), finite(word.start)},
                                     {QStringLiteral("end"), finite(word.end)}});
        }
        // Null stays in place when the entry has no source. The two names must match those
        // compared in fromJson, which rejects others; the same holds for the phase below.
        QJsonValue source(QJsonValue::Null);
        if (entry.source)
            source = *entry.source == AudioSource::microphone ? QStringLiteral("microphone") : QStringLiteral("systemAudio");
        QJsonValue phase(QJsonValue::Null);
        if (entry.phase)
            phase = *entry.phase == TranscriptEntryPhase::final ? QStringLiteral("final") : QStringLiteral("live");
        // The words array is written even when it is empty, because fromJson treats a missing one
        // as damage.
        entryArray.append(QJsonObject{{QStringLiteral("id"), entry.id},
                                      {QStringLiteral("timestamp"), dateValue(entry.timestamp)},
                                      {QStringLiteral("start"), finite(entry.start)},
                                      {QStringLiteral("duration"), finite(entry.duration)},
                                      {QStringLiteral("source"), source},
                                      {QStringLiteral("phase"), phase},
                                      {QStringLiteral("speaker"), optionalText(entry.speaker)},
                                      {QStringLiteral("text"), entry.text},
                                      {QStringLiteral("words"), words}});
    }

    // fromJson does not look at keys it does not know, so an added key leaves it working. Renaming
    // or retyping a key that it requires makes existing bundles unreadable.
    const QJsonObject root{{QStringLiteral("format"), formatName()},
                           {QStringLiteral("version"), currentVersion},
                           {QStringLiteral("application"), QJsonObject{{QStringLiteral("version"), appVersion}}},
                           {QStringLiteral("session"), session},
                           {QStringLiteral("speakers"), speakerArray},
                           {QStringLiteral("entries"), entryArray}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

TranscriptBundle TranscriptBundle::fromJson(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        damaged();
    const QJsonObject root = document.object();
    // A missing or non-text format gives an empty string here, which differs from the format name
    // and so counts as damage too.
    if (root.value(QStringLiteral("format")).toString() != formatName())
        damaged();
    const int version = integerField(root, "version");
    // Tested before other content is read, since a newer layout could fail the checks below and be
    // reported as damage. With currentVersion at 1, version 2 gets this message and version 0
    // counts as damaged.
    if (version > currentVersion)
        throw ExportError(tr("This transcript bundle was made by a newer version of the application.",
                             "Error reading a transcript bundle"));
    if (version < 1)
        damaged();

    // Filled step by step, but local until the end, so an exception halfway discards it.
    TranscriptBundle bundle;
    bundle.appVersion = textField(objectField(root, "application"), "version");

    const QJsonObject session = objectField(root, "session");
    bundle.metadata.id = textField(session, "id");
    bundle.metadata.title = optionalTextField(session, "title");
    bundle.metadata.startedAt = dateField(session, "startedAt");
    bundle.metadata.duration = numberField(session, "duration");
    bundle.metadata.comment = optionalTextField(session, "comment");

    for (const auto &value : arrayField(root, "speakers")) {
        if (!value.isObject())
            damaged();
        const QJsonObject object = value.toObject();
        BundleSpeaker speaker;
        speaker.id = textField(object, "id");
        speaker.name = textField(object, "name");
        if (const auto stored = optionalTextField(object, "storedSpeakerId")) {
            const QUuid uuid = QUuid::fromString(*stored);
            // fromString reports text it cannot parse as a null id, so this test catches malformed
            // ids. A missing or null field skips the block and leaves the speaker without a stored
            // one.
            if (uuid.isNull())
                damaged();
            speaker.storedSpeakerId = uuid;
        }
        bundle.speakers.insert(speaker.id, speaker);
    }

    for (const auto &value : arrayField(root, "entries")) {
        if (!value.isObject())
            damaged();
        const QJsonObject object = value.toObject();
        TranscriptEntry entry;
        entry.id = integerField(object, "id");
        entry.timestamp = dateField(object, "timestamp");
        entry.start = numberField(object, "start");
        entry.duration = numberField(object, "duration");
        // No source is valid and leaves the field unset, but an unknown name is damage, so a
        // misspelt source is not silently lost.
        if (const auto source = optionalTextField(object, "source")) {
            if (*source == QLatin1String("microphone"))
                entry.source = AudioSource::microphone;
            else if (*source == QLatin1String("systemAudio"))
                entry.source = AudioSource::systemAudio;
            else
                damaged();
        }
        if (const auto phase = optionalTextField(object, "phase")) {
            if (*phase == QLatin1String("final"))
                entry.phase = TranscriptEntryPhase::final;
            else if (*phase == QLatin1String("live"))
                entry.phase = TranscriptEntryPhase::live;
            else
                damaged();
        }
        entry.speaker = optionalTextField(object, "speaker");
        entry.text = textField(object, "text");
        // Word times need only be finite numbers; their order and their fit within the entry are
        // not checked here.
        for (const auto &wordValue : arrayField(object, "words")) {
            if (!wordValue.isObject())
                damaged();
            const QJsonObject word = wordValue.toObject();
            entry.words.append(TranscriptWord{textField(word, "text"), numberField(word, "start"), numberField(word, "end")});
        }
        // Entries keep the order of the file, and repeated ids are not rejected.
        bundle.entries.append(entry);
    }
    return bundle;
}

} // namespace orvella::core
