/*
 * Does the arithmetic of the visible timeline window: how zooming, panning and playback move it,
 * and where times land on screen. The viewport functions build windows held inside the session and
 * convert between seconds and positions. The navigation functions combine a window with the flag
 * for following the playhead and return a new pair, leaving the old one as it was. The
 * speakertimeline helpers turn a window into the geometry of ticks, lanes, bars, selection and
 * markers. Times may arrive as NaN or infinite, which is why many tests are negations such as
 * !(span > 0): NaN meets them too.
 */
#include "core/timeline/SpeakerTimelineViewport.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvella::core {

namespace {

constexpr double kEpsilon = SpeakerTimelineViewport::kTolerance;
constexpr double kLongestTimeSeconds = 3.15576e13; // a million years

// Whole seconds, truncated; not finite or negative counts as 0, and a time beyond a million years
// is held there, so no double that cannot be an integer is converted to one.
qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    return qint64(std::trunc(std::min(seconds, kLongestTimeSeconds)));
}

// A time that is not finite counts as 0, so no NaN reaches a stored window.
double finiteOrZero(double value)
{
    return std::isfinite(value) ? value : 0;
}

// A selection is used only with finite bounds.
std::optional<ClosedTimeRange> finiteSelection(const std::optional<ClosedTimeRange> &selection)
{
    if (selection && std::isfinite(selection->lower) && std::isfinite(selection->upper))
        return selection;
    return std::nullopt;
}

// Zoom In's span from a window `span` wide: halved, never below the minimum, never above the
// session.
double halvedSpan(double span, double duration)
{
    // Repeated zooming in a session of 60 seconds gives 30, 15, 7.5, 3.75 and then stays at 2. A
    // session shorter than 2 seconds is its own minimum.
    const double floor = std::min(duration, 2.0);
    const double halved = span <= 0 ? floor : std::max(floor, span / 2);
    return std::min(halved, duration);
}

} // namespace

// Turns a NaN, infinite or negative length into 0, the value that centered, opening and fitting
// test for to recognise an unusable session.
double SpeakerTimelineViewport::usableDuration(double duration)
{
    return std::isfinite(duration) && duration > 0 ? duration : 0;
}

double SpeakerTimelineViewport::minimumSpan(double duration)
{
    return std::min(2.0, usableDuration(duration));
}

// At least 1 even when the host is narrower than the insets, so positions scaled by it cannot run
// backwards.
double SpeakerTimelineViewport::trackWidth(double hostWidth)
{
    const double width = hostWidth - kTrackStart - kTrackTrailingInset;
    return std::isfinite(width) ? std::max(1.0, width) : 1.0;
}

// An inverted window counts as 0 wide rather than negative.
double SpeakerTimelineViewport::visibleSpan() const
{
    return std::max(0.0, end - start);
}

bool SpeakerTimelineViewport::isZoomedIn() const
{
    // The tolerance keeps rounding in the window arithmetic from passing as a zoom.
    return visibleSpan() < sessionDuration - kEpsilon;
}

SpeakerTimelineViewport SpeakerTimelineViewport::wholeSession(double sessionDuration)
{
    const double d = usableDuration(sessionDuration);
    return {0, d, d};
}

SpeakerTimelineViewport SpeakerTimelineViewport::centered(double centre, double span, double sessionDuration)
{
    const double d = usableDuration(sessionDuration);
    if (d == 0)
        return {};
    // A centre beyond the session gives the window at its edge; held there, a huge centre loses
    // no precision in the arithmetic below.
    centre = std::clamp(finiteOrZero(centre), 0.0, d);
    // std::max would pass a NaN span on, so NaN is replaced by the minimum first. An infinite span
    // is cut to the session by the next step.
    double width = std::isnan(span) ? minimumSpan(d) : std::max(span, minimumSpan(d));
    width = std::min(width, d);
    double from = centre - width / 2;
    double to = from + width;
    // At an edge the window is shifted, not cut: centre 5 and span 30 in a session of 100 first
    // give −10 to 20, then 0 to 30.
    if (from < 0) {
        to -= from;
        from = 0;
    }
    if (to > d) {
        from -= to - d;
        to = d;
    }
    // The shifts can leave a bound slightly outside through rounding; these clamps restore 0 ≤
    // from ≤ to ≤ d.
    from = std::clamp(from, 0.0, d);
    to = std::clamp(to, from, d);
    return {from, to, d};
}

SpeakerTimelineViewport SpeakerTimelineViewport::opening(double sessionDuration, double playhead,
                                                         std::optional<ClosedTimeRange> selection)
{
    const double d = usableDuration(sessionDuration);
    if (d == 0)
        return {};
    selection = finiteSelection(selection);
    // The factor leaves a margin round the selection: 20 seconds open a window of 28, with 4 to
    // spare on each side unless an edge shifts it. An empty selection falls through to the
    // playhead.
    if (selection && selection->lower < selection->upper) {
        const double span = std::min(std::max(1.4 * (selection->upper - selection->lower), minimumSpan(d)), d);
        return centered((selection->lower + selection->upper) / 2, span, d);
    }
    return centered(finiteOrZero(playhead), std::min(d, 60.0), d);
}

SpeakerTimelineViewport SpeakerTimelineViewport::fitting(double newSessionDuration) const
{
    const double d = usableDuration(newSessionDuration);
    if (d == 0)
        return {};
    // Has to come before the clamps below, which would let a NaN bound through.
    if (!std::isfinite(start) || !std::isfinite(end))
        return wholeSession(d);
    // A window that already fits is returned untouched, so repeated calls cannot make it drift.
    if (sessionDuration == d && end <= d && 0 <= start && start <= end)
        return *this;
    // A window that showed the whole old session shows the whole new one: 0 to 100 of 100 becomes
    // 0 to 130 of 130. Otherwise a growing session would turn it into a zoomed window.
    if (start <= kEpsilon && std::abs(end - sessionDuration) <= kEpsilon)
        return {0, d, d};
    double from = std::clamp(start, 0.0, d);
    double to = std::clamp(end, from, d);
    const double m = minimumSpan(d);
    // A shrinking session can squeeze the window below the minimum: 90 to 120, cut to a session of
    // 91, leaves 90 to 91 and is widened to 89 to 91.
    if (to - from < m) {
        to = std::min(d, from + m);
        from = std::max(0.0, to - m);
    }
    return {from, to, d};
}

QList<SpeakerTimelineTick> SpeakerTimelineViewport::ticks() const
{
    if (!(sessionDuration >= 0) || !(start <= end) || !std::isfinite(start) || !std::isfinite(end))
        return {{0, true}};
    const double span = end - start;
    if (span <= 0)
        return {{start, true}};
    static constexpr std::array<double, 19> steps{1,    2,    5,    10,    15,    30,    60,    120,   300,  600,
                                                  900,  1800, 3600, 7200,  10800, 14400, 21600, 43200, 86400};
    // Takes the finest step that divides the span into at most 16 parts. For 60 seconds, 2 would
    // give 30 parts and 5 gives 12, so ticks stand 5 seconds apart and major ones 10.
    double minor = 86400;
    for (double step : steps) {
        if (span / step <= 16) {
            minor = step;
            break;
        }
    }
    // Stays in force for a step of a day, since the table has none twice as long.
    double major = 2 * minor;
    for (double step : steps) {
        if (step >= 2 * minor) {
            major = step;
            break;
        }
    }
    QList<SpeakerTimelineTick> ticks;
    // Ticks are multiples of the step counted from the session's start, so they keep their times
    // while the window pans. Each time is i × minor rather than a running sum, so no rounding
    // error builds up.
    double i = std::max(0.0, std::ceil(start / minor));
    // The walk ends after the window; the bound only guards windows so far out that adding one
    // step no longer changes the time.
    for (int guard = 0; guard < 64; ++guard, i += 1) {
        // A span of exactly 16 steps can hold 17 tick times, so the count is capped as well.
        if (ticks.size() == 16)
            break;
        const double t = i * minor;
        if (t > end + kEpsilon)
            break;
        if (t < start - kEpsilon)
            continue;
        ticks.append({t, std::fmod(t, major) == 0});
    }
    // A short window can lie between two ticks, such as 10.2 to 10.7 with a step of 1; it gets a
    // single tick at its start.
    if (ticks.isEmpty())
        return {{start, true}};
    return ticks;
}

// Hours appear only from 3600 seconds on: 65.9 reads 1:05, 3599 reads 59:59 and 3600 reads
// 1:00:00.
QString SpeakerTimelineViewport::formatTime(double seconds)
{
    const qint64 n = wholeSeconds(seconds);
    if (n < 3600)
        return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(n / 3600)
        .arg((n % 3600) / 60, 2, 10, QLatin1Char('0'))
        .arg(n % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QRectF> SpeakerTimelineViewport::playheadFrame(double currentTime, QSizeF hostSize) const
{
    // NaN compares false both ways and would pass the "outside the window" test.
    if (!std::isfinite(currentTime) || currentTime < start || currentTime > end)
        return std::nullopt;
    const double span = end - start;
    // The frame is 2 wide and starts 1 to the left, so its middle lies on the time. An empty
    // window puts it at the track's start.
    const double x = span <= 0 ? kTrackStart - 1
                               : kTrackStart + trackWidth(hostSize.width()) * (currentTime - start) / span - 1;
    return QRectF(x, 0, 2, hostSize.height());
}

QRectF SpeakerTimelineViewport::playedVeilFrame(double currentTime, QSizeF hostSize) const
{
    // The veil begins below the ruler and ends at the playhead's middle; a host lower than the
    // ruler gives it no height.
    const double height = std::max(0.0, hostSize.height() - kRulerHeight);
    const double track = trackWidth(hostSize.width());
    double width = 0;
    if (!std::isfinite(currentTime) || currentTime <= start)
        width = 0;
    else if (currentTime >= end)
        width = track;
    else if (end - start > 0)
        width = std::max(0.0, track * (currentTime - start) / (end - start));
    return QRectF(kTrackStart, kRulerHeight, width, height);
}

double SpeakerTimelineViewport::timeAt(double x, double width) const
{
    const double span = end - start;
    if (!(width > 0) || !(span > 0))
        return start;
    // Positions beyond the track give the window's nearest edge. NaN is caught apart, because
    // std::clamp would pass it on.
    const double fraction = std::isnan(x) ? 0 : std::clamp(x / width, 0.0, 1.0);
    return start + span * fraction;
}

// The reverse of timeAt, but without its clamp: a time before the window gives a negative
// position.
double SpeakerTimelineViewport::positionOf(double time, double width) const
{
    const double span = end - start;
    return span > 0 ? width * (time - start) / span : 0;
}

// Makes narrow activity easier to hit by widening it to a zone of 12. With 0 to 100 seconds on a
// width of 1,000, speech from 50 to 50.4 covers 500 to 504; its zone runs from 496 to 508, and a
// hit at 498 returns its middle, 50.2.
std::optional<double> SpeakerTimelineViewport::shortActivityHitTime(double x, double width,
                                                                    const QList<SpeakerTimelineActivity> &activity) const
{
    if (!(width > 0) || std::isnan(x))
        return std::nullopt;
    const double span = end - start;
    std::optional<double> chosen;
    double chosenDistance = 0;
    for (const SpeakerTimelineActivity &interval : activity) {
        const double a = interval.start;
        const double b = interval.end;
        if (!std::isfinite(a) || !std::isfinite(b))
            continue;
        const double vs = std::max(a, start);
        const double ve = std::min(b, end);
        if (vs >= ve)
            continue;
        // Activity at least 12 wide is left out here, so a hit on it alone returns nothing.
        if (span > 0 && positionOf(ve, width) - positionOf(vs, width) >= 12)
            continue;
        const double zone = std::min(12.0, width);
        const double centre = span > 0 ? (positionOf(vs, width) + positionOf(ve, width)) / 2 : 0;
        // Near an edge the zone slides inward and keeps its full width. As zone is at most width,
        // the clamp's upper bound cannot be negative.
        const double left = std::clamp(centre - zone / 2, 0.0, width - zone);
        if (x < left || x > left + zone)
            continue;
        const double middle = (a + b) / 2;
        const double distance = span > 0 ? std::abs(positionOf(middle, width) - x) : std::abs(x);
        // Where zones overlap the nearest middle wins; at equal distance the earlier entry in the
        // list stays.
        if (!chosen || distance < chosenDistance) {
            chosen = middle;
            chosenDistance = distance;
        }
    }
    if (!chosen)
        return std::nullopt;
    // The middle is that of the whole interval, which may reach out of the window, so the answer
    // is brought back into it.
    return std::clamp(*chosen, start, std::max(start, end));
}

SpeakerTimelineNavigation SpeakerTimelineNavigation::zoomedIn(double playhead, std::optional<ClosedTimeRange> selection) const
{
    playhead = finiteOrZero(playhead);
    selection = finiteSelection(selection);
    const SpeakerTimelineViewport &v = viewport;
    const double d = v.sessionDuration;
    // The first zoom jumps to the opening window instead of halving. When that window still covers
    // the session, as with 40 seconds and no selection, the halving below takes over.
    if (!v.isZoomedIn()) {
        const SpeakerTimelineViewport opened = SpeakerTimelineViewport::opening(d, playhead, selection);
        if (opened.isZoomedIn())
            return {opened, true};
    }
    if (!(d > 0))
        return {v, false};
    const double span = v.end - v.start;
    // Zooms on the playhead while it is in view, otherwise on the window's middle, so the view
    // does not jump elsewhere.
    const double anchor = (v.start <= playhead && playhead <= v.end) ? playhead : v.start + std::max(0.0, span) / 2;
    const SpeakerTimelineViewport result = SpeakerTimelineViewport::centered(anchor, halvedSpan(span, d), d);
    // A session of 2 seconds or less cannot be narrowed, so there the result does not follow the
    // playhead.
    return {result, result.isZoomedIn()};
}

SpeakerTimelineNavigation SpeakerTimelineNavigation::zoomedAround(double time) const
{
    time = finiteOrZero(time);
    const SpeakerTimelineViewport &v = viewport;
    // A window that is already zoomed in stays as it is, and so does its following flag.
    if (v.isZoomedIn())
        return *this;
    const double d = v.sessionDuration;
    const SpeakerTimelineViewport opened = SpeakerTimelineViewport::opening(d, time, std::nullopt);
    if (opened.isZoomedIn())
        return {opened, true};
    if (!(d > 0))
        return {v, false};
    const SpeakerTimelineViewport result = SpeakerTimelineViewport::centered(time, halvedSpan(v.end - v.start, d), d);
    return {result, result.isZoomedIn()};
}

namespace {

// Moves by three quarters of the window, so a quarter stays in view: 20 to 40 panned later becomes
// 35 to 55. At the session's ends the window stops with its width kept. Following is switched off,
// as the next call of following would otherwise pull the window back to the playhead.
SpeakerTimelineNavigation panned(const SpeakerTimelineViewport &v, double direction)
{
    const double d = v.sessionDuration;
    if (!(d > 0))
        return {v, false};
    const double span = v.visibleSpan();
    double from = v.start + direction * 0.75 * span;
    double to = from + span;
    if (from < 0) {
        from = 0;
        to = span;
    }
    if (to > d) {
        to = d;
        from = std::max(0.0, d - span);
    }
    return {{from, to, d}, false};
}

} // namespace

SpeakerTimelineNavigation SpeakerTimelineNavigation::pannedEarlier() const
{
    return panned(viewport, -1);
}

SpeakerTimelineNavigation SpeakerTimelineNavigation::pannedLater() const
{
    return panned(viewport, 1);
}

SpeakerTimelineNavigation SpeakerTimelineNavigation::zoomedOut() const
{
    // The whole session is in view, so there is nothing left to follow.
    return {SpeakerTimelineViewport::wholeSession(viewport.sessionDuration), false};
}

SpeakerTimelineNavigation SpeakerTimelineNavigation::refitted(double sessionDuration) const
{
    const SpeakerTimelineViewport fitted = viewport.fitting(sessionDuration);
    // Following survives a new length only while the window is still narrower than the session.
    return {fitted, followsPlayhead && fitted.isZoomedIn()};
}

SpeakerTimelineNavigation SpeakerTimelineNavigation::following(double time) const
{
    if (!followsPlayhead || !std::isfinite(time) || !viewport.isZoomedIn())
        return *this;
    // Keeps the span and recentres on the time. Near the session's ends centered holds the window
    // at the edge, and the playhead leaves the middle there.
    return {SpeakerTimelineViewport::centered(time, viewport.visibleSpan(), viewport.sessionDuration), true};
}

namespace speakertimeline {

double laneAreaHeight(int visibleLanes)
{
    // n lanes have n − 1 gaps; without the first case, no lanes would give a negative height.
    return visibleLanes < 1 ? 0 : visibleLanes * kLaneHeight + (visibleLanes - 1) * kLaneSpacing;
}

double clipStackHeight(int visibleLanes)
{
    return SpeakerTimelineViewport::kRulerHeight + kRetainedAudioHeight + laneAreaHeight(visibleLanes);
}

double tickPosition(double time, const SpeakerTimelineViewport &viewport, double hostWidth)
{
    const double span = viewport.end - viewport.start;
    if (!(span > 0))
        return SpeakerTimelineViewport::kTrackStart;
    // Counted from the host's left edge, so the track's start is added; positionOf counts from the
    // track itself.
    return SpeakerTimelineViewport::kTrackStart
           + SpeakerTimelineViewport::trackWidth(hostWidth) * (time - viewport.start) / span;
}

// Shifts a label left when it would run over the edge: a tick at 590 with a label of 40 in a host
// of 600 gives 560. A label wider than the host starts at 0.
double tickLabelPosition(double tickX, double labelWidth, double hostWidth)
{
    // The last tick of a session lies near the end: its label would be cut at the edge.
    return std::max(0.0, std::min(tickX, hostWidth - labelWidth));
}

bool tickLabelClearsPrevious(double left, double previousRight)
{
    // A few pixels between two labels, so that they read as two times.
    constexpr double gap = 4;
    return left >= previousRight + gap;
}

std::optional<QRectF> activityBar(const SpeakerTimelineActivity &interval, const SpeakerTimelineViewport &viewport,
                                  QSizeF trackSize)
{
    const double a = interval.start;
    const double b = interval.end;
    const double w = trackSize.width();
    const double s = viewport.start;
    const double e = viewport.end;
    // The overlap test can pass only when the window itself has a length, so the divisions by e -
    // s below cannot meet zero.
    if (!std::isfinite(a) || !std::isfinite(b) || !(a < b) || !(std::max(a, s) < std::min(b, e)) || !(w > 0))
        return std::nullopt;
    const double lo = std::max(a, s);
    const double hi = std::min(b, e);
    const double xl = w * (lo - s) / (e - s);
    const double xr = w * (hi - s) / (e - s);
    // Short speech is drawn at the minimum width, spread evenly round its middle; the clamp then
    // moves it back inside the track.
    const double barWidth = xr - xl >= kMinimumBarWidth ? std::min(xr - xl, w) : std::min(w, kMinimumBarWidth);
    const double left = std::clamp((xl + xr - barWidth) / 2, 0.0, w - barWidth);
    const double width = std::min(barWidth, w - left);
    if (!(width > 0))
        return std::nullopt;
    return QRectF(left, (trackSize.height() - kActivityBarHeight) / 2, width, kActivityBarHeight);
}

QList<QRectF> activityBars(const QList<SpeakerTimelineActivity> &intervals, const SpeakerTimelineViewport &viewport,
                           QSizeF trackSize)
{
    // The binary search needs ends in ascending order and the loop needs ascending starts. The
    // merged lanes of SpeakerTimelineModel have both; an unsorted list would lose bars.
    QList<QRectF> bars;
    // The first interval that may show ends after the window's start.
    auto it = std::partition_point(intervals.begin(), intervals.end(),
                                   [&](const SpeakerTimelineActivity &a) { return !(a.end > viewport.start); });
    for (; it != intervals.end() && it->start < viewport.end; ++it) {
        const std::optional<QRectF> bar = activityBar(*it, viewport, trackSize);
        if (!bar)
            continue;
        // Widening to the minimum can make bars overlap although their intervals do not; such
        // neighbours become one rectangle.
        if (!bars.isEmpty() && bar->left() < bars.last().right())
            bars.last() = bars.last().united(*bar);
        else
            bars.append(*bar);
    }
    return bars;
}

std::optional<QRectF> selectionBand(const std::optional<ClosedTimeRange> &selection,
                                    const SpeakerTimelineViewport &viewport, double trackWidth, double trackHeight)
{
    const double s = viewport.start;
    const double span = viewport.end - s;
    if (!selection || !(span > 0) || !std::isfinite(selection->lower) || !std::isfinite(selection->upper))
        return std::nullopt;
    const double lo = std::max(selection->lower, s);
    const double hi = std::min(selection->upper, viewport.end);
    if (!(lo < hi))
        return std::nullopt;
    const double x0 = trackWidth * (lo - s) / span;
    const double bandWidth = trackWidth * (hi - s) / span - x0;
    // A very narrow selection grows to 1 round its middle: 0.2 wide at 100 is drawn from 99.6 to
    // 100.6.
    const double shown = std::max(bandWidth, 1.0);
    return QRectF(x0 + bandWidth / 2 - shown / 2, 0, shown, trackHeight);
}

double speakingTime(const QList<SpeakerTimelineActivity> &intervals)
{
    // Overlapping intervals would count twice, so the sum is true speaking time only for merged
    // lists such as a lane's.
    double total = 0;
    for (const SpeakerTimelineActivity &interval : intervals) {
        // An infinite bound would make the whole lane's time infinite.
        if (std::isfinite(interval.start) && std::isfinite(interval.end) && interval.end - interval.start > 0)
            total += interval.end - interval.start;
    }
    return total;
}

ZoomControlsEnablement zoomControls(const SpeakerTimelineViewport &viewport)
{
    const double span = viewport.visibleSpan();
    const double d = viewport.sessionDuration;
    constexpr double eps = SpeakerTimelineViewport::kTolerance;
    // Uses the same tolerance as isZoomedIn, so a window that rounding left just short of a limit
    // counts as having reached it.
    return {viewport.start > eps, span < d - eps, span > std::min(d, 2.0) + eps, viewport.end < d - eps};
}

std::optional<std::pair<double, double>> rangeMarkerFrame(const SpeakerTimelineRangeMarker &marker,
                                                          const SpeakerTimelineViewport &viewport, double trackWidth)
{
    const double s = viewport.start;
    const double span = viewport.end - s;
    if (!(span > 0) || !std::isfinite(marker.start) || !std::isfinite(marker.end))
        return std::nullopt;
    const double lo = std::max(marker.start, s);
    const double hi = std::min(marker.end, viewport.end);
    if (!(lo < hi))
        return std::nullopt;
    const double x1 = trackWidth * (lo - s) / span;
    const double x2 = trackWidth * (hi - s) / span;
    // The pair is left edge and width, not left and right. The minimum width extends to the right,
    // so the left edge stays at the marker's visible start.
    return std::pair{x1, std::max(x2 - x1, kRangeMarkerMinimumWidth)};
}

} // namespace speakertimeline

} // namespace orvella::core
