// The active timeline: its length and time mapping, the time selection and its link with the
// transcript selection, and whether the timeline edits may run.
#include "viewer/SessionViewerViewModel.h"

#include "core/timeline/ActiveTimeline.h"

#include <algorithm>
#include <cmath>

namespace orvella {

// The position is one on the active timeline, with excluded ranges left out; sourceTime() turns it
// into a point of the recording.
double SessionViewerViewModel::currentPlaybackTime() const
{
    return m_playbackEngine->currentTime();
}

double SessionViewerViewModel::activeDuration() const
{
    return core::ActiveTimeline::activeDuration(m_sourceDuration, m_sourceExclusionRanges);
}

double SessionViewerViewModel::sourceTime(double activeTime) const
{
    return core::ActiveTimeline::sourceTime(activeTime, m_sourceExclusionRanges, m_sourceDuration);
}

// Checks the stored selection afresh at each call, because the active duration can shrink after
// the selection was made. With 60 s active, 50 to 60 passes; once only 55 s are left, the same
// selection gives nullopt.
std::optional<core::ClosedTimeRange> SessionViewerViewModel::validTimelineSelection() const
{
    if (!m_canMutateTimeline || !m_timeSelection)
        return std::nullopt;
    const auto [lower, upper] = *m_timeSelection;
    if (!std::isfinite(lower) || lower < 0 || !std::isfinite(upper) || !(lower < upper) || upper > activeDuration())
        return std::nullopt;
    return m_timeSelection;
}

// Besides being valid, the selection must leave something outside it: of 60 s, 0 to 59 is accepted
// and 0 to 60 is refused. The exact comparison works because selectTimeRange() clamps to this same
// duration.
bool SessionViewerViewModel::canApplyTimelineSelectionMutation() const
{
    if (m_isTimelineMutationInProgress)
        return false;
    const auto selection = validTimelineSelection();
    return selection && (selection->lower > 0 || selection->upper < activeDuration());
}

// Sets the time range first and derives the transcript selection from it. It does not go through
// selectTranscriptSegments(), which would widen the range to the full span of the segments
// touched.
void SessionViewerViewModel::selectTimeRange(core::ClosedTimeRange range)
{
    if (!std::isfinite(range.lower) || !std::isfinite(range.upper))
        return;
    setSelectedTimelineSpeaker(std::nullopt);
    const double duration = activeDuration();
    // The upper bound is raised to the clamped lower one, so the stored range is never reversed.
    // With 60 s active, 70 to 80 becomes 60 to 60, and 30 to 10 becomes 30 to 30.
    const double lower = std::min(duration, std::max(range.lower, 0.0));
    const double upper = std::min(duration, std::max(range.upper, lower));
    setTimeSelection(core::ClosedTimeRange{lower, upper});
    QList<int> overlapping;
    for (const auto &segment : std::as_const(m_segments)) {
        // Strict on both sides, so a segment that merely touches the range stays out: for 5 to 10,
        // one starting at 10 is skipped and one from 9 to 12 is taken.
        if (upper > segment.relativeTime && lower < segment.relativeTime + segment.duration)
            overlapping.append(segment.id);
    }
    m_selection->selectAll(overlapping);
}

// Walking the segments puts the ids in segment order and drops those that match none. The
// selection must be set before the time range is synchronized, which reads it back.
void SessionViewerViewModel::selectTranscriptSegments(const QSet<int> &ids)
{
    setSelectedTimelineSpeaker(std::nullopt);
    QList<int> selected;
    for (const auto &segment : std::as_const(m_segments)) {
        if (ids.contains(segment.id))
            selected.append(segment.id);
    }
    m_selection->selectAll(selected);
    synchronizeTimeSelectionToTranscriptSelection();
}

// Covers the gaps between selected segments too: 5 to 8 and 20 to 25 give 5 to 25. With nothing
// selected the time selection is cleared.
void SessionViewerViewModel::synchronizeTimeSelectionToTranscriptSelection()
{
    std::optional<core::ClosedTimeRange> span;
    for (const auto &segment : std::as_const(m_segments)) {
        if (!m_selection->contains(segment.id))
            continue;
        const double end = segment.relativeTime + segment.duration;
        if (!span)
            span = core::ClosedTimeRange{segment.relativeTime, end};
        else
            span = core::ClosedTimeRange{std::min(span->lower, segment.relativeTime), std::max(span->upper, end)};
    }
    setTimeSelection(span);
}

void SessionViewerViewModel::setSelectionStartAtPlayhead()
{
    const double duration = activeDuration();
    const double start = std::min(duration, std::max(currentPlaybackTime(), 0.0));
    // A playhead beyond the old end wins: selection 10 to 20 with the playhead at 30 becomes the
    // empty range 30 to 30.
    const double end = m_timeSelection ? m_timeSelection->upper : duration;
    selectTimeRange({start, std::max(start, end)});
}

void SessionViewerViewModel::setSelectionEndAtPlayhead()
{
    const double end = std::min(activeDuration(), std::max(currentPlaybackTime(), 0.0));
    const double start = m_timeSelection ? m_timeSelection->lower : 0.0;
    selectTimeRange({std::min(start, end), end});
}

namespace {

bool hasCompleteWordTiming(const core::TranscriptEntry &entry, double sourceDuration)
{
    if (entry.words.isEmpty())
        return false;
    // Starting from 0 also refuses a negative first start. Starts may not go back, but words may
    // overlap: 1.0 to 1.5 followed by 1.4 to 1.8 passes.
    double previousStart = 0;
    for (const auto &word : entry.words) {
        if (word.text.trimmed().isEmpty() || !std::isfinite(word.start) || !std::isfinite(word.end))
            return false;
        if (word.start < previousStart || word.start > word.end || word.end > sourceDuration)
            return false;
        previousStart = word.start;
    }
    return true;
}

} // namespace

// One entry with incomplete timing blocks edits for the whole session; entries without source,
// phase or text do not count. The source duration must be set before this runs, since word ends
// are checked against it.
void SessionViewerViewModel::updateTimelineEligibility(const QList<core::TranscriptEntry> &entries)
{
    bool anyContent = false;
    bool complete = true;
    for (const auto &entry : entries) {
        if (!entry.source || !entry.phase || entry.text.trimmed().isEmpty())
            continue;
        anyContent = true;
        if (!hasCompleteWordTiming(entry, m_sourceDuration)) {
            complete = false;
            break;
        }
    }
    const bool canMutate = anyContent ? complete : m_hasAudio;
    setCanMutateTimeline(canMutate); // also when unchanged: the split eligibility follows it
    setTimelineMutationHelp(canMutate ? std::nullopt
                                      : std::optional<QString>(tr("This session can be selected and played, but it does "
                                                                  "not have complete word timing for timeline edits.",
                                                                  "Help shown when an older session cannot be trimmed")));
}

void SessionViewerViewModel::refreshSplitEligibility(double playhead)
{
    // Both ends are excluded, as a split there would leave one part empty.
    setCanSplitAtPlayhead(m_canMutateTimeline && m_hasAudio && !m_isTimelineMutationInProgress && std::isfinite(playhead)
                          && playhead > 0 && playhead < activeDuration());
}

} // namespace orvella
