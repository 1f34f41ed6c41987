/*
 * A modal form for one folder name, with a helper that cuts text by visible characters. Each
 * change of the field passes through nameEdited(), which shortens it, and updateConfirm(), which
 * enables the confirm button only for a name that is not blank. submit() trims the name and passes
 * it to the callback, leaving the dialog open.
 */
#include "sidebar/LibraryFolderEditorSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace orvella {

QString firstGraphemes(const QString &text, int maximum)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype position = 0;
    while (count < maximum) {
        // The finder starts at 0 and returns -1 once the end is passed. With "abc" and a maximum
        // of 5 it yields 1, 2, 3 and then -1, so the text comes back whole; with a maximum of 2
        // the loop ends at position 2 and gives "ab". A maximum of zero or less gives an empty
        // string.
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        position = next;
        ++count;
    }
    return text.left(position);
}

LibraryFolderEditorSheet::LibraryFolderEditorSheet(core::LibraryFolderEditorRequest request, std::function<void(QString)> onSave,
                                                   QWidget *parent)
    : QDialog(parent)
    , m_request(std::move(request))
    , m_onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("library-folder-editor"));
    setAccessibleName(m_request.title);
    setWindowTitle(m_request.title);
    setFixedWidth(360);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto *title = new QLabel(this);
    title->setObjectName(QStringLiteral("folder-editor-title"));
    title->setTextFormat(Qt::PlainText);
    title->setText(m_request.title);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    layout->addWidget(title);

    m_nameField = new QLineEdit(this);
    m_nameField->setObjectName(QStringLiteral("folder-editor-name"));
    const QString fieldTitle = tr("Folder Name", "Folder editor text field label");
    m_nameField->setPlaceholderText(fieldTitle);
    m_nameField->setAccessibleName(fieldTitle);
    // The model's initial name is shown whole; the limit applies from the first edit.
    m_nameField->setText(m_request.initialName);
    layout->addWidget(m_nameField);
    // Edits by the user and text set by assistive technologies pass through the limit alike.
    connect(m_nameField, &QLineEdit::textChanged, this, &LibraryFolderEditorSheet::nameEdited);
    connect(m_nameField, &QLineEdit::textChanged, this, &LibraryFolderEditorSheet::updateConfirm);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Cancel", "Cancel folder editor"), this);
    cancel->setObjectName(QStringLiteral("folder-editor-cancel"));
    cancel->setAccessibleName(cancel->text());
    // Push buttons in a dialog are auto-default and would take over Enter when focused; this keeps
    // Enter on the confirm button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    m_confirmButton = new QPushButton(m_request.confirmTitle, this);
    m_confirmButton->setObjectName(QStringLiteral("folder-editor-confirm"));
    m_confirmButton->setAccessibleName(m_request.confirmTitle);
    m_confirmButton->setDefault(true);
    connect(m_confirmButton, &QPushButton::clicked, this, &LibraryFolderEditorSheet::submit);
    buttons->addWidget(m_confirmButton);
    layout->addLayout(buttons);
    // The initial name was set before the signals were connected, so the button's first state has
    // to be worked out here.
    updateConfirm();
}

QString LibraryFolderEditorSheet::name() const { return m_nameField->text(); }

void LibraryFolderEditorSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_nameField->setFocus(Qt::OtherFocusReason);
}

void LibraryFolderEditorSheet::nameEdited(const QString &text)
{
    const QString limited = firstGraphemes(text, maximumNameLength);
    if (limited == text)
        return;
    // setText() moves the cursor to the end, so its place is saved first and capped to the
    // shortened text. Typing at position 10 of a full 40-letter name leaves the cursor at 11 while
    // the last letter drops off.
    const int cursor = std::min<int>(m_nameField->cursorPosition(), int(limited.size()));
    // Emits textChanged again and re-enters this method; the nested call finds the text within the
    // limit and returns, which ends the recursion.
    m_nameField->setText(limited);
    m_nameField->setCursorPosition(cursor);
}

void LibraryFolderEditorSheet::updateConfirm() { m_confirmButton->setEnabled(!m_nameField->text().trimmed().isEmpty()); }

void LibraryFolderEditorSheet::submit()
{
    // Trimming comes after the limit, so surrounding spaces count towards the 40 characters while
    // typing but are not saved.
    const QString trimmed = m_nameField->text().trimmed();
    if (trimmed.isEmpty())
        return;
    if (m_onSave)
        m_onSave(trimmed);
}

} // namespace orvella
