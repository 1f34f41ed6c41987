/*
 * Turns one session's speaker record into JSON and back, and derives new records when the analysis
 * is replaced, the session is cut or two sessions are joined. The revision's counter and digest
 * must stay matched to the stored bundle, so a new analysis goes in through replaceAnalysis, which
 * sets all of them together. part and joined therefore set the starting counter first and call
 * replaceAnalysis after it. decode fills the fields directly for the current form, so that loading
 * a record does not count as a change.
 */
#include "core/library/SessionSpeakerRecord.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionSpeakerAttribution.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

// encode writes this number and decode demands it. The earlier form is recognised by its missing
// "revision" key, not by a version.
constexpr int kRecordVersion = 2;

// The knownSpeakerId key is written only when there is one, and attributedFromObject takes its
// absence to mean none.
QJsonObject attributedObject(const AttributedSpeaker &speaker)
{
    QJsonArray segments;
    for (const auto &segment : speaker.segments)
        segments.append(speakerSegmentObject(segment));
    QStringList merged(speaker.mergedSpeakerIds.cbegin(), speaker.mergedSpeakerIds.cend());
    merged.sort(); // the same attribution always writes the same file
    QJsonObject object{{"sessionSpeakerId", speaker.sessionSpeakerId},
                       {"name", speaker.name},
                       {"rememberVoice", speaker.rememberVoice},
                       {"segments", segments},
                       {"isLocalUser", speaker.isLocalUser},
                       {"mergedSpeakerIds", QJsonArray::fromStringList(merged)},
                       {"isManualAssignment", speaker.isManualAssignment}};
    if (speaker.knownSpeakerId)
        object.insert("knownSpeakerId", speaker.knownSpeakerId->toString(QUuid::WithoutBraces));
    return object;
}

// Missing keys, or keys of another type, read as empty text, false or an empty list. The one value
// checked here is knownSpeakerId.
AttributedSpeaker attributedFromObject(const QJsonObject &object)
{
    AttributedSpeaker speaker;
    speaker.sessionSpeakerId = object.value("sessionSpeakerId").toString();
    speaker.name = object.value("name").toString();
    speaker.rememberVoice = object.value("rememberVoice").toBool();
    if (object.contains("knownSpeakerId")) {
        // fromString gives the null id for text it cannot parse, so a damaged id and a stored null
        // id are both refused instead of becoming a speaker.
        const QUuid id = QUuid::fromString(object.value("knownSpeakerId").toString());
        if (id.isNull())
            throw EncryptedContentCorruptedError(QStringLiteral("The speaker attribution is damaged."));
        speaker.knownSpeakerId = id;
    }
    for (const auto &segment : object.value("segments").toArray())
        speaker.segments.append(speakerSegmentFromObject(segment.toObject()));
    speaker.isLocalUser = object.value("isLocalUser").toBool();
    for (const auto &merged : object.value("mergedSpeakerIds").toArray())
        speaker.mergedSpeakerIds.insert(merged.toString());
    speaker.isManualAssignment = object.value("isManualAssignment").toBool();
    return speaker;
}

} // namespace

// Two analyses count as the same when their encoded bytes are the same, so only what
// encodeSpeakerBundle writes can advance a revision.
QByteArray SessionSpeakerRecord::digest(const SessionSpeakerBundle &bundle)
{
    return QCryptographicHash::hash(encodeSpeakerBundle(bundle), QCryptographicHash::Sha256);
}

bool SessionSpeakerRecord::replaceAnalysis(SessionSpeakerBundle next)
{
    const QByteArray nextDigest = digest(next);
    // The digest alone is not enough: a record can carry a revision without a bundle, and must
    // then take the analysis. At counter 4, an equal analysis returns false and stays at 4, while
    // a different one moves to 5.
    if (bundle && revision.digest == nextDigest)
        return false;
    // The flag is read from `next` here, so this has to come before `next` is moved into the
    // bundle.
    revision = {revision.counter + 1, nextDigest, next.analyzedCompressedAudio};
    bundle = std::move(next);
    return true;
}

SessionSpeakerBundle SessionSpeakerRecord::boundTo(SessionSpeakerBundle bundle, const QList<AttributedSpeaker> &attribution)
{
    // A present entry holding none differs from a missing entry. The first clears the analysis'
    // match because the user left that speaker without a stored one; the second leaves the match
    // alone.
    QHash<QString, std::optional<QUuid>> identities;
    for (const auto &speaker : attribution) {
        // Manual assignments say nothing about a detected speaker, so they must not change any
        // match.
        if (speaker.isManualAssignment)
            continue;
        identities.insert(speaker.sessionSpeakerId, speaker.knownSpeakerId);
        for (const QString &merged : speaker.mergedSpeakerIds)
            identities.insert(merged, speaker.knownSpeakerId);
    }
    // The loop pairs ids.at(i) with speakerData[i], so this relies on one id per speaker in the
    // same order. The ids are taken before the loop changes any match.
    const QStringList ids = SessionSpeakerAttribution::speakerIds(bundle);
    for (qsizetype i = 0; i < bundle.speakerData.size(); ++i) {
        const auto found = identities.constFind(ids.at(i));
        if (found == identities.constEnd())
            continue;
        SpeakerSessionData &data = bundle.speakerData[i];
        // This compares with the old match, so it must run before the assignment below. A
        // confirmed match keeps its score.
        if (data.knownSpeakerId != *found)
            data.matchScore.reset(); // the score belonged to the analysis' own match
        data.knownSpeakerId = *found;
    }
    return bundle;
}

// Stored speakers are told apart by id and the others by trimmed name without regard to case,
// keeping the first spelling: "Guest" followed by "guest " gives only "name:Guest". The name of a
// stored speaker is not noted, so an unidentified speaker with the same name still gets a
// reference.
QStringList SessionSpeakerRecord::speakerReferences(const QList<AttributedSpeaker> &attribution)
{
    QStringList references;
    QSet<QUuid> ids;
    QSet<QString> names;
    for (const auto &speaker : attribution) {
        if (speaker.knownSpeakerId) {
            if (!ids.contains(*speaker.knownSpeakerId)) {
                ids.insert(*speaker.knownSpeakerId);
                references.append(QStringLiteral("uuid:") + speaker.knownSpeakerId->toString(QUuid::WithoutBraces));
            }
            continue;
        }
        const QString name = speaker.name.trimmed();
        if (!name.isEmpty() && !names.contains(name.toCaseFolded())) {
            names.insert(name.toCaseFolded());
            references.append(QStringLiteral("name:") + name);
        }
    }
    return references;
}

std::optional<SessionSpeakerRecord> SessionSpeakerRecord::part(const SessionSpeakerRecord &whole,
                                                               std::optional<SessionSpeakerBundle> analysis, double from,
                                                               double to)
{
    SessionSpeakerRecord part;
    // The new part has no bundle yet, so replaceAnalysis always adds one to this counter: a whole
    // at 3 gives a part at 4.
    part.revision = whole.revision;
    if (analysis)
        part.replaceAnalysis(std::move(*analysis));
    else if (whole.bundle)
        part.revision = {whole.revision.counter + 1, {}, false};
    part.skipped = whole.skipped;
    if (whole.attribution) {
        // With `from` at 60, speech at 70 to 75 becomes 10 to 15. Subtracting minus infinity would
        // make every time infinite, hence the zero.
        const double shift = std::isfinite(from) ? from : 0; // an open start moves nothing
        QList<AttributedSpeaker> speakers;
        for (AttributedSpeaker speaker : *whole.attribution) {
            // Noted before the segments are replaced, to tell a speaker who never had speech from
            // one whose speech all lies in the other part. The latter is dropped here, and so is a
            // manual assignment with no segment left.
            const bool hadSpeech = !speaker.segments.isEmpty();
            QList<SpeakerSegment> kept;
            for (SpeakerSegment segment : std::as_const(speaker.segments)) {
                // The start alone decides and the segment is not cut. With a split at 60, speech
                // from 58 to 65 stays whole in the earlier part, and its end may lie past `to`.
                if (segment.start >= from && segment.start < to) {
                    segment.start -= shift;
                    segment.end -= shift;
                    kept.append(segment);
                }
            }
            speaker.segments = kept;
            // A speaker named without speech of its own (merged away, say) holds for both parts.
            if (!kept.isEmpty() || (!hadSpeech && !speaker.isManualAssignment))
                speakers.append(std::move(speaker));
        }
        // Set even when the list is empty, so a part of an attributed session still counts as
        // attributed.
        part.attribution = std::move(speakers);
    }
    // A revision alone is not worth a record.
    if (!part.bundle && !part.attribution && !part.skipped)
        return std::nullopt;
    return part;
}

std::optional<SessionSpeakerRecord> SessionSpeakerRecord::joined(const std::optional<SessionSpeakerRecord> &first,
                                                                 const std::optional<SessionSpeakerRecord> &second,
                                                                 std::optional<SessionSpeakerBundle> analysis, double offset)
{
    if (!first && !second)
        return std::nullopt;
    SessionSpeakerRecord joined;
    // Taking the higher counter puts the joined analysis after both: 3 and 5 give 6 once
    // replaceAnalysis has added one. Without an analysis it stays at 5.
    joined.revision.counter = std::max(first ? first->revision.counter : 0, second ? second->revision.counter : 0);
    if (analysis)
        joined.replaceAnalysis(std::move(*analysis));
    // A side without a record counts as not skipped.
    joined.skipped = first && second && first->skipped && second->skipped;
    // One attributed side is enough to make the joined session attributed; the other side then
    // adds no speakers.
    if ((first && first->attribution) || (second && second->attribution)) {
        QList<AttributedSpeaker> speakers;
        if (first && first->attribution)
            speakers = *first->attribution;
        if (second && second->attribution) {
            // With an offset of 100, speech at 5 to 8 becomes 105 to 108. Speakers are not matched
            // across the two sides, so one present in both appears twice in the list.
            for (AttributedSpeaker speaker : *second->attribution) {
                for (auto &segment : speaker.segments) {
                    segment.start += offset;
                    segment.end += offset;
                }
                speakers.append(std::move(speaker));
            }
        }
        joined.attribution = std::move(speakers);
    }
    return joined;
}

QByteArray SessionSpeakerRecord::encode() const
{
    // The counter is written as text because a JSON number is held as a double, which is exact
    // only up to 2^53. The digest is raw bytes, hence base64.
    QJsonObject root{{"version", kRecordVersion},
                     {"revision",
                      QJsonObject{{"counter", QString::number(revision.counter)},
                                  {"digest", QString::fromLatin1(revision.digest.toBase64())},
                                  {"compressed", revision.analyzedCompressedAudio}}},
                     {"skipped", skipped}};
    if (bundle)
        root.insert("bundle", speakerBundleObject(*bundle));
    // An empty list is written as an empty array, which decode keeps apart from a missing key:
    // attributed to nobody is not the same as never attributed.
    if (attribution) {
        QJsonArray speakers;
        for (const auto &speaker : *attribution)
            speakers.append(attributedObject(speaker));
        root.insert("attribution", speakers);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

SessionSpeakerRecord SessionSpeakerRecord::decode(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker record has an unknown format."));
    const QJsonObject root = document.object();
    SessionSpeakerRecord record;
    // encode always writes this key, so a file without it can only be a bare bundle.
    // replaceAnalysis then works out the digest that such a file does not hold.
    if (!root.contains("revision")) {
        // The earlier form: the analysis alone.
        record.replaceAnalysis(speakerBundleFromObject(root));
        return record;
    }
    if (root.value("version").toInt() != kRecordVersion)
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker record has an unknown format."));
    const QJsonObject revision = root.value("revision").toObject();
    // The conversion gives 0 on failure, so the flag is needed to tell a stored 0 from a missing
    // or unreadable counter.
    bool counted = false;
    record.revision.counter = revision.value("counter").toString().toULongLong(&counted);
    if (!counted)
        throw EncryptedContentCorruptedError(QStringLiteral("The speaker record is damaged."));
    record.revision.digest = QByteArray::fromBase64(revision.value("digest").toString().toLatin1());
    record.revision.analyzedCompressedAudio = revision.value("compressed").toBool();
    if (root.contains("bundle"))
        record.bundle = speakerBundleFromObject(root.value("bundle").toObject());
    if (root.contains("attribution")) {
        QList<AttributedSpeaker> speakers;
        for (const auto &speaker : root.value("attribution").toArray())
            speakers.append(attributedFromObject(speaker.toObject()));
        record.attribution = std::move(speakers);
    }
    record.skipped = root.value("skipped").toBool();
    return record;
}

} // namespace orvella::core
