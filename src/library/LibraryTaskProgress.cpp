/*
 * Shows running library work as a docked strip or a compact ring. setActivities stores the
 * activities and cancel flags, render makes a snapshot of them and fills the widgets of the chosen
 * placement, and without a snapshot the widget hides. The compact form builds a second, docked
 * instance inside a popup when first opened and feeds it the same activities. A cancel click
 * travels the other way, as cancelRequested from the strip, passed on by the compact widget when
 * the strip sits in its popup.
 */
#include "library/LibraryTaskProgress.h"

#include "platform/SymbolImage.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvella {

// A font sized in pixels reports a point size of -1, so 10 stands in for it. From 10 points the
// result is 9, or 8 with `smaller`.
QFont libraryCaptionFont(const QFont &base, bool smaller)
{
    QFont font = base;
    const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    font.setPointSizeF(size * (smaller ? 0.8 : 0.9));
    return font;
}

// ---- Elided label ---------------------------------------------------------------------------------

LibraryElidedLabel::LibraryElidedLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // The Ignored width keeps a long text from widening the layout; the label takes the width it
    // is given and elide() cuts the text to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void LibraryElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    // Screen readers get the whole text, even when the visible one is cut.
    setAccessibleName(text);
    elide();
}

// A minimum width of 0 lets the label shrink below the text it shows now; the height stays that of
// QLabel.
QSize LibraryElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void LibraryElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void LibraryElidedLabel::elide()
{
    // One line: line breaks of the text are shown as spaces.
    const QString line = QString(m_fullText).replace(QLatin1Char('\n'), QLatin1Char(' '));
    setText(fontMetrics().elidedText(line, Qt::ElideRight, std::max(width(), 1)));
}

// ---- Ring ---------------------------------------------------------------------------------------

LibraryTaskProgressRing::LibraryTaskProgressRing(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(22, 22);
    // The ring lies on top of a button, so clicks must pass through it to reach that button.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LibraryTaskProgressRing::setFraction(std::optional<double> fraction)
{
    if (fraction == m_fraction)
        return;
    m_fraction = fraction;
    update();
}

double LibraryTaskProgressRing::shownShare() const
{
    // An absent fraction gives 0.25 and NaN gives 0; other values are clamped, so 1.3 becomes 1.
    // NaN needs its own test because std::clamp would hand it through to the angle computed in
    // paintEvent.
    if (!m_fraction || std::isnan(*m_fraction))
        return m_fraction ? 0.0 : 0.25;
    return std::clamp(*m_fraction, 0.0, 1.0);
}

void LibraryTaskProgressRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // 18 by 18 inside 2 points of padding; the strokes sit inside that square.
    const qreal lineWidth = 2.5;
    // A stroke is centred on its path, so the ellipse starts at 3.25 and is 15.5 wide, which puts
    // the outer edge of the line at 2.
    const QRectF circle = QRectF(2, 2, 18, 18).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
    QColor track = secondaryLabelColor(palette());
    track.setAlphaF(track.alphaF() * 0.25);
    painter.setPen(QPen(track, lineWidth));
    painter.drawEllipse(circle);
    const double share = shownShare();
    // With nothing done the track stands alone; a round-capped pen could still leave a dot for an
    // arc of no length.
    if (share <= 0)
        return;
    QPen arc(palette().color(QPalette::Highlight), lineWidth);
    arc.setCapStyle(Qt::RoundCap);
    // The start, 90 * 16 = 1440, is twelve o'clock, and a negative span runs clockwise: a share of
    // 0.25 gives -1440 and ends at three o'clock.
    painter.setPen(arc);
    // Qt's angles run counter-clockwise from three o'clock in sixteenths of a degree.
    painter.drawArc(circle, 90 * 16, -int(std::lround(share * 360 * 16)));
}

// ---- Task progress --------------------------------------------------------------------------------

LibraryTaskProgress::LibraryTaskProgress(Placement placement, QWidget *parent)
    : QWidget(parent)
    , m_placement(placement)
{
    // Just one set of widgets is built and the other set's pointers stay null, so code that
    // touches them has to check the placement or the pointer first.
    if (placement == Placement::docked)
        buildDocked();
    else
        buildCompact();
    render();
}

QString LibraryTaskProgress::cancelLabel(LibraryActivityCancelSlot slot)
{
    return slot == LibraryActivityCancelSlot::diarization
               ? QCoreApplication::translate("LibraryTaskProgress", "Cancel", "Cancel speaker analysis on the Library status strip")
               : QCoreApplication::translate("LibraryTaskProgress", "Cancel Import", "Cancel active Library import batch");
}

void LibraryTaskProgress::buildDocked()
{
    setObjectName(QStringLiteral("library-task-progress-strip"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    m_title = new LibraryElidedLabel(this);
    m_title->setObjectName(QStringLiteral("library-task-progress-title"));
    m_title->setFont(libraryCaptionFont(font()));
    QPalette secondary = m_title->palette();
    secondary.setColor(QPalette::WindowText, secondaryLabelColor(palette()));
    m_title->setPalette(secondary);
    top->addWidget(m_title, 1);
    m_cancel = new QToolButton(this);
    m_cancel->setObjectName(QStringLiteral("library-activity-cancel"));
    m_cancel->setAutoRaise(true);
    m_cancel->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryLabelColor(palette()), 14));
    // Tab reaches the button, but a click on it leaves the focus where it was.
    m_cancel->setFocusPolicy(Qt::TabFocus);
    connect(m_cancel, &QToolButton::clicked, this, [this] {
        // The slot is read at the time of the click, so it belongs to the activity shown then.
        if (m_snapshot && m_snapshot->cancel)
            emit cancelRequested(*m_snapshot->cancel);
    });
    top->addWidget(m_cancel);
    column->addLayout(top);

    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("library-task-progress"));
    m_bar->setTextVisible(false);
    m_bar->setMaximumHeight(8);
    bottom->addWidget(m_bar, 1);
    m_percentage = new QLabel(this);
    m_percentage->setObjectName(QStringLiteral("library-task-progress-percentage"));
    m_percentage->setFont(libraryCaptionFont(font(), true));
    m_percentage->setPalette(secondary);
    bottom->addWidget(m_percentage);
    column->addLayout(bottom);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void LibraryTaskProgress::buildCompact()
{
    setObjectName(QStringLiteral("library-task-progress-compact"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_ringButton = new QToolButton(this);
    m_ringButton->setObjectName(QStringLiteral("library-task-progress-wheel"));
    m_ringButton->setAutoRaise(true);
    m_ringButton->setFixedSize(26, 26);
    m_ring = new LibraryTaskProgressRing(m_ringButton);
    // Centres the 22-wide ring in the 26-wide button: (26 - 22) / 2 = 2.
    m_ring->move(2, 2);
    connect(m_ringButton, &QToolButton::clicked, this, [this] { setShowingCompactDetails(!isShowingCompactDetails()); });
    layout->addWidget(m_ringButton);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LibraryTaskProgress::setActivities(const QList<core::LibraryActivity> &activities, bool importCancelAvailable,
                                        bool diarizationCancelAvailable)
{
    m_activities = activities;
    m_importCancelAvailable = importCancelAvailable;
    m_diarizationCancelAvailable = diarizationCancelAvailable;
    render();
    // Once built, the popup's strip is kept up to date here, so an open popup follows the work as
    // it changes.
    if (m_details)
        m_details->setActivities(activities, importCancelAvailable, diarizationCancelAvailable);
}

void LibraryTaskProgress::render()
{
    m_snapshot = LibraryActivityFooterSnapshot::make(m_activities, m_importCancelAvailable, m_diarizationCancelAvailable);
    setVisible(m_snapshot.has_value());
    if (!m_snapshot) {
        // The popup is a window of its own and would stay on screen after the ring is hidden.
        if (m_popup)
            m_popup->hide();
        return;
    }
    const QString help = activityHelp();
    setToolTip(help);
    if (m_placement == Placement::docked) {
        m_title->setFullText(m_snapshot->title);
        m_cancel->setVisible(m_snapshot->cancel.has_value());
        if (m_snapshot->cancel) {
            const QString label = cancelLabel(*m_snapshot->cancel);
            m_cancel->setToolTip(label);
            m_cancel->setAccessibleName(label);
        }
        m_bar->setAccessibleName(m_snapshot->title);
        if (m_snapshot->progress.isUnknown()) {
            // An empty range makes QProgressBar show its busy state instead of a value.
            m_bar->setRange(0, 0);
        } else {
            m_bar->setRange(0, 1000);
            // The bar counts in thousandths: a fraction of 0.4567 becomes 457. The dereference
            // relies on isUnknown() being true whenever there is no fraction.
            m_bar->setValue(int(std::lround(*m_snapshot->progress.fraction * 1000)));
        }
        const std::optional<QString> percentage = m_snapshot->progress.percentageLabel(locale());
        m_percentage->setVisible(percentage.has_value());
        m_percentage->setText(percentage.value_or(QString()));
    } else {
        // Passed on even when empty; the ring then shows its still quarter.
        m_ring->setFraction(m_snapshot->progress.fraction);
        m_ringButton->setToolTip(help);
        m_ringButton->setAccessibleName(m_snapshot->title);
    }
}

bool LibraryTaskProgress::isShowingCompactDetails() const { return m_popup && m_popup->isVisible(); }

void LibraryTaskProgress::setShowingCompactDetails(bool showing)
{
    if (m_placement != Placement::compact || showing == isShowingCompactDetails())
        return;
    // The popup exists here: the check above lets a request to hide through only while it is
    // visible.
    if (!showing) {
        m_popup->hide();
        return;
    }
    if (!m_snapshot)
        return;
    // Built on the first opening and reused afterwards. The inner widget is docked, so it has no
    // popup of its own.
    if (!m_popup) {
        m_popup = new QFrame(this, Qt::Popup);
        m_popup->setObjectName(QStringLiteral("library-task-progress-popover"));
        m_popup->setFrameShape(QFrame::StyledPanel);
        m_popup->setAccessibleName(QCoreApplication::translate("LibraryTaskProgress", "Activity", "Popup with the running work of the Library"));
        auto *layout = new QVBoxLayout(m_popup);
        layout->setContentsMargins(12, 12, 12, 12);
        m_details = new LibraryTaskProgress(Placement::docked, m_popup);
        m_details->setMinimumWidth(240);
        connect(m_details, &LibraryTaskProgress::cancelRequested, this, &LibraryTaskProgress::cancelRequested);
        layout->addWidget(m_details);
        m_popup->installEventFilter(this);
    }
    // Filled before adjustSize, because the strip's texts and hidden parts decide how large the
    // popup has to be.
    m_details->setActivities(m_activities, m_importCancelAvailable, m_diarizationCancelAvailable);
    m_popup->adjustSize();
    QPoint anchor = m_ringButton->mapToGlobal(QPoint(0, m_ringButton->height() + 4));
    if (const QScreen *screen = m_ringButton->screen()) {
        const QRect available = screen->availableGeometry();
        // Keeps the popup on the screen: with an available area from 0 to 1919 and a popup 264
        // wide, an anchor at 1800 moves to 1655. The inner max keeps the upper bound from falling
        // below the lower when the popup is wider than the area, as std::clamp requires; the next
        // line does the same for the height.
        anchor.setX(std::clamp(anchor.x(), available.left(), std::max(available.left(), available.right() - m_popup->width())));
        anchor.setY(std::clamp(anchor.y(), available.top(), std::max(available.top(), available.bottom() - m_popup->height())));
    }
    m_popup->move(anchor);
    m_popup->show();
}

bool LibraryTaskProgress::eventFilter(QObject *watched, QEvent *event)
{
    // A click on the ring while the popup is open closes the popup first; the click that
    // follows would open it again at once.
    if (watched == m_popup && event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // While open, the popup also receives presses outside its own area, so the global position
        // is mapped into the ring button to see whether it was hit. Other presses go on to the
        // popup's normal handling.
        if (m_ringButton && m_ringButton->rect().contains(m_ringButton->mapFromGlobal(mouse->globalPosition().toPoint()))) {
            m_popup->hide();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace orvella
