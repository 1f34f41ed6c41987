/*
 * Shows a sheet that checks which library folders can be repaired, lets the user confirm one
 * repair and reports how it went. The work is done by the prepare and repair callbacks given to
 * the constructor; two coroutines await them and store the outcome in the members. The state is
 * computed from those members, and refresh redraws the whole sheet from it, so each change of a
 * member is followed by a refresh. A load and a repair exclude each other, and a failed repair
 * leads back through a new review.
 */
#include "library/LibraryFolderRepairSheet.h"

#include "platform/SymbolImage.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

using core::FolderRepairPreview;
using core::LibraryFolderDomain;

namespace {

QString tr(const char *text, const char *comment = nullptr) { return QCoreApplication::translate("LibraryFolderRepairSheet", text, comment); }

// The text of the exception is taken as UTF-8 and shown to the user as it stands, after a warning
// sign.
QString failureText(const std::exception &error) { return QString::fromUtf8(error.what()); }

} // namespace

// Speakers are tested by name; whatever else comes in gets the session title.
QString LibraryFolderRepairSheet::domainTitle(LibraryFolderDomain domain)
{
    return domain == LibraryFolderDomain::speakers ? tr("Speaker Folders") : tr("Session Folders");
}

LibraryFolderRepairSheet::LibraryFolderRepairSheet(Prepare prepare, Repair repair, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent)
    , m_prepare(std::move(prepare))
    , m_repair(std::move(repair))
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("library-folder-repair"));
    setFixedWidth(560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto *title = new QLabel(tr("Repair Folders"), this);
    title->setObjectName(QStringLiteral("folder-repair-title"));
    QFont large = title->font();
    large.setPointSizeF(large.pointSizeF() * 1.4);
    large.setBold(true);
    title->setFont(large);
    layout->addWidget(title);

    m_headline = new QLabel(this);
    m_headline->setObjectName(QStringLiteral("folder-repair-domain"));
    QFont bold = m_headline->font();
    bold.setBold(true);
    m_headline->setFont(bold);
    layout->addWidget(m_headline);
    auto *pickerRow = new QHBoxLayout;
    m_domainPickerLabel = new QLabel(tr("Folders"), this);
    m_domainPickerLabel->setObjectName(QStringLiteral("folder-repair-domain-picker-label"));
    m_domainPicker = new QComboBox(this);
    m_domainPicker->setObjectName(QStringLiteral("folder-repair-domain-picker"));
    m_domainPicker->setAccessibleName(tr("Folders"));
    // The buddy ties the label to the picker, so a mnemonic in the label would move the focus to
    // the picker.
    m_domainPickerLabel->setBuddy(m_domainPicker);
    pickerRow->addWidget(m_domainPickerLabel);
    pickerRow->addWidget(m_domainPicker, 1);
    layout->addLayout(pickerRow);
    // The signal activated comes from the user's choice and not from setCurrentIndex, so refresh
    // can refill the picker without ending up here. An index fits m_previews because refresh adds
    // the entries in the same order.
    connect(m_domainPicker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_previews.size())
            setSelectedDomain(m_previews.at(index).domain);
    });

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("folder-repair-status"));
    m_status->setWordWrap(true);
    // Error messages are shown in this label too; as plain text, any markup characters in them
    // appear literally.
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);
    m_secondary = new QLabel(this);
    m_secondary->setObjectName(QStringLiteral("folder-repair-detail"));
    m_secondary->setWordWrap(true);
    layout->addWidget(m_secondary);
    m_unmatched = new QLabel(tr("Some existing folder assignments cannot be matched. The items remain available in All Sessions "
                                "or All Speakers, where you can organize them again."),
                             this);
    m_unmatched->setObjectName(QStringLiteral("folder-repair-unmatched"));
    m_unmatched->setWordWrap(true);
    m_unmatched->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_unmatched);
    auto *progressRow = new QHBoxLayout;
    m_progress = new QProgressBar(this);
    // A range from 0 to 0 makes Qt show a busy indicator, as neither callback reports how far it
    // has got.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(120);
    m_progressLabel = new QLabel(this);
    m_progressLabel->setObjectName(QStringLiteral("folder-repair-progress"));
    m_progress->setAccessibleName(tr("Progress"));
    progressRow->addWidget(m_progress);
    progressRow->addWidget(m_progressLabel, 1);
    layout->addLayout(progressRow);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto makeButton = [this, buttons](const QString &text, const char *name) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setAccessibleName(text);
        buttons->addWidget(button);
        return button;
    };
    m_cancel = makeButton(tr("Cancel"), "folder-repair-cancel");
    m_reviewAgain = makeButton(tr("Review Again"), "folder-repair-review-again");
    // Created without text because the wording depends on the preview; refresh sets the title and
    // the accessible name together.
    m_confirm = makeButton(QString(), "confirm-folder-repair");
    m_done = makeButton(tr("Done"), "folder-repair-done");
    layout->addLayout(buttons);

    // Shared by Cancel and Done. It does nothing while a repair runs, so the sheet stays until the
    // outcome is known.
    auto close = [this] {
        if (!m_isRepairing && m_dismiss)
            m_dismiss();
    };
    connect(m_cancel, &QPushButton::clicked, this, close);
    connect(m_done, &QPushButton::clicked, this, close);
    connect(m_reviewAgain, &QPushButton::clicked, this, [this] { loadPreview(); });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        // The preview shown when the button was pressed.
        if (const std::optional<FolderRepairPreview> shown = shownPreview())
            performRepair(*shown);
    });

    // The widgets must all exist before this call, since refresh touches each of them. The load
    // started next runs at once up to its first wait, so the sheet is already in its loading
    // state, or further, when the constructor returns.
    refresh();
    loadPreview();
}

LibraryFolderRepairSheet::~LibraryFolderRepairSheet()
{
    // A load still running finds the sheet gone and drops its answer.
    ++m_loadGeneration;
}

// Returns a copy, or nothing when no preview matches the selected domain, as after a failure,
// which empties the list.
std::optional<FolderRepairPreview> LibraryFolderRepairSheet::shownPreview() const
{
    for (const FolderRepairPreview &preview : m_previews)
        if (preview.domain == m_selectedDomain)
            return preview;
    return std::nullopt;
}

// The order of the tests matters because several members can be set at once. During a repair the
// preview is still there, so testing for it earlier would hide the repair; a reload likewise has
// to win over the previews left from the load before it.
LibraryFolderRepairSheet::State LibraryFolderRepairSheet::state() const
{
    if (m_isLoading)
        return State::loading;
    if (m_completed)
        return State::done;
    if (m_isRepairing)
        return State::repairing;
    if (m_errorMessage)
        return State::failed;
    return shownPreview() ? State::preview : State::nothingToRepair;
}

void LibraryFolderRepairSheet::setSelectedDomain(LibraryFolderDomain domain)
{
    if (domain == m_selectedDomain)
        return;
    m_selectedDomain = domain;
    refresh();
}

// Can be started again while an earlier load is still waiting; the newest one counts. If loads 1
// and 2 overlap, the answer to load 1 finds the generation at 2 and is dropped, and the sheet goes
// on loading until load 2 answers.
QCoro::Task<> LibraryFolderRepairSheet::loadPreview()
{
    if (m_isRepairing)
        co_return;
    m_isLoading = true;
    m_errorMessage.reset();
    refresh();
    const quint64 generation = ++m_loadGeneration;
    QPointer<LibraryFolderRepairSheet> self(this);
    // The copy lives in the coroutine's frame, so the function and what it has captured survive
    // the wait even if the sheet is destroyed meanwhile.
    Prepare prepare = m_prepare;
    QList<FolderRepairPreview> previews;
    std::optional<QString> failure;
    try {
        auto preparing = prepare();
        previews = co_await std::move(preparing);
    } catch (const std::exception &error) {
        // The failure is just noted here, because the members may not be touched until the sheet
        // is known to exist still. The try block covers both an exception from the call itself and
        // one that arrives while waiting.
        failure = failureText(error);
    }
    // Closed meanwhile, or a newer load started: this answer is dropped.
    if (!self || generation != m_loadGeneration)
        co_return;
    if (failure) {
        m_errorMessage = failure;
        m_previews.clear();
    } else {
        m_previews = previews;
        // A fresh answer selects its first preview, whatever was selected before. An empty answer
        // leaves the selection alone, and the state becomes nothingToRepair.
        if (!previews.isEmpty())
            m_selectedDomain = previews.first().domain;
    }
    m_isLoading = false;
    refresh();
}

// The preview is taken by value so that it stays unchanged across the wait, even if the selection
// moves.
QCoro::Task<> LibraryFolderRepairSheet::performRepair(FolderRepairPreview expected)
{
    // A second press, or a press during a reload, ends here, so two repairs cannot overlap.
    if (m_isRepairing || m_isLoading)
        co_return;
    // A confirmation for a preview that is no longer shown is ignored.
    if (shownPreview() != expected)
        co_return;
    // Set before the callback is called: from here on loadPreview refuses to start, and closing,
    // Cancel and the picker are blocked.
    m_isRepairing = true;
    refresh();
    QPointer<LibraryFolderRepairSheet> self(this);
    Repair repair = m_repair;
    std::optional<QString> failure;
    try {
        auto repairing = repair(expected);
        co_await std::move(repairing);
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    // Tested before any member is used, since the sheet may have been destroyed during the wait.
    if (!self)
        co_return;
    if (failure) {
        m_errorMessage = failure;
        // Without previews there is nothing left to confirm, so after a failed repair the user has
        // to review again before another attempt.
        m_previews.clear();
    } else {
        // Kept because the closing message depends on whether the repaired folders had verified
        // data.
        m_completed = expected;
    }
    m_isRepairing = false;
    refresh();
}

void LibraryFolderRepairSheet::refresh()
{
    const State current = state();
    const std::optional<FolderRepairPreview> preview = shownPreview();
    const bool showsPreview = current == State::preview || current == State::repairing;

    // One preview is named by the headline, two or more by the picker, so the two are not shown
    // together.
    m_headline->setVisible(showsPreview && m_previews.size() < 2);
    if (preview)
        m_headline->setText(domainTitle(preview->domain));
    // The label is shown and hidden with its picker, never from the picker's visibility on
    // screen: the review may answer before the sheet itself is shown.
    const bool picks = showsPreview && m_previews.size() >= 2;
    m_domainPicker->setVisible(picks);
    m_domainPickerLabel->setVisible(picks);
    m_domainPicker->clear();
    for (const FolderRepairPreview &each : std::as_const(m_previews))
        m_domainPicker->addItem(domainTitle(each.domain));
    for (qsizetype i = 0; i < m_previews.size(); ++i)
        if (m_previews.at(i).domain == m_selectedDomain)
            m_domainPicker->setCurrentIndex(int(i));
    m_domainPicker->setEnabled(!m_isRepairing);

    // Everything the switch may turn on is first put back to its default, so nothing is carried
    // over from the state before, such as selectable text after an error.
    m_status->setTextInteractionFlags(Qt::NoTextInteraction);
    m_secondary->setForegroundRole(QPalette::WindowText);
    m_secondary->setVisible(false);
    m_unmatched->setVisible(false);
    m_progress->setVisible(false);
    m_progressLabel->setVisible(false);
    switch (current) {
    case State::loading:
        m_status->setVisible(false);
        m_progress->setVisible(true);
        m_progressLabel->setVisible(true);
        m_progressLabel->setText(tr("Checking folder recovery…"));
        break;
    case State::done:
        m_status->setVisible(true);
        // The done state is reached only when m_completed is set, so it can be read without a
        // test; the failed case relies on m_errorMessage in the same way.
        m_status->setText(m_completed->hasVerifiedFolderData ? tr("Folders were rebuilt from verified library data.")
                                                             : tr("New folders are ready. The previous hierarchy was not recovered."));
        m_secondary->setVisible(true);
        m_secondary->setForegroundRole(QPalette::PlaceholderText);
        m_secondary->setText(tr("The original encrypted files have been preserved in a repair archive."));
        break;
    case State::failed:
        m_status->setVisible(true);
        m_status->setText(QStringLiteral("⚠ ") + *m_errorMessage);
        // The message can be selected and copied.
        m_status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        break;
    case State::nothingToRepair:
        m_status->setVisible(true);
        m_status->setText(tr("No folders need repair."));
        break;
    case State::preview:
    case State::repairing:
        m_status->setVisible(true);
        // Both states count on a preview being there. A repair starts only from a shown one, and
        // the list is not replaced while it runs because loadPreview then refuses.
        m_status->setText(preview->hasVerifiedFolderData
                              ? tr("Verified folder information is available in your library. Repair will use it with a new encryption key.")
                              : tr("The old folder hierarchy cannot be recovered. Repair will create an empty folder tree so you can "
                                   "organize your library again."));
        m_secondary->setVisible(true);
        m_secondary->setText(tr("Your sessions, transcripts, audio and speaker identities will be kept. The inaccessible originals "
                                "will be preserved in an encrypted repair archive."));
        m_unmatched->setVisible(preview->unmatchedAssignments >= 1);
        if (m_isRepairing) {
            m_progress->setVisible(true);
            m_progressLabel->setVisible(true);
            m_progressLabel->setText(tr("Preserving originals and repairing folders…"));
        }
        break;
    }

    // The state decides the buttons: Done alone when finished or when nothing needs repair, Cancel
    // with Review Again after a failure, Cancel alone while loading, and Cancel with the confirm
    // button for a preview. During a repair the last pair stays visible but disabled.
    const bool done = current == State::done || current == State::nothingToRepair;
    m_done->setVisible(done);
    m_done->setDefault(done);
    m_cancel->setVisible(!done);
    m_cancel->setEnabled(!m_isRepairing);
    m_reviewAgain->setVisible(!done && current == State::failed);
    // The loading flag is tested as well because a reload keeps the old previews until its answer
    // arrives, and those must not be confirmed.
    const bool confirmable = !done && current != State::failed && preview.has_value() && !m_isLoading;
    m_confirm->setVisible(confirmable);
    if (preview) {
        m_confirm->setText(preview->hasVerifiedFolderData ? tr("Rebuild Folders") : tr("Create New Folders"));
        m_confirm->setAccessibleName(m_confirm->text());
    }
    m_confirm->setEnabled(!m_isRepairing);
    m_confirm->setDefault(confirmable);
    // Parts have been shown or hidden, so the height is fitted again; the width is fixed.
    adjustSize();
    // Sent after each redraw, even when the state is the same as before, so a listener has to
    // compare if it wants changes alone.
    emit stateChanged();
}

void LibraryFolderRepairSheet::showEvent(QShowEvent *event)
{
    // The filter is installed on first showing, when the sheet is placed in its window. A sheet
    // that is a window itself gets none, and the flag prevents a second installation.
    QWidget::showEvent(event);
    // The sheet's window: while a repair runs, neither Escape nor closing it ends the sheet.
    if (!m_watchingWindow && window() != this) {
        window()->installEventFilter(this);
        m_watchingWindow = true;
    }
}

bool LibraryFolderRepairSheet::eventFilter(QObject *watched, QEvent *event)
{
    // Filters just while a repair runs. The close event is ignored as well as consumed, because an
    // accepted one would let the window close; Escape and Return are swallowed so that the window
    // cannot act on them.
    if (watched == window() && m_isRepairing) {
        if (event->type() == QEvent::Close) {
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter)
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace orvella
