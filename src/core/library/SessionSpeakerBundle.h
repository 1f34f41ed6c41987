#pragma once

#include "core/library/TranscriptEntry.h"
#include "core/timeline/SessionExclusionRange.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace orvella::core {

// One speaker detected in a session.
struct SpeakerSessionData
{
    QString speakerId;                      // the analysis' label of the speaker in this session
    QList<float> embedding;
    double totalSpeechDuration = 0;         // seconds
    std::optional<QUuid> knownSpeakerId;    // matched stored speaker, if any
    std::optional<double> matchScore;       // similarity of that match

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

    bool operator==(const SpeakerActivityInterval &) const = default;
};

// The speakers the analysis detected in one session.
struct SessionSpeakerBundle
{
    QString sessionId;
    QList<SpeakerSessionData> speakerData;
    QList<SpeakerActivityInterval> activityIntervals;

    int speakerCount() const { return int(speakerData.size()); }
    int unknownSpeakerCount() const
    {
        int count = 0;
        for (const auto &data : speakerData)
            count += data.knownSpeakerId ? 0 : 1;
        return count;
    }
    bool hasUnknownSpeakers() const { return unknownSpeakerCount() > 0; }
    bool isEmpty() const { return speakerData.isEmpty() && activityIntervals.isEmpty(); }

    bool operator==(const SessionSpeakerBundle &) const = default;
};

} // namespace orvella::core
