/*
 * Draws the library window's activity report. Each refresh() reads the window's footer phase, its
 * column visibility or the model again and sets rows, texts and visibility from them. The dock
 * reports while the sidebar shows and the footer only while it does not, so the two conditions
 * exclude each other. Both make their progress and failure widgets on first need and keep them for
 * later. Each has its own failure row, whose OK button is the one place here that writes to the
 * model. The drop banner stands apart and only paints itself.
 */
#include "library/LibraryActivityViews.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryTaskProgress.h"
#include "library/LibraryView.h"
#include "platform/SymbolImage.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orvella {

namespace {
QPalette withTextColor(QPalette palette, const QColor &color)
{
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    return palette;
}

const QColor kFailureRed(0xd7, 0x2c, 0x1f);
} // namespace

// ---- Failure row --------------------------------------------------------------------------------

LibraryFailureRow::LibraryFailureRow(LibraryView &window, QWidget *parent)
    : QWidget(parent)
    , m_window(window)
{
    setObjectName(QStringLiteral("library-activity-failure"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_icon = new QLabel(this);
    // Of the symbol's size from the start, so the row's layout is the same before it is drawn.
    m_icon->setFixedSize(14, 14);
    m_icon->setAccessibleName(QCoreApplication::translate("LibraryView", "Error", "Accessible name of the Library failure symbol"));
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("library-activity-failure-text"));
    // Plain text shows an error message that contains markup as it is written, not as rich text.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(libraryCaptionFont(font()));
    m_text->setPalette(withTextColor(m_text->palette(), kFailureRed));
    // At most two lines.
    m_text->setMaximumHeight(m_text->fontMetrics().lineSpacing() * 2 + 2);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_text, 1);
    auto *ok = new QPushButton(QCoreApplication::translate("LibraryView", "OK", "Dismiss Library error alert"), this);
    ok->setObjectName(QStringLiteral("library-activity-failure-ok"));
    ok->setFont(libraryCaptionFont(font(), true));
    ok->setAccessibleName(ok->text());
    // The click only clears the error in the model; the row itself hides at its next refresh(),
    // which reads the model again.
    connect(ok, &QPushButton::clicked, this, [this] { m_window.model()->setDiarizationError(std::nullopt); });
    row->addWidget(ok, 0, Qt::AlignVCenter);
    // Comes last, since refresh() writes to both labels and gives the row its first visibility.
    refresh();
}

// Takes its state from the model, not from the footer phase. While hidden, the row keeps its last
// text. The symbol is drawn once, at the pixel ratio of the first showing, and then reused.
void LibraryFailureRow::refresh()
{
    const core::LibraryViewModel &model = *m_window.model();
    const bool shown = model.diarizationError().has_value() && !model.isDiarizing();
    if (shown) {
        if (m_icon->pixmap().isNull())
            m_icon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), kFailureRed, 14, devicePixelRatioF()));
        m_text->setText(*model.diarizationError());
        m_text->setAccessibleName(*model.diarizationError());
    }
    setVisible(shown);
}

// ---- Dock -------------------------------------------------------------------------------------------

LibraryActivityDock::LibraryActivityDock(LibraryView &window, QWidget *parent)
    : QWidget(parent)
    , m_window(window)
{
    setObjectName(QStringLiteral("library-activity-dock"));
    setAccessibleName(QCoreApplication::translate("LibraryView", "Activity", "Accessible name of the Library activity dock"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The fixed vertical policy holds the dock to its size hint, which follows the height
    // refresh() gives the stack.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    refresh();
}

// Does its work once: m_rows marks that the rows exist, and the row pointers are all set in the
// same pass, so after this call refresh() can use each of them without a check.
void LibraryActivityDock::buildRows()
{
    if (m_rows)
        return;
    // The cast relies on the constructor having installed a QVBoxLayout as the dock's layout.
    auto *column = static_cast<QVBoxLayout *>(layout());
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    m_rows = new QStackedWidget(this);
    m_rows->setContentsMargins(16, 8, 16, 8);
    m_progress = m_window.makeTaskProgress(LibraryView::TaskProgressPlacement::docked, m_rows);
    m_completed = new LibraryElidedLabel(m_rows);
    m_completed->setObjectName(QStringLiteral("library-activity-completed"));
    m_completed->setFont(libraryCaptionFont(font()));
    m_completed->setPalette(withTextColor(m_completed->palette(), secondaryLabelColor(palette())));
    m_failure = new LibraryFailureRow(m_window, m_rows);
    m_rows->addWidget(m_progress);
    m_rows->addWidget(m_completed);
    m_rows->addWidget(m_failure);
    column->addWidget(m_rows);
}

void LibraryActivityDock::refresh()
{
    const LibraryActivityFooterPhase &phase = m_window.footerPhase();
    // The rows are made when the dock is first shown: most windows open with nothing to report.
    if (m_failure)
        m_failure->refresh();
    // The dock belongs to a visible sidebar; a collapsed sidebar leaves the report to the
    // footer or the detail's corner.
    if (!m_window.columnVisibility().showsSidebar) {
        setVisible(false);
        return;
    }
    // Both early returns come before buildRows(), so a dock that stays hidden never makes its
    // rows.
    if (phase.kind() == LibraryActivityFooterPhase::Kind::hidden) {
        setVisible(false);
        return;
    }
    buildRows();
    switch (phase.kind()) {
    case LibraryActivityFooterPhase::Kind::hidden:
        break;
    case LibraryActivityFooterPhase::Kind::running:
        m_rows->setCurrentWidget(m_progress);
        break;
    case LibraryActivityFooterPhase::Kind::completed:
        m_completed->setFullText(phase.text());
        m_rows->setCurrentWidget(m_completed);
        break;
    case LibraryActivityFooterPhase::Kind::failed:
        // No text is written here: a row just built has refreshed itself in its constructor, an
        // older one at the top of this method.
        m_rows->setCurrentWidget(m_failure);
        break;
    }
    // Each row takes its own height, not the tallest row's, inside the stack's margins (the
    // row alone would be squeezed by them and cut off).
    const QMargins margins = m_rows->contentsMargins();
    // A row with a size hint 20 high gives the stack 20 + 8 + 8 = 36.
    m_rows->setFixedHeight(m_rows->currentWidget()->sizeHint().height() + margins.top() + margins.bottom());
    setVisible(true);
}

// ---- Status footer ------------------------------------------------------------------------------------

LibraryStatusFooter::LibraryStatusFooter(LibraryView &window, QWidget *parent)
    : QWidget(parent)
    , m_window(window)
{
    setObjectName(QStringLiteral("library-status-footer"));
    setAutoFillBackground(true);
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(12, 6, 12, 6);
    m_row->setSpacing(6);
    m_text = new LibraryElidedLabel(this);
    m_text->setObjectName(QStringLiteral("library-status-text"));
    m_text->setFont(libraryCaptionFont(font()));
    m_text->setPalette(withTextColor(m_text->palette(), secondaryLabelColor(palette())));
    m_row->addWidget(m_text, 1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Hidden until the window shows it with its content (refreshContent): the counts are
    // written when it shows, not for a footer nobody sees yet.
    hide();
    // With the footer hidden, this call may already make a progress or failure row, but it only
    // marks the counts as stale.
    refresh();
}

// QWidget::show() comes through this virtual too, so either way of showing the footer writes stale
// counts first, and it never appears with old ones.
void LibraryStatusFooter::setVisible(bool visible)
{
    if (visible && m_textStale)
        refreshText();
    QWidget::setVisible(visible);
}

void LibraryStatusFooter::refresh()
{
    // The content column itself is collapsed while only the detail shows: the corner reports.
    const bool reportsHere = !m_window.columnVisibility().showsSidebar && m_window.columnVisibility().showsContent;
    const LibraryActivityFooterPhase &phase = m_window.footerPhase();
    // While the sidebar shows, its dock reports the work instead.
    const bool showsProgress = reportsHere && phase.isRunning();
    const bool showsFailure = reportsHere && phase.isFailed();
    // The progress and the failure row are made when first shown, in their places before the
    // counts: the progress first, then the failure row.
    if (showsProgress && !m_progress) {
        m_progress = m_window.makeTaskProgress(LibraryView::TaskProgressPlacement::compact, this);
        m_progress->setObjectName(QStringLiteral("library-status-footer-progress"));
        m_row->insertWidget(0, m_progress);
    }
    if (showsFailure && !m_failure) {
        m_failure = new LibraryFailureRow(m_window, this);
        // The failure row goes to index 1 behind an existing progress strip, else to index 0. If
        // the strip is made later, it is inserted at 0 and pushes the failure row to 1, so the
        // order is the same whichever came first.
        m_row->insertWidget(m_progress ? 1 : 0, m_failure, 1);
    }
    // A running phase is not enough to show the strip: it must also hold a snapshot of its own, or
    // it stays hidden and takes no room in the row.
    if (m_progress) {
        if (!showsProgress)
            m_progress->setVisible(false);
        else
            m_progress->setVisible(m_progress->snapshot().has_value());
    }
    // refresh() has the last word on visibility: if the model's error is already cleared while the
    // phase still says failed, the row stays hidden.
    if (showsFailure)
        m_failure->refresh();
    else if (m_failure)
        m_failure->setVisible(false);
    // isHidden() tells of the footer's own flag, not of its ancestors. A footer already shown
    // inside a window that is not yet on screen gets its text now, since no further setVisible()
    // call on it need follow.
    if (isHidden()) {
        m_textStale = true;
        return;
    }
    refreshText();
}

void LibraryStatusFooter::refreshText()
{
    m_textStale = false;
    m_text->setFullText(m_window.model()->selectedSection() == core::LibrarySection::speakers ? m_window.speakerStatusText()
                                                                                             : m_window.sessionStatusText());
}

// ---- Drop banner ---------------------------------------------------------------------------------------

LibraryImportDropBanner::LibraryImportDropBanner(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("library-import-drop-banner"));
    // Mouse events pass through to the widgets under the banner, so covering them does not block
    // them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(24, 18, 24, 18);
    row->setSpacing(8);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("square.and.arrow.down"), palette().color(QPalette::WindowText), 22, devicePixelRatioF()));
    row->addWidget(icon);
    auto *text = new QLabel(QCoreApplication::translate("LibraryView", "Drop Audio Files to Import", "Drop target prompt in the Library window"),
                            this);
    text->setObjectName(QStringLiteral("library-import-drop-text"));
    QFont headline = text->font();
    headline.setBold(true);
    text->setFont(headline);
    row->addWidget(text);
    setAccessibleName(text->text());
    auto *shadow = new QGraphicsDropShadowEffect(this);
    // The alpha is cut to a whole number: 0.33 * 255 = 84.15 becomes 84. With no offset, the
    // shadow spreads evenly on all sides.
    shadow->setColor(QColor(0, 0, 0, int(0.33 * 255)));
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 0);
    setGraphicsEffect(shadow);
}

void LibraryImportDropBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The outline's pen is 1 wide and centred on the path, so the path is inset by half of that.
    // In a banner 200 wide it runs from 0.5 to 199.5, and the line covers 0 to 1 and 199 to 200,
    // uncut by the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.96);
    painter.fillPath(path, fill);
    // Drawn after the fill, which would otherwise cover the inner half of the line.
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawPath(path);
}

} // namespace orvella
