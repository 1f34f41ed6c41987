/*
 * Groups speech segments into one lane per speaker and gives each lane a colour and a list of
 * merged intervals. The constructor does this in passes that build on each other: gather by
 * identity, order the lanes, hand out colours, then sort and merge the intervals. Session labels
 * pick free colours in lane order, so the ordering has to come before the colouring.
 */
#include "core/timeline/SpeakerTimelineModel.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace orvella::core {

SpeakerTimelineModel::SpeakerTimelineModel(const QList<SpeakerTimelineSegment> &segments,
                                           const QList<SpeakerTimelineSegment> &detectedSegments, double currentTime,
                                           std::optional<SpeakerTimelineIdentity> selectedSpeaker,
                                           QList<SpeakerTimelineRangeMarker> rangeMarkers)
    : m_currentTime(std::isfinite(currentTime) ? currentTime : 0.0)
    , m_selectedSpeaker(std::move(selectedSpeaker))
    , m_rangeMarkers(std::move(rangeMarkers))
{
    // A lane while it is being collected: its intervals stand in order of arrival and may overlap.
    struct Gathered
    {
        SpeakerTimelineIdentity identity;
        double firstHeard;
        int order;
        QList<SpeakerTimelineActivity> intervals;
    };
    QList<Gathered> gathered;
    // Maps an identity to its position in gathered; the positions hold only until the lanes are
    // sorted below.
    QHash<SpeakerTimelineIdentity, int> index;
    auto add = [&](const SpeakerTimelineSegment &segment) {
        // NaN bounds would break the ordering the sorts rely on. A speaker with no finite segment
        // gets no lane.
        if (!std::isfinite(segment.start) || !std::isfinite(segment.end))
            return;
        SpeakerTimelineActivity interval;
        interval.start = std::min(segment.start, segment.end);
        interval.end = std::max(segment.start, segment.end);
        interval.source = segment.source;
        interval.kind = segment.speaker.isUnassigned() ? SpeakerActivityKind::unassigned : SpeakerActivityKind::speaker;
        auto found = index.constFind(segment.speaker);
        if (found == index.constEnd()) {
            // The size is read before the append, so it is the position the new entry takes.
            found = index.insert(segment.speaker, int(gathered.size()));
            gathered.append({segment.speaker, interval.start, int(gathered.size()), {}});
        }
        Gathered &lane = gathered[found.value()];
        lane.firstHeard = std::min(lane.firstHeard, interval.start);
        lane.intervals.append(interval);
    };
    for (const auto &segment : segments)
        add(segment);
    for (const auto &segment : detectedSegments)
        add(segment);

    std::stable_sort(gathered.begin(), gathered.end(), [](const Gathered &a, const Gathered &b) {
        // Unassigned speech goes last however early it starts; speakers first heard at the same
        // time keep their order of arrival, transcript before detected activity.
        if (a.identity.isUnassigned() != b.identity.isUnassigned())
            return b.identity.isUnassigned();
        if (a.firstHeard != b.firstHeard)
            return a.firstHeard < b.firstHeard;
        return a.order < b.order;
    });

    // Fixed colours first, so that session labels can avoid them.
    QSet<int> usedPalette;
    for (const auto &lane : gathered) {
        if (!lane.identity.isSessionLabel()) {
            const auto token = SpeakerTimelineColorToken::token(lane.identity);
            m_colors.insert(lane.identity, token);
            if (token.kind() == SpeakerTimelineColorToken::Kind::palette)
                usedPalette.insert(token.paletteIndex());
        }
    }
    for (const auto &lane : gathered) {
        if (!lane.identity.isSessionLabel())
            continue;
        auto token = SpeakerTimelineColorToken::token(lane.identity);
        // A taken colour moves the label on to the next free one, wrapping round: with 8, 9 and 0
        // in use, a label whose text gives 8 ends at 1. Without the size test the search would
        // never end once all ten are taken; the label then shares the colour of its text.
        if (usedPalette.size() < SpeakerTimelineColorToken::kPaletteSize) {
            int index = token.paletteIndex();
            while (usedPalette.contains(index))
                index = (index + 1) % SpeakerTimelineColorToken::kPaletteSize;
            token = SpeakerTimelineColorToken::palette(index);
        }
        usedPalette.insert(token.paletteIndex());
        m_colors.insert(lane.identity, token);
    }

    m_lanes.reserve(gathered.size());
    for (auto &lane : gathered) {
        // With starts ascending, each interval needs comparing only with the last merged one.
        std::stable_sort(lane.intervals.begin(), lane.intervals.end(),
                         [](const SpeakerTimelineActivity &a, const SpeakerTimelineActivity &b) { return a.start < b.start; });
        QList<SpeakerTimelineActivity> merged;
        merged.reserve(lane.intervals.size());
        for (const auto &interval : std::as_const(lane.intervals)) {
            // Touching intervals join too: 0 to 2 and 2 to 3 become 0 to 3. The maximum keeps the
            // longer end when one interval lies inside another.
            if (!merged.isEmpty() && interval.start <= merged.last().end) {
                SpeakerTimelineActivity &last = merged.last();
                last.end = std::max(last.end, interval.end);
                if (last.source != interval.source)
                    last.source.reset(); // both sources speak in this stretch
            } else {
                merged.append(interval);
            }
        }
        m_lanes.append({lane.identity, m_colors.value(lane.identity), std::move(merged)});
    }
}

// The pointer leads into the model's own list, so it must not outlive the model or an assignment
// to it.
const SpeakerTimelineLane *SpeakerTimelineModel::lane(const SpeakerTimelineIdentity &identity) const
{
    for (const auto &lane : m_lanes) {
        if (lane.identity == identity)
            return &lane;
    }
    return nullptr;
}

} // namespace orvella::core
