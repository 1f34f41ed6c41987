#pragma once

#include <QString>

namespace orvella::core {

// How many speaker lanes the timeline shows without scrolling. The lanes take at most about a
// third of the viewer's detail height (less the range-marker track's 16 points when the timeline
// has markers), in rows of 24 points 3 points apart, and at least one row while there are lanes;
// never more rows than lanes. A height that is not a number, or not above 0, leaves one row; an
// infinite height shows every lane.
struct SpeakerTimelineLayout
{
    static int visibleLaneCount(int laneCount, double detailHeight, bool hasRangeMarkers);
};

// A lane's label: the speaker's display name trimmed, on one line (line breaks and tabs read as
// spaces).
class SpeakerTimelineLabel
{
public:
    explicit SpeakerTimelineLabel(const QString &raw);

    const QString &text() const { return m_text; }

private:
    QString m_text;
};

} // namespace orvella::core
