/*
 * Edits the comment of one session in a line edit with a character counter and stores it through
 * the library model. Typing runs refresh(), which recounts and sets whether saving is enabled.
 * save() sets m_isSaving and hands copies to the storeComment() coroutine, whose answer arrives in
 * saveFinished(); that dismisses the sheet on success or frees it for another try. Sheet and model
 * are held weakly across the wait, as either may go away.
 */
#include "sessions/SessionCommentEditorSheet.h"

#include "core/library/LibraryViewModel.h"
#include "platform/Logger.h"
#include "sessions/SessionCommentText.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace orvella {

namespace {

// Looks texts up under one fixed context, as a free function has no class context of its own.
QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("SessionCommentEditorSheet", text, comment);
}

// Takes its arguments by value: they live in the coroutine frame, while a reference could dangle
// once the caller has returned. A model that is already gone and an exception both count as not
// stored.
QCoro::Task<> storeComment(QPointer<SessionCommentEditorSheet> sheet, QPointer<core::LibraryViewModel> model,
                           core::LibrarySession session, QString text, std::function<void(bool)> finished)
{
    bool stored = false;
    if (model) {
        try {
            stored = co_await model->upsertSessionComment(std::move(session), std::move(text));
        } catch (...) {
            Logger(QStringLiteral("SessionList")).error(QStringLiteral("Storing a session comment failed"));
        }
    }
    // The sheet may have been closed meanwhile; the save still ran to its end.
    if (sheet)
        finished(stored);
}

} // namespace

SessionCommentEditorSheet::SessionCommentEditorSheet(core::LibraryViewModel *model, core::LibrarySession session,
                                                     std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_session(std::move(session))
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("session-comment-editor"));
    setFixedWidth(360);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    m_title = new QLabel(sheetTitle(), this);
    m_title->setObjectName(QStringLiteral("session-comment-title"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    QFont font = m_title->font();
    font.setBold(true);
    m_title->setFont(font);
    layout->addWidget(m_title);
    setAccessibleName(sheetTitle());
    setWindowTitle(sheetTitle());

    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("session-comment-field"));
    m_field->setPlaceholderText(tr("Add a short comment", "Placeholder for session comment editor"));
    m_field->setAccessibleName(tr("Comment", "Accessible name of the session comment field"));
    // Exactly as stored, line breaks included: the field shows what the user will replace.
    m_field->setText(m_session.comment.value_or(QString()));
    layout->addWidget(m_field);

    auto *counterRow = new QHBoxLayout;
    counterRow->addStretch(1);
    m_counter = new QLabel(this);
    m_counter->setObjectName(QStringLiteral("session-comment-counter"));
    m_counter->setTextFormat(Qt::PlainText);
    counterRow->addWidget(m_counter);
    layout->addLayout(counterRow);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Cancel", "Cancel button"), this);
    cancel->setObjectName(QStringLiteral("session-comment-cancel"));
    cancel->setAccessibleName(cancel->text());
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    buttons->addWidget(cancel);
    m_save = new QPushButton(tr("Save", "Save session comment button"), this);
    m_save->setObjectName(QStringLiteral("session-comment-save"));
    m_save->setAccessibleName(m_save->text());
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, &SessionCommentEditorSheet::save);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    // Return saves only when the draft may be saved; the dialog's default button is not used,
    // so an unchanged draft leaves the sheet open.
    connect(m_field, &QLineEdit::returnPressed, this, &SessionCommentEditorSheet::save);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape works wherever the focus is in the window. It clicks the button, so both ways of
    // cancelling take the same path.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, cancel, &QPushButton::click);
    // Connected after the stored text went into the field, so the first count and button state
    // need the explicit refresh() below.
    connect(m_field, &QLineEdit::textChanged, this, &SessionCommentEditorSheet::refresh);
    refresh();
}

void SessionCommentEditorSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_field->setFocus(Qt::OtherFocusReason);
}

QString SessionCommentEditorSheet::sheetTitle() const
{
    // The stored comment decides, not the draft.
    return m_session.hasComment() ? tr("Edit Comment", "Session comment editor title") : tr("Add Comment", "Session comment editor title");
}

bool SessionCommentEditorSheet::canSave() const { return canSaveComment(m_field->text(), m_session.comment, m_isSaving); }

void SessionCommentEditorSheet::refresh()
{
    // Counts the normalized text, the form save() starts from, so the number can differ from the
    // length of what the field shows.
    const int length = commentCharacterCount(normalizedComment(m_field->text()));
    QString text = tr("%1/%2");
    text.replace(QStringLiteral("%1"), QLocale().toString(length)).replace(QStringLiteral("%2"), QLocale().toString(sessionCommentCharacterLimit));
    m_counter->setText(text);
    QPalette palette = m_counter->palette();
    // A length equal to the limit is still within it and keeps the muted colour.
    palette.setColor(QPalette::WindowText, length > sessionCommentCharacterLimit ? QColor(Qt::red) : this->palette().color(QPalette::PlaceholderText));
    m_counter->setPalette(palette);
    m_counter->setProperty("overLimit", length > sessionCommentCharacterLimit);
    m_save->setEnabled(canSave());
}

void SessionCommentEditorSheet::save()
{
    // Return calls this directly, so a disabled button alone would not hold back a draft that may
    // not be saved.
    if (!canSave())
        return;
    // Set before refresh(), which takes it into account through canSave().
    m_isSaving = true;
    refresh();
    const QString text = commentPrefix(normalizedComment(m_field->text()), sessionCommentCharacterLimit);
    QPointer<SessionCommentEditorSheet> self(this);
    // The dropped task runs on by itself. The session is passed as a copy, so m_session still
    // holds the stored comment if the save fails.
    storeComment(self, m_model, m_session, text, [self](bool stored) {
        if (self)
            self->saveFinished(stored);
    });
}

void SessionCommentEditorSheet::saveFinished(bool stored)
{
    if (stored) {
        // The callback may destroy this sheet, so no member is touched after it.
        if (m_dismiss)
            m_dismiss();
        return;
    }
    // After a failure the draft is still in the field and can be saved again.
    m_isSaving = false;
    refresh();
}

} // namespace orvella
