#pragma once

#include "core/library/SessionSpeakerAttribution.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace orvella {

// The review sheet's speaker timeline: one bar per segment of every speaker, painted, on a
// 40 px track. A click on a bar asks for its preview. Assistive technologies see one element
// ("Speaker timeline") and not its bars. The playing bar turns opaque over 0.2 s, at once
// while the desktop asks for reduced motion.
class SpeakerTimelineView : public QWidget
{
    Q_OBJECT
public:
    explicit SpeakerTimelineView(QWidget *parent = nullptr);

    void setSession(const core::SessionSpeakerAttribution &session);
    void setPlayingSegmentId(const std::optional<QUuid> &segmentId);
    void setOnSegmentTap(std::function<void(const core::SpeakerSegment &)> tap) { m_onSegmentTap = std::move(tap); }
    // Tests and the desktop's setting: no animation of the playing bar.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    bool reduceMotion() const { return m_reduceMotion; }

    // The drawn bars with their segments and fill opacity, front last (what a click hits).
    struct Bar
    {
        core::SpeakerSegment segment;
        QRectF rect;
        QColor color;
        qreal opacity = 0.7;
    };
    QList<Bar> bars() const;

    QSize sizeHint() const override { return {600, 40}; }
    QSize minimumSizeHint() const override { return {100, 40}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    qreal opacityOf(const QUuid &segmentId) const;

    core::SessionSpeakerAttribution m_session;
    std::optional<QUuid> m_playing;
    std::optional<QUuid> m_previous;
    qreal m_progress = 1; // 0 -> 1: from the previous playing bar to the current one
    QVariantAnimation *m_animation = nullptr;
    bool m_reduceMotion = false;
    std::function<void(const core::SpeakerSegment &)> m_onSegmentTap;
};

} // namespace orvella
