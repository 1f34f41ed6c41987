/*
 * Converts between positions in a recording and positions in the same recording with some ranges
 * cut out, and cleans the lists of cuts this arithmetic relies on. The conversions use the ranges
 * without checking them, so a list has to pass through canonicalRanges, which throws on a bad
 * range, or validatedStoredRanges, which drops it, beforehand. placeOnActiveTimeline builds on
 * activeTime to move transcript entries, while sourceIntervals goes the other way and splits an
 * active stretch at the cuts.
 */
#include "core/timeline/ActiveTimeline.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvella::core {

SessionExclusionRangeError::SessionExclusionRangeError(Kind kind)
    : OrvellaError(QCoreApplication::translate("SessionExclusionRange",
                                               "The selected part of the timeline is not a valid range.",
                                               "Error of a timeline range that is not finite or does not end after it starts"))
    , m_kind(kind)
{
}

namespace ActiveTimeline {

double finiteDuration(double seconds)
{
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
}

double activeDuration(double sourceDuration, const SessionExclusionRanges &ranges)
{
    double active = sourceDuration;
    for (const auto &range : ranges)
        active -= range.end - range.start;
    return active > 0 ? active : 0.0;
}

double sourceTime(double activeTime, const SessionExclusionRanges &ranges, double sourceDuration)
{
    const double clamped = activeTime > 0 ? activeTime : 0.0; // NaN counts as 0 too
    double remaining = std::min(activeDuration(sourceDuration, ranges), clamped);
    double cursor = 0;
    for (const auto &range : ranges) {
        const double gap = range.start - cursor;
        // The comparison is strict, so a time on a cut's start moves on to its end. With 10–20
        // cut, active 10 gives 20, and active 12 uses up the gap of 10 and gives 20 + 2 = 22.
        if (remaining < gap)
            return cursor + remaining;
        cursor = range.end;
        remaining -= gap;
    }
    return std::min(sourceDuration, cursor + remaining);
}

double activeTime(double sourceTime, const SessionExclusionRanges &ranges, double sourceDuration)
{
    if (std::isnan(sourceTime))
        sourceTime = 0;
    double total = 0;
    double before = 0;
    for (const auto &range : ranges) {
        total += range.end - range.start;
        // Only ranges that are fully past count. In 30 seconds with 10–20 cut, 25 maps to 15, yet
        // 15 stays 15 although 20 maps to 10, which is why placeOnActiveTimeline first runs its
        // points through outsideExclusions.
        if (range.end <= sourceTime)
            before += range.end - range.start;
    }
    return std::min(std::max(sourceDuration - total, 0.0), std::max(sourceTime - before, 0.0));
}

bool isValidRange(const SessionExclusionRange &range)
{
    return std::isfinite(range.start) && std::isfinite(range.end) && range.start >= 0 && range.start < range.end;
}

SessionExclusionRanges canonicalRanges(SessionExclusionRanges ranges)
{
    for (const auto &range : ranges) {
        // A NaN start would break the ordering std::stable_sort requires, so this check has to
        // come before the sort.
        if (!std::isfinite(range.start) || !std::isfinite(range.end))
            throw SessionExclusionRangeError::invalidRange();
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const SessionExclusionRange &a, const SessionExclusionRange &b) { return a.start < b.start; });
    SessionExclusionRanges merged;
    merged.reserve(ranges.size());
    for (const auto &range : ranges) {
        // Thanks to the sorting, comparing with the last merged range is enough. 0–5, 5–8 and 6–7
        // become 0–8; the maximum keeps the contained 6–7 from shortening it.
        if (!merged.isEmpty() && range.start <= merged.last().end)
            merged.last().end = std::max(range.end, merged.last().end);
        else
            merged.append(range);
    }
    // Every output range is checked, not only the merged ones: a single reversed or negative
    // range would otherwise pass through into the stored list.
    for (const auto &range : merged) {
        if (!isValidRange(range))
            throw SessionExclusionRangeError::invalidRange();
    }
    return merged;
}

SessionExclusionRanges validatedStoredRanges(const SessionExclusionRanges &stored, int *dropped)
{
    SessionExclusionRanges kept;
    int droppedCount = 0;
    for (const auto &range : stored) {
        // The comparison is with the last kept range, so a dropped one affects nothing after it:
        // of 0–10, 5–20 and 12–15 only the second goes.
        if (!isValidRange(range) || (!kept.isEmpty() && range.start < kept.last().end)) {
            ++droppedCount;
            continue;
        }
        if (!kept.isEmpty() && range.start == kept.last().end)
            kept.last().end = range.end;
        else
            kept.append(range);
    }
    if (dropped)
        *dropped = droppedCount;
    return kept;
}

qsizetype sampleIndex(double seconds, double rate, qsizetype count)
{
    const double position = seconds * rate;
    if (!(position > 0)) // also NaN
        return 0;
    // Converting a double too large for the integer type is undefined, so the limit is tested
    // before the cast. The result may equal count, one past the last sample.
    if (position >= double(count))
        return count;
    return qsizetype(position);
}

namespace {

// A point inside an excluded stretch [start, end) counts as the stretch's edge; both edges map
// to the same active time.
double outsideExclusions(double seconds, const SessionExclusionRanges &ranges)
{
    for (const auto &range : ranges) {
        if (range.start <= seconds && seconds < range.end)
            return range.start;
    }
    return seconds;
}

} // namespace

QList<TranscriptEntry> placeOnActiveTimeline(QList<TranscriptEntry> entries, const SessionExclusionRanges &ranges)
{
    if (ranges.isEmpty())
        return entries;
    // With an infinite duration activeTime subtracts the cuts without capping the result at a
    // recording length, which is not known here.
    constexpr double unbounded = std::numeric_limits<double>::infinity();
    QList<TranscriptEntry> placed;
    placed.reserve(entries.size());
    for (auto &entry : entries) {
        // Such times cannot be mapped, so the entry passes through unchanged;
        // SessionSpeech::project can still place one without a finite start by its time stamp.
        if (!std::isfinite(entry.start) || !std::isfinite(entry.duration)) {
            placed.append(std::move(entry));
            continue;
        }
        const double start = entry.start;
        const double end = start + std::max(entry.duration, 0.0);
        const bool hidden = std::any_of(ranges.begin(), ranges.end(), [&](const SessionExclusionRange &range) {
            return range.start <= start && start < range.end && end <= range.end;
        });
        if (hidden)
            continue;
        // With 10–20 cut, an entry from 8 to 25 gets 8 to 15 and lasts 7, and one from 15 to 25
        // gets 10 to 15 and lasts 5.
        const double activeStart = activeTime(outsideExclusions(start, ranges), ranges, unbounded);
        const double activeEnd = activeTime(outsideExclusions(end, ranges), ranges, unbounded);
        entry.start = activeStart;
        entry.duration = std::max(activeEnd - activeStart, 0.0);
        placed.append(std::move(entry));
    }
    return placed;
}

QList<TimeInterval> sourceIntervals(double activeStart, double activeEnd, const SessionExclusionRanges &ranges,
                                    double sourceDuration)
{
    QList<TimeInterval> pieces;
    if (!std::isfinite(activeStart) || !std::isfinite(activeEnd) || !(activeStart < activeEnd))
        return pieces;
    const double duration = finiteDuration(sourceDuration);
    // Walk the kept parts of the recording, each covering active time from `activeCursor` on.
    double cursor = 0;
    double activeCursor = 0;
    // Adds the part of the wanted stretch that falls between cursor and keptEnd, then advances
    // activeCursor only; the loop moves cursor past the cut. For 30 seconds with 10–20 cut, active
    // 5 to 15 yields 5–10 and 20–25.
    auto keep = [&](double keptEnd) {
        const double length = std::max(keptEnd - cursor, 0.0);
        const double from = std::max(activeStart, activeCursor);
        const double to = std::min(activeEnd, activeCursor + length);
        if (from < to)
            pieces.append({cursor + (from - activeCursor), cursor + (to - activeCursor)});
        activeCursor += length;
    };
    for (const auto &range : ranges) {
        if (range.start >= duration)
            break;
        keep(range.start);
        cursor = range.end;
    }
    if (cursor < duration)
        keep(duration);
    return pieces;
}

} // namespace ActiveTimeline
} // namespace orvella::core
