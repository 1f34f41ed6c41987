#pragma once

#include "core/timeline/SpeakerTimelineModel.h"
#include "core/timeline/TimeRange.h"

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace orvella::core {

// One ruler tick of the speaker timeline.
struct SpeakerTimelineTick
{
    double time = 0;
    bool isMajor = false;

    bool operator==(const SpeakerTimelineTick &) const = default;
};

// The stretch of the active timeline the speaker timeline shows, in seconds. Every viewport an
// operation here returns is finite with 0 <= start <= end <= sessionDuration; a session duration
// of 0 means there is nothing to show and the viewport is then (0, 0, 0).
//
// Track geometry shared by every row of the timeline: a label column 160 points wide, then the
// track, which ends 4 points before the host's right edge and is never narrower than 1 point.
struct SpeakerTimelineViewport
{
    double start = 0;
    double end = 0;
    double sessionDuration = 0;

    static constexpr double kTolerance = 0.000001;
    static constexpr double kTrackStart = 160;
    static constexpr double kTrackTrailingInset = 4;
    // The ruler's height: the played veil begins below it.
    static constexpr double kRulerHeight = 19;

    bool operator==(const SpeakerTimelineViewport &) const = default;

    // A duration that is not finite or not above 0 counts as 0.
    static double usableDuration(double duration);
    // 2 seconds, or the usable duration when that is shorter.
    static double minimumSpan(double duration);
    static double trackWidth(double hostWidth);

    double visibleSpan() const;
    bool isZoomedIn() const;

    static SpeakerTimelineViewport wholeSession(double sessionDuration);
    // `span` around `centre`, at least the minimum span, at most the session, kept inside it. A
    // centre that is not finite counts as 0.
    static SpeakerTimelineViewport centered(double centre, double span, double sessionDuration);
    // The first zoomed window: 1.4 times a usable selection around its middle, else a minute
    // around the playhead. A selection with a bound that is not finite counts as none.
    static SpeakerTimelineViewport opening(double sessionDuration, double playhead,
                                           std::optional<ClosedTimeRange> selection);
    // This window adapted to a new session duration.
    SpeakerTimelineViewport fitting(double newSessionDuration) const;

    // At most 16 ticks in ascending time.
    QList<SpeakerTimelineTick> ticks() const;
    // "m:ss" below an hour, "h:mm:ss" from an hour on; a time that is not finite or is negative
    // reads "0:00".
    static QString formatTime(double seconds);

    // The needle: 2 points wide around the time's position, the host's full height; none when
    // the time lies outside the window or is not finite.
    std::optional<QRectF> playheadFrame(double currentTime, QSizeF hostSize) const;
    // The played part of the track, from below the ruler to the bottom; empty for a time that is
    // not finite.
    QRectF playedVeilFrame(double currentTime, QSizeF hostSize) const;

    // The time under track position `x` of a track `width` wide: the window's start for an empty
    // track or window, clamped to the window.
    double timeAt(double x, double width) const;
    // The track position of `time` (not clamped).
    double positionOf(double time, double width) const;
    // The middle of a burst of speech narrower than 12 points whose 12-point zone holds `x`
    // (the nearest by its middle), clamped to the window; none without one.
    std::optional<double> shortActivityHitTime(double x, double width, const QList<SpeakerTimelineActivity> &activity) const;
};

// The viewport the timeline shows and whether it keeps the playhead centred while zoomed in.
struct SpeakerTimelineNavigation
{
    SpeakerTimelineViewport viewport;
    bool followsPlayhead = false;

    bool operator==(const SpeakerTimelineNavigation &) const = default;

    // Zoom In: the opening window from the whole session, else half the span (at least the
    // minimum) around the playhead when it is visible, else around the middle.
    SpeakerTimelineNavigation zoomedIn(double playhead, std::optional<ClosedTimeRange> selection) const;
    // A double click: a minute around `time` from the whole session; unchanged while zoomed in.
    SpeakerTimelineNavigation zoomedAround(double time) const;
    SpeakerTimelineNavigation pannedEarlier() const;
    SpeakerTimelineNavigation pannedLater() const;
    // Zoom Out: the whole session, following off.
    SpeakerTimelineNavigation zoomedOut() const;
    // Refitted to a new active duration: following is kept only while the result is zoomed in.
    SpeakerTimelineNavigation refitted(double sessionDuration) const;
    // Playback moved to `time`: while following and zoomed in, the window is centred on it.
    SpeakerTimelineNavigation following(double time) const;
};

// Pure geometry of the timeline's rows, in points.
namespace speakertimeline {

constexpr double kRowInset = 4;
constexpr double kLabelWidth = 148;
constexpr double kLabelGap = 8;
constexpr double kLaneHeight = 24;
constexpr double kLaneSpacing = 3;
constexpr double kRetainedAudioHeight = 41;
constexpr double kActivityBarHeight = 18;
constexpr double kMinimumBarWidth = 1;
constexpr double kRangeMarkerTrackHeight = 16;
constexpr double kRangeMarkerMinimumWidth = 40;

// The lane area for `visibleLanes` rows (0 below one row) and the whole clip stack (ruler,
// retained-audio row, lane area).
double laneAreaHeight(int visibleLanes);
double clipStackHeight(int visibleLanes);

// Where a tick's mark begins in a host `hostWidth` wide.
double tickPosition(double time, const SpeakerTimelineViewport &viewport, double hostWidth);

// Where a tick's label `labelWidth` wide begins: right of its mark at `tickX`, moved left only as
// far as keeps it whole inside the host (never left of 0).
double tickLabelPosition(double tickX, double labelWidth, double hostWidth);
// Whether a label placed at `left` stays clear of the label drawn before it, which ends at
// `previousRight`: a label moved left at the end would otherwise be printed over its neighbour.
bool tickLabelClearsPrevious(double left, double previousRight);

// The bar of one activity interval in a track of `trackSize`: centred on the interval's visible
// part, at least 1 point wide, inside the track, 18 points high and vertically centred. None for
// an interval that is not finite, empty, or outside the window.
std::optional<QRectF> activityBar(const SpeakerTimelineActivity &interval, const SpeakerTimelineViewport &viewport,
                                  QSizeF trackSize);

// The bars of a lane's intervals (ascending and apart) that show in the window, left to right.
// Bars that overlap on the track are joined into one: a long session has many turns to a point
// of track, and each overlapping bar drawn on its own would cost a shape per turn and darken
// the stretch's edges and brighten its highlight with every turn drawn over another.
QList<QRectF> activityBars(const QList<SpeakerTimelineActivity> &intervals, const SpeakerTimelineViewport &viewport,
                           QSizeF trackSize);

// The selection band on a track `trackWidth` wide: the selection's visible part, at least 1 point
// wide, centred on it; none without a selection in the window.
std::optional<QRectF> selectionBand(const std::optional<ClosedTimeRange> &selection,
                                    const SpeakerTimelineViewport &viewport, double trackWidth, double trackHeight);

// A lane's speaking time: the sum of its finite, non-empty intervals.
double speakingTime(const QList<SpeakerTimelineActivity> &intervals);

// Which zoom controls can act on this window.
struct ZoomControlsEnablement
{
    bool panEarlier = false;
    bool zoomOut = false;
    bool zoomIn = false;
    bool panLater = false;

    bool operator==(const ZoomControlsEnablement &) const = default;
};
ZoomControlsEnablement zoomControls(const SpeakerTimelineViewport &viewport);

// A range marker's label frame (x and width) on the lanes' track `trackWidth` wide: its visible
// part, at least 40 points from its visible start; none when nothing of it is visible.
std::optional<std::pair<double, double>> rangeMarkerFrame(const SpeakerTimelineRangeMarker &marker,
                                                          const SpeakerTimelineViewport &viewport, double trackWidth);

} // namespace speakertimeline

} // namespace orvella::core
