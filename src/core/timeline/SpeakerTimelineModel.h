#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// One stretch of speech handed to the timeline model, in seconds of the timeline it draws.
struct SpeakerTimelineSegment
{
    SpeakerTimelineIdentity speaker;
    AudioSource source = AudioSource::microphone;
    double start = 0;
    double end = 0;

    bool operator==(const SpeakerTimelineSegment &) const = default;
};

// The timeline's interval type is the speaker activity interval; a lane reads only its start
// and end.
using SpeakerTimelineActivity = SpeakerActivityInterval;

// One row of the speaker timeline: a speaker, its colour and when it speaks.
struct SpeakerTimelineLane
{
    SpeakerTimelineIdentity identity;
    SpeakerTimelineColorToken color;
    QList<SpeakerTimelineActivity> intervals; // ascending, not overlapping

    bool operator==(const SpeakerTimelineLane &) const = default;
};

// A labelled stretch marked on the timeline.
struct SpeakerTimelineRangeMarker
{
    QString label;
    double start = 0;
    double end = 0;

    bool operator==(const SpeakerTimelineRangeMarker &) const = default;
};

// The speaker timeline: one lane per speaker, built from transcript segments and detected
// speaker activity. Lanes appear in the order their speakers are first heard, unassigned speech
// last; a speaker's intervals are the union of its segments and its detected activity. A stored
// speaker and the local user keep their own colours everywhere; session labels take palette
// colours that no other lane of the timeline uses, as long as there are free ones.
class SpeakerTimelineModel
{
public:
    // The empty timeline: no lanes.
    SpeakerTimelineModel() = default;
    SpeakerTimelineModel(const QList<SpeakerTimelineSegment> &segments,
                         const QList<SpeakerTimelineSegment> &detectedSegments, double currentTime,
                         std::optional<SpeakerTimelineIdentity> selectedSpeaker,
                         QList<SpeakerTimelineRangeMarker> rangeMarkers);

    const QList<SpeakerTimelineLane> &lanes() const { return m_lanes; }
    const QHash<SpeakerTimelineIdentity, SpeakerTimelineColorToken> &colors() const { return m_colors; }
    double currentTime() const { return m_currentTime; }
    const std::optional<SpeakerTimelineIdentity> &selectedSpeaker() const { return m_selectedSpeaker; }
    void setSelectedSpeaker(std::optional<SpeakerTimelineIdentity> speaker) { m_selectedSpeaker = std::move(speaker); }
    const QList<SpeakerTimelineRangeMarker> &rangeMarkers() const { return m_rangeMarkers; }

    // The lane of `identity`, none when it has no lane.
    const SpeakerTimelineLane *lane(const SpeakerTimelineIdentity &identity) const;

    bool operator==(const SpeakerTimelineModel &) const = default;

private:
    QList<SpeakerTimelineLane> m_lanes;
    QHash<SpeakerTimelineIdentity, SpeakerTimelineColorToken> m_colors;
    double m_currentTime = 0;
    std::optional<SpeakerTimelineIdentity> m_selectedSpeaker;
    QList<SpeakerTimelineRangeMarker> m_rangeMarkers;
};

} // namespace orvella::core
