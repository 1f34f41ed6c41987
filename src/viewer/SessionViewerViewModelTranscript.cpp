// Transcript entries become the viewer's segments.
#include "viewer/SessionViewerViewModel.h"

#include "core/timeline/SessionSpeech.h"

#include <algorithm>

namespace orvella {

void SessionViewerViewModel::replaceSegments(const QList<core::TranscriptEntry> &entries, const QDateTime &sessionStart)
{
    // One time-zone lookup for the start, none per segment.
    const QDateTime start = sessionStart.toUTC();
    const core::SessionSpeechProjection projection = core::SessionSpeech::project(
        entries, start, m_localUserBinding, speakerNameDirectory(), m_microphonePersonSegments);
    QList<ViewerSegment> segments;
    segments.reserve(projection.utterances.size());
    for (const auto &utterance : projection.utterances) {
        ViewerSegment segment;
        segment.id = utterance.id;
        // Milliseconds are the time stamp's own resolution; clamped as a double first, so a
        // damaged time cannot overflow the integer (1e15 ms is some 30,000 years).
        const double milliseconds = std::clamp(utterance.relativeTime * 1000.0, 0.0, 1.0e15);
        segment.timestamp = start.addMSecs(qint64(milliseconds));
        segment.relativeTime = utterance.relativeTime;
        segment.duration = utterance.duration;
        segment.text = utterance.text;
        segment.speakerName = utterance.speakerName;
        segment.speakerIdentity = utterance.speakerIdentity;
        segment.source = utterance.source;
        segment.isSystemAudio = utterance.source == core::AudioSource::systemAudio;
        segment.evidence = utterance.evidence;
        segments.append(std::move(segment));
    }
    setSegments(std::move(segments));
    rebuildSpeakerTimelineBase();
    const double time = currentPlaybackTime();
    refreshActiveSegment(time);
    refreshSplitEligibility(time);
}

} // namespace orvella
