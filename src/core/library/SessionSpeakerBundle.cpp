/*
 * Cuts stretches of speech to the parts of a session that count, and turns a whole speaker
 * analysis into compact JSON and back. Encoding goes through speakerBundleObject and decoding
 * through speakerBundleFromObject, so the keys used in these two must stay in step. Optional
 * values are left out when unset, and the reader turns their absence back into none. JSON that
 * does not parse and numbers too large for a float raise EncryptedContentCorruptedError.
 */
#include "core/library/SessionSpeakerBundle.h"

#include "core/timeline/ActiveTimeline.h"
#include "core/library/LibraryErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvella::core {

// Walks the exclusions once with a cursor at the first time not yet dealt with, which needs the
// ranges sorted and free of overlap. A stretch from 10 to 30 with 15 to 20 excluded is cut into 10
// to 15 and 20 to 30 in source time, which become 10 to 15 and 15 to 25 on the active timeline.
QList<SpeakerActivityInterval> SpeakerActivityInterval::compacted(const SessionExclusionRanges &exclusions) const
{
    if (!std::isfinite(start) || !std::isfinite(end) || end < start)
        return {};
    constexpr double unbounded = std::numeric_limits<double>::infinity();
    // Copies the whole stretch first, so a piece keeps its kind, speaker and source and only the
    // times change.
    auto placed = [&](double from, double to) {
        SpeakerActivityInterval piece = *this;
        piece.start = ActiveTimeline::activeTime(from, exclusions, unbounded);
        piece.end = ActiveTimeline::activeTime(to, exclusions, unbounded);
        return piece;
    };
    QList<SpeakerActivityInterval> pieces;
    double cursor = start;
    for (const auto &range : exclusions) {
        // A range that ends before the cursor, or right at it, takes nothing from what is left.
        if (range.end <= cursor)
            continue;
        if (range.start >= end)
            break;
        if (range.start > cursor)
            pieces.append(placed(cursor, range.start));
        cursor = range.end;
        if (cursor >= end)
            return pieces;
    }
    // The second test keeps a stretch without length: a point at 12 survives when no range covers
    // it or when one starts or ends at exactly 12, while a range from 10 to 15 has already made
    // the loop return nothing.
    if (cursor < end || (start == end && pieces.isEmpty()))
        pieces.append(placed(cursor, end));
    return pieces;
}

std::optional<SpeakerActivityInterval> SpeakerActivityInterval::intersecting(double lower, double upper) const
{
    // A NaN bound is refused here because std::max and std::min would return the stretch's own
    // time and silently ignore it. An infinite bound is accepted and leaves that side open.
    if (!std::isfinite(start) || !std::isfinite(end) || std::isnan(lower) || std::isnan(upper))
        return std::nullopt;
    const double from = std::max(start, lower);
    const double to = std::min(end, upper);
    // A stretch from 10 to 20 against 15 to 30 gives 15 to 20; against 20 to 30 both ends become
    // 20, so nothing is left. The same test drops a reversed range.
    if (!(to > from))
        return std::nullopt;
    SpeakerActivityInterval piece = *this;
    piece.start = from;
    piece.end = to;
    return piece;
}

namespace {

constexpr int kFormatVersion = 1;

QJsonArray floats(const QList<float> &values)
{
    QJsonArray array;
    for (float value : values)
        array.append(double(value));
    return array;
}

// A missing key means no known source, as for imports. With the key present, 1 is system audio and
// any other value is read as the microphone, so the numbers of AudioSource belong to the stored
// form.
std::optional<AudioSource> sourceFrom(const QJsonObject &object)
{
    if (!object.contains("source"))
        return std::nullopt;
    return object.value("source").toInt() == 1 ? AudioSource::systemAudio : AudioSource::microphone;
}

} // namespace

QJsonObject speakerSegmentObject(const SpeakerSegment &segment)
{
    return QJsonObject{{"id", segment.id.toString(QUuid::WithoutBraces)},
                       {"start", segment.start},
                       {"end", segment.end},
                       {"text", segment.text}};
}

// Does not throw: an unreadable identifier becomes a null one, and missing times or text become 0
// or empty. The values are given in the order SpeakerSegment declares its fields, so reordering
// those would mix up start and end.
SpeakerSegment speakerSegmentFromObject(const QJsonObject &segment)
{
    return {QUuid::fromString(segment.value("id").toString()), segment.value("start").toDouble(),
            segment.value("end").toDouble(), segment.value("text").toString()};
}

QByteArray encodeSpeakerBundle(const SessionSpeakerBundle &bundle)
{
    return QJsonDocument(speakerBundleObject(bundle)).toJson(QJsonDocument::Compact);
}

QJsonObject speakerBundleObject(const SessionSpeakerBundle &bundle)
{
    QJsonArray speakers;
    for (const auto &data : bundle.speakerData) {
        QJsonObject object{{"speakerId", data.speakerId},
                           {"embedding", floats(data.embedding)},
                           {"totalSpeechDuration", data.totalSpeechDuration}};
        if (!data.embeddingModelIdentifier.isEmpty())
            object.insert("embeddingModel", data.embeddingModelIdentifier);
        // Tested for presence, not for value, so a source whose number is 0 is still written and
        // stays distinct from none.
        if (data.source)
            object.insert("source", int(*data.source));
        if (!data.segments.isEmpty()) {
            QJsonArray segments;
            for (const auto &segment : data.segments)
                segments.append(speakerSegmentObject(segment));
            object.insert("segments", segments);
        }
        if (data.knownSpeakerMatch)
            object.insert("knownSpeakerMatch",
                          QJsonObject{{"speakerId", data.knownSpeakerMatch->speakerId.toString(QUuid::WithoutBraces)},
                                      {"speakerName", data.knownSpeakerMatch->speakerName},
                                      {"score", double(data.knownSpeakerMatch->similarityScore)},
                                      {"confident", data.knownSpeakerMatch->isConfident}});
        if (data.knownSpeakerId)
            object.insert("knownSpeakerId", data.knownSpeakerId->toString(QUuid::WithoutBraces));
        if (data.matchScore)
            object.insert("matchScore", *data.matchScore);
        // Written only when true; the reader takes a missing key as false.
        if (data.isUnconfirmed)
            object.insert("unconfirmed", true);
        speakers.append(object);
    }
    QJsonArray intervals;
    for (const auto &interval : bundle.activityIntervals) {
        QJsonObject object{{"start", interval.start},
                           {"end", interval.end},
                           {"kind", int(interval.kind)},
                           {"speakerId", interval.speakerId}};
        if (interval.source)
            object.insert("source", int(*interval.source));
        intervals.append(object);
    }
    return QJsonObject{{"version", kFormatVersion},
                       {"sessionId", bundle.sessionId},
                       {"speakerData", speakers},
                       {"activityIntervals", intervals},
                       {"analyzedDuringRecording", bundle.analyzedDuringRecording},
                       {"usedVoiceTurns", bundle.usedVoiceTurns},
                       {"analyzedCompressedAudio", bundle.analyzedCompressedAudio},
                       {"audioWasIncomplete", bundle.audioWasIncomplete}};
}

SessionSpeakerBundle decodeSpeakerBundle(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Refuses only broken JSON or a root that is not an object. Missing fields are left to
    // speakerBundleFromObject, which gives them defaults.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker analysis has an unknown format."));
    return speakerBundleFromObject(document.object());
}

namespace {

// A stored number that a float field takes: beyond a float's range it would turn into
// infinity and poison every comparison made with it.
float storedFloat(double value)
{
    // The check comes before the cast because converting a double outside a float's range is
    // undefined. For example 1e39 is a valid double but lies above the float limit of about
    // 3.4e38.
    if (!std::isfinite(value) || std::abs(value) > std::numeric_limits<float>::max())
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker analysis is damaged."));
    return float(value);
}

} // namespace

SessionSpeakerBundle speakerBundleFromObject(const QJsonObject &root)
{
    SessionSpeakerBundle bundle;
    bundle.sessionId = root.value("sessionId").toString();
    for (const auto &value : root.value("speakerData").toArray()) {
        const QJsonObject object = value.toObject();
        SpeakerSessionData data;
        data.speakerId = object.value("speakerId").toString();
        for (const auto &number : object.value("embedding").toArray())
            data.embedding.append(storedFloat(number.toDouble()));
        data.embeddingModelIdentifier = object.value("embeddingModel").toString();
        data.totalSpeechDuration = object.value("totalSpeechDuration").toDouble();
        data.source = sourceFrom(object);
        for (const auto &entry : object.value("segments").toArray())
            data.segments.append(speakerSegmentFromObject(entry.toObject()));
        // Presence of the key decides, so a speaker without a match stays apart from one whose
        // match has a score of 0.
        if (object.contains("knownSpeakerMatch")) {
            const QJsonObject match = object.value("knownSpeakerMatch").toObject();
            data.knownSpeakerMatch = KnownSpeakerMatch{QUuid::fromString(match.value("speakerId").toString()),
                                                       match.value("speakerName").toString(),
                                                       storedFloat(match.value("score").toDouble()),
                                                       match.value("confident").toBool()};
        }
        if (object.contains("knownSpeakerId"))
            data.knownSpeakerId = QUuid::fromString(object.value("knownSpeakerId").toString());
        if (object.contains("matchScore"))
            data.matchScore = object.value("matchScore").toDouble();
        data.isUnconfirmed = object.value("unconfirmed").toBool();
        bundle.speakerData.append(std::move(data));
    }
    for (const auto &value : root.value("activityIntervals").toArray()) {
        const QJsonObject object = value.toObject();
        SpeakerActivityInterval interval;
        interval.start = object.value("start").toDouble();
        interval.end = object.value("end").toDouble();
        // Only 1 means unassigned; a missing or other number is read as a speaker's speech.
        interval.kind = object.value("kind").toInt() == 1 ? SpeakerActivityKind::unassigned : SpeakerActivityKind::speaker;
        interval.speakerId = object.value("speakerId").toString();
        interval.source = sourceFrom(object);
        bundle.activityIntervals.append(interval);
    }
    bundle.analyzedDuringRecording = root.value("analyzedDuringRecording").toBool();
    bundle.usedVoiceTurns = root.value("usedVoiceTurns").toBool();
    bundle.analyzedCompressedAudio = root.value("analyzedCompressedAudio").toBool();
    bundle.audioWasIncomplete = root.value("audioWasIncomplete").toBool();
    return bundle;
}

} // namespace orvella::core
