/*
 * Paints each speaker's segments as bars on a track and turns a click on a bar into a callback.
 * setSession and setPlayingSegmentId store state and ask for a repaint; bars() works out
 * rectangles, colours and opacities from that state on each call, for painting and for clicks
 * alike, so there is no cached geometry to keep current. The animation moves m_progress from 0 to
 * 1, and opacityOf turns it into a crossfade between the previous playing bar and the current one.
 */
#include "speakers/SpeakerTimelineView.h"

#include "platform/SymbolImage.h"
#include "speakers/SpeakerAttributionFormat.h"

#include <QApplication>
#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>

namespace orvella {

SpeakerTimelineView::SpeakerTimelineView(QWidget *parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("speaker-attribution-timeline"));
    setAccessibleName(tr("Speaker timeline", "VoiceOver label for speaker timeline"));
    setAccessibleDescription(tr("Shows when each speaker was talking during the session", "VoiceOver hint for speaker timeline"));
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_reduceMotion = !QApplication::isEffectEnabled(Qt::UI_General);
    m_animation->setDuration(200);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toReal();
        update();
    });
}

namespace {

// Whether the two draw the same bars: a typed name changes the session but, once the
// speaker is named, not the timeline, which is not repainted for it.
bool drawsTheSame(const core::SessionSpeakerAttribution &a, const core::SessionSpeakerAttribution &b)
{
    // The duration goes into every bar's rectangle, so a change of it alone calls for a repaint.
    if (a.duration != b.duration || a.speakers.size() != b.speakers.size())
        return false;
    for (qsizetype i = 0; i < a.speakers.size(); ++i) {
        const auto &x = a.speakers.at(i);
        const auto &y = b.speakers.at(i);
        if (x.representsPerson() != y.representsPerson() || x.color.color() != y.color.color() || x.segments.size() != y.segments.size())
            return false;
        for (qsizetype j = 0; j < x.segments.size(); ++j) {
            const auto &s = x.segments.at(j);
            const auto &t = y.segments.at(j);
            // The id is not drawn, but opacityOf finds the playing bar by it.
            if (s.id != t.id || s.start != t.start || s.end != t.end)
                return false;
        }
    }
    return true;
}

} // namespace

void SpeakerTimelineView::setSession(const core::SessionSpeakerAttribution &session)
{
    // Compared before the assignment overwrites the old session. The new one is stored even
    // without a repaint, since clicks hand out its segments.
    const bool repaint = !drawsTheSame(m_session, session);
    m_session = session;
    if (repaint)
        update();
}

void SpeakerTimelineView::setPlayingSegmentId(const std::optional<QUuid> &segmentId)
{
    // A repeated id must not restart a fade that is already running.
    if (m_playing == segmentId)
        return;
    m_previous = m_playing;
    m_playing = segmentId;
    m_animation->stop();
    // A hidden view has no fade to show, so it goes straight to the end state.
    if (m_reduceMotion || !isVisible()) {
        m_progress = 1;
    } else {
        m_progress = 0;
        m_animation->start();
    }
    update();
}

// Halfway through a fade (m_progress 0.5) the new bar is at 0.7 + 0.3 * 0.5 = 0.85 and the
// previous one at 1 - 0.3 * 0.5 = 0.85.
qreal SpeakerTimelineView::opacityOf(const QUuid &segmentId) const
{
    constexpr qreal resting = 0.7;
    const bool playing = m_playing && *m_playing == segmentId;
    // Once the fade is over m_previous no longer counts, so it need not be cleared.
    if (m_progress >= 1)
        return playing ? 1.0 : resting;
    if (playing)
        return resting + (1 - resting) * m_progress;
    if (m_previous && *m_previous == segmentId)
        return 1 - (1 - resting) * m_progress;
    return resting;
}

QList<SpeakerTimelineView::Bar> SpeakerTimelineView::bars() const
{
    QList<Bar> result;
    const QColor secondary = secondaryLabelColor(palette());
    for (const auto &speaker : m_session.speakers) {
        const QColor color = speaker.representsPerson() ? speaker.color.color() : secondary;
        for (const auto &segment : speaker.segments) {
            Bar bar;
            bar.segment = segment;
            bar.rect = SpeakerAttributionFormat::timelineBar(segment.start, segment.end, m_session.duration, width(), height());
            bar.color = color;
            bar.opacity = opacityOf(segment.id);
            result.append(bar);
        }
    }
    return result;
}

void SpeakerTimelineView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor track = secondaryLabelColor(palette());
    track.setAlphaF(0.2f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(rect(), 4, 4);
    for (const Bar &bar : bars()) {
        QColor fill = bar.color;
        // Multiplied rather than set, so a colour's own transparency survives: 0.5 at rest becomes
        // 0.35.
        fill.setAlphaF(float(fill.alphaF() * bar.opacity));
        // A bar a few points wide shows no rounding: it is filled as whole pixels, which
        // costs a fraction of an antialiased shape (with thousands of segments the shapes
        // took most of the sheet's first frame).
        if (bar.rect.width() <= 4) {
            const int left = qRound(bar.rect.left());
            // At least 2 pixels, or a very short segment would vanish: from 10.2 to 10.4 both
            // edges round to 10, and the bar covers 10 to 12.
            const int right = std::max(left + 2, qRound(bar.rect.right()));
            painter.fillRect(QRect(left, qRound(bar.rect.top()), right - left, qRound(bar.rect.height())), fill);
        } else {
            painter.setBrush(fill);
            painter.drawRoundedRect(bar.rect, 2, 2);
        }
    }
}

void SpeakerTimelineView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_onSegmentTap)
        return QWidget::mouseReleaseEvent(event);
    const QList<Bar> drawn = bars();
    // The bar drawn last is on top.
    for (auto it = drawn.crbegin(); it != drawn.crend(); ++it) {
        if (it->rect.contains(event->position())) {
            // The bars are copies, so the callback may replace the session; returning here keeps
            // overlapping bars to one callback.
            m_onSegmentTap(it->segment);
            return;
        }
    }
}

} // namespace orvella
