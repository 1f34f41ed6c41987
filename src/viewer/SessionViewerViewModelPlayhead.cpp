// Which segment the transcript follows while the session plays.
#include "viewer/SessionViewerViewModel.h"

#include <cmath>

namespace orvella {

void SessionViewerViewModel::refreshActiveSegment(double time)
{
    if (!std::isfinite(time))
        return;
    m_readingTime = std::max(m_readingTime, time);
    QSet<int> speaking;
    for (const auto &segment : std::as_const(m_segments)) {
        if (segment.relativeTime <= time && time < segment.relativeTime + segment.duration)
            speaking.insert(segment.id);
    }
    setSpeakingSegmentIDs(std::move(speaking));
    // The running maximum: a tick that reports an earlier time than one already seen does not
    // move the highlight back; only a position jump does.
    setActiveSegmentId(activeSegmentId(m_segments, m_readingTime));
}

std::optional<int> SessionViewerViewModel::activeSegmentId(const QList<ViewerSegment> &segments, double time)
{
    const ViewerSegment *best = nullptr;
    for (const auto &segment : segments) {
        if (!(segment.relativeTime <= time))
            continue;
        if (!best || segment.relativeTime > best->relativeTime
            || (segment.relativeTime == best->relativeTime && segment.id > best->id))
            best = &segment;
    }
    return best ? std::optional<int>(best->id) : std::nullopt;
}

void SessionViewerViewModel::handlePositionReset()
{
    m_readingTime = 0;
    m_playbackPositionRevision += 1;
    emit playbackPositionRevisionChanged();
}

} // namespace orvella
