/*
 * Shows the steps of the encryption migration as pages, one at a time, and passes the user's
 * clicks and typing to the model. The model holds the state and decides which step comes next; the
 * widgets here call its actions and wait for its signals. stepChanged replaces the whole page,
 * while changed and migrationProgressChanged adjust controls on the page already shown. Those
 * controls sit in guarded pointers that turn null once their page is deleted, so a single refresh
 * can serve the different steps. The model must know whether the library is new before the first
 * page is built, and it is told when the view is destroyed.
 */
#include "protection/EncryptionMigrationView.h"

#include "protection/AdaptiveActionFooter.h"
#include "protection/DesktopRecoveryPlatform.h"
#include "protection/KeyWindowActions.h"
#include "protection/KeyWindowStyle.h"
#include "protection/MigrationHeader.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orvella {

using keywindow::SymbolLabel;
using keywindow::Tone;
using StepKind = EncryptionMigrationModel::StepKind;

namespace {

// qtTrId() returns the id itself when no loaded catalogue has it, so a result equal to the id
// means "not found" and the caller's text is used instead. The caller passes that text through
// tr(), so the fallback can be a translation too.
QString catalogText(const char *id, const QString &english)
{
    const QString translated = qtTrId(id);
    return translated == QLatin1String(id) ? english : translated;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The accessible name starts out as the visible text; a caller that needs a fuller one sets it
// afterwards. Auto-default is off because, inside a dialog, Qt would otherwise let Enter press
// whichever of these buttons has the focus; the page builders pick the default button themselves.
QPushButton *button(const QString &text, const QString &objectName, QWidget *parent = nullptr)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    return b;
}

} // namespace

// ---- word grid ----

RecoveryWordGrid::RecoveryWordGrid(QStringList words, EncryptionMigrationModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_grid(new QGridLayout(this))
{
    setObjectName(QStringLiteral("recovery-word-grid"));
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setVerticalSpacing(8);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Object names count from 0 while the numbers shown and spoken count from 1: the first word is
    // in "recovery-word-0" and is shown as "1.".
    for (qsizetype i = 0; i < words.size(); ++i) {
        auto *cell = new QWidget(this);
        cell->setObjectName(QStringLiteral("recovery-word-%1").arg(i));
        auto *row = new QHBoxLayout(cell);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        auto *number = new QLabel(tr("%1.").arg(i + 1), cell);
        number->setTextFormat(Qt::PlainText);
        number->setObjectName(QStringLiteral("recovery-word-number"));
        // Reserves room for two digits, so that words beside "1." and "24." start at the same
        // distance from the left edge of their cells.
        number->setMinimumWidth(number->fontMetrics().horizontalAdvance(QStringLiteral("00.")));
        number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        number->setStyleSheet(QStringLiteral("color: %1;").arg(keywindow::color(Tone::secondary, this).name()));
        auto *word = new QLabel(cell);
        // The format is fixed before the text is set, so the label does not try to detect markup
        // in the word.
        word->setTextFormat(Qt::PlainText);
        word->setText(words.at(i));
        word->setObjectName(QStringLiteral("recovery-word-text"));
        word->setFont(mono);
        word->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(number);
        row->addWidget(word, 1);
        // Both values go into one arg() call, which fills the two places in a single pass; a "%"
        // sequence inside a word would not be taken for a placeholder.
        cell->setAccessibleName(tr("Word %1: %2", "Accessible numbered recovery word").arg(QString::number(i + 1), words.at(i)));
        // An explicit minimum overrides the one computed from the labels. Without it, the natural
        // width of four columns could keep the grid from getting narrow enough to switch to two.
        cell->setMinimumWidth(10);
        m_cells.append(cell);
    }
    // m_columns is still 0 here and the model answers 2 or 4, so this first call does place the
    // cells.
    relayout();
}

// Places the cells in reading order for the column count the model currently gives. It returns at
// once when that count is already in place, which makes it cheap to call after each resize and
// from the view's refresh().
void RecoveryWordGrid::relayout()
{
    const int columns = m_model->recoveryGridColumns();
    if (columns == m_columns)
        return;
    // Taking a cell out of the layout neither deletes nor hides it; it stays a child of the grid
    // until it is added again below.
    for (QWidget *cell : m_cells)
        m_grid->removeWidget(cell);
    // A QGridLayout keeps the stretch of columns that have become empty. Going from 4 columns to
    // 2, columns 2 and 3 must be set back to 0, or they would go on taking half of the width.
    for (int c = 0; c < 4; ++c)
        m_grid->setColumnStretch(c, c < columns ? 1 : 0);
    // Row is i / columns and column is i % columns. The sixth word (i = 5) goes to row 1, column 1
    // with four columns, and to row 2, column 1 with two.
    for (qsizetype i = 0; i < m_cells.size(); ++i)
        m_grid->addWidget(m_cells.at(i), int(i / columns), int(i % columns), Qt::AlignLeft);
    m_columns = columns;
    setProperty("columns", columns);
}

// The queued relayout() has the grid as its context object, so Qt drops the call if the grid is
// destroyed before the event loop gets to it.
void RecoveryWordGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The model must have the new width before relayout() runs, because the column count is
    // derived from it: 399 gives two columns, 400 gives four.
    m_model->setRecoveryGridWidth(width());
    // Deferred: changing the layout from inside its own resize would fight the geometry pass.
    QTimer::singleShot(0, this, &RecoveryWordGrid::relayout);
}

// ---- view ----

namespace {

// The public constructor delegates to the one that takes a model, and that one builds the first
// page straight away. The new-library flag therefore has to be set here, before delegation, or the
// introduction would show the upgrade texts. The model gets no parent, so destroying the view does
// not destroy it.
EncryptionMigrationModel *makeModel(EnvelopeMigrationServicing *migrationService,
                                    core::EncryptionMigrationExitCoordinator exitCoordinator, bool newLibrary)
{
    auto *model = new EncryptionMigrationModel(migrationService, std::move(exitCoordinator), desktoprecovery::platform(nullptr));
    model->setNewLibrary(newLibrary);
    return model;
}

} // namespace

EncryptionMigrationView::EncryptionMigrationView(EnvelopeMigrationServicing *migrationService,
                                                 core::EncryptionMigrationExitCoordinator exitCoordinator, bool newLibrary,
                                                 QWidget *parent)
    : EncryptionMigrationView(makeModel(migrationService, std::move(exitCoordinator), newLibrary), parent)
{
}

// Connects first and then builds the page for whatever step the model is in, so a model that is
// already past the introduction is shown correctly. refresh() takes no argument: the progress
// value sent with the signal is ignored and read from the model instead.
EncryptionMigrationView::EncryptionMigrationView(EncryptionMigrationModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("encryption-migration-view"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(m_model, &EncryptionMigrationModel::stepChanged, this, &EncryptionMigrationView::rebuild);
    connect(m_model, &EncryptionMigrationModel::changed, this, &EncryptionMigrationView::refresh);
    connect(m_model, &EncryptionMigrationModel::migrationProgressChanged, this, &EncryptionMigrationView::refresh);
    connect(m_model, &EncryptionMigrationModel::announcementRequested, this, &EncryptionMigrationView::announce);
    rebuild();
}

// The view does not delete the model, as a migration may still be running in it. windowClosed()
// hands over that decision, and the guarded pointer covers a model that has already gone.
EncryptionMigrationView::~EncryptionMigrationView()
{
    if (m_model)
        m_model->windowClosed();
}

QString EncryptionMigrationView::introAssurance()
{
    //: Required retirement assurances before encryption migration
    return catalogText("encryption_migration_intro_assurance",
                       tr("Your sessions move once under a new encryption key that your keyring keeps. Before the "
                          "move you write down a 24-word recovery key and confirm three of its words. If the "
                          "keyring's key and the recovery key are both lost, nobody can open the library, "
                          "including you."));
}

// Has no catalogue id, unlike the other three texts, so its translation is looked up through tr()
// alone.
QString EncryptionMigrationView::newLibraryAssurance()
{
    return tr("Before the library is created you write down a 24-word recovery key and confirm three of its words. "
              "If the keyring's key and the recovery key are both lost, nobody can open the library, including you.",
              "Assurance before a new library is set up");
}

QString EncryptionMigrationView::progressAssurance()
{
    //: Progress assurance while migration rewraps keys
    return catalogText("encryption_migration_progress_assurance",
                       tr("Each session is read back after it moves; its older copy is removed only once the new "
                          "one is intact."));
}

QString EncryptionMigrationView::failureGuidance()
{
    //: Generic stopped and resume guidance after migration failure
    return catalogText("encryption_migration_failure_guidance",
                       tr("The upgrade stopped before it finished. Sessions not yet moved stay where they were. "
                          "Close this window; the upgrade is offered again at the next start and continues "
                          "from there."));
}

// Replaces the page with a new one for the model's current step. It also runs when the same step
// is entered again, so a page must take what it shows from the model and not from the page before
// it.
void EncryptionMigrationView::rebuild()
{
    if (m_content) {
        // Hidden now, deleted later. The step change may come from a click on a button of this
        // very page, and deleting that button while its signal is still being delivered would
        // crash. Hiding takes the old page out of the layout's geometry at once, so the two pages
        // do not share the window in the meantime.
        m_content->hide();
        m_content->deleteLater();
    }
    // buildConfirmWords() appends to this list and the focus code below indexes it by row. Fields
    // left over from an earlier page would shift those rows.
    m_fields.clear();
    switch (m_model->step().kind) {
    case StepKind::intro:
        m_content = buildIntro();
        break;
    case StepKind::recoveryWords:
        m_content = buildRecoveryWords();
        break;
    case StepKind::confirmWords:
        m_content = buildConfirmWords();
        break;
    case StepKind::migrating:
        m_content = buildMigrating();
        break;
    case StepKind::done:
        m_content = buildDone();
        break;
    case StepKind::failed:
        m_content = buildFailed();
        break;
    }
    layout()->addWidget(m_content);
    // A child added to a parent that is already visible stays hidden until it is shown. The
    // refresh that follows gives the new controls their first state; the confirm button, for one,
    // is created enabled and must be checked against the entries.
    m_content->show();
    refresh();
    // The model may name a row to focus; if it names none, the first field gets the focus. A row
    // outside the list leaves the focus as it is.
    if (m_model->step().kind == StepKind::confirmWords) {
        const int row = m_model->focusedConfirmationField().value_or(0);
        if (row >= 0 && row < m_fields.size() && m_fields.at(row))
            m_fields.at(row)->setFocus(Qt::OtherFocusReason);
    }
}

// Brings the changeable controls in line with the model. It may run on any step: a control that
// does not exist has a null pointer and is skipped.
void EncryptionMigrationView::refresh()
{
    // The step is checked as well as the pointer, because the introduction page still exists for a
    // short time after the next page has replaced it. While the words are being fetched the button
    // is disabled, so a second click cannot start another fetch.
    if (m_continueButton && m_model->step().kind == StepKind::intro)
        m_continueButton->setEnabled(!m_model->isFetchingWords());
    if (m_confirmButton)
        m_confirmButton->setEnabled(m_model->canConfirm());
    if (m_feedbackLabel) {
        const auto *actions = m_model->recoveryActions();
        const auto feedback = actions ? actions->feedback() : std::nullopt;
        m_feedbackLabel->setVisible(feedback.has_value());
        if (feedback) {
            using Feedback = core::RecoveryPhraseActions::Feedback;
            // Built once, on first use, and keyed by int so that the enum needs no hash function
            // of its own. A feedback value missing from this table would get an empty symbol name,
            // so a new value needs an entry here.
            static const QHash<int, std::pair<const char *, Tone>> symbols = {
                {int(Feedback::copied), {"doc.on.doc.fill", Tone::green}},
                {int(Feedback::copyFailed), {"xmark.circle", Tone::red}},
                {int(Feedback::saved), {"checkmark.circle.fill", Tone::green}},
                {int(Feedback::saveFailed), {"xmark.circle", Tone::red}},
            };
            const auto symbol = symbols.value(int(*feedback));
            m_feedbackLabel->setContent(EncryptionMigrationModel::feedbackText(*feedback),
                                        QString::fromLatin1(symbol.first), symbol.second);
        }
    }
    // QProgressBar ignores a value outside its range, hence the clamp. The fraction is scaled to
    // thousandths and cut off: 0.4567 becomes 456 and 1.3 becomes 1000.
    if (m_progress)
        m_progress->setValue(int(std::clamp(m_model->migrationProgress(), 0.0, 1.0) * 1000));
    if (m_grid)
        m_grid->relayout();
}

// Uses the feedback label as the source of the alert, so text that arrives while no such label
// exists is dropped. The accessible name is set before the event is sent, because assistive
// technologies read the text from the object the event names. The event is needed just for the
// duration of the call and can live on the stack.
void EncryptionMigrationView::announce(const QString &text)
{
    if (!m_feedbackLabel)
        return;
    m_feedbackLabel->setAccessibleName(text);
    QAccessibleEvent event(m_feedbackLabel.data(), QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

QWidget *EncryptionMigrationView::buildIntro()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("encryption-migration-intro"));
    auto *column = keywindow::installFrame(page);
    const bool newLibrary = m_model->isNewLibrary();
    // A first library has nothing to move and no earlier backups: it is set up, not upgraded.
    column->addWidget(new MigrationHeader(
        newLibrary ? tr("Set Up Your Library", "Heading of the introduction when a new library is set up")
                   : tr("Protect Your Library", "Heading of the encryption migration introduction"),
        QStringLiteral("lock.shield"),
        newLibrary ? tr("Your library is kept under an encryption key carried by your keyring, with a separate 24-word "
                        "recovery route.",
                        "Short introduction to the two recovery routes of a new library")
                   : tr("Move once to an encryption key carried by your keyring, with a separate 24-word recovery route.",
                        "Short introduction to the two recovery routes"),
        keywindow::color(Tone::accent, this), page));
    auto *box = keywindow::groupBox(tr("Before You Continue", "Migration assurance group heading"),
                                    QStringLiteral("checklist"), page);
    auto *assurance = keywindow::wrappingLabel(newLibrary ? newLibraryAssurance() : introAssurance(), box);
    assurance->setObjectName(QStringLiteral("encryption-migration-intro-assurance"));
    box->layout()->addWidget(assurance);
    column->addWidget(box);
    if (!newLibrary)
        column->addWidget(new SymbolLabel(tr("Backups made before this upgrade still require this computer.",
                                             "Pre-upgrade backup limitation"),
                                          QStringLiteral("externaldrive.badge.exclamationmark"), Tone::secondary, true, page));
    column->addStretch(1);
    column->addWidget(divider(page));
    auto *notNow = button(tr("Not Now", "Defer the encryption migration"), QStringLiteral("encryption-migration-not-now"));
    auto *next = button(tr("Continue", "Start the encryption migration"), QStringLiteral("encryption-migration-continue"));
    keywindow::makeCancelAction(notNow, page);
    keywindow::makeDefaultAction(next, page);
    connect(notNow, &QPushButton::clicked, m_model, &EncryptionMigrationModel::notNow);
    connect(next, &QPushButton::clicked, m_model, &EncryptionMigrationModel::startRecoveryFlow);
    column->addWidget(new AdaptiveActionFooter(footerGroup({notNow}), next, page));
    // Kept so that refresh() can disable the button during the fetch; rebuild() calls refresh()
    // right after this page is returned.
    m_continueButton = next;
    return page;
}

QWidget *EncryptionMigrationView::buildRecoveryWords()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("encryption-migration-recovery-words"));
    auto *column = keywindow::installFrame(page);
    column->addWidget(new MigrationHeader(
        tr("Save Your Recovery Key", "Heading of the recovery key display"), QStringLiteral("key.horizontal"),
        tr("These words unlock your library without your keyring. Orvella keeps no readable copy.",
           "Recovery key custody explanation"),
        keywindow::color(Tone::accent, this), page));
    auto *box = keywindow::groupBox(tr("24-Word Recovery Key", "Recovery word group heading"),
                                    QStringLiteral("text.grid"), page);
    // The grid makes its own labels from a copy of the words, so it does not depend on the step's
    // list once it is built.
    m_grid = new RecoveryWordGrid(m_model->step().words, m_model, box);
    box->layout()->addWidget(m_grid);
    column->addWidget(box);
    column->addWidget(new SymbolLabel(tr("If both this key and the keyring-carried key are lost, the library cannot be "
                                         "recovered.",
                                         "Consequence of losing both recovery routes"),
                                      QStringLiteral("exclamationmark.shield"), Tone::secondary, true, page));
    column->addStretch(1);
    column->addWidget(divider(page));
    // The symbol and tone given here are placeholders: refresh() sets the real ones together with
    // the text as soon as the model has feedback.
    m_feedbackLabel = new SymbolLabel(QString(), QStringLiteral("checkmark.circle.fill"), Tone::green, false, page);
    m_feedbackLabel->setObjectName(QStringLiteral("recovery-feedback"));
    // An explicit hide() keeps the empty label hidden when the page around it is shown.
    m_feedbackLabel->hide();
    column->addWidget(m_feedbackLabel);

    auto *copy = button(tr("Copy", "Copy the recovery key"), QStringLiteral("recovery-copy"));
    // Must come after button(), which has set the name to the visible text. "Copy" alone would not
    // tell a screen reader user what is copied.
    copy->setAccessibleName(tr("Copy Recovery Key", "Accessible label for recovery copy"));
    // The platform's copy shortcut takes the same path as a click. Setting the button's text later
    // would clear this shortcut.
    copy->setShortcut(QKeySequence::Copy);
    auto *save = button(tr("Save as File", "Save the recovery key as plain text"), QStringLiteral("recovery-save"));
    save->setAccessibleName(tr("Save Recovery Key as File", "Accessible label for recovery file save"));
    auto *next = button(tr("Continue", "Continue to recovery key confirmation"), QStringLiteral("recovery-continue"));
    keywindow::makeDefaultAction(next, page);
    connect(copy, &QPushButton::clicked, m_model, &EncryptionMigrationModel::copyRecoveryKey);
    // saveRecoveryKey() is a coroutine: it starts when called and continues after the returned
    // task is dropped, so the click handler does not wait for the save to end. The lambda holds a
    // copy of the guarded pointer, not the view.
    connect(save, &QPushButton::clicked, m_model, [model = m_model] {
        if (model)
            model->saveRecoveryKey();
    });
    connect(next, &QPushButton::clicked, m_model, &EncryptionMigrationModel::continueToConfirmation);
    column->addWidget(new AdaptiveActionFooter(footerGroup({copy, save}), next, page));
    return page;
}

QWidget *EncryptionMigrationView::buildConfirmWords()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("encryption-migration-confirm-words"));
    auto *column = keywindow::installFrame(page);
    column->addWidget(new MigrationHeader(
        tr("Confirm Your Recovery Key", "Heading of the possession confirmation step"),
        QStringLiteral("checkmark.shield"),
        m_model->isNewLibrary()
            ? tr("Enter the three requested words. The library is set up only after all three match.",
                 "Possession confirmation instruction for a new library")
            : tr("Enter the three requested words. Migration starts only after all three match.",
                 "Possession confirmation instruction"),
        keywindow::color(Tone::accent, this), page));
    auto *box = keywindow::groupBox(tr("Possession Check", "Recovery possession group heading"),
                                    QStringLiteral("text.badge.checkmark"), page);
    auto *rows = new QWidget(box);
    auto *grid = new QGridLayout(rows);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const QList<int> positions = m_model->step().sampledIndices;
    // Row r asks for the word at positions[r], counted from 1 for the user. Positions 2, 9 and 21
    // give "Word #3", "Word #10" and "Word #22".
    for (int r = 0; r < positions.size(); ++r) {
        const QString number = QString::number(positions.at(r) + 1);
        auto *label = new QLabel(tr("Word #%1", "Label asking for a specific numbered recovery word").arg(number), rows);
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("confirmation-label-%1").arg(r));
        auto *field = new QLineEdit(rows);
        field->setObjectName(QStringLiteral("confirmation-field-%1").arg(r));
        field->setAccessibleName(tr("Recovery word %1", "Accessible label for a requested recovery word").arg(number));
        // Automatic capitals and word prediction would get in the way of typing exact words, and
        // the last hint asks input methods not to store what is typed.
        field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
        // Puts back what the model holds for this row, so a rebuilt page need not start empty;
        // value() gives an empty string for a missing row. This comes before the connection below,
        // so filling the field is not reported to the model as an edit.
        field->setText(m_model->confirmationEntries().value(r));
        label->setBuddy(field);
        // textChanged, not textEdited: text that an assistive technology sets counts too.
        connect(field, &QLineEdit::textChanged, m_model, [model = m_model, r](const QString &text) {
            if (model)
                model->setConfirmationEntry(r, text);
        });
        grid->addWidget(label, r, 0);
        grid->addWidget(field, r, 1);
        // The index in this list equals the row number r, which rebuild() relies on when it sets
        // the focus.
        m_fields.append(field);
    }
    grid->setColumnStretch(1, 1);
    box->layout()->addWidget(rows);
    column->addWidget(box);
    // The notice is chosen while the page is built, and refresh() does not touch it. A change of
    // the error flag therefore becomes visible with the next stepChanged, not with changed.
    if (m_model->confirmationError()) {
        m_confirmationNotice = new SymbolLabel(
            tr("One or more words don't match. Check your notes and try again.",
               "Error when possession confirmation words are wrong"),
            QStringLiteral("xmark.circle"), Tone::red, true, page);
    } else {
        m_confirmationNotice = new SymbolLabel(
            tr("Your library stays unchanged until the words match.", "Possession gate status"),
            QStringLiteral("lock"), Tone::secondary, true, page);
    }
    m_confirmationNotice->setObjectName(QStringLiteral("confirmation-notice"));
    column->addWidget(m_confirmationNotice);
    column->addStretch(1);
    column->addWidget(divider(page));
    auto *back = button(tr("Back", "Return to the recovery key display"), QStringLiteral("confirmation-back"));
    // The label depends on the kind of library, but the object name is the same for both, so code
    // that finds the button by name works in either case.
    auto *confirm = button(m_model->isNewLibrary() ? tr("Confirm and Set Up", "Confirm possession and set up a new library")
                                                   : tr("Confirm and Migrate", "Confirm possession and start migration"),
                           QStringLiteral("confirm-and-migrate"));
    keywindow::makeCancelAction(back, page);
    keywindow::makeDefaultAction(confirm, page);
    connect(back, &QPushButton::clicked, m_model, &EncryptionMigrationModel::back);
    connect(confirm, &QPushButton::clicked, m_model, &EncryptionMigrationModel::confirmAndMigrate);
    column->addWidget(new AdaptiveActionFooter(footerGroup({back}), confirm, page));
    m_confirmButton = confirm;
    return page;
}

// This page has no buttons. It is left when the model moves to another step, and until then
// refresh() moves the bar.
QWidget *EncryptionMigrationView::buildMigrating()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("encryption-migration-migrating"));
    auto *column = keywindow::installFrame(page);
    column->addWidget(new MigrationHeader(tr("Securing Your Library", "Heading while the encryption migration runs"),
                                          QStringLiteral("lock.rotation"), std::nullopt,
                                          keywindow::color(Tone::accent, this), page));
    auto *box = keywindow::groupBox(tr("Migration Status", "Migration progress group heading"),
                                    QStringLiteral("arrow.triangle.2.circlepath"), page);
    m_progress = new QProgressBar(box);
    m_progress->setObjectName(QStringLiteral("migration-progress"));
    // The upper end must match the factor 1000 in refresh(); thousandths let the bar move in finer
    // steps than whole percents.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(tr("Migration Status", "Migration progress group heading"));
    box->layout()->addWidget(m_progress);
    auto *moment = new QLabel(tr("This may take a moment.", "Short migration progress message"), box);
    moment->setTextFormat(Qt::PlainText);
    moment->setStyleSheet(QStringLiteral("color: %1;").arg(keywindow::color(Tone::secondary, this).name()));
    box->layout()->addWidget(moment);
    column->addWidget(box);
    column->addWidget(new SymbolLabel(progressAssurance(), QStringLiteral("lock.shield"), Tone::secondary, true, page));
    column->addStretch(1);
    return page;
}

QWidget *EncryptionMigrationView::buildDone()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("encryption-migration-done"));
    auto *column = keywindow::installFrame(page);
    // A reference into the model's current step, used while the page is built. The labels keep
    // finished text, so nothing on the page points into the report later.
    const core::MigrationReport &report = m_model->step().report;
    if (m_model->isNewLibrary()) {
        // Nothing was moved: no count of zero items.
        column->addWidget(new MigrationHeader(tr("Library Ready", "Heading when a new library was set up"),
                                              QStringLiteral("checkmark.circle.fill"),
                                              tr("Your new library uses its own encryption key.",
                                                 "Summary when a new library was set up"),
                                              keywindow::color(Tone::green, this), page));
    } else {
        column->addWidget(new MigrationHeader(tr("Upgrade Complete", "Heading when migration finished"),
                                              QStringLiteral("checkmark.circle.fill"),
                                              tr("Your library now uses the new encryption key.", "Migration completion summary"),
                                              keywindow::color(Tone::green, this), page));
    }
    // An upgrade shows its verified count even when it is 0; a new library shows it only if
    // something was verified. With a new library, 0 verified and 2 unreadable items give a box
    // with just the unreadable line, and 0 of both give no box.
    const bool countsVerified = !m_model->isNewLibrary() || !report.verifiedItems.isEmpty();
    if (countsVerified || !report.unreadableItems.isEmpty()) {
        auto *box = keywindow::groupBox(tr("Library Summary", "Migration completion group heading"),
                                        QStringLiteral("books.vertical"), page);
        if (countsVerified) {
            // The count is passed as tr()'s number argument, which fills in %n and lets a
            // translation choose the right plural form.
            auto *verified = new SymbolLabel(tr("%n items verified and secured.", "Verified item count after migration",
                                                int(report.verifiedItems.size())),
                                             QStringLiteral("checkmark.circle"), Tone::normal, false, box);
            verified->setObjectName(QStringLiteral("migration-verified"));
            box->layout()->addWidget(verified);
        }
        if (!report.unreadableItems.isEmpty()) {
            auto *unreadable = new SymbolLabel(
                tr("%n items were already unreadable and remain in Library warnings.",
                   "Preexisting unreadable item count after migration", int(report.unreadableItems.size())),
                QStringLiteral("exclamationmark.triangle"), Tone::secondary, false, box);
            unreadable->setObjectName(QStringLiteral("migration-unreadable"));
            box->layout()->addWidget(unreadable);
        }
        column->addWidget(box);
    }
    column->addStretch(1);
    column->addWidget(divider(page));
    auto *done = button(tr("Done", "Close the migration window"), QStringLiteral("migration-done"));
    keywindow::makeDefaultAction(done, page);
    connect(done, &QPushButton::clicked, m_model, &EncryptionMigrationModel::finish);
    column->addWidget(new AdaptiveActionFooter(nullptr, done, page));
    return page;
}

// Close is the one action here, since the page offers no retry. It is set up as the cancel action
// and not as the default one.
QWidget *EncryptionMigrationView::buildFailed()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("encryption-migration-failed"));
    auto *column = keywindow::installFrame(page);
    column->addWidget(new MigrationHeader(m_model->isNewLibrary() ? tr("Setup Paused", "Heading when setting up a new library stops")
                                                                  : tr("Upgrade Paused", "Heading when migration stops"),
                                          QStringLiteral("exclamationmark.triangle.fill"), failureGuidance(),
                                          keywindow::color(Tone::red, this), page));
    column->addStretch(1);
    column->addWidget(divider(page));
    auto *close = button(tr("Close", "Close the migration window"), QStringLiteral("migration-close"));
    keywindow::makeCancelAction(close, page);
    connect(close, &QPushButton::clicked, m_model, &EncryptionMigrationModel::closeAfterFailure);
    column->addWidget(new AdaptiveActionFooter(nullptr, close, page));
    return page;
}

} // namespace orvella
