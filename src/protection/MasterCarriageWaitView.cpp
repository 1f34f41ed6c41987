/*
 * Shows one of two pages, waiting or arrived, chosen by the model's masterArrived(), and builds a
 * new page when that answer flips. Showing the view starts the model and hiding it stops it; the
 * model answers through its changed signal, which leads back to rebuild(). The waiting page offers
 * the recovery window through the openWindow callback, the arrived page closes the window. The
 * model is held by a weak pointer and told of the end from the destructor.
 */
#include "protection/MasterCarriageWaitView.h"

#include "protection/AdaptiveActionFooter.h"
#include "protection/KeyWindowActions.h"
#include "protection/KeyWindowStyle.h"
#include "protection/MigrationHeader.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

using keywindow::SymbolLabel;
using keywindow::Tone;

MasterCarriageWaitView::MasterCarriageWaitView(EnvelopeMigrationServicing *migrationService,
                                               std::function<void()> onMasterAvailable, OpenWindow openWindow,
                                               Clock &clock, QWidget *parent)
    : MasterCarriageWaitView(new MasterCarriageWaitModel(migrationService, std::move(onMasterAvailable), clock),
                             std::move(openWindow), parent)
{
}

MasterCarriageWaitView::MasterCarriageWaitView(MasterCarriageWaitModel *model, OpenWindow openWindow, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("master-carriage-wait-view"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The signal may come without the arrival state having flipped; comparing with m_builtArrived
    // then keeps the page and the focus on its button.
    connect(m_model, &MasterCarriageWaitModel::changed, this, [this] {
        if (m_model && m_model->masterArrived() != m_builtArrived)
            rebuild();
    });
    rebuild();
}

// The end is reported here because a hide done by the base class destructor no longer reaches
// hideEvent() of this class.
MasterCarriageWaitView::~MasterCarriageWaitView()
{
    if (m_model)
        m_model->windowClosed();
}

// Qt also sends show and hide events when the window system minimises or restores the window, so
// start() and stop() may be called many times in the life of one view.
void MasterCarriageWaitView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_model->start();
}

void MasterCarriageWaitView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_model->stop();
}

void MasterCarriageWaitView::rebuild()
{
    // Null on the first call. Later the old page is hidden at once, so that two pages don't show
    // together, and deleted from the event loop, so that a widget on it still handling an event
    // isn't destroyed underneath.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    // Recorded before the page is chosen from it, so the changed handler compares against the page
    // that is on screen.
    m_builtArrived = m_model->masterArrived();
    auto *page = new QWidget(this);
    auto *column = keywindow::installFrame(page);
    column->addWidget(new MigrationHeader(
        tr("Waiting for Your Encryption Key", "Heading while waiting for the keyring to deliver the key"),
        QStringLiteral("icloud.and.arrow.down"),
        tr("This computer found an encrypted library but not its key.", "Short key carriage explanation"),
        keywindow::color(Tone::accent, this), page));
    // Both branches below set this, so the shared code after them needs no null check.
    QPushButton *action = nullptr;
    if (m_builtArrived) {
        page->setObjectName(QStringLiteral("master-carriage-wait-arrived"));
        auto *arrived = new SymbolLabel(tr("Your encryption key arrived. Your library can now open.",
                                           "Success message when the encryption key arrives"),
                                        QStringLiteral("checkmark.circle.fill"), Tone::green, false, page);
        arrived->setObjectName(QStringLiteral("master-carriage-arrived"));
        column->addWidget(arrived);
        action = new QPushButton(tr("Continue", "Close the key waiting window"));
        action->setObjectName(QStringLiteral("master-carriage-continue"));
        action->setAutoDefault(false);
        keywindow::makeDefaultAction(action, page);
        // Closes the top-level window that holds this view, not just the view.
        connect(action, &QPushButton::clicked, this, [this] { window()->close(); });
    } else {
        page->setObjectName(QStringLiteral("master-carriage-wait-waiting"));
        auto *box = keywindow::groupBox(tr("Unlock Options", "Key carriage choices group heading"),
                                        QStringLiteral("lock.open"), page);
        box->layout()->setSpacing(10);
        box->layout()->addWidget(new SymbolLabel(tr("Wait while your keyring is unlocked or its sync delivers the key.",
                                                    "First key carriage choice"),
                                                 QStringLiteral("icloud"), Tone::normal, false, box));
        box->layout()->addWidget(new SymbolLabel(tr("Or use your 24-word recovery key now.", "Second key carriage choice"),
                                                 QStringLiteral("key.horizontal"), Tone::normal, false, box));
        column->addWidget(box);
        auto *checking = new QWidget(page);
        auto *row = new QHBoxLayout(checking);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto *spinner = new QProgressBar(checking);
        spinner->setObjectName(QStringLiteral("master-carriage-spinner"));
        // A range of 0 to 0 turns the bar into Qt's busy indicator, as the wait has no known
        // length.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(48, 10);
        row->addWidget(spinner);
        auto *status = new SymbolLabel(tr("Checking your keyring…", "Polling status while waiting for the encryption key"),
                                       QStringLiteral("arrow.clockwise"), Tone::secondary, false, checking);
        status->setObjectName(QStringLiteral("master-carriage-checking"));
        row->addWidget(status, 1);
        column->addWidget(checking);
        action = new QPushButton(tr("Restore from Recovery Key", "Open the recovery key restore window"));
        action->setObjectName(QStringLiteral("master-carriage-restore"));
        action->setAutoDefault(false);
        connect(action, &QPushButton::clicked, this, [this] {
            if (m_openWindow)
                m_openWindow(QStringLiteral("recovery-restore"));
        });
    }
    action->setAccessibleName(action->text());
    column->addStretch(1);
    auto *line = new QFrame(page);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    column->addWidget(new AdaptiveActionFooter(nullptr, action, page));
    m_content = page;
    layout()->addWidget(page);
    // A child made after its parent became visible starts out hidden, so a rebuild needs this
    // call; on the first build the page appears together with the view.
    page->show();
}

} // namespace orvella
