/*
 * Shows one speaker's page with identity, recognition quality, actions and a paged session
 * history, plus a placeholder for when no speaker is chosen. The constructor builds the fixed
 * parts once; refreshActions and refreshHistory then bring the changeable parts in line with the
 * runs and with m_historyState. History loading starts with the first show and redraws when a load
 * begins and when it ends. Confirming and exporting are coroutines that may outlive the page, so
 * they take what they need from it before they suspend. Confirmed removals and forgets go to the
 * window's SpeakerActionRuns, whose runsChanged signal leads back to refreshActions.
 */
#include "speakerlibrary/SpeakerDetailView.h"

#include "core/library/LibraryViewModel.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"
#include "core/ui/DateText.h"
#include "library/LibraryActivityPublisher.h"
#include "platform/DialogPresenter.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/SymbolImage.h"
#include "speakerlibrary/GDPRViewModel.h"
#include "speakerlibrary/SpeakerActionRuns.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"
#include "speakerlibrary/SpeakerRenameSheet.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent, const QString &objectName = {})
{
    auto *label = new QLabel(text, parent);
    // QLabel guesses the format by default; with plain text a speaker or session named
    // "<b>Ann</b>" appears exactly as typed.
    label->setTextFormat(Qt::PlainText);
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    return label;
}

QLabel *heading(const QString &text, QWidget *parent, const QString &objectName)
{
    QLabel *label = plainLabel(text, parent, objectName);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    // The placeholder role gives a dimmed text colour that follows the palette, so a theme change
    // needs no code here.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QColor speakerColor(const QUuid &id)
{
    // The colour depends on the id alone, so a speaker keeps it after a rename.
    return core::SpeakerTimelineColorToken::token(core::SpeakerTimelineIdentity::storedSpeaker(id)).color();
}

QString longDateShortTime(const QDateTime &date)
{
    if (!date.isValid())
        return QStringLiteral("—");
    return core::mediumDateShortTimeText(date);
}

// A track with the quality's share filled in its colour.
class QualityBar : public QWidget
{
public:
    QualityBar(SpeakerQuality quality, QWidget *parent)
        : QWidget(parent)
        , m_color(speakerQualityColor(quality))
        , m_fill(speakerQualityFill(quality))
    {
        // The bar is always 80 by 8 pixels, so a fill of 0.25 paints 20 pixels of colour over the
        // track.
        setFixedSize(80, 8);
        // The painted state is also kept as dynamic properties, where it can be read without
        // looking at pixels.
        setProperty("fill", m_fill);
        setProperty("color", m_color.name());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The track is the secondary label colour at 20 percent opacity, read at each paint so
        // that it follows the current palette. It is drawn first, and the fill then covers its
        // left part.
        QColor track = secondaryLabelColor(palette());
        track.setAlphaF(0.2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(track);
        painter.drawRoundedRect(QRectF(rect()), 2, 2);
        painter.setBrush(m_color);
        painter.drawRoundedRect(QRectF(0, 0, width() * m_fill, height()), 2, 2);
    }

private:
    QColor m_color;
    double m_fill;
};

// A symbol, a bold title and a description, centred: the page's "nothing to show" views.
QWidget *unavailableView(const QString &symbol, const QString &title, const QString &description, const QString &objectName,
                         QWidget *parent)
{
    auto *view = new QWidget(parent);
    view->setObjectName(objectName);
    auto *layout = new QVBoxLayout(view);
    auto *icon = new QLabel(view);
    // The pixmap is made for the view's current pixel ratio and palette; it is not renewed if
    // either changes later.
    icon->setPixmap(symbolPixmap(symbol, secondaryLabelColor(view->palette()), 32, view->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    // Child names are derived from the view's own: "speaker-history-error" gives
    // "speaker-history-error-title" and "speaker-history-error-description".
    QLabel *titleLabel = plainLabel(title, view, objectName + QStringLiteral("-title"));
    titleLabel->setAlignment(Qt::AlignCenter);
    QFont font = titleLabel->font();
    font.setBold(true);
    titleLabel->setFont(font);
    layout->addWidget(titleLabel);
    // An empty description adds no label at all, so no blank line is left in the layout.
    if (!description.isEmpty()) {
        QLabel *text = plainLabel(description, view, objectName + QStringLiteral("-description"));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        text->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(text);
    }
    return view;
}

} // namespace

// m_runs reads the member m_inputs, since the parameter has been moved from; m_inputs must
// therefore stay declared before m_runs in the class. The order in the body matters too:
// refreshActions needs the button and menu from buildActions, and refreshHistory needs both
// m_historyLayout and m_publisher.
SpeakerDetailView::SpeakerDetailView(core::StoredSpeaker speaker, Inputs inputs, QWidget *parent)
    : QScrollArea(parent)
    , m_speaker(std::move(speaker))
    , m_inputs(std::move(inputs))
    , m_runs(m_inputs.runs)
{
    setObjectName(QStringLiteral("speaker-detail"));
    setAccessibleName(m_speaker.displayName());
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setMinimumWidth(200);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("speaker-detail-content"));
    auto *layout = new QVBoxLayout(m_content);
    layout->setSpacing(16);
    buildHeader(layout);
    layout->addWidget(divider(m_content));
    buildDetails(layout);
    layout->addWidget(divider(m_content));
    buildActions(layout);
    layout->addWidget(divider(m_content));

    layout->addWidget(heading(tr("Session History", "Speaker detail history heading"), m_content,
                              QStringLiteral("speaker-history-heading")));
    m_historyBody = new QWidget(m_content);
    m_historyBody->setObjectName(QStringLiteral("speaker-history"));
    m_historyLayout = new QVBoxLayout(m_historyBody);
    m_historyLayout->setContentsMargins(0, 0, 0, 0);
    m_historyLayout->setSpacing(0);
    layout->addWidget(m_historyBody);
    layout->addStretch(1);
    // Hands the content to the scroll area, which owns it from here on. This comes after its
    // layout is in place, as QScrollArea requires for the widget to show.
    setWidget(m_content);

    m_publisher = new LibraryActivityPublisher(this);
    // Without runs the page still displays, but confirmAndRun then returns before it asks
    // anything.
    if (m_runs)
        connect(m_runs, &SpeakerActionRuns::runsChanged, this, &SpeakerDetailView::refreshActions);
    refreshActions();
    refreshHistory();
}

// Cancels the token given to the first history load. A load that resumes later also finds its
// QPointer to the page empty and stops there.
SpeakerDetailView::~SpeakerDetailView() { m_historyTask.cancel(); }

void SpeakerDetailView::buildHeader(QVBoxLayout *into)
{
    auto *section = new QVBoxLayout;
    section->setSpacing(8);
    section->addWidget(heading(tr("Identity", "Speaker detail identity heading"), m_content, QStringLiteral("speaker-detail-identity")));
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    auto *avatar = new QLabel(m_content);
    avatar->setObjectName(QStringLiteral("speaker-detail-avatar"));
    const QColor color = speakerColor(m_speaker.id);
    // At a pixel ratio of 2 the pixmap has 76 by 76 pixels, while drawing still uses 38 by 38
    // coordinates because the ratio is set on it. The transparent fill is needed since a new
    // pixmap's content is undefined.
    QPixmap picture(QSize(38, 38) * devicePixelRatioF());
    picture.setDevicePixelRatio(devicePixelRatioF());
    picture.fill(Qt::transparent);
    {
        // The painter has its own scope so that it has finished with the pixmap before the label
        // takes it.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor faint = color;
        faint.setAlphaF(0.18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(faint);
        painter.drawEllipse(QRectF(0, 0, 38, 38));
        // The 24 pixel symbol sits at offset 7, which centres it in the disc: 7 + 24 + 7 = 38.
        painter.drawPixmap(QRect(7, 7, 24, 24), symbolPixmap(QStringLiteral("person.crop.circle.fill"), color, 24, devicePixelRatioF()));
    }
    avatar->setPixmap(picture);
    avatar->setProperty("color", color.name());
    row->addWidget(avatar);
    QLabel *name = plainLabel(m_speaker.displayName(), m_content, QStringLiteral("speaker-detail-name"));
    QFont font = name->font();
    // The name is scaled from the label's own font, so a 10 point base gives 14 points and the
    // user's font setting still counts.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setWeight(QFont::DemiBold);
    name->setFont(font);
    row->addWidget(name, 1);
    section->addLayout(row);
    into->addLayout(section);
}

void SpeakerDetailView::buildDetails(QVBoxLayout *into)
{
    auto *section = new QVBoxLayout;
    section->setSpacing(12);
    // The bar, its word and the explanation all come from this one value, so they cannot disagree.
    const SpeakerQuality quality = speakerQuality(m_speaker.totalSpeechSeconds);
    auto *qualityBlock = new QVBoxLayout;
    qualityBlock->setSpacing(4);
    QLabel *qualityTitle = plainLabel(tr("Recognition Quality", "Speaker detail: recognition quality label"), m_content);
    qualityTitle->setForegroundRole(QPalette::PlaceholderText);
    qualityBlock->addWidget(qualityTitle);
    auto *qualityRow = new QHBoxLayout;
    qualityRow->setSpacing(8);
    auto *bar = new QualityBar(quality, m_content);
    bar->setObjectName(QStringLiteral("speaker-detail-quality-bar"));
    bar->setAccessibleName(tr("Recognition quality: %1", "VoiceOver label for quality bar").arg(speakerQualityText(quality)));
    // The colour alone does not say what a quality means: the bar and its word explain it.
    const QString explanation = speakerQualityExplanation(quality);
    bar->setToolTip(explanation);
    bar->setAccessibleDescription(explanation);
    qualityRow->addWidget(bar);
    QLabel *qualityText = plainLabel(speakerQualityText(quality), m_content, QStringLiteral("speaker-detail-quality-text"));
    qualityText->setToolTip(explanation);
    qualityText->setAccessibleDescription(explanation);
    qualityRow->addWidget(qualityText);
    qualityRow->addStretch(1);
    qualityBlock->addLayout(qualityRow);
    section->addLayout(qualityBlock);

    // Adds a dim title above its value. The value's accessible name repeats the title, as in
    // "Created: …", because a screen reader may reach the value on its own. The lambda captures by
    // reference and is only called within this method, while section is still in scope.
    const auto detailRow = [&](const QString &title, const QString &value, const QString &objectName) {
        auto *block = new QVBoxLayout;
        block->setSpacing(2);
        QLabel *titleLabel = plainLabel(title, m_content);
        titleLabel->setForegroundRole(QPalette::PlaceholderText);
        block->addWidget(titleLabel);
        QLabel *valueLabel = plainLabel(value, m_content, objectName);
        valueLabel->setAccessibleName(title + QStringLiteral(": ") + value);
        block->addWidget(valueLabel);
        section->addLayout(block);
    };
    detailRow(tr("Enrolled Speech", "Speaker detail: enrolled speech duration"), speakerDurationText(m_speaker.totalSpeechSeconds),
              QStringLiteral("speaker-detail-enrolled"));
    detailRow(tr("Last Seen", "Speaker detail: last seen label"), longDateShortTime(m_speaker.lastSeenAt),
              QStringLiteral("speaker-detail-last-seen"));
    // Only the day is shown here, unlike the last-seen row, which adds the time. A date that is
    // not valid becomes a dash in both.
    detailRow(tr("Created", "Speaker detail: created date label"),
              m_speaker.createdAt.isValid() ? core::mediumDateText(m_speaker.createdAt) : QStringLiteral("—"),
              QStringLiteral("speaker-detail-created"));
    into->addLayout(section);
}

void SpeakerDetailView::buildActions(QVBoxLayout *into)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *rename = new QPushButton(symbolIcon(QStringLiteral("pencil"), palette().color(QPalette::ButtonText)),
                                   tr("Rename…", "Button to rename speaker"), m_content);
    rename->setObjectName(QStringLiteral("speaker-detail-rename"));
    rename->setAccessibleName(rename->text());
    connect(rename, &QPushButton::clicked, this, &SpeakerDetailView::showRenameSheet);
    row->addWidget(rename);
    row->addStretch(1);

    m_moreButton = new QToolButton(m_content);
    m_moreButton->setObjectName(QStringLiteral("speaker-detail-more"));
    m_moreButton->setText(tr("More", "Speaker detail More actions menu"));
    m_moreButton->setAccessibleName(m_moreButton->text());
    m_moreButton->setIcon(symbolIcon(QStringLiteral("ellipsis.circle"), palette().color(QPalette::ButtonText)));
    m_moreButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A click anywhere on the button opens the menu, as the button has no action of its own.
    m_moreButton->setPopupMode(QToolButton::InstantPopup);
    // The button is made the menu's parent because setMenu, called below, does not take ownership.
    m_moreMenu = new QMenu(m_moreButton);
    m_moreMenu->setObjectName(QStringLiteral("speaker-detail-more-menu"));
    m_moreMenu->setAccessibleName(m_moreButton->text());
    QAction *remove = m_moreMenu->addAction(symbolIcon(QStringLiteral("trash"), Qt::red), tr("Remove Speaker…", "More menu: remove speaker"));
    remove->setObjectName(QStringLiteral("speaker-detail-remove"));
    // The flag picks the action: true removes, false forgets. The returned task is dropped, and
    // the coroutine carries on by itself.
    connect(remove, &QAction::triggered, this, [this] { confirmAndRun(true); });
    QAction *forget = m_moreMenu->addAction(symbolIcon(QStringLiteral("person.crop.circle.badge.minus"), Qt::red),
                                            tr("Forget Speaker…", "More menu: forget speaker"));
    forget->setObjectName(QStringLiteral("speaker-detail-forget"));
    connect(forget, &QAction::triggered, this, [this] { confirmAndRun(false); });
    m_moreMenu->addSeparator();
    QAction *exporting = m_moreMenu->addAction(symbolIcon(QStringLiteral("square.and.arrow.up"), palette().color(QPalette::ButtonText)),
                                               tr("Export Speaker Data…", "More menu: export the speaker's data"));
    exporting->setObjectName(QStringLiteral("speaker-detail-export"));
    // This is only the starting state; refreshActions sets it again from the service, the page
    // runs and m_isExporting.
    exporting->setEnabled(m_inputs.gdprService != nullptr);
    connect(exporting, &QAction::triggered, this, [this] { exportSpeakerData(); });
    m_moreButton->setMenu(m_moreMenu);
    row->addWidget(m_moreButton);
    into->addLayout(row);
}

// Recomputes the enabled state from scratch, so it can be called at any time and in any order. It
// runs at construction, on runsChanged, and at the start and end of an export.
void SpeakerDetailView::refreshActions()
{
    // A page run keeps "More" disabled, also on the page of another speaker.
    const bool busy = m_runs && m_runs->isPageRunActive();
    m_moreButton->setEnabled(!busy);
    // The menu is disabled along with the button, because it may already be open when a run
    // starts.
    m_moreMenu->setEnabled(!busy);
    // The export entry has conditions of its own and is recognised by its object name, so that
    // name must match the one given in buildActions. The separator is left alone.
    for (QAction *action : m_moreMenu->actions()) {
        if (action->objectName() == QLatin1String("speaker-detail-export"))
            action->setEnabled(!busy && m_inputs.gdprService && !m_isExporting);
        else if (!action->isSeparator())
            action->setEnabled(!busy);
    }
}

void SpeakerDetailView::showRenameSheet()
{
    if (!m_inputs.presentSheet)
        return;
    // The sheet's callback needs the dialog, but the dialog is only made from the finished sheet.
    // Both therefore share this holder, which is empty at first and filled by the assignment
    // below. The inner QPointer turns null if the dialog is destroyed, and the callback then does
    // nothing.
    auto dialog = std::make_shared<QPointer<QDialog>>();
    auto *sheet = new SpeakerRenameSheet(m_inputs.model, m_speaker, [dialog] {
        if (*dialog)
            (*dialog)->close();
    });
    *dialog = m_inputs.presentSheet(sheet, QStringLiteral("speaker-rename-dialog"));
}

// Asks first and starts the run only on the confirming answer. After the await nothing of the page
// is used, only locals in the coroutine frame, so the answer still counts if the page has been
// replaced while the question was open.
QCoro::Task<> SpeakerDetailView::confirmAndRun(bool remove)
{
    if (!m_inputs.dialogs || !m_runs)
        co_return;
    // The speaker is captured now: what is confirmed is what was asked about.
    const QUuid id = m_speaker.id;
    // The runs can vanish while the question is open, for instance with their window; the guard
    // then ends the coroutine below.
    QPointer<SpeakerActionRuns> runs = m_runs;
    const QString title = remove ? tr("Remove %1?", "Confirmation dialog title for removing speaker").arg(m_speaker.name)
                                 : tr("Forget %1?", "Confirmation dialog title for forgetting speaker").arg(m_speaker.name);
    const QString confirm = remove ? tr("Remove Speaker", "Confirm remove speaker button") : tr("Forget Speaker", "Confirm forget speaker button");
    auto asking = m_inputs.dialogs->destructiveAlert(window(), title, remove ? speakerRemoveWarning() : speakerForgetWarning(),
                                          {confirm, tr("Cancel", "Cancel button")});
    const int answer = co_await std::move(asking);
    // The answer is an index into the button list above: 0 is the confirming button and 1 is
    // Cancel, so reordering the buttons would turn the meaning round.
    if (answer != 0 || !runs)
        co_return;
    if (remove)
        runs->startPageRemove(id);
    else
        runs->startPageForget(id);
}

// One export at a time per page: m_isExporting turns a second call away and keeps the menu entry
// disabled. Everything needed after the await is copied into locals first, since the page may be
// gone by then.
QCoro::Task<> SpeakerDetailView::exportSpeakerData()
{
    if (!m_inputs.gdprService || m_isExporting)
        co_return;
    QPointer<SpeakerDetailView> self(this);
    QPointer<core::LibraryViewModel> library = m_inputs.model;
    DialogPresenter *dialogs = m_inputs.dialogs;
    QPointer<QWidget> window = this->window();
    // The export belongs to the window's runs, so that a page made for another speaker meanwhile
    // does not end it; it goes when it is done.
    auto *model = new GDPRViewModel(SpeakerInfo(m_speaker), m_inputs.gdprService, dialogs, window,
                                    m_runs ? static_cast<QObject *>(m_runs.data()) : this);
    // The model goes when its parent does, which can happen during the await, so it is only
    // reached through this guard afterwards.
    QPointer<GDPRViewModel> exportModel(model);
    m_isExporting = true;
    refreshActions();
    auto exporting = model->exportSpeakerData();
    co_await std::move(exporting);
    // The page is set right before the export model is checked, so its menu entry comes back even
    // when that model no longer exists.
    if (self) {
        m_isExporting = false;
        refreshActions();
    }
    if (!exportModel)
        co_return;
    // The state is copied out before the model is scheduled for deletion, because the second await
    // below can let the event loop delete it.
    const GDPRViewModel::OperationState state = exportModel->exportState();
    exportModel->deleteLater();
    // An error goes into the library's message and a success into an alert. A state of another
    // kind ends without a word.
    if (state.kind == GDPRViewModel::OperationState::Kind::error && library) {
        library->setErrorMessage(state.message);
    } else if (state.kind == GDPRViewModel::OperationState::Kind::success && dialogs) {
        auto telling = dialogs->alert(window, state.message, QString(), {tr("OK", "Button closing the export's outcome")});
        co_await std::move(telling);
    }
}

void SpeakerDetailView::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    // Loading waits for the first show, so a page that is built but never shown makes no query.
    // Hiding and showing it again does not load anew.
    if (!m_historyStarted) {
        m_historyStarted = true;
        loadHistory(true, m_historyTask.reset());
    }
}

// Loads one page of history: from the start with reset, otherwise the next one. m_historyState
// hands out a request, and each outcome below returns that same request to it, so the state can
// match the answer to its question. The widgets are never changed here directly, only through
// refreshHistory.
QCoro::Task<> SpeakerDetailView::loadHistory(bool reset, CancellationToken token)
{
    QPointer<SpeakerDetailView> self(this);
    const QUuid id = m_speaker.id;
    const std::optional<core::SpeakerHistoryLoadState::Request> request = m_historyState.beginLoading(id, reset);
    // Drawn before the query so that the loading state shows at once, and also when no request was
    // granted.
    refreshHistory();
    // An empty request means that the state declined to start a load, so nothing is asked.
    if (!request || !m_inputs.model)
        co_return;
    std::optional<core::SpeakerSessionHistoryPage> page;
    bool cancelled = false;
    try {
        auto asking = m_inputs.model->speakerSessionHistory(id, historyPageSize, request->offset);
        page = co_await std::move(asking);
    } catch (const CancellationError &) {
        // Cancellation is kept apart from other exceptions, which leave page empty and so count as
        // a failure below.
        cancelled = true;
    } catch (...) {
    }
    if (!self)
        co_return;
    // Cancellation is tested first: a page that did arrive is still dropped if the token was
    // cancelled meanwhile.
    if (cancelled || token.isCancelled())
        m_historyState.cancelLoading(*request);
    else if (page)
        m_historyState.finishLoading(*page, *request);
    else
        m_historyState.failLoading(tr("Speaker history couldn't be loaded.", "Generic speaker history query failure"), *request);
    refreshHistory();
}

// Throws away the history widgets and builds them again from m_historyState. One of four views
// results, tested in this order: an error with a retry button, the session rows, the note that
// there are none, or the loading label when the state has neither items nor an error.
void SpeakerDetailView::refreshHistory()
{
    while (QLayoutItem *item = m_historyLayout->takeAt(0)) {
        // Out of the tree at once, deleted later: the clicked button may be among them.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt passes ownership of the layout item to the caller; deleting it does not delete
        // the widget it held.
        delete item;
    }
    const QUuid id = m_speaker.id;
    const std::optional<QString> error = m_historyState.error(id);
    const std::optional<QList<core::SpeakerSessionHistoryItem>> items = m_historyState.items(id);
    // An error wins over items, so if the state holds both, the rows give way to the message.
    if (error) {
        QWidget *view = unavailableView(QStringLiteral("exclamationmark.triangle"), tr("History Unavailable", "Speaker history error title"),
                                        *error, QStringLiteral("speaker-history-error"), m_historyBody);
        auto *retry = new QPushButton(tr("Try Again", "Retry speaker history query"), view);
        retry->setObjectName(QStringLiteral("speaker-history-retry"));
        retry->setAccessibleName(retry->text());
        // Retrying starts over from the first page, whereas "Load More" below passes false to
        // continue.
        connect(retry, &QPushButton::clicked, this, [this] { loadHistory(true); });
        view->layout()->addWidget(retry);
        view->layout()->setAlignment(retry, Qt::AlignHCenter);
        m_historyLayout->addWidget(view);
    } else if (items && !items->isEmpty()) {
        const QLocale locale;
        for (qsizetype index = 0; index < items->size(); ++index) {
            const core::SpeakerSessionHistoryItem &item = items->at(index);
            const QString title = speakerHistoryTitle(item.title);
            auto *row = new QPushButton(m_historyBody);
            row->setObjectName(QStringLiteral("speaker-history-row"));
            row->setProperty("sessionId", item.sessionId);
            row->setFlat(true);
            row->setAutoDefault(false);
            row->setAccessibleName(speakerHistoryAccessibleLabel(title, item.date, locale));
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(4, 6, 4, 6);
            rowLayout->setSpacing(8);
            auto *icon = new QLabel(row);
            icon->setObjectName(QStringLiteral("speaker-history-icon"));
            // The symbol tells sessions with audio from those that only have text.
            const QString symbol = item.hasAudio ? QStringLiteral("waveform") : QStringLiteral("text.alignleft");
            icon->setProperty("symbol", symbol);
            icon->setPixmap(symbolPixmap(symbol, secondaryLabelColor(palette()), 16, devicePixelRatioF()));
            icon->setFixedWidth(16);
            rowLayout->addWidget(icon);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(plainLabel(title, row, QStringLiteral("speaker-history-title")));
            QLabel *date = plainLabel(core::mediumDateShortTimeText(item.date, locale), row, QStringLiteral("speaker-history-date"));
            date->setForegroundRole(QPalette::PlaceholderText);
            texts->addWidget(date);
            rowLayout->addLayout(texts, 1);
            rowLayout->addSpacing(4);
            auto *chevron = new QLabel(row);
            chevron->setPixmap(symbolPixmap(QStringLiteral("chevron.forward"), secondaryLabelColor(palette()), 12, devicePixelRatioF()));
            rowLayout->addWidget(chevron);
            // A push button's size hint covers its own text and icon, not a layout placed inside
            // it. Without this minimum the row could be too low for its two lines of text.
            row->setMinimumHeight(rowLayout->sizeHint().height());
            // The id is captured by value, since items is a local copy that is gone by the time of
            // a click.
            connect(row, &QPushButton::clicked, this, [this, sessionId = item.sessionId] {
                if (m_inputs.openSession)
                    m_inputs.openSession(sessionId);
            });
            m_historyLayout->addWidget(row);
            // Lines go between rows only: three sessions get two dividers and a single one gets
            // none.
            if (index + 1 < items->size()) {
                QFrame *line = divider(m_historyBody);
                line->setObjectName(QStringLiteral("speaker-history-divider"));
                m_historyLayout->addWidget(line);
            }
        }
        if (m_historyState.hasMore(id)) {
            auto *more = new QPushButton(tr("Load More", "Load more speaker history"), m_historyBody);
            more->setObjectName(QStringLiteral("speaker-history-load-more"));
            more->setAccessibleName(more->text());
            // The button stays visible but disabled while the next page loads, so a second click
            // cannot ask for it again.
            more->setEnabled(!m_historyState.isLoadingMore(id));
            connect(more, &QPushButton::clicked, this, [this] { loadHistory(false); });
            m_historyLayout->addWidget(more, 0, Qt::AlignHCenter);
        }
    } else if (items) {
        m_historyLayout->addWidget(unavailableView(QStringLiteral("clock"), tr("No Session History", "Empty speaker history title"),
                                                   tr("Sessions where this speaker is recognized will appear here.",
                                                      "Empty speaker history description"),
                                                   QStringLiteral("speaker-history-empty"), m_historyBody));
    } else {
        QLabel *loading = plainLabel(tr("Loading session history", "Speaker history loading label"), m_historyBody,
                                     QStringLiteral("speaker-history-loading"));
        loading->setAlignment(Qt::AlignCenter);
        loading->setForegroundRole(QPalette::PlaceholderText);
        loading->setContentsMargins(0, 12, 0, 12);
        m_historyLayout->addWidget(loading);
    }

    // The footer's activity: while a further page loads, or before the first has come.
    const bool loadingActivity = m_historyState.isLoadingMore(id) || (!items && !error);
    QList<core::LibraryActivity> activities;
    if (loadingActivity)
        activities.append({core::LibraryActivity::Kind::history, tr("Loading session history"), std::nullopt, std::nullopt});
    // Called on every refresh, with an empty list when nothing is loading, so the publisher also
    // learns that a load has ended.
    m_publisher->setActivities(activities);
}

NoSpeakerSelectedView::NoSpeakerSelectedView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("no-speaker-selected"));
    auto *layout = new QVBoxLayout(this);
    // Equal stretches above and below keep the placeholder in the vertical middle at any height.
    layout->addStretch(1);
    layout->addWidget(unavailableView(QStringLiteral("person.crop.circle"), tr("No Speaker Selected", "Placeholder when no speaker selected"),
                                      tr("Select a speaker to view their details.", "Instruction to select a speaker"),
                                      QStringLiteral("no-speaker-selected-view"), this));
    layout->addStretch(1);
}

} // namespace orvella
