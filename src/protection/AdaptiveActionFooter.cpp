/*
 * Places two button groups on one line or stacks them, by hand and without a QLayout. The choice
 * rests on comparing the available width with the row width computed from the groups' size hints.
 * heightForWidth() reports the height to the surrounding layout and arrange() sets the geometry,
 * so both must decide alike. Resizes and layout requests from the groups run arrange() again.
 */
#include "protection/AdaptiveActionFooter.h"

#include <QEvent>
#include <QHBoxLayout>

namespace orvella {

AdaptiveActionFooter::AdaptiveActionFooter(QWidget *leading, QWidget *trailing, QWidget *parent)
    : QWidget(parent)
    , m_leading(leading)
    , m_trailing(trailing)
{
    setObjectName(QStringLiteral("adaptive-action-footer"));
    if (m_leading)
        m_leading->setParent(this);
    m_trailing->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// With hints 100 and 200 wide the row needs 100 + 8 + 16 + 8 + 200 = 332; without a leading group
// it is 16 + 8 + 200 = 224.
int AdaptiveActionFooter::rowWidth() const
{
    const int leadingWidth = m_leading ? m_leading->sizeHint().width() + kRowSpacing : 0;
    return leadingWidth + kMinimumGap + kRowSpacing + m_trailing->sizeHint().width();
}

int AdaptiveActionFooter::rowHeight() const
{
    return std::max(m_leading ? m_leading->sizeHint().height() : 0, m_trailing->sizeHint().height());
}

QSize AdaptiveActionFooter::sizeHint() const { return QSize(rowWidth(), rowHeight()); }

// The minimum is the wider group, not the row; otherwise a layout could never make the footer
// narrow enough to stack.
QSize AdaptiveActionFooter::minimumSizeHint() const
{
    const int leadingWidth = m_leading ? m_leading->minimumSizeHint().width() : 0;
    return QSize(std::max(leadingWidth, m_trailing->minimumSizeHint().width()), rowHeight());
}

// For hints 30 and 32 high, one line takes 32 and the stack takes 30 + 12 + 32 = 74.
int AdaptiveActionFooter::heightForWidth(int width) const
{
    if (fits(width) || !m_leading)
        return rowHeight();
    return m_leading->sizeHint().height() + kStackSpacing + m_trailing->sizeHint().height();
}

void AdaptiveActionFooter::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

bool AdaptiveActionFooter::event(QEvent *event)
{
    // A group whose buttons changed their text changes the ideal width.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        arrange();
    }
    return QWidget::event(event);
}

void AdaptiveActionFooter::arrange()
{
    const int available = width();
    const bool stacked = m_leading && !fits(available);
    const QSize trailingSize = m_trailing->sizeHint();
    if (!stacked) {
        const int height = rowHeight();
        if (m_leading) {
            const QSize leadingSize = m_leading->sizeHint();
            m_leading->setGeometry(0, (height - leadingSize.height()) / 2, leadingSize.width(), leadingSize.height());
        }
        m_trailing->setGeometry(available - trailingSize.width(), (height - trailingSize.height()) / 2,
                                trailingSize.width(), trailingSize.height());
    } else {
        const int leadingHeight = m_leading->sizeHint().height();
        m_leading->setGeometry(0, 0, available, leadingHeight);
        // A trailing group wider than the footer is cut to its width and starts at 0 instead of at
        // a negative x.
        m_trailing->setGeometry(std::max(0, available - trailingSize.width()), leadingHeight + kStackSpacing,
                                std::min(available, trailingSize.width()), trailingSize.height());
    }
    // Only a switch of arrangement asks the parent layout for a new height, so plain resizes cause
    // no further layout pass from here.
    if (stacked != m_stacked) {
        m_stacked = stacked;
        setProperty("stacked", stacked);
        updateGeometry();
    }
}

QWidget *footerGroup(std::initializer_list<QWidget *> buttons)
{
    auto *group = new QWidget;
    auto *row = new QHBoxLayout(group);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(AdaptiveActionFooter::kRowSpacing);
    for (QWidget *button : buttons)
        row->addWidget(button);
    // The stretch absorbs spare width, so buttons keep to the leading side when the group is given
    // the full footer width.
    row->addStretch(1);
    return group;
}

} // namespace orvella
