/*
 * Works out how many lane rows fit without scrolling and turns a speaker's name into a one-line
 * label.
 */
#include "core/timeline/SpeakerTimelineLayout.h"

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {
constexpr double kLaneHeight = 24;
constexpr double kLaneSpacing = 3;
constexpr double kRangeMarkerTrackHeight = 16;
} // namespace

int SpeakerTimelineLayout::visibleLaneCount(int laneCount, double detailHeight, bool hasRangeMarkers)
{
    if (laneCount <= 0)
        return 0;
    if (std::isinf(detailHeight) && detailHeight > 0)
        return laneCount;
    // Written as a negation so that NaN, which fails every comparison, also ends here.
    if (!(detailHeight > 0))
        return 1;
    // 600 points with markers leave 200 − 16 = 184; (184 + 3) / 27 is 6.9, so 6 rows.
    const double budget = detailHeight / 3 - (hasRangeMarkers ? kRangeMarkerTrackHeight : 0);
    // n rows take n × 24 + (n − 1) × 3 points.
    const double rows = std::floor((budget + kLaneSpacing) / (kLaneHeight + kLaneSpacing));
    if (!(rows >= 1))
        return 1;
    // The minimum is taken before the cast, so a huge height cannot overflow int.
    return int(std::min<double>(rows, laneCount));
}

SpeakerTimelineLabel::SpeakerTimelineLabel(const QString &raw)
{
    m_text = raw.trimmed();
    for (QChar &c : m_text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
}

} // namespace orvella::core
