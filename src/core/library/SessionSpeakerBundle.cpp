#include "core/library/SessionSpeakerBundle.h"

#include "core/timeline/ActiveTimeline.h"

#include <cmath>
#include <limits>

namespace orvella::core {

QList<SpeakerActivityInterval> SpeakerActivityInterval::compacted(const SessionExclusionRanges &exclusions) const
{
    if (!std::isfinite(start) || !std::isfinite(end) || end < start)
        return {};
    constexpr double unbounded = std::numeric_limits<double>::infinity();
    auto placed = [&](double from, double to) {
        SpeakerActivityInterval piece = *this;
        piece.start = ActiveTimeline::activeTime(from, exclusions, unbounded);
        piece.end = ActiveTimeline::activeTime(to, exclusions, unbounded);
        return piece;
    };
    QList<SpeakerActivityInterval> pieces;
    double cursor = start;
    for (const auto &range : exclusions) {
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
    if (cursor < end || (start == end && pieces.isEmpty()))
        pieces.append(placed(cursor, end));
    return pieces;
}

} // namespace orvella::core
