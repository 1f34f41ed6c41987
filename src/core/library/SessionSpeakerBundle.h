#pragma once

#include "core/library/TranscriptEntry.h"
#include "core/timeline/SessionExclusionRange.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>
#include <QtGlobal>

#include <optional>

QT_FORWARD_DECLARE_CLASS(QJsonObject)

namespace orvella::core {

// One stretch of one speaker's speech, with what the transcript says in it.
struct SpeakerSegment
{
    QUuid id;
    double start = 0; // seconds from the session start
    double end = 0;
    QString text;

    double duration() const { return end - start; }
    bool operator==(const SpeakerSegment &) const = default;
};

// The stored speaker whose voice profile resembles a detected speaker most.
struct KnownSpeakerMatch
{
    QUuid speakerId;
    QString speakerName;
    float similarityScore = 0;
    // The score passes the confident rule for that profile, and no other speaker of the
    // session resembles the profile more. A match without it is only a suggestion.
    bool isConfident = false;

    bool operator==(const KnownSpeakerMatch &) const = default;
};

// One speaker detected in a session.
struct SpeakerSessionData
{
    QString speakerId;                      // the analysis' label of the speaker in this session
    QList<float> embedding;                 // centroid of the speaker's turns (unit length)
    double totalSpeechDuration = 0;         // seconds
    // Set with a confident match: the stored speaker this speaker is.
    std::optional<QUuid> knownSpeakerId;
    std::optional<double> matchScore;       // similarity of that match
    QString embeddingModelIdentifier;       // the extractor that made `embedding`
    std::optional<AudioSource> source;      // where the voice was heard; none for imports
    QList<SpeakerSegment> segments;
    std::optional<KnownSpeakerMatch> knownSpeakerMatch;
    // The analysis could not confirm this speaker (too little speech to be sure of the voice).
    bool isUnconfirmed = false;

    bool operator==(const SpeakerSessionData &) const = default;
};

enum class SpeakerActivityKind : quint8 { speaker = 0, unassigned = 1 };

// A stretch of speech on the session's source timeline.
struct SpeakerActivityInterval
{
    double start = 0; // seconds from the session start
    double end = 0;
    SpeakerActivityKind kind = SpeakerActivityKind::speaker;
    QString speakerId;                      // empty for unassigned speech
    std::optional<AudioSource> source;

    // The pieces of this stretch that the exclusions leave, placed on the active timeline, in
    // order (none when it lies wholly inside exclusions or is not finite). `exclusions` are
    // canonical ranges of source time.
    QList<SpeakerActivityInterval> compacted(const SessionExclusionRanges &exclusions) const;
    // The part of this stretch inside the closed range `lower`...`upper`, of the same kind and
    // speaker; none when no speech is left: a stretch that only touches the range at one end,
    // one without length, one whose times are not finite, or an empty range.
    std::optional<SpeakerActivityInterval> intersecting(double lower, double upper) const;

    bool operator==(const SpeakerActivityInterval &) const = default;
};

// The speakers the analysis detected in one session.
struct SessionSpeakerBundle
{
    QString sessionId;
    QList<SpeakerSessionData> speakerData;
    QList<SpeakerActivityInterval> activityIntervals;

    // How the analysis was made.
    bool analyzedDuringRecording = false;   // by the recording engine, from each source's own audio
    bool usedVoiceTurns = false;            // turns where the voice changes, not transcript entries
    bool analyzedCompressedAudio = false;   // from retained audio that had been compressed
    bool audioWasIncomplete = false;        // part of the session's audio could not be read

    int speakerCount() const { return int(speakerData.size()); }
    // The voices somebody still has to name: neither a stored speaker nor heard on the
    // microphone, whose speech is the person at this computer's.
    int unknownSpeakerCount() const
    {
        int count = 0;
        for (const auto &data : speakerData)
            count += data.knownSpeakerId || data.source == AudioSource::microphone ? 0 : 1;
        return count;
    }
    bool hasUnknownSpeakers() const { return unknownSpeakerCount() > 0; }
    bool isEmpty() const { return speakerData.isEmpty() && activityIntervals.isEmpty(); }

    bool operator==(const SessionSpeakerBundle &) const = default;
};

// The stored form of a bundle (JSON). Reading accepts bundles written before a field
// existed: a missing field takes its default. Throws EncryptedContentCorruptedError for
// anything that is not a bundle.
QByteArray encodeSpeakerBundle(const SessionSpeakerBundle &bundle);
SessionSpeakerBundle decodeSpeakerBundle(const QByteArray &json);
// The same as JSON values, for records that hold a bundle or segments.
QJsonObject speakerBundleObject(const SessionSpeakerBundle &bundle);
SessionSpeakerBundle speakerBundleFromObject(const QJsonObject &object);
QJsonObject speakerSegmentObject(const SpeakerSegment &segment);
SpeakerSegment speakerSegmentFromObject(const QJsonObject &object);

} // namespace orvella::core
