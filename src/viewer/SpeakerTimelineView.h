#pragma once

#include "core/timeline/SpeakerTimelineEnvelope.h"
#include "core/timeline/SpeakerTimelineModel.h"
#include "core/timeline/SpeakerTimelineViewport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QAccessibleInterface;
class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvella {

using core::SpeakerTimelineNavigation;
using core::SpeakerTimelineTick;
using core::SpeakerTimelineViewport;
namespace speakertimeline = core::speakertimeline;

class SessionViewerViewModel;
class HistoricalSpeakerTimelineView;

namespace core {
class AudioPlaybackEngine;
}

// A flat, icon-only button of the timeline's controls and of the edit toolbar: 28 × 22 points,
// its title as accessible name (and tooltip without help), its identifier as object name. A
// press runs the action last given.
class TimelineChromeButton : public QToolButton
{
    Q_OBJECT
public:
    TimelineChromeButton(const QString &title, const QString &identifier, const QString &systemImage,
                         const std::optional<QString> &help, QWidget *parent = nullptr);

    void setAction(std::function<void()> action) { m_action = std::move(action); }
    const QString &title() const { return m_title; }

private:
    QString m_title;
    std::function<void()> m_action;
};

// The visible time range ("1:05 to 1:02:05"), in small monospaced digits; read over the
// accessibility bus as "Visible time range" with the text as value and description.
class TimelineVisibleRangeText : public QLabel
{
    Q_OBJECT
public:
    explicit TimelineVisibleRangeText(QWidget *parent = nullptr);
    void setRangeText(const QString &text);
};

// The needle colour of the playhead, the same in light and dark appearance.
QColor timelineNeedleColor();
// Whether the palette is a dark appearance.
bool isDarkPalette(const QPalette &palette);

// The overlay of the clip stack: the played veil and the playhead needle with its cap, from the
// engine's position. Transparent to the mouse, so presses reach the tracks below. A position
// change repaints only the needle's old and new places and the veil's moved edge.
class SpeakerTimelinePlayheadClock : public QWidget
{
    Q_OBJECT
public:
    SpeakerTimelinePlayheadClock(core::AudioPlaybackEngine *engine, QWidget *parent = nullptr);

    void setViewport(const SpeakerTimelineViewport &viewport);
    // The engine moved to `time`: repaints what changed.
    void showTime(double time);
    double shownTime() const { return m_time; }
    // The region the last `showTime` repainted (for tests and the benchmark).
    const QRegion &lastDirtyRegion() const { return m_lastDirty; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRegion regionFor(double time) const;

    QPointer<core::AudioPlaybackEngine> m_engine;
    SpeakerTimelineViewport m_viewport;
    double m_time = 0;
    QRegion m_lastDirty;
};

// One track of the timeline (a speaker lane's activity, or the retained-audio waveform): drawn
// into a pixmap cached per window, size, display scale and palette, with the time selection's
// band over it, and the pointer gesture: a drag of 3 points or more across selects a time range,
// anything less is a click that seeks (to the middle of a short burst near it on a lane), and two
// clicks within the double-click interval on any track of the timeline also zoom around the time.
class SpeakerTimelineTrack : public QWidget
{
    Q_OBJECT
public:
    enum class Kind : quint8 { lane, retainedAudio };

    SpeakerTimelineTrack(HistoricalSpeakerTimelineView &timeline, Kind kind, QWidget *parent = nullptr);

    Kind kind() const { return m_kind; }
    void setLane(const core::SpeakerTimelineLane &lane, const QString &speakerName);
    const core::SpeakerTimelineLane &lane() const { return m_lane; }
    const QString &speakerName() const { return m_speakerName; }
    void setEnvelope(const core::SpeakerTimelineEnvelope &envelope);
    void setViewport(const SpeakerTimelineViewport &viewport);
    void setSelection(const std::optional<core::ClosedTimeRange> &selection);
    HistoricalSpeakerTimelineView &timeline() const { return m_timeline; }
    // Times the content was drawn anew (not served from the cache).
    int contentRenderCount() const { return m_renderCount; }
    // Whether a press on the track has not been released yet.
    bool isPressed() const { return m_pressX.has_value(); }
    const SpeakerTimelineViewport &viewport() const { return m_viewport; }
    const std::optional<core::ClosedTimeRange> &selection() const { return m_selection; }

Q_SIGNALS:
    void widthChanged(int width);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void renderContent(QPainter &painter, QSizeF size) const;
    void invalidateCache();

    HistoricalSpeakerTimelineView &m_timeline;
    Kind m_kind;
    core::SpeakerTimelineLane m_lane;
    QString m_speakerName;
    core::SpeakerTimelineEnvelope m_envelope;
    SpeakerTimelineViewport m_viewport;
    std::optional<core::ClosedTimeRange> m_selection;
    QPixmap m_cache;
    bool m_cacheValid = false;
    int m_renderCount = 0;
    std::optional<double> m_pressX;
};

// The name button of a lane: the speaker's colour bar, the name on one line and a checkmark
// while the lane is selected. A press selects the lane (pressing it again keeps it selected), so
// it is a button with a selected state over the accessibility bus, not a check box.
class SpeakerTimelineLaneButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit SpeakerTimelineLaneButton(QWidget *parent = nullptr);
    void setLane(const QString &title, const QColor &color, bool unconfirmed);
    const QString &title() const { return m_title; }
    // The plain text of the tooltip.
    const QString &help() const { return m_help; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QString m_help;
    QColor m_color;
    bool m_selected = false;
};

// The lane rows' area in the timeline's scroll area: as tall as every lane, with the rows placed
// by hand as they are built. Over the accessibility bus it holds every lane, built or not: a lane
// out of view reads as its row with the same name button and activity track (off screen), and an
// action on it scrolls the lane into view as it runs, so a screen reader reaches every speaker.
class SpeakerTimelineLaneRows : public QWidget
{
    Q_OBJECT
public:
    explicit SpeakerTimelineLaneRows(HistoricalSpeakerTimelineView &timeline, QWidget *parent = nullptr);
    ~SpeakerTimelineLaneRows() override;

    HistoricalSpeakerTimelineView &timeline() const { return m_timeline; }
    // The accessibility element standing for lane `index` while its row is not built (made on
    // first use, kept until the lanes change).
    QAccessibleInterface *unbuiltLaneElement(int index);
    // Forgets the elements of the lanes (the lanes changed).
    void forgetUnbuiltLaneElements();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    HistoricalSpeakerTimelineView &m_timeline;
    QList<QAccessibleInterface *> m_unbuiltElements;
};

// The speaker timeline of the session viewer: a header (title, speaker isolation, the audio's
// state or "Retry"), the zoom and pan controls with the visible range, and the clip stack (ruler,
// retained-audio row, one lane per speaker — scrolling past the visible count, each row built as
// it comes into view — and the playhead over them), then the range-marker track; or "No speaker
// timing" without lanes or audio. It keeps the visible window (zoom, pan, following the
// playhead) as its own state and calls the model for selections, seeks, speaker selection,
// isolation and audio retrieval. Main thread.
class HistoricalSpeakerTimelineView : public QWidget
{
    Q_OBJECT
public:
    HistoricalSpeakerTimelineView(SessionViewerViewModel *model, double detailHeight, QWidget *parent = nullptr);
    ~HistoricalSpeakerTimelineView() override;

    SessionViewerViewModel *model() const { return m_model; }
    const SpeakerTimelineNavigation &navigation() const { return m_navigation; }
    void setNavigation(const SpeakerTimelineNavigation &navigation);
    // The window drawn: the stored one refitted to the active duration.
    SpeakerTimelineViewport drawnViewport() const;
    void setDetailHeight(double height);
    double detailHeight() const { return m_detailHeight; }
    // The lane tracks' measured width, once a lane was laid out.
    std::optional<double> canvasWidth() const { return m_canvasWidth; }
    int visibleLaneCount() const { return m_visibleLanes; }
    // The tracks of the lane rows that exist now, in lane order. Rows are built as they scroll
    // into view (with one row either side, so the keyboard can move on to them) and dropped when
    // they leave it, unless they hold the focus or a press.
    QList<SpeakerTimelineTrack *> laneTracks() const;
    SpeakerTimelineTrack *retainedAudioTrack() const { return m_retainedTrack; }
    SpeakerTimelinePlayheadClock *playheadClock() const { return m_clock; }

    // The pointer gesture of the tracks (track coordinates).
    void trackPressed(double anchorTime);
    void trackDragged(double anchorTime, double time);
    void trackClicked(double time, qint64 eventTimestamp);
    void trackReleased();
    std::optional<double> dragStartTime() const { return m_dragStartTime; }

    // The lane actions (name button, accessibility actions).
    void selectSpeaker(const core::SpeakerTimelineIdentity &identity);

    // Every lane, in order, and the row of lane `index` while it is built (else null).
    const QList<core::SpeakerTimelineLane> &lanes() const { return m_builtLanes; }
    QWidget *laneRow(int index) const;
    // Scrolls the lanes so that lane `index` is in view (its row is then built).
    void revealLane(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class SpeakerTimelineLaneRows;

    QWidget *buildHeader();
    QWidget *buildZoomRow();
    void rebuildLanes();
    void showLaneRowsInView();
    void dropLaneRow(QWidget *row);
    void placeInFocusChain(int index);
    void syncLaneRow(int index, const std::optional<core::SpeakerTimelineIdentity> &selected);
    void layoutLaneRows();
    void refreshAll();
    void refreshHeader();
    void refreshZoomRow();
    void refreshTracks();
    void layoutClipStack();
    void applyTimelineFit(double sessionDuration);
    void followPlayhead(double time);
    void watchedTimelineChanged();
    void laneWidthChanged(int width);

    QPointer<SessionViewerViewModel> m_model;
    double m_detailHeight = 0;
    std::optional<double> m_canvasWidth;
    std::optional<double> m_dragStartTime;
    std::optional<qint64> m_lastClickTimestamp;
    SpeakerTimelineNavigation m_navigation;
    int m_visibleLanes = 0;

    // What the change handlers compare.
    double m_watchedActiveDuration = 0;
    core::SessionExclusionRanges m_watchedRanges;
    double m_watchedEnvelopeDuration = 0;

    QVBoxLayout *m_column = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_isolation = nullptr;
    QLabel *m_audioIcon = nullptr;
    QLabel *m_audioLabel = nullptr;
    QPushButton *m_retry = nullptr;
    QWidget *m_zoomRow = nullptr;
    TimelineChromeButton *m_panEarlier = nullptr;
    TimelineChromeButton *m_zoomOut = nullptr;
    TimelineChromeButton *m_zoomIn = nullptr;
    TimelineChromeButton *m_panLater = nullptr;
    TimelineVisibleRangeText *m_rangeText = nullptr;
    QWidget *m_clipStack = nullptr;
    QWidget *m_ruler = nullptr;
    QWidget *m_retainedRow = nullptr;
    SpeakerTimelineTrack *m_retainedTrack = nullptr;
    QScrollArea *m_laneScroll = nullptr;
    SpeakerTimelineLaneRows *m_laneContent = nullptr;
    // One entry per lane: its row while built, else null.
    QList<QWidget *> m_laneRows;
    SpeakerTimelinePlayheadClock *m_clock = nullptr;
    QWidget *m_markerTrack = nullptr;
    QLabel *m_empty = nullptr;
    QList<core::SpeakerTimelineLane> m_builtLanes;
};

} // namespace orvella
