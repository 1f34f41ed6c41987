/*
 * Draws a session's speakers as lanes over one shared time window, with a ruler, a retained-audio
 * row, range markers and a moving playhead. Model signals enter `HistoricalSpeakerTimelineView`,
 * which rebuilds or updates lane rows and pushes the window and the time selection to each track;
 * clicks and drags on a track come back to the view as times, and it seeks, selects or zooms. The
 * navigation state is the one source of the window, and each part draws it as fitted by
 * `drawnViewport()`. Only rows in or near the scrolled area exist as widgets, so accessibility
 * elements stand in for the others. Tracks cache their drawing and the playhead is a separate
 * overlay, so playback repaints narrow strips only.
 */
#include "viewer/SpeakerTimelineView.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "core/timeline/SpeakerTimelineLayout.h"
#include "platform/PlainToolTip.h"
#include "platform/SymbolImage.h"
#include "viewer/SessionViewerViewModel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvella {

using core::SpeakerTimelineIdentity;
using V = SpeakerTimelineViewport;
namespace geometry = speakertimeline;

namespace {

// For the free functions and accessibility classes here, which have no QObject `tr` of their own;
// the translation context is therefore spelled out.
QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("HistoricalSpeakerTimelineView", text, comment);
}

// Extra height that `layoutClipStack()` gives the ruler for its labels. They are drawn from y 11
// to 23, past the ruler's 19 points, and would be cut off without it.
constexpr int kRulerLabelHeight = 13;

// These translated names are also the keys by which `runLaneAction` recognises an action, so the
// lists of action names and the comparison must both take them from here.
QString selectSpeakerActionName() { return tr("Select Speaker", "VoiceOver timeline action"); }
QString selectionStartActionName() { return tr("Set Selection Start", "Timeline selection action"); }
QString selectionEndActionName() { return tr("Set Selection End", "Timeline selection action"); }

// The help of a lane's name button: the name, or what to do about speech no speaker was given.
QString laneButtonHelp(const QString &title, bool unconfirmed)
{
    return unconfirmed ? tr("The speaker is unconfirmed. Assign this speech to a speaker.") : title;
}

// Works on a copy, so the caller's color keeps its alpha. The given alpha replaces the color's own
// and is not multiplied with it.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QFont captionFont(const QFont &base)
{
    QFont font = base;
    // 85 % of the base size but at least 8 points: 10 becomes 8.5, while 9 would give 7.65 and is
    // raised to 8. A font sized in pixels reports -1 and gets 8 too.
    font.setPointSizeF(std::max(8.0, base.pointSizeF() * 0.85));
    return font;
}

// Starts a model operation that reports its own failures; the view keeps no handle to it.
QCoro::Task<> runDetached(QPointer<SessionViewerViewModel> model, QCoro::Task<> (SessionViewerViewModel::*operation)())
{
    // Both parameters are taken by value so that the coroutine's frame owns them after the calling
    // click handler has returned. The model may be gone by then, in which case nothing is started.
    if (!model)
        co_return;
    try {
        co_await (model.data()->*operation)();
    } catch (...) {
        // The model publishes its failures in its error texts.
    }
}

// A widget that lays its children out itself whenever it is resized.
class ManualLayoutWidget : public QWidget
{
public:
    // The callback runs on each resize and is called without a check, so it must not be empty. Qt
    // holds back the resize events of a hidden widget until it is shown, so the callback may use
    // siblings that are created after this widget.
    explicit ManualLayoutWidget(std::function<void()> layout, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_layout(std::move(layout))
    {
    }

protected:
    void resizeEvent(QResizeEvent *) override { m_layout(); }

private:
    std::function<void()> m_layout;
};

// Shared by the built track's and the unbuilt track's accessibility element, so that a lane's name
// does not change when its row is built or dropped.
QString laneTrackName(const QString &speakerName)
{
    return tr("%1 activity timeline", "VoiceOver label for one speaker timeline lane").arg(speakerName);
}

// What a lane action does, from the lane's name button or its track, built or not.
void runLaneAction(HistoricalSpeakerTimelineView &timeline, const SpeakerTimelineIdentity &identity, const QString &name)
{
    // The press action comes from an unbuilt lane's name button and means the same as selecting
    // the speaker. The two selection actions use the playhead and not the lane's identity. A name
    // that matches nothing is ignored.
    SessionViewerViewModel *model = timeline.model();
    if (!model)
        return;
    if (name == selectSpeakerActionName() || name == QAccessibleActionInterface::pressAction())
        timeline.selectSpeaker(identity);
    else if (name == selectionStartActionName())
        model->setSelectionStartAtPlayhead();
    else if (name == selectionEndActionName())
        model->setSelectionEndAtPlayhead();
}

// The lane track over the accessibility bus: the speaker's name, the speaking time as value and
// description, and the three lane actions.
class LaneTrackAccessible : public QAccessibleWidget
{
public:
    explicit LaneTrackAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Chart)
    {
    }

    // The cast holds because `timelineAccessibleFactory` creates this interface for tracks of the
    // lane kind only.
    SpeakerTimelineTrack *track() const { return static_cast<SpeakerTimelineTrack *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return laneTrackName(track()->speakerName());
        case QAccessible::Value:
        case QAccessible::Description:
            return V::formatTime(geometry::speakingTime(track()->lane().intervals));
        default:
            return QAccessibleWidget::text(t);
        }
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QStringList actionNames() const override
    {
        return {selectSpeakerActionName(), selectionStartActionName(), selectionEndActionName()};
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
    void doAction(const QString &name) override
    {
        // The name is checked against the track's own list first: `runLaneAction` would also
        // accept the press action, which the track does not offer.
        if (actionNames().contains(name))
            runLaneAction(track()->timeline(), track()->lane().identity, name);
    }
};

// The visible range over the accessibility bus: its fixed name, the text as value and description.
class VisibleRangeAccessible : public QAccessibleWidget
{
public:
    explicit VisibleRangeAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        // The factory creates this for `TimelineVisibleRangeText`, a `QLabel`, so the label's own
        // text and accessible name can be read directly and are always current.
        auto *label = static_cast<QLabel *>(widget());
        switch (t) {
        case QAccessible::Name:
            return label->accessibleName();
        case QAccessible::Value:
        case QAccessible::Description:
            return label->text();
        default:
            return QAccessibleWidget::text(t);
        }
    }
};

// A lane's name button: a button that can be selected, and is while its lane is.
class LaneButtonAccessible : public QAccessibleWidget
{
public:
    explicit LaneButtonAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Button)
    {
    }
    SpeakerTimelineLaneButton *button() const { return static_cast<SpeakerTimelineLaneButton *>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        // Uses the title and not the button's `text()`, in which each "&" is doubled: a speaker
        // "R&D" is read as "R&D" and not "R&&D".
        if (t == QAccessible::Name)
            return button()->title();
        if (t == QAccessible::Help)
            return button()->help();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        // Read live from the button. `setSelected` stores its flag before it announces the change,
        // so a client that asks in response gets the new value.
        state.selected = button()->isSelected();
        return state;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
    void doAction(const QString &name) override
    {
        // Goes through `click()`, so the press reaches the view by the same `clicked` signal as a
        // mouse press does.
        if (name == pressAction() && button()->isEnabled())
            button()->click();
    }
};

// A lane whose row is not built (out of view), over the accessibility bus: its row, name button
// and activity track read as the built ones do, marked off screen. An action first scrolls the
// lane into view, then runs as it would on the built row. Registered with the accessibility
// cache (which owns it) by `SpeakerTimelineLaneRows`, which removes it when the lanes change.
class UnbuiltLaneAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    // A row element is a plain container of exactly two parts, button first and track second. The
    // parts have no children, text is given by the parts only, and only they offer actions.
    enum class Part : quint8 { row, button, track };

    // Links between a row and its parts are raw pointers. They stay valid because the three are
    // made together in `unbuiltLaneElement` and deleted together in `forgetUnbuiltLaneElements`.
    UnbuiltLaneAccessible(SpeakerTimelineLaneRows *rows, int index, Part part, UnbuiltLaneAccessible *row)
        : m_rows(rows)
        , m_index(index)
        , m_part(part)
        , m_row(row)
    {
    }

    // The row's two parts (made and registered by the owner).
    void setParts(UnbuiltLaneAccessible *button, UnbuiltLaneAccessible *track)
    {
        m_button = button;
        m_track = track;
    }
    UnbuiltLaneAccessible *buttonPart() const { return m_button; }
    UnbuiltLaneAccessible *trackPart() const { return m_track; }

    // The guarded pointer turns null when the rows' widget is destroyed, and the index may lie
    // beyond a shorter lane list. Methods that read the lane must ask this first, as `text`,
    // `state` and `doAction` do.
    bool isValid() const override { return m_rows && m_index < m_rows->timeline().lanes().size(); }
    // No widget stands behind the element, so Qt cannot drop it along with an object; the owner
    // has to delete it by its id.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        // The handle is null as long as the top-level widget has no native window.
        return m_rows ? m_rows->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // On a part both pointers are null, so the loop finds nothing and the part reports no
        // child.
        for (UnbuiltLaneAccessible *part : {m_button, m_track}) {
            if (part && part->rect().contains(x, y))
                return part;
        }
        return nullptr;
    }
    QAccessibleInterface *parent() const override
    {
        // A part's parent is the unbuilt row element. The row's parent is the interface of the
        // lane area, the one that lists this row among its children.
        if (m_part != Part::row)
            return m_row;
        return m_rows ? QAccessible::queryAccessibleInterface(m_rows.data()) : nullptr;
    }
    QAccessibleInterface *child(int index) const override
    {
        if (m_part != Part::row)
            return nullptr;
        // The order, button 0 and track 1, must agree with `indexOfChild` below.
        return index == 0 ? m_button : index == 1 ? m_track : nullptr;
    }
    int childCount() const override { return m_part == Part::row ? 2 : 0; }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (m_part != Part::row || !child)
            return -1;
        return child == m_button ? 0 : child == m_track ? 1 : -1;
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || m_part == Part::row)
            return {};
        HistoricalSpeakerTimelineView &timeline = m_rows->timeline();
        const core::SpeakerTimelineLane &lane = timeline.lanes().at(m_index);
        // Once the model is gone the name is empty, though the lane itself can still be read.
        const QString name = timeline.model() ? timeline.model()->timelineSpeakerName(lane.identity) : QString();
        if (m_part == Part::button) {
            // The button reads the name as shaped by `SpeakerTimelineLabel`, while the track uses
            // the name as the model gives it. `syncLaneRow` makes the same distinction for built
            // rows.
            if (t == QAccessible::Name)
                return core::SpeakerTimelineLabel(name).text();
            if (t == QAccessible::Help)
                return laneButtonHelp(core::SpeakerTimelineLabel(name).text(), lane.identity.isUnassigned());
            return {};
        }
        switch (t) {
        case QAccessible::Name:
            return laneTrackName(name);
        case QAccessible::Value:
        case QAccessible::Description:
            return V::formatTime(geometry::speakingTime(lane.intervals));
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!m_rows)
            return {};
        // The arithmetic of `layoutLaneRows` and `LaneRow::resizeEvent`: lane 3 starts at three
        // times the pitch, and button and track take the same insets and widths. The element thus
        // covers the place where its row would appear.
        const int pitch = int(geometry::kLaneHeight + geometry::kLaneSpacing);
        QRect local(0, m_index * pitch, m_rows->width(), int(geometry::kLaneHeight));
        if (m_part == Part::button)
            local = QRect(int(geometry::kRowInset), local.y(), int(geometry::kLabelWidth), local.height());
        else if (m_part == Part::track)
            local = QRect(int(V::kTrackStart), local.y(), int(V::trackWidth(m_rows->width())), local.height());
        // Mapped through the scrolled widget, so the rectangle follows the scroll position and may
        // lie outside the visible lane area.
        return QRect(m_rows->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override
    {
        switch (m_part) {
        case Part::button:
            return QAccessible::Button;
        case Part::track:
            return QAccessible::Chart;
        case Part::row:
            break;
        }
        return QAccessible::Client;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        // Set before the validity check, so an element that has lost its lane reports both flags.
        state.offscreen = true;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        if (m_part == Part::button) {
            HistoricalSpeakerTimelineView &timeline = m_rows->timeline();
            // There is no button widget to hold the flag, so it is worked out from the model's
            // selected speaker at each query.
            const std::optional<SpeakerTimelineIdentity> selected =
                timeline.model() ? timeline.model()->selectedTimelineSpeaker() : std::nullopt;
            state.focusable = true;
            state.selectable = true;
            state.selected = selected && *selected == timeline.lanes().at(m_index).identity;
        }
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast is needed: the action interface is the second base class, and a plain `this`
        // turned into `void *` would point at the first one.
        if (type == QAccessible::ActionInterface && m_part != Part::row)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }
    QStringList actionNames() const override
    {
        if (m_part == Part::button)
            return {pressAction()};
        if (m_part == Part::track)
            return {selectSpeakerActionName(), selectionStartActionName(), selectionEndActionName()};
        return {};
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
    void doAction(const QString &name) override
    {
        // Covers a removed lane, a row element, which has no actions, and names the part does not
        // list.
        if (!isValid() || !actionNames().contains(name))
            return;
        // The element may be removed while the action runs (the lanes may change): nothing of
        // it is read afterwards.
        HistoricalSpeakerTimelineView &timeline = m_rows->timeline();
        // A copy, because selecting the speaker leads to `rebuildLanes()`, which may replace the
        // lane list while the action still needs the identity.
        const SpeakerTimelineIdentity identity = timeline.lanes().at(m_index).identity;
        // Scrolling comes first: it builds the row, so a client that looks at the lane after the
        // action finds the real button and track.
        timeline.revealLane(m_index);
        runLaneAction(timeline, identity, name);
    }

private:
    QPointer<SpeakerTimelineLaneRows> m_rows;
    int m_index;
    Part m_part;
    UnbuiltLaneAccessible *m_row = nullptr;
    UnbuiltLaneAccessible *m_button = nullptr;
    UnbuiltLaneAccessible *m_track = nullptr;
};

// The lane rows' area over the accessibility bus: one child per lane, the built row where there
// is one, else the lane's unbuilt element.
class LaneRowsAccessible : public QAccessibleWidget
{
public:
    explicit LaneRowsAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Client)
    {
    }
    SpeakerTimelineLaneRows *rows() const { return static_cast<SpeakerTimelineLaneRows *>(widget()); }
    // Counts all lanes, built or not, so that a client sees the whole list and not just the rows
    // around the scroll position.
    int childCount() const override { return int(rows()->timeline().lanes().size()); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (QWidget *row = rows()->timeline().laneRow(index))
            return QAccessible::queryAccessibleInterface(row);
        return rows()->unbuiltLaneElement(index);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Compares with what `child(i)` returns now, which also creates the elements of unbuilt
        // lanes passed on the way. While a lane's row is built, an element made for it earlier is
        // not found and gives -1.
        for (int i = 0; child && i < childCount(); ++i) {
            if (this->child(i) == child)
                return i;
        }
        return -1;
    }
};

// Qt calls this with the class name of the object's meta-object and then with those of its base
// classes. The names must therefore carry the namespace, and a null result means that Qt goes on
// looking.
QAccessibleInterface *timelineAccessibleFactory(const QString &className, QObject *object)
{
    // Makes the casts below valid, since they all go from `QObject` to a widget type.
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("orvella::SpeakerTimelineLaneButton"))
        return new LaneButtonAccessible(static_cast<QWidget *>(object));
    if (className == QLatin1String("orvella::SpeakerTimelineTrack")) {
        auto *track = static_cast<SpeakerTimelineTrack *>(object);
        if (track->kind() == SpeakerTimelineTrack::Kind::lane)
            return new LaneTrackAccessible(track);
        // The retained-audio track takes Qt's ordinary widget interface, which reads the
        // accessible name set in the track's constructor.
        return nullptr;
    }
    if (className == QLatin1String("orvella::SpeakerTimelineLaneRows"))
        return new LaneRowsAccessible(static_cast<QWidget *>(object));
    if (className == QLatin1String("orvella::TimelineVisibleRangeText"))
        return new VisibleRangeAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

void installAccessibleFactory()
{
    // The static initialiser runs once however many widgets call this. Each widget class the
    // factory serves calls it in its constructor, so the factory is in place before such a widget
    // can be queried.
    static const bool installed = [] {
        QAccessible::installFactory(timelineAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// The ruler: a mark per tick (10 points for major ticks, 6 for minor ones) with the major
// ticks' times to their right.
class TimelineRuler : public QWidget
{
public:
    TimelineRuler(HistoricalSpeakerTimelineView &timeline, QWidget *parent)
        : QWidget(parent)
        , m_timeline(timeline)
    {
        setObjectName(QStringLiteral("timeline-ruler"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Fetched at each paint and not stored, so after a change of the window a plain `update()`
        // is enough for the ruler.
        const V viewport = m_timeline.drawnViewport();
        const QColor ink = palette().color(QPalette::WindowText);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSizeF(10);
        painter.setFont(font);
        // No label has been drawn yet, so there is no earlier one to collide with.
        double labelsEnd = -std::numeric_limits<double>::infinity();
        for (const SpeakerTimelineTick &tick : viewport.ticks()) {
            const double x = geometry::tickPosition(tick.time, viewport, width());
            painter.fillRect(QRectF(x, 0, 1, tick.isMajor ? 10 : 6), withAlpha(ink, tick.isMajor ? 0.28 : 0.12));
            if (tick.isMajor) {
                painter.setPen(withAlpha(ink, 0.45));
                const QString label = V::formatTime(tick.time);
                const double labelWidth = QFontMetricsF(painter.font(), this).horizontalAdvance(label);
                const double left = geometry::tickLabelPosition(x, labelWidth, width());
                // The mark is already painted; only the label is left out. `labelsEnd` keeps the
                // end of the last label really drawn, so the next one is measured against that and
                // not against the skipped one.
                if (!geometry::tickLabelClearsPrevious(left, labelsEnd))
                    continue;
                labelsEnd = left + labelWidth;
                // One point wider than measured, so that rounding does not clip the last digit.
                // The box ends at y 23.
                painter.drawText(QRectF(left, 11, labelWidth + 1, 12), Qt::AlignLeft | Qt::AlignTop, label);
            }
        }
    }

private:
    HistoricalSpeakerTimelineView &m_timeline;
};

// The range-marker track: each marker's label over the visible part of its range, on the lanes'
// track geometry so that a marker sits where the lanes draw its time.
class RangeMarkerTrack : public QWidget
{
public:
    RangeMarkerTrack(HistoricalSpeakerTimelineView &timeline, QWidget *parent)
        : QWidget(parent)
        , m_timeline(timeline)
    {
        setObjectName(QStringLiteral("timeline-range-markers"));
        setFixedHeight(int(geometry::kRangeMarkerTrackHeight));
    }
    // Replaces the whole list; frames are worked out at paint time, so markers need no update when
    // the window moves.
    void setMarkers(QList<core::SpeakerTimelineRangeMarker> markers)
    {
        m_markers = std::move(markers);
        update();
    }
    const QList<core::SpeakerTimelineRangeMarker> &markers() const { return m_markers; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const V viewport = m_timeline.drawnViewport();
        // Rebuilds the row width from the lane track width last reported, the same sum
        // `layoutClipStack()` uses. A scroll bar narrows the lanes but not this widget, whose own
        // width would put markers too far right. Before a lane has reported, the own width has to
        // do.
        const double host = m_timeline.canvasWidth() ? *m_timeline.canvasWidth() + V::kTrackStart + V::kTrackTrailingInset
                                                     : double(width());
        const double track = V::trackWidth(host);
        // Applied twice for a smaller size still: 13 points become 11.05 and then about 9.4, and
        // never less than 8.
        QFont font = captionFont(captionFont(this->font()));
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::WindowText));
        const QFontMetricsF metrics(font);
        for (const core::SpeakerTimelineRangeMarker &marker : m_markers) {
            // A marker without a frame in this window is left out.
            const auto frame = geometry::rangeMarkerFrame(marker, viewport, track);
            if (!frame)
                continue;
            const QRectF box(V::kTrackStart + frame->first, 0, frame->second, height());
            painter.drawText(box, Qt::AlignCenter, metrics.elidedText(marker.label, Qt::ElideRight, box.width()));
        }
    }

private:
    HistoricalSpeakerTimelineView &m_timeline;
    QList<core::SpeakerTimelineRangeMarker> m_markers;
};

// One lane row: the name button and the track; the selected lane has an accent background.
class LaneRow : public QWidget
{
public:
    // The row owns its button and track as Qt children. The view stores rows as `QWidget *` and
    // casts them back, so only objects of this class may enter its row list.
    LaneRow(HistoricalSpeakerTimelineView &timeline, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("timeline-lane"));
        setFixedHeight(int(geometry::kLaneHeight));
        button = new SpeakerTimelineLaneButton(this);
        track = new SpeakerTimelineTrack(timeline, SpeakerTimelineTrack::Kind::lane, this);
    }

    // Keeps the row's background and the button's check mark in step; the button also announces
    // the change to accessibility clients, hence the early return when nothing changed.
    void setSelected(bool value)
    {
        if (selected == value)
            return;
        selected = value;
        button->setSelected(value);
        update();
    }

    SpeakerTimelineLaneButton *button = nullptr;
    SpeakerTimelineTrack *track = nullptr;
    bool selected = false;

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // These two rectangles are repeated by `UnbuiltLaneAccessible::rect()` and have to change
        // together with it.
        button->setGeometry(int(geometry::kRowInset), 0, int(geometry::kLabelWidth), height());
        track->setGeometry(int(V::kTrackStart), 0, int(V::trackWidth(width())), height());
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!selected)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(palette().color(QPalette::Highlight), 0.1));
        painter.drawRoundedRect(QRectF(geometry::kRowInset, 0, width() - 2 * geometry::kRowInset, height()), 5, 5);
    }
};

} // namespace

// ---- Small views ----------------------------------------------------------------------------

TimelineChromeButton::TimelineChromeButton(const QString &title, const QString &identifier, const QString &systemImage,
                                           const std::optional<QString> &help, QWidget *parent)
    : QToolButton(parent)
    , m_title(title)
{
    setObjectName(identifier);
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFixedSize(28, 22);
    setIcon(symbolIcon(systemImage, palette().color(QPalette::ButtonText), 14));
    setIconSize(QSize(14, 14));
    // A single "&" would be taken as a mnemonic: "A & B" is stored as "A && B". The button shows
    // only its icon; the tooltip and the accessible name use the plain title.
    setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // Without a help text of its own the button explains itself by its title.
    setPlainToolTip(this, help.value_or(title));
    setAccessibleName(title);
    setFocusPolicy(Qt::TabFocus);
    // The action is looked up at the click and not when connecting, so it can be set after
    // construction; until then a click does nothing.
    connect(this, &QToolButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

TimelineVisibleRangeText::TimelineVisibleRangeText(QWidget *parent)
    : QLabel(parent)
{
    installAccessibleFactory();
    setObjectName(QStringLiteral("timeline-visible-range"));
    setAccessibleName(tr("Visible time range", "VoiceOver label for the timeline visible range"));
    setTextFormat(Qt::PlainText);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(10);
    setFont(font);
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, secondaryLabelColor(secondary));
    setPalette(secondary);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TimelineVisibleRangeText::setRangeText(const QString &text)
{
    // Called with each refresh of the zoom row. The early return avoids a new layout when the
    // displayed times are the same.
    if (text == this->text())
        return;
    setText(text);
    // The accessible name stays fixed and the changing range goes into the description.
    setAccessibleDescription(text);
}

QColor timelineNeedleColor()
{
    static const QColor needle = QColor::fromRgbF(1.0f, 0.231f, 0.188f, 1.0f);
    return needle;
}

bool isDarkPalette(const QPalette &palette)
{
    // Judged by the window background's lightness: black gives 0 and is dark, white gives 1 and is
    // not. The playback veil and the lanes' background use it to choose their strength.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

// ---- Playhead -------------------------------------------------------------------------------

SpeakerTimelinePlayheadClock::SpeakerTimelinePlayheadClock(core::AudioPlaybackEngine *engine, QWidget *parent)
    : QWidget(parent)
    , m_engine(engine)
{
    setObjectName(QStringLiteral("timeline-playhead"));
    // The overlay covers the whole clip stack, so presses have to pass through to the tracks
    // below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // Starts from the engine's present time, so the needle is right before the first time change
    // arrives.
    if (m_engine)
        m_time = m_engine->currentTime();
}

void SpeakerTimelinePlayheadClock::setViewport(const SpeakerTimelineViewport &viewport)
{
    // A new window moves both veil and needle, so all of the overlay is repainted, unlike in
    // `showTime`.
    if (viewport == m_viewport)
        return;
    m_viewport = viewport;
    update();
}

QRegion SpeakerTimelinePlayheadClock::regionFor(double time) const
{
    QRegion region;
    // A time with no needle in the window gives an empty region.
    if (const auto needle = m_viewport.playheadFrame(time, size())) {
        // The cap is 10 points wide around the needle's axis.
        const double axis = needle->center().x();
        // With the axis at 100 the cap spans 95 to 105; one pixel more on either side, 94 to 106,
        // covers the antialiased edges, which would otherwise leave traces.
        region += QRectF(axis - 5, 0, 10, height()).toAlignedRect().adjusted(-1, 0, 1, 0);
    }
    return region;
}

void SpeakerTimelinePlayheadClock::showTime(double time)
{
    // NaN never equals itself, so without the second test an unknown time reported again would
    // repaint on each call.
    if (time == m_time || (std::isnan(time) && std::isnan(m_time)))
        return;
    const QRectF oldVeil = m_viewport.playedVeilFrame(m_time, size());
    const QRectF newVeil = m_viewport.playedVeilFrame(time, size());
    // Needs the old time for erasing and the new one for drawing, so `m_time` must not be replaced
    // before this.
    QRegion dirty = regionFor(m_time) + regionFor(time);
    // Only the veil's moved edge changes.
    const double from = std::min(oldVeil.right(), newVeil.right());
    // If the veil's right edge goes from 100 to 104, only that strip, widened to 99 to 105, is
    // added. Taking minimum and maximum makes it work for a jump backwards too.
    const double to = std::max(oldVeil.right(), newVeil.right());
    if (to > from)
        dirty += QRectF(from, oldVeil.top(), to - from, oldVeil.height()).toAlignedRect().adjusted(-1, 0, 1, 0);
    m_time = time;
    m_lastDirty = dirty;
    if (!dirty.isEmpty())
        update(dirty);
}

void SpeakerTimelinePlayheadClock::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The veil is painted even when there is no needle to draw, so the played part stays shaded
    // after the playhead has left the window.
    const QRectF veil = m_viewport.playedVeilFrame(m_time, size());
    painter.fillRect(veil, QColor::fromRgbF(0, 0, 0, isDarkPalette(palette()) ? 0.42f : 0.16f));
    const auto needle = m_viewport.playheadFrame(m_time, size());
    if (!needle)
        return;
    painter.fillRect(*needle, timelineNeedleColor());
    const double axis = needle->center().x();
    QPainterPath cap;
    // A triangle pointing down, 10 wide at the top edge and with its tip on the needle at y 7.
    // `regionFor` counts on this width.
    cap.moveTo(axis, 7);
    cap.lineTo(axis - 5, 0);
    cap.lineTo(axis + 5, 0);
    cap.closeSubpath();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(cap, timelineNeedleColor());
}

// ---- Tracks ---------------------------------------------------------------------------------

SpeakerTimelineTrack::SpeakerTimelineTrack(HistoricalSpeakerTimelineView &timeline, Kind kind, QWidget *parent)
    : QWidget(parent)
    , m_timeline(timeline)
    , m_kind(kind)
{
    installAccessibleFactory();
    setObjectName(kind == Kind::lane ? QStringLiteral("timeline-lane-track") : QStringLiteral("timeline-retained-audio"));
    // A lane track needs no fixed name here: its accessibility interface builds one from the
    // speaker's name.
    if (kind == Kind::retainedAudio)
        setAccessibleName(tr("Retained Audio", "Continuous system audio waveform row"));
    // The cached drawing is partly transparent, so Qt must paint what lies behind: the selected
    // row's background, or the ruler labels under the retained-audio row.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void SpeakerTimelineTrack::setLane(const core::SpeakerTimelineLane &lane, const QString &speakerName)
{
    // Stored before the comparison, since a speaker can be renamed while the lane stays equal. The
    // track does not draw the name, it only gives it to accessibility, so no repaint is needed.
    m_speakerName = speakerName;
    if (lane == m_lane)
        return;
    m_lane = lane;
    invalidateCache();
}

void SpeakerTimelineTrack::setEnvelope(const core::SpeakerTimelineEnvelope &envelope)
{
    // Envelopes are shared: the same pyramid is the same drawing.
    if (envelope.duration() == m_envelope.duration() && envelope.sampleCount() == m_envelope.sampleCount()
        && envelope.isEmpty() == m_envelope.isEmpty() && envelope.memoryFootprint() == m_envelope.memoryFootprint())
        return;
    m_envelope = envelope;
    invalidateCache();
}

void SpeakerTimelineTrack::setViewport(const SpeakerTimelineViewport &viewport)
{
    if (viewport == m_viewport)
        return;
    // Bar positions depend on the window and are part of the cached picture, so a change of window
    // means a new rendering.
    m_viewport = viewport;
    invalidateCache();
}

void SpeakerTimelineTrack::setSelection(const std::optional<core::ClosedTimeRange> &selection)
{
    // The selection is painted over the cached picture, so a change repaints the two bands and
    // leaves the cache valid.
    if (selection == m_selection)
        return;
    // Has to be taken before the member changes; otherwise the area of the old band would not be
    // repainted.
    const auto oldBand = geometry::selectionBand(m_selection, m_viewport, width(), height());
    m_selection = selection;
    const auto newBand = geometry::selectionBand(m_selection, m_viewport, width(), height());
    QRegion dirty;
    if (oldBand)
        dirty += oldBand->toAlignedRect().adjusted(-1, 0, 1, 0);
    if (newBand)
        dirty += newBand->toAlignedRect().adjusted(-1, 0, 1, 0);
    if (!dirty.isEmpty())
        update(dirty);
}

void SpeakerTimelineTrack::invalidateCache()
{
    // Only marks the cache. The rendering waits for the next paint event, so several setters in a
    // row, as in `syncLaneRow`, cost one rendering.
    m_cacheValid = false;
    update();
}

void SpeakerTimelineTrack::resizeEvent(QResizeEvent *)
{
    invalidateCache();
    // For lane tracks this leads to `laneWidthChanged`, by which the ruler, the retained-audio row
    // and the markers follow the lanes' real width.
    Q_EMIT widthChanged(width());
}

void SpeakerTimelineTrack::changeEvent(QEvent *event)
{
    // The colors are baked into the cached picture, so a new palette or style makes it stale.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        invalidateCache();
    QWidget::changeEvent(event);
}

// Paints everything that goes into the cache, in the widget's own coordinates. The selection is
// left to `paintEvent`.
void SpeakerTimelineTrack::renderContent(QPainter &painter, QSizeF size) const
{
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    if (m_kind == Kind::retainedAudio) {
        const QColor ink = palette().color(QPalette::WindowText);
        for (const core::SpeakerTimelineEnvelope::Bar &bar :
             m_envelope.bars(m_viewport.start, m_viewport.visibleSpan(), size, devicePixelRatioF()))
            painter.fillRect(bar.rect, ink);
        // The waveform row has no background or intervals; the rest is for lanes.
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, isDarkPalette(palette()) ? 0.38f : 0.08f));
    painter.drawRoundedRect(QRectF(QPointF(0, 0), size), 3, 3);
    const QColor color = m_lane.color.color();
    const QColor highlight = QColor::fromRgbF(1, 1, 1, 0.22f);
    painter.setBrush(color);
    for (const QRectF &bar : geometry::activityBars(m_lane.intervals, m_viewport, size)) {
        // Keeps the corners from exceeding half the bar: a bar 3 points high gets a radius of 1.5,
        // one of 4 or more gets 2.
        const double radius = std::min(2.0, bar.height() / 2);
        painter.drawRoundedRect(bar, radius, radius);
        // One light line along the bar's top edge.
        painter.fillRect(QRectF(bar.x(), bar.y(), bar.width(), 1), highlight);
    }
}

void SpeakerTimelineTrack::paintEvent(QPaintEvent *)
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // Size and ratio are compared as well as the flag, so a move to a screen of another pixel
    // density renders anew. At a ratio of 1.5 a track 100 points wide needs 150 pixels.
    if (!m_cacheValid || m_cache.size() != pixels || m_cache.devicePixelRatio() != ratio) {
        m_cache = QPixmap(pixels);
        // Set before the painter is opened, so that `renderContent` can keep working in points.
        m_cache.setDevicePixelRatio(ratio);
        // A new pixmap's content is undefined, and the areas no bar covers have to let the
        // background through.
        m_cache.fill(Qt::transparent);
        QPainter content(&m_cache);
        renderContent(content, QSizeF(size()));
        m_cacheValid = true;
        ++m_renderCount;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_cache);
    // Drawn last and from the current selection, so a drag needs no new rendering of the bars.
    if (const auto band = geometry::selectionBand(m_selection, m_viewport, width(), height()))
        painter.fillRect(*band, withAlpha(palette().color(QPalette::Highlight), 0.14));
}

void SpeakerTimelineTrack::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Holds the press position for the whole gesture; while it is empty, moves and releases are
    // ignored.
    m_pressX = event->position().x();
    // The view receives a time and not a position, so the anchor stays on the same moment even if
    // the window moves during the drag.
    m_timeline.trackPressed(m_viewport.timeAt(*m_pressX, width()));
    event->accept();
}

// Qt sends this event in place of the second press. Without the call `m_pressX` would stay empty,
// the release would be ignored and the second click would never reach `trackClicked`.
void SpeakerTimelineTrack::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double click: the same gesture; the zoom is decided at release.
    mousePressEvent(event);
}

void SpeakerTimelineTrack::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressX)
        return;
    const double x = event->position().x();
    // The anchor belongs to the view, which clears it in `rebuildLanes()` when a pressed row is
    // removed; from then on the drag selects nothing.
    const std::optional<double> anchor = m_timeline.dragStartTime();
    // Small movements of the hand do not select: after a press at 100, a move to 102 does nothing
    // and one to 103 starts the range.
    if (anchor && std::abs(x - *m_pressX) >= 3)
        m_timeline.trackDragged(*anchor, m_viewport.timeAt(x, width()));
    event->accept();
}

void SpeakerTimelineTrack::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_pressX || event->button() != Qt::LeftButton)
        return;
    const double x = event->position().x();
    // The distance from press to release decides and not the path between: pressed at 100 and
    // released at 102 is a click, at 103 it is not.
    if (std::abs(x - *m_pressX) < 3) {
        std::optional<double> time;
        // On a lane a click may resolve to the time of a short activity interval; without such a
        // hit, and on the retained-audio track, the time under the pointer is used.
        if (m_kind == Kind::lane)
            time = m_viewport.shortActivityHitTime(x, width(), m_lane.intervals);
        m_timeline.trackClicked(time.value_or(m_viewport.timeAt(x, width())), qint64(event->timestamp()));
    }
    m_pressX.reset();
    // Clears the view's anchor after clicks and drags alike, so the next press can set a new one.
    m_timeline.trackReleased();
    event->accept();
}

// ---- Lane name button -----------------------------------------------------------------------

SpeakerTimelineLaneButton::SpeakerTimelineLaneButton(QWidget *parent)
    : QAbstractButton(parent)
{
    installAccessibleFactory();
    setObjectName(QStringLiteral("timeline-lane-name"));
    setFocusPolicy(Qt::TabFocus);
}

void SpeakerTimelineLaneButton::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    // Must precede the accessibility event, since clients read the new value back through
    // `LaneButtonAccessible::state()`.
    m_selected = selected;
    update();
    QAccessible::State changed;
    // In this event the state names the flags that changed, not their values, so it is true for
    // deselecting as well.
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void SpeakerTimelineLaneButton::setLane(const QString &title, const QColor &color, bool unconfirmed)
{
    // The undoubled title is what gets painted and read out; the doubled form goes only into the
    // button's `text()`.
    m_title = title;
    m_color = color;
    // Plain text: an "&" is shown, never taken as a mnemonic.
    setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    setAccessibleName(title);
    m_help = laneButtonHelp(title, unconfirmed);
    setPlainToolTip(this, m_help);
    update();
}

QSize SpeakerTimelineLaneButton::sizeHint() const
{
    return {int(geometry::kLabelWidth), int(geometry::kLaneHeight)};
}

void SpeakerTimelineLaneButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawRoundedRect(QRectF(0, 0, 3, height()), 1, 1);
    // Selecting takes 16 points from the text: a button 120 wide leaves 109 for the name, or 93
    // with the check mark, and a longer name is elided.
    const int checkWidth = m_selected ? 16 : 0;
    const QFont font = captionFont(this->font());
    painter.setFont(font);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    // Begins behind the 3-point color bar. The maximum keeps the width from going negative on a
    // very narrow button.
    const QRectF textBox(11, 0, std::max(0, width() - 11 - checkWidth), height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(m_title, Qt::ElideRight, textBox.width()));
    if (m_selected) {
        const QPixmap check = symbolPixmap(QStringLiteral("checkmark"), palette().color(QPalette::WindowText), 12,
                                           devicePixelRatioF());
        // 12 points wide and 14 from the right, so it ends 2 points before the edge: from 106 to
        // 118 in a width of 120.
        painter.drawPixmap(QPointF(width() - 14, (height() - 12) / 2.0), check);
    }
    if (hasFocus()) {
        painter.setPen(withAlpha(palette().color(QPalette::Highlight), 0.8));
        painter.setBrush(Qt::NoBrush);
        // Moved in by half a point so that the one-point outline lies wholly inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

// ---- Lane rows' area --------------------------------------------------------------------------

SpeakerTimelineLaneRows::SpeakerTimelineLaneRows(HistoricalSpeakerTimelineView &timeline, QWidget *parent)
    : QWidget(parent)
    , m_timeline(timeline)
{
    installAccessibleFactory();
    setObjectName(QStringLiteral("timeline-lane-rows"));
}

SpeakerTimelineLaneRows::~SpeakerTimelineLaneRows()
{
    // The elements belong to the accessibility cache and not to this widget, so they would outlive
    // it if they were not removed here.
    forgetUnbuiltLaneElements();
}

// Creates the elements of a lane at the first request and returns the same row element afterwards,
// so a client keeps a stable identity for a lane until the lanes change.
QAccessibleInterface *SpeakerTimelineLaneRows::unbuiltLaneElement(int index)
{
    if (index < 0 || index >= m_timeline.lanes().size())
        return nullptr;
    // The list is indexed by lane and may have gaps: a first request for lane 7 makes eight slots,
    // seven of them null.
    if (m_unbuiltElements.size() <= index)
        m_unbuiltElements.resize(index + 1, nullptr);
    if (!m_unbuiltElements.at(index)) {
        using Part = UnbuiltLaneAccessible::Part;
        auto *row = new UnbuiltLaneAccessible(this, index, Part::row, nullptr);
        auto *button = new UnbuiltLaneAccessible(this, index, Part::button, row);
        auto *track = new UnbuiltLaneAccessible(this, index, Part::track, row);
        // The parts need the row in their constructor, so the row learns of them only afterwards.
        row->setParts(button, track);
        // The cache owns registered elements; they leave it in forgetUnbuiltLaneElements().
        for (QAccessibleInterface *element : {static_cast<QAccessibleInterface *>(row),
                                               static_cast<QAccessibleInterface *>(button),
                                               static_cast<QAccessibleInterface *>(track)})
            QAccessible::registerAccessibleInterface(element);
        // Only the row is stored; its parts are reached through it when the elements are deleted.
        m_unbuiltElements[index] = row;
    }
    return m_unbuiltElements.at(index);
}

void SpeakerTimelineLaneRows::forgetUnbuiltLaneElements()
{
    // The member is emptied before anything is deleted, so nothing can get hold of a dying element
    // through it.
    const QList<QAccessibleInterface *> elements = std::exchange(m_unbuiltElements, {});
    for (QAccessibleInterface *element : elements) {
        if (!element)
            continue;
        auto *row = static_cast<UnbuiltLaneAccessible *>(element);
        // The three pointers are read before the loop begins and the row goes last, so neither
        // part is asked for after its row has been deleted.
        for (QAccessibleInterface *part : {static_cast<QAccessibleInterface *>(row->buttonPart()),
                                            static_cast<QAccessibleInterface *>(row->trackPart()), element})
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(part));
    }
}

void SpeakerTimelineLaneRows::resizeEvent(QResizeEvent *)
{
    // Rows span the area's full width, which changes with the window and with the scroll bar.
    m_timeline.layoutLaneRows();
}

// ---- The timeline ---------------------------------------------------------------------------

HistoricalSpeakerTimelineView::HistoricalSpeakerTimelineView(SessionViewerViewModel *model, double detailHeight,
                                                             QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_detailHeight(detailHeight)
{
    installAccessibleFactory();
    setObjectName(QStringLiteral("session-viewer-timeline"));
    setAccessibleName(tr("Speaker Timeline", "Historical session speaker timeline title"));
    // Starts with the whole session in view. Without a model the navigation keeps its default.
    if (m_model)
        m_navigation = {V::wholeSession(m_model->activeDuration()), false};

    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(12, 8, 12, 8);
    m_column->setSpacing(6);
    m_column->addWidget(buildHeader());
    m_column->addWidget(buildZoomRow());

    // Laid out by hand because its children overlap: ruler labels reach into the row below and the
    // playhead covers them all.
    m_clipStack = new ManualLayoutWidget([this] { layoutClipStack(); }, this);
    m_clipStack->setObjectName(QStringLiteral("timeline-clip-stack"));
    m_ruler = new TimelineRuler(*this, m_clipStack);
    m_retainedRow = new ManualLayoutWidget(
        [this] {
            // Title and track are created further down. The callback first runs when the row is
            // shown, and by then both exist.
            if (auto *label = m_retainedRow->findChild<QLabel *>(QStringLiteral("timeline-retained-audio-title")))
                label->setGeometry(int(geometry::kRowInset), 0, int(geometry::kLabelWidth), m_retainedRow->height());
            m_retainedTrack->setGeometry(int(V::kTrackStart), 0, int(V::trackWidth(m_retainedRow->width())),
                                         m_retainedRow->height());
        },
        m_clipStack);
    m_retainedRow->setObjectName(QStringLiteral("timeline-retained-audio-row"));
    auto *retainedTitle = new QLabel(tr("Retained Audio", "Continuous system audio waveform row"), m_retainedRow);
    retainedTitle->setObjectName(QStringLiteral("timeline-retained-audio-title"));
    retainedTitle->setTextFormat(Qt::PlainText);
    retainedTitle->setFont(captionFont(font()));
    m_retainedTrack = new SpeakerTimelineTrack(*this, SpeakerTimelineTrack::Kind::retainedAudio, m_retainedRow);

    m_laneScroll = new QScrollArea(m_clipStack);
    m_laneScroll->setObjectName(QStringLiteral("timeline-lanes"));
    m_laneScroll->setFrameShape(QFrame::NoFrame);
    m_laneScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content takes the viewport's width, while its fixed height, set in `rebuildLanes()`,
    // decides how far it scrolls.
    m_laneScroll->setWidgetResizable(true);
    m_laneScroll->viewport()->setAutoFillBackground(false);
    // As tall as every row; rows are placed by hand as they are built.
    m_laneContent = new SpeakerTimelineLaneRows(*this);
    m_laneContent->setAutoFillBackground(false);
    m_laneContent->setFixedHeight(0);
    m_laneScroll->setWidget(m_laneContent);
    // Scrolling is what builds the rows that come into view and drops those that leave it.
    connect(m_laneScroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &HistoricalSpeakerTimelineView::showLaneRowsInView);

    m_clock = new SpeakerTimelinePlayheadClock(m_model ? m_model->playbackEngine() : nullptr, m_clipStack);
    // The playhead has to lie over the ruler, the waveform and the lanes.
    m_clock->raise();
    m_column->addWidget(m_clipStack);

    m_markerTrack = new RangeMarkerTrack(*this, this);
    m_column->addWidget(m_markerTrack);

    m_empty = new QLabel(tr("No speaker timing", "Empty Speaker Timeline title"), this);
    m_empty->setObjectName(QStringLiteral("timeline-empty"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setMinimumHeight(48);
    QPalette secondary = m_empty->palette();
    secondary.setColor(QPalette::WindowText, secondaryLabelColor(secondary));
    m_empty->setPalette(secondary);
    m_column->addWidget(m_empty);

    if (m_model) {
        SessionViewerViewModel *m = m_model;
        // Changes to lanes, names or the selected speaker. `rebuildLanes` compares the lanes
        // itself, so these signals do not necessarily replace rows.
        for (auto signal : {&SessionViewerViewModel::speakerTimelineBaseChanged, &SessionViewerViewModel::selectedTimelineSpeakerChanged,
                            &SessionViewerViewModel::speakerRegistryBaseChanged, &SessionViewerViewModel::knownSpeakersChanged,
                            &SessionViewerViewModel::localUserBindingChanged})
            connect(m, signal, this, &HistoricalSpeakerTimelineView::rebuildLanes);
        // Changes that may alter the session's length, for which the window has to be fitted again
        // and not merely redrawn.
        for (auto signal : {&SessionViewerViewModel::sourceDurationChanged, &SessionViewerViewModel::sourceExclusionRangesChanged,
                            &SessionViewerViewModel::timelineEnvelopeChanged})
            connect(m, signal, this, &HistoricalSpeakerTimelineView::watchedTimelineChanged);
        connect(m, &SessionViewerViewModel::timeSelectionChanged, this, &HistoricalSpeakerTimelineView::refreshTracks);
        for (auto signal : {&SessionViewerViewModel::audioStateChanged, &SessionViewerViewModel::hasAudioChanged,
                            &SessionViewerViewModel::isPlaybackMixTransitioningChanged,
                            &SessionViewerViewModel::requiresFullMixPublicationChanged,
                            &SessionViewerViewModel::isolatedTimelineSpeakerChanged,
                            &SessionViewerViewModel::selectedTimelineSpeakerChanged})
            connect(m, signal, this, &HistoricalSpeakerTimelineView::refreshHeader);
        if (core::AudioPlaybackEngine *engine = m->playbackEngine())
            connect(engine, &core::AudioPlaybackEngine::currentTimeChanged, this, &HistoricalSpeakerTimelineView::followPlayhead);
        // Baselines for `watchedTimelineChanged()`: a first signal that brings no real change must
        // not refit the window.
        m_watchedActiveDuration = m->activeDuration();
        m_watchedRanges = m->sourceExclusionRanges();
        m_watchedEnvelopeDuration = m->timelineEnvelope().duration();
    }
    // Last, because it needs the child widgets above to exist.
    rebuildLanes();
    refreshAll();
}

HistoricalSpeakerTimelineView::~HistoricalSpeakerTimelineView()
{
    // The lane rows and their accessibility elements read this view's lanes: they go first.
    m_laneScroll->verticalScrollBar()->disconnect(this);
    // Left to the base class, the deletion would come after this view's own members are gone. The
    // scroll bar is disconnected first so that tearing down cannot call `showLaneRowsInView()`.
    delete m_laneScroll;
    m_laneRows.clear();
}

// Creates the header's widgets only; which are visible, their state texts and icons are decided by
// `refreshHeader()`.
QWidget *HistoricalSpeakerTimelineView::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("timeline-header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_title = new QLabel(tr("Speaker Timeline", "Historical session speaker timeline title"), header);
    m_title->setObjectName(QStringLiteral("timeline-title"));
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = captionFont(font());
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    QPalette secondary = m_title->palette();
    secondary.setColor(QPalette::WindowText, secondaryLabelColor(secondary));
    m_title->setPalette(secondary);
    row->addWidget(m_title);

    m_isolation = new QToolButton(header);
    m_isolation->setObjectName(QStringLiteral("timeline-isolation"));
    m_isolation->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_isolation->setAutoRaise(true);
    // The guarded pointer is passed on, so a click after the model has gone does nothing.
    connect(m_isolation, &QToolButton::clicked, this,
            [this] { runDetached(m_model, &SessionViewerViewModel::toggleSpeakerIsolation); });
    row->addWidget(m_isolation);
    row->addStretch();

    m_audioIcon = new QLabel(header);
    m_audioIcon->setObjectName(QStringLiteral("timeline-audio-state-symbol"));
    row->addWidget(m_audioIcon);
    m_audioLabel = new QLabel(header);
    m_audioLabel->setObjectName(QStringLiteral("timeline-audio-state"));
    m_audioLabel->setTextFormat(Qt::PlainText);
    m_audioLabel->setFont(captionFont(font()));
    QPalette tertiary = m_audioLabel->palette();
    QColor faint = tertiary.color(QPalette::WindowText);
    faint.setAlphaF(0.45f);
    tertiary.setColor(QPalette::WindowText, faint);
    m_audioLabel->setPalette(tertiary);
    row->addWidget(m_audioLabel);

    m_retry = new QPushButton(tr("Retry", "Retry audio loading button"), header);
    m_retry->setObjectName(QStringLiteral("timeline-audio-retry"));
    m_retry->setAccessibleName(m_retry->text());
    connect(m_retry, &QPushButton::clicked, this, [this] { runDetached(m_model, &SessionViewerViewModel::requestAudio); });
    row->addWidget(m_retry);
    return header;
}

// Each button derives a new navigation from the one current at the click and hands it to
// `setNavigation()`, the common path for redrawing. Enabled states are set by `refreshZoomRow()`.
QWidget *HistoricalSpeakerTimelineView::buildZoomRow()
{
    m_zoomRow = new QWidget(this);
    m_zoomRow->setObjectName(QStringLiteral("timeline-zoom-controls"));
    auto *row = new QHBoxLayout(m_zoomRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_panEarlier = new TimelineChromeButton(tr("Pan Earlier", "Move the visible timeline range toward the session start"),
                                            QStringLiteral("timeline-pan-earlier"), QStringLiteral("chevron.left"),
                                            std::nullopt, m_zoomRow);
    m_panEarlier->setAction([this] { setNavigation(m_navigation.pannedEarlier()); });
    m_zoomOut = new TimelineChromeButton(tr("Zoom Out", "Show the full session on the speaker timeline"),
                                         QStringLiteral("timeline-zoom-out"), QStringLiteral("minus.magnifyingglass"),
                                         std::nullopt, m_zoomRow);
    m_zoomOut->setAction([this] { setNavigation(m_navigation.zoomedOut()); });
    m_zoomIn = new TimelineChromeButton(tr("Zoom In", "Magnify the speaker timeline"), QStringLiteral("timeline-zoom-in"),
                                        QStringLiteral("plus.magnifyingglass"), std::nullopt, m_zoomRow);
    m_zoomIn->setAction([this] {
        if (!m_model)
            return;
        // Without a playback engine the session's start stands in for the playhead.
        const double playhead = m_model->playbackEngine() ? m_model->playbackEngine()->currentTime() : 0;
        setNavigation(m_navigation.zoomedIn(playhead, m_model->timeSelection()));
    });
    m_panLater = new TimelineChromeButton(tr("Pan Later", "Move the visible timeline range toward the session end"),
                                          QStringLiteral("timeline-pan-later"), QStringLiteral("chevron.right"), std::nullopt,
                                          m_zoomRow);
    m_panLater->setAction([this] { setNavigation(m_navigation.pannedLater()); });
    for (QWidget *button : {static_cast<QWidget *>(m_panEarlier), static_cast<QWidget *>(m_zoomOut),
                            static_cast<QWidget *>(m_zoomIn), static_cast<QWidget *>(m_panLater)})
        row->addWidget(button);
    m_rangeText = new TimelineVisibleRangeText(m_zoomRow);
    row->addWidget(m_rangeText);
    row->addStretch();
    return m_zoomRow;
}

SpeakerTimelineViewport HistoricalSpeakerTimelineView::drawnViewport() const
{
    // Fitted at each reading, so drawing matches the present duration even if the stored
    // navigation has not been refitted yet. Without a model the duration is 0.
    return m_navigation.viewport.fitting(m_model ? m_model->activeDuration() : 0);
}

void HistoricalSpeakerTimelineView::setNavigation(const SpeakerTimelineNavigation &navigation)
{
    // A step that leads nowhere, such as panning past the end, may return an equal navigation;
    // then nothing is redrawn.
    if (navigation == m_navigation)
        return;
    m_navigation = navigation;
    refreshZoomRow();
    refreshTracks();
}

void HistoricalSpeakerTimelineView::setDetailHeight(double height)
{
    if (height == m_detailHeight)
        return;
    m_detailHeight = height;
    // The height decides how many lanes fit, and with it the scroll bar and the stack's height.
    // Rows already built are kept if the lanes are the same.
    rebuildLanes();
}

// Tracks of built rows only. The others need no update, since `syncLaneRow` gives them the window
// and selection when they are built.
QList<SpeakerTimelineTrack *> HistoricalSpeakerTimelineView::laneTracks() const
{
    QList<SpeakerTimelineTrack *> tracks;
    for (QWidget *row : m_laneRows) {
        if (row)
            tracks.append(static_cast<LaneRow *>(row)->track);
    }
    return tracks;
}

// Brings the rows, markers, scroll bar and heights in line with the model. If the lanes differ all
// rows are dropped and rebuilt on demand; otherwise the built ones are updated, so a rename or a
// new selection does not interrupt a drag or lose the keyboard focus.
void HistoricalSpeakerTimelineView::rebuildLanes()
{
    if (!m_model)
        return;
    // A local copy, which keeps the `lanes` reference below valid for the whole function.
    const core::SpeakerTimelineModel timeline = m_model->speakerTimeline();
    const QList<core::SpeakerTimelineLane> &lanes = timeline.lanes();
    // Rows are dropped only when the lanes changed; names and selection are updated in place.
    if (lanes != m_builtLanes) {
        for (QWidget *row : std::as_const(m_laneRows)) {
            if (!row)
                continue;
            // A drag on a row that goes ends with it.
            if (static_cast<LaneRow *>(row)->track->isPressed())
                m_dragStartTime.reset();
            dropLaneRow(row);
        }
        // One slot per lane, all empty: rows are created by `showLaneRowsInView()` below, not
        // here.
        m_laneRows = QList<QWidget *>(lanes.size(), nullptr);
        // These elements know their lane by index alone and would now describe a different
        // speaker.
        m_laneContent->forgetUnbuiltLaneElements();
        // The scroll bar may come or go with the new lanes, so the old track width no longer
        // counts; the new rows report theirs.
        m_canvasWidth.reset();
        m_builtLanes = lanes;
        m_laneContent->setFixedHeight(int(geometry::laneAreaHeight(int(lanes.size()))));
    }
    static_cast<RangeMarkerTrack *>(m_markerTrack)->setMarkers(timeline.rangeMarkers());
    // The markers' track takes height from the same space, hence the last argument.
    m_visibleLanes = core::SpeakerTimelineLayout::visibleLaneCount(int(lanes.size()), m_detailHeight,
                                                                   !timeline.rangeMarkers().isEmpty());
    // Shown exactly when not all lanes fit: with 4 visible of 9 it is always on, with 4 of 4
    // always off. The lanes' width thus changes only here and not while scrolling.
    m_laneScroll->setVerticalScrollBarPolicy(m_visibleLanes < lanes.size() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    m_clipStack->setFixedHeight(int(geometry::clipStackHeight(m_visibleLanes)));
    for (int i = 0; i < m_laneRows.size(); ++i) {
        // After a change of lanes all slots are empty and this does nothing; it serves the rows
        // that were kept.
        if (m_laneRows.at(i))
            syncLaneRow(i, timeline.selectedSpeaker());
    }
    showLaneRowsInView();
    refreshAll();
    // After the visible lane count and the stack's height are settled, since the positions derive
    // from them.
    layoutClipStack();
}

// Builds missing rows in and next to the visible range and drops those outside it. Called on
// scrolling, after a rebuild and by `revealLane`; running it again at the same position changes
// nothing.
void HistoricalSpeakerTimelineView::showLaneRowsInView()
{
    const int count = int(m_laneRows.size());
    if (count == 0 || !m_model)
        return;
    // The rows the lane area shows at its scroll position, and one more either side.
    const int pitch = int(geometry::kLaneHeight + geometry::kLaneSpacing);
    const int top = m_laneScroll->verticalScrollBar()->value();
    const int span = std::max(1, int(geometry::laneAreaHeight(std::max(1, m_visibleLanes))));
    // With a pitch of 20, a scroll position of 100 and a span of 60, lanes 5 to 7 are in view:
    // first is 100 / 20 - 1 = 4, last is 159 / 20 + 1 = 8. Clamping keeps both within the lanes.
    const int first = std::clamp(top / pitch - 1, 0, count - 1);
    const int last = std::clamp((top + span - 1) / pitch + 1, first, count - 1);
    // A row that holds the keyboard focus or a pressed track is kept even out of view: dropping it
    // would lose the focus or end the drag. It goes at a later call, once neither applies.
    const QWidget *focus = QApplication::focusWidget();
    for (int i = 0; i < count; ++i) {
        auto *row = static_cast<LaneRow *>(m_laneRows.at(i));
        const bool wanted = i >= first && i <= last;
        if (wanted && !row) {
            row = new LaneRow(*this, m_laneContent);
            // Copied into the click handler, which then names a speaker and not an index or a
            // reference into a list that may be replaced.
            const SpeakerTimelineIdentity identity = m_builtLanes.at(i).identity;
            connect(row->button, &QAbstractButton::clicked, this, [this, identity] { selectSpeaker(identity); });
            connect(row->track, &SpeakerTimelineTrack::widthChanged, this, &HistoricalSpeakerTimelineView::laneWidthChanged);
            // Stored before the next two calls, because both look the row up by its index.
            m_laneRows[i] = row;
            syncLaneRow(i, m_model->selectedTimelineSpeaker());
            placeInFocusChain(i);
            // Placed here because `layoutLaneRows()` runs only when the area is resized.
            row->setGeometry(0, i * pitch, m_laneContent->width(), int(geometry::kLaneHeight));
            row->show();
        } else if (!wanted && row && !row->track->isPressed() && !(focus && row->isAncestorOf(focus))) {
            // The slot is cleared before the row is given up, so no later pass meets a row that is
            // about to be deleted.
            m_laneRows[i] = nullptr;
            dropLaneRow(row);
        }
    }
}

// A new row's name button joins the Tab order between its neighbours' (a widget made later
// would otherwise come last), so Tab walks the lanes in order and scrolls the next one in.
void HistoricalSpeakerTimelineView::placeInFocusChain(int index)
{
    QWidget *button = static_cast<LaneRow *>(m_laneRows.at(index))->button;
    // The nearest built row before this one comes first, however far off; slots between may be
    // empty.
    for (int i = index - 1; i >= 0; --i) {
        if (auto *before = static_cast<LaneRow *>(m_laneRows.at(i))) {
            QWidget::setTabOrder(before->button, button);
            return;
        }
    }
    for (int i = index + 1; i < m_laneRows.size(); ++i) {
        if (auto *after = static_cast<LaneRow *>(m_laneRows.at(i))) {
            // With rows 4 to 8 built and 3 arriving, there is no earlier row: button 3 goes behind
            // whatever precedes button 4, and so before it. If the new button already stands
            // there, nothing is to be done.
            if (QWidget *previous = after->button->previousInFocusChain(); previous && previous != button)
                QWidget::setTabOrder(previous, button);
            return;
        }
    }
}

// A row may be the one whose event scrolled the lanes, so it goes once that event is handled.
void HistoricalSpeakerTimelineView::dropLaneRow(QWidget *row)
{
    // Hidden at once, since a new row may take the same place before the deletion happens.
    row->hide();
    row->deleteLater();
}

// Brings a built row in line with its lane, the speaker's name, the selected speaker, the window
// and the time selection.
void HistoricalSpeakerTimelineView::syncLaneRow(int index, const std::optional<SpeakerTimelineIdentity> &selected)
{
    // The row must be built and the model present; both callers make sure of that.
    auto *row = static_cast<LaneRow *>(m_laneRows.at(index));
    const core::SpeakerTimelineLane &lane = m_builtLanes.at(index);
    const QString name = m_model->timelineSpeakerName(lane.identity);
    row->button->setLane(core::SpeakerTimelineLabel(name).text(), lane.color.color(), lane.identity.isUnassigned());
    row->track->setLane(lane, name);
    row->setSelected(selected && *selected == lane.identity);
    // The window goes before the selection, because `setSelection` works out the band's position
    // with the track's current window.
    row->track->setViewport(drawnViewport());
    row->track->setSelection(m_model->timeSelection());
}

void HistoricalSpeakerTimelineView::layoutLaneRows()
{
    const int pitch = int(geometry::kLaneHeight + geometry::kLaneSpacing);
    for (int i = 0; i < m_laneRows.size(); ++i) {
        // Positions follow from the index alone, so built rows need not be neighbours.
        if (QWidget *row = m_laneRows.at(i))
            row->setGeometry(0, i * pitch, m_laneContent->width(), int(geometry::kLaneHeight));
    }
}

QWidget *HistoricalSpeakerTimelineView::laneRow(int index) const
{
    return index >= 0 && index < m_laneRows.size() ? m_laneRows.at(index) : nullptr;
}

void HistoricalSpeakerTimelineView::revealLane(int index)
{
    if (index < 0 || index >= m_laneRows.size())
        return;
    const int pitch = int(geometry::kLaneHeight + geometry::kLaneSpacing);
    const int half = int(geometry::kLaneHeight) / 2;
    // Asks for the lane's centre with half its height as margin, which is the entire lane: with a
    // height of 30, lane 2 is centred 15 below its top and needs 15 above and below.
    m_laneScroll->ensureVisible(0, index * pitch + half, 0, half);
    // Built now even if the scroll position did not change.
    showLaneRowsInView();
}

void HistoricalSpeakerTimelineView::selectSpeaker(const SpeakerTimelineIdentity &identity)
{
    // The rebuild that follows runs even if the model saw no change and sent no signal.
    if (m_model)
        m_model->selectTimelineSpeaker(identity);
    // Pressing a selected lane's name keeps it selected.
    rebuildLanes();
}

void HistoricalSpeakerTimelineView::laneWidthChanged(int width)
{
    // Each lane track reports its width and they are all equal, so only the first report lays out
    // anew. This also ends the chain when that layout causes further resize events.
    if (m_canvasWidth && *m_canvasWidth == width)
        return;
    m_canvasWidth = width;
    layoutClipStack();
    m_markerTrack->update();
}

// Places the stack's layers by hand. The lanes' real track width is known only after they have
// been laid out, so this runs again when `laneWidthChanged` brings a new one.
void HistoricalSpeakerTimelineView::layoutClipStack()
{
    const int width = m_clipStack->width();
    const int height = m_clipStack->height();
    // Every row takes the lane tracks' width, which a scroll bar may narrow.
    const int host = m_canvasWidth ? int(*m_canvasWidth + V::kTrackStart + V::kTrackTrailingInset) : width;
    // The major ticks' labels hang below the ruler's 19 points over the retained-audio row's
    // track, which is drawn over the ruler without a background of its own.
    m_ruler->setGeometry(0, 0, host, int(V::kRulerHeight) + kRulerLabelHeight);
    // Kept at the bottom: its 32 points of height reach 13 points into the retained-audio row,
    // which has to stay on top to receive the mouse.
    m_ruler->lower();
    m_retainedRow->setGeometry(0, int(V::kRulerHeight), host, int(geometry::kRetainedAudioHeight));
    const int lanesTop = int(V::kRulerHeight + geometry::kRetainedAudioHeight);
    // Takes the full width and not `host`: the scroll bar is cut from it inside the area, and
    // starting from the already narrowed width would take it off twice.
    m_laneScroll->setGeometry(0, lanesTop, width, int(geometry::laneAreaHeight(m_visibleLanes)));
    m_clock->setGeometry(0, 0, host, height);
    m_clock->raise();
}

void HistoricalSpeakerTimelineView::refreshAll()
{
    refreshHeader();
    refreshZoomRow();
    refreshTracks();
    // Retained audio alone is enough to show the stack, without any lanes; the empty text appears
    // only when both are missing.
    const bool hasContent = !m_builtLanes.isEmpty() || (m_model && m_model->timelineEnvelope().duration() != 0);
    m_clipStack->setVisible(hasContent);
    // Needs content, at least one marker and a window of some length, as no position can be worked
    // out in an empty one.
    m_markerTrack->setVisible(hasContent && !static_cast<RangeMarkerTrack *>(m_markerTrack)->markers().isEmpty()
                              && drawnViewport().end > drawnViewport().start);
    m_empty->setVisible(!hasContent);
}

void HistoricalSpeakerTimelineView::refreshHeader()
{
    if (!m_model)
        return;
    const bool isolated = m_model->isolatedTimelineSpeaker().has_value();
    // Stays visible during isolation even if no speaker is selected, so that isolation can be
    // switched off again.
    m_isolation->setVisible(isolated || m_model->selectedTimelineSpeaker().has_value());
    const QString title = isolated ? tr("Play All Speakers", "Disable speaker isolation") : tr("Isolate Speaker", "Enable speaker isolation");
    m_isolation->setText(title);
    m_isolation->setAccessibleName(title);
    m_isolation->setIcon(symbolIcon(isolated ? QStringLiteral("person.2.wave.2") : QStringLiteral("person.wave.2"),
                                    palette().color(QPalette::ButtonText), 14));
    m_isolation->setEnabled(m_model->canControlPlaybackTransport());

    using Kind = SessionViewerViewModel::AudioState::Kind;
    const Kind kind = m_model->audioState().kind();
    // Only these two audio states have a text and a symbol; for others both are hidden and keep
    // their last content.
    const bool labelled = kind == Kind::unavailable || kind == Kind::expired;
    m_audioLabel->setVisible(labelled);
    m_audioIcon->setVisible(labelled);
    if (labelled) {
        m_audioLabel->setText(kind == Kind::unavailable ? tr("Audio not retained") : tr("Audio expired"));
        m_audioIcon->setPixmap(symbolPixmap(kind == Kind::unavailable ? QStringLiteral("waveform.slash")
                                                                      : QStringLiteral("clock.badge.xmark"),
                                            m_audioLabel->palette().color(QPalette::WindowText), 12, devicePixelRatioF()));
    }
    m_audioLabel->setAccessibleName(m_audioLabel->text());
    // Offered for the states in which loading ended without audio but may be asked for again.
    m_retry->setVisible(kind == Kind::decryptionFailed || kind == Kind::cancelled || kind == Kind::failed);
    // Asks whether the label is shown within this view, which holds even before the view itself is
    // on screen, as during construction. `isVisible()` would be false then.
    if (m_audioLabel->isVisibleTo(this))
        setPlainToolTip(m_audioLabel, m_audioLabel->text());
}

void HistoricalSpeakerTimelineView::refreshZoomRow()
{
    const bool shown = m_model && m_model->activeDuration() > 0;
    // A session without length has nothing to zoom or pan. The controls are still updated, so they
    // are right when the row reappears.
    m_zoomRow->setVisible(shown);
    const V viewport = drawnViewport();
    const geometry::ZoomControlsEnablement enabled = geometry::zoomControls(viewport);
    m_panEarlier->setEnabled(enabled.panEarlier);
    m_zoomOut->setEnabled(enabled.zoomOut);
    m_zoomIn->setEnabled(enabled.zoomIn);
    m_panLater->setEnabled(enabled.panLater);
    m_rangeText->setRangeText(tr("%1 to %2", "Visible time range on the speaker timeline, start to end")
                                  .arg(V::formatTime(viewport.start), V::formatTime(viewport.end)));
}

// Pushes the window and the selection to everything that draws them. Tracks and playhead return
// early when nothing changed; the ruler and the markers read the window when painting and are
// simply repainted.
void HistoricalSpeakerTimelineView::refreshTracks()
{
    const V viewport = drawnViewport();
    const std::optional<core::ClosedTimeRange> selection = m_model ? m_model->timeSelection() : std::nullopt;
    for (SpeakerTimelineTrack *track : laneTracks()) {
        // Before the selection, whose band is measured in the new window.
        track->setViewport(viewport);
        track->setSelection(selection);
    }
    if (m_model)
        m_retainedTrack->setEnvelope(m_model->timelineEnvelope());
    m_retainedTrack->setViewport(viewport);
    m_retainedTrack->setSelection(selection);
    m_clock->setViewport(viewport);
    m_ruler->update();
    m_markerTrack->update();
}

// Changes the stored navigation without redrawing; the caller refreshes everything afterwards.
void HistoricalSpeakerTimelineView::applyTimelineFit(double sessionDuration)
{
    const SpeakerTimelineNavigation fitted = m_navigation.refitted(sessionDuration);
    if (fitted != m_navigation)
        m_navigation = fitted;
}

void HistoricalSpeakerTimelineView::watchedTimelineChanged()
{
    if (!m_model)
        return;
    const double duration = m_model->activeDuration();
    const double envelopeDuration = m_model->timelineEnvelope().duration();
    // Compared with the remembered values, so a signal without a real change leaves the user's
    // zoom and position alone. The refresh below runs in either case, since other content may have
    // changed.
    if (duration != m_watchedActiveDuration || m_model->sourceExclusionRanges() != m_watchedRanges
        || envelopeDuration != m_watchedEnvelopeDuration)
        applyTimelineFit(duration);
    // Remembered only after the comparison, ready for the next signal.
    m_watchedActiveDuration = duration;
    m_watchedRanges = m_model->sourceExclusionRanges();
    m_watchedEnvelopeDuration = envelopeDuration;
    refreshAll();
}

void HistoricalSpeakerTimelineView::followPlayhead(double time)
{
    // Runs for each time change of the engine. As long as the navigation stays the same, only the
    // playhead overlay is touched; the tracks are updated only when the window moves.
    const SpeakerTimelineNavigation followed = m_navigation.following(time);
    if (followed != m_navigation) {
        m_navigation = followed;
        refreshZoomRow();
        refreshTracks();
    }
    // After the window is updated, so that the needle is placed in the window now shown.
    m_clock->showTime(time);
}

void HistoricalSpeakerTimelineView::trackPressed(double anchorTime)
{
    // An anchor already set is kept until the release, so a second press during a drag does not
    // move it.
    if (!m_dragStartTime)
        m_dragStartTime = anchorTime;
}

void HistoricalSpeakerTimelineView::trackDragged(double anchorTime, double time)
{
    // Orders the ends, so dragging left works too: an anchor at 12 and a pointer at 8 select 8 to
    // 12.
    if (m_model)
        m_model->selectTimeRange({std::min(time, anchorTime), std::max(time, anchorTime)});
}

void HistoricalSpeakerTimelineView::trackClicked(double time, qint64 eventTimestamp)
{
    // Both clicks of a double click seek; the second one also zooms.
    if (m_model)
        m_model->seekPlayback(time);
    // Event time stamps are monotonic: a clock step cannot make two clicks a double click.
    if (m_lastClickTimestamp) {
        const qint64 elapsed = eventTimestamp - *m_lastClickTimestamp;
        // With an interval of 400 ms, clicks stamped 1000 and 1300 are 300 apart and zoom in
        // around the clicked time; stamped 1000 and 1500 they are two single clicks.
        if (elapsed >= 0 && elapsed <= QGuiApplication::styleHints()->mouseDoubleClickInterval())
            setNavigation(m_navigation.zoomedAround(time));
    }
    // Also kept after a double click, so a quick third click counts as another and zooms again.
    m_lastClickTimestamp = eventTimestamp;
}

void HistoricalSpeakerTimelineView::trackReleased()
{
    m_dragStartTime.reset();
}

void HistoricalSpeakerTimelineView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor background = palette().color(QPalette::Base);
    // Slightly translucent, so the surface behind the view shows through a little.
    background.setAlphaF(0.88f);
    painter.fillRect(rect(), background);
}

void HistoricalSpeakerTimelineView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Covers a change of the view's size; the layout only sets positions, so running it more than
    // once is harmless.
    layoutClipStack();
}

void HistoricalSpeakerTimelineView::changeEvent(QEvent *event)
{
    // The header's icons are drawn in a palette color when they are set, so they have to be made
    // again for the new one.
    if (event->type() == QEvent::PaletteChange)
        refreshHeader();
    QWidget::changeEvent(event);
}

} // namespace orvella
