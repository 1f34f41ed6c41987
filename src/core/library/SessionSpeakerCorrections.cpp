/*
 * Applies the user's speaker corrections to transcript entries and to an analysis, and stores them
 * as JSON. Both applyTo overloads change their argument in place and replace merged speakers by
 * the one they were joined into; only the one for entries also uses the moves of single segments.
 * The local user and the microphone segments are just stored and read back here. Decoding is
 * strict: an invalid identifier or segment number rejects the whole set of corrections.
 */
#include "core/library/SessionSpeakerCorrections.h"

#include "core/library/LibraryErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvella::core {

namespace {

constexpr int correctionsFormatVersion = 1;

// Accepts an identifier with or without the "uuid:" prefix, in either case and with spaces around
// it. Other labels, such as "Speaker 1", and the null identifier give none, so callers leave those
// labels as they are.
std::optional<QUuid> storedSpeakerReference(const QString &label)
{
    QString text = label.trimmed();
    if (text.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        text = text.mid(5).trimmed();
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

// Takes the plain identifier only, without the "uuid:" prefix that storedSpeakerReference strips.
// A value that is not a string reads as empty text and is refused too.
QUuid readUuid(const QJsonValue &value)
{
    const QUuid id = QUuid::fromString(value.toString());
    if (id.isNull())
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker corrections name a speaker that is not valid."));
    return id;
}

// Accepts whole numbers in the range of an int, negative ones included: 3.0 gives 3 and 3.5 is
// refused. The fallback of -1 would pass the range test, so the isDouble test is what catches text
// or a missing value.
int readSegmentId(const QJsonValue &value)
{
    const double number = value.toDouble(-1);
    // Out of the range of an int (or not a number) it is damage: casting it would be undefined.
    if (!value.isDouble() || !(number >= double(std::numeric_limits<int>::min()) && number <= double(std::numeric_limits<int>::max()))
        || number != std::trunc(number))
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker corrections name a segment that is not valid."));
    return int(number);
}

} // namespace

void SessionSpeakerCorrections::applyTo(QList<TranscriptEntry> &entries) const
{
    // Leaves before the loop, whose mutable access would detach a shared list for nothing.
    if (segmentSpeakers.isEmpty() && mergedSpeakers.isEmpty())
        return;
    for (auto &entry : entries) {
        // A segment moved by hand keeps where it was moved, also to a speaker merged earlier.
        const auto corrected = segmentSpeakers.constFind(entry.id);
        if (corrected != segmentSpeakers.constEnd()) {
            // An entry holding no speaker is a correction in itself: it clears the segment's
            // speaker, whereas a segment absent from the map goes on to the merges.
            entry.speaker = corrected.value() ? std::optional<QString>(speakerLabel(*corrected.value())) : std::nullopt;
            continue;
        }
        if (entry.speaker && !mergedSpeakers.isEmpty()) {
            if (const auto speakerId = storedSpeakerReference(*entry.speaker)) {
                // One lookup per entry: with A joined into B and B into C, an entry of A becomes
                // B.
                const auto joined = mergedSpeakers.constFind(*speakerId);
                if (joined != mergedSpeakers.constEnd())
                    entry.speaker = speakerLabel(joined.value());
            }
        }
    }
}

// Rewrites the stored speaker of each detected voice and the labels of the intervals. Voices that
// now share a stored speaker remain separate entries, and the analysis' own labels and suggested
// matches are kept.
void SessionSpeakerCorrections::applyTo(SessionSpeakerBundle &bundle) const
{
    if (mergedSpeakers.isEmpty())
        return;
    for (auto &data : bundle.speakerData) {
        if (!data.knownSpeakerId)
            continue;
        const auto joined = mergedSpeakers.constFind(*data.knownSpeakerId);
        if (joined != mergedSpeakers.constEnd())
            data.knownSpeakerId = joined.value();
    }
    for (auto &interval : bundle.activityIntervals) {
        // Labels that are not identifiers, including the empty one of unassigned speech, are
        // passed over.
        if (const auto speakerId = storedSpeakerReference(interval.speakerId)) {
            const auto joined = mergedSpeakers.constFind(*speakerId);
            if (joined != mergedSpeakers.constEnd())
                interval.speakerId = speakerLabel(joined.value());
        }
    }
}

// {"version": 1, "segmentSpeakers": [[segment, "uuid" | null], ...], "localUser": "uuid" | null,
//  "microphonePersonSegments": [segment, ...], "mergedSpeakers": [["from", "into"], ...]}
// Lists are sorted so that equal corrections are stored as equal bytes.
QByteArray SessionSpeakerCorrections::encode() const
{
    QList<int> segments = segmentSpeakers.keys();
    std::sort(segments.begin(), segments.end());
    QJsonArray speakers;
    for (int segment : segments) {
        const auto &speaker = segmentSpeakers.value(segment);
        // Null records a cleared speaker, which decode tells apart from a segment without a
        // correction.
        speakers.append(QJsonArray{segment, speaker ? QJsonValue(speakerLabel(*speaker)) : QJsonValue()});
    }
    QList<int> microphone(microphonePersonSegments.begin(), microphonePersonSegments.end());
    std::sort(microphone.begin(), microphone.end());
    QJsonArray marked;
    for (int segment : microphone)
        marked.append(segment);
    QList<QUuid> merged = mergedSpeakers.keys();
    std::sort(merged.begin(), merged.end());
    QJsonArray merges;
    for (const QUuid &from : merged)
        merges.append(QJsonArray{speakerLabel(from), speakerLabel(mergedSpeakers.value(from))});
    const QJsonObject object{{"version", correctionsFormatVersion},
                             {"segmentSpeakers", speakers},
                             {"localUser", localUser ? QJsonValue(speakerLabel(*localUser)) : QJsonValue()},
                             {"microphonePersonSegments", marked},
                             {"mergedSpeakers", merges}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

SessionSpeakerCorrections SessionSpeakerCorrections::decode(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A missing version reads as 0 and is therefore refused as well.
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || document.object().value("version").toInt() != correctionsFormatVersion)
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker corrections have an unknown format."));
    const QJsonObject object = document.object();
    SessionSpeakerCorrections attribution;
    for (const auto &value : object.value("segmentSpeakers").toArray()) {
        const QJsonArray pair = value.toArray();
        const int segment = readSegmentId(pair.at(0));
        // Only an explicit null clears the speaker. A pair cut short, such as [7], yields an
        // undefined second value, which is not null, so readUuid throws.
        attribution.segmentSpeakers.insert(segment, pair.at(1).isNull() ? std::nullopt
                                                                        : std::optional<QUuid>(readUuid(pair.at(1))));
    }
    // Null, as encode writes it, and a missing key both mean that no local user is set.
    if (!object.value("localUser").isNull() && !object.value("localUser").isUndefined())
        attribution.localUser = readUuid(object.value("localUser"));
    for (const auto &value : object.value("microphonePersonSegments").toArray())
        attribution.microphonePersonSegments.insert(readSegmentId(value));
    for (const auto &value : object.value("mergedSpeakers").toArray()) {
        const QJsonArray pair = value.toArray();
        // If a speaker is listed twice as merged, the later pair replaces the earlier one.
        attribution.mergedSpeakers.insert(readUuid(pair.at(0)), readUuid(pair.at(1)));
    }
    return attribution;
}

} // namespace orvella::core
