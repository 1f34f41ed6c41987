#pragma once

#include "core/library/TranscriptEntry.h"
#include "core/timeline/SessionExclusionRange.h"
#include "core/timeline/TimeRange.h"

#include <QtGlobal>

namespace orvella::core {

// The two time axes of a stored session, as pure functions shared by the session store and
// the viewer. Source time is a position in the recorded audio; active time is a position on the
// active timeline, the recording with the exclusion ranges cut out. All times are seconds.
namespace ActiveTimeline {

inline constexpr int kSampleRate = 16000;

// A stored or measured duration as a usable number: not finite or negative counts as 0.
double finiteDuration(double seconds);

// `sourceDuration` less the summed lengths of the ranges, never below 0. No range is clipped
// to the duration first.
double activeDuration(double sourceDuration, const SessionExclusionRanges &ranges);

// Active -> source over canonical ranges. A time on the end of a kept stretch maps to the end
// of the exclusion that follows it; the result is clamped to 0...sourceDuration.
double sourceTime(double activeTime, const SessionExclusionRanges &ranges, double sourceDuration);

// Source -> active: min(max(d - total, 0), max(s - before, 0)), where `before` sums the ranges
// that end at or before s. A time inside an exclusion is not moved to its start.
double activeTime(double sourceTime, const SessionExclusionRanges &ranges, double sourceDuration);

// Whether a range may stand in an exclusion list: finite bounds and 0 <= start < end.
bool isValidRange(const SessionExclusionRange &range);

// Sorted by start (stable), overlapping and touching ranges merged. Every resulting range must
// be valid, else SessionExclusionRangeError::invalidRange is thrown (also for any bound that is
// not a number, which could not be ordered).
SessionExclusionRanges canonicalRanges(SessionExclusionRanges ranges);

// Ranges as read from storage, made safe to use: ranges that are not valid, or that start
// before the previous kept range ends (unsorted or overlapping), are dropped and counted in
// `dropped`; a range that starts exactly where the previous one ends is joined to it.
SessionExclusionRanges validatedStoredRanges(const SessionExclusionRanges &stored, int *dropped = nullptr);

// Sample index of a time: Int(seconds × rate) truncated toward zero and clamped to 0...count.
// The clamping happens on the double, so huge or non-finite times never overflow.
qsizetype sampleIndex(double seconds, double rate, qsizetype count);

// Transcript entries placed on the active timeline: an entry lying wholly inside an excluded
// stretch is left out; the start and end of the others are mapped to active time, a point
// inside an exclusion counting as the exclusion's edge. Word timings stay in source time.
QList<TranscriptEntry> placeOnActiveTimeline(QList<TranscriptEntry> entries, const SessionExclusionRanges &ranges);

// The stretches of source time that the active stretch activeStart..activeEnd plays: one
// per kept part of the recording it crosses, in order, none of zero length. Bounds are clamped
// to the active timeline; a stretch that is empty or not finite plays nothing.
QList<TimeInterval> sourceIntervals(double activeStart, double activeEnd, const SessionExclusionRanges &ranges,
                                    double sourceDuration);

} // namespace ActiveTimeline
} // namespace orvella::core
