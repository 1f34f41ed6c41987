/*
 * Builds a form with a phrase editor, a status line and a restore button, and ties it to a model
 * that holds the state. Typing flows from the editor to setPhrase(), the model answers with
 * changed, and refresh() sets the status and the button from it. A successful restore comes back
 * as phraseCleared, which empties the editor. The constructor makes the child widgets before
 * connecting, since refresh() uses them.
 */
#include "protection/RecoveryRestoreView.h"

#include "protection/AdaptiveActionFooter.h"
#include "protection/KeyWindowActions.h"
#include "protection/KeyWindowStyle.h"
#include "protection/MigrationHeader.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orvella {

using keywindow::Tone;

RecoveryRestoreView::RecoveryRestoreView(EnvelopeMigrationServicing *migrationService,
                                         std::function<void()> onRestored, QWidget *parent)
    : RecoveryRestoreView(new RecoveryRestoreModel(migrationService, std::move(onRestored)), parent)
{
}

RecoveryRestoreView::RecoveryRestoreView(RecoveryRestoreModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("recovery-restore-view"));
    auto *column = keywindow::installFrame(this);
    column->addWidget(new MigrationHeader(tr("Restore Your Library", "Heading of the recovery key restore window"),
                                          QStringLiteral("key.horizontal"),
                                          tr("Enter the 24 words, separated by spaces.", "Short recovery key restore instruction"),
                                          keywindow::color(Tone::accent, this), this));
    auto *box = keywindow::groupBox(tr("Recovery Key", "Recovery key editor group heading"), QStringLiteral("text.cursor"), this);
    m_editor = new QPlainTextEdit(box);
    m_editor->setObjectName(QStringLiteral("recovery-phrase-editor"));
    m_editor->setAccessibleName(tr("24-word recovery key", "Accessible label for the recovery key editor"));
    m_editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_editor->setFrameShape(QFrame::NoFrame);
    // Lets the group box show through behind the text.
    m_editor->viewport()->setAutoFillBackground(false);
    // Tab moves the focus on instead of putting a tab character into the phrase.
    m_editor->setTabChangesFocus(true);
    m_editor->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    // The words never go to the undo history of a document that outlives the restore.
    m_editor->setUndoRedoEnabled(false);
    box->layout()->addWidget(m_editor);
    column->addWidget(box, 1);
    // Starts without text; the refresh() at the end of the constructor fills it.
    m_status = new keywindow::SymbolLabel(QString(), QStringLiteral("lock"), Tone::secondary, false, this);
    m_status->setObjectName(QStringLiteral("recovery-restore-status"));
    column->addWidget(m_status);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    m_restore = new QPushButton(tr("Restore", "Submit the recovery key"));
    m_restore->setObjectName(QStringLiteral("recovery-restore-button"));
    m_restore->setAutoDefault(false);
    keywindow::makeDefaultAction(m_restore, this);
    column->addWidget(new AdaptiveActionFooter(nullptr, m_restore, this));

    // The model is the context object, so Qt drops the connection when the model goes.
    connect(m_editor, &QPlainTextEdit::textChanged, m_model, [this] {
        if (m_model)
            m_model->setPhrase(m_editor->toPlainText());
    });
    // Clearing the editor fires textChanged and so setPhrase() with an empty text; the model has
    // emptied its phrase by then and stays quiet.
    connect(m_model, &RecoveryRestoreModel::phraseCleared, this, [this] { m_editor->clear(); });
    connect(m_model, &RecoveryRestoreModel::changed, this, &RecoveryRestoreView::refresh);
    connect(m_restore, &QPushButton::clicked, m_model, &RecoveryRestoreModel::restore);
    refresh();
}

// A model made by the first constructor has no parent, so this call is what starts its release; a
// running restore still finishes first.
RecoveryRestoreView::~RecoveryRestoreView()
{
    if (m_model)
        m_model->windowClosed();
}

void RecoveryRestoreView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Sets the focus from the event loop, once the show event has been dealt with. With the editor
    // as context the call is dropped if the editor goes first.
    QTimer::singleShot(0, m_editor, [editor = m_editor] { editor->setFocus(Qt::OtherFocusReason); });
}

void RecoveryRestoreView::refresh()
{
    // Success wins over a message, and with neither the neutral text is shown. While a restore
    // runs, the line keeps its earlier outcome.
    if (m_model->restored()) {
        m_status->setContent(tr("Recovery key accepted. Your library is unlocked.", "Success message after recovery key restore"),
                             QStringLiteral("checkmark.circle.fill"), Tone::green);
    } else if (const auto &message = m_model->errorMessage()) {
        m_status->setContent(*message, QStringLiteral("xmark.circle"), Tone::red);
    } else {
        m_status->setContent(tr("Nothing changes until the recovery key is verified.", "Fail-closed recovery restore status"),
                             QStringLiteral("lock"), Tone::secondary);
    }
    // Disabled for a blank phrase and while a restore runs; restore() checks the same condition
    // again.
    m_restore->setEnabled(m_model->canRestore());
}

} // namespace orvella
