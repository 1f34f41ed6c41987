/*
 * Edits one speaker's name and waits for the library model to store it. Each edit of the field
 * re-evaluates the button through refresh(), and both the button and Return end in rename(), which
 * marks the sheet busy and starts the runRename() coroutine. That coroutine either dismisses the
 * sheet or puts the failure into m_errorMessage and makes the sheet ready for another try.
 */
#include "speakerlibrary/SpeakerRenameSheet.h"

#include "core/library/LibraryViewModel.h"
#include "platform/OrvellaError.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

SpeakerRenameSheet::SpeakerRenameSheet(core::LibraryViewModel *model, core::StoredSpeaker speaker, std::function<void()> dismiss,
                                       QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_speaker(std::move(speaker))
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("speaker-rename-sheet"));
    setFixedWidth(320);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto *title = new QLabel(tr("Rename Speaker", "Title for rename speaker dialog"), this);
    title->setObjectName(QStringLiteral("speaker-rename-title"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignHCenter);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);

    // Reads the member, since the constructor's speaker parameter has already been moved from.
    m_field = new QLineEdit(m_speaker.name, this);
    m_field->setObjectName(QStringLiteral("speaker-rename-field"));
    m_field->setPlaceholderText(tr("Speaker name", "Placeholder for speaker name field"));
    m_field->setAccessibleName(tr("Speaker name", "Placeholder for speaker name field"));
    layout->addWidget(m_field);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("speaker-rename-error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    QPalette red = m_error->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    m_error->setPalette(red);
    QFont caption = m_error->font();
    // A caption size relative to the current font: 10 pt becomes 8.5 pt.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_error->setFont(caption);
    m_error->hide();
    layout->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Cancel", "Cancel button"), this);
    cancel->setObjectName(QStringLiteral("speaker-rename-cancel"));
    cancel->setAccessibleName(cancel->text());
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    m_renameButton = new QPushButton(tr("Rename", "Rename button"), this);
    m_renameButton->setObjectName(QStringLiteral("speaker-rename-confirm"));
    m_renameButton->setAccessibleName(m_renameButton->text());
    m_renameButton->setDefault(true);
    buttons->addWidget(m_renameButton);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    connect(m_renameButton, &QPushButton::clicked, this, &SpeakerRenameSheet::rename);
    // Return in the field submits only what may be submitted.
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (canRename())
            rename();
    });
    connect(m_field, &QLineEdit::textChanged, this, &SpeakerRenameSheet::refresh);
    refresh();
}

// Focus is set on showing rather than in the constructor, so typing goes to the field each time
// the sheet appears.
void SpeakerRenameSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_field->setFocus(Qt::OtherFocusReason);
}

bool SpeakerRenameSheet::canRename() const { return speakerCanRename(m_field->text(), m_speaker.name); }

void SpeakerRenameSheet::refresh()
{
    m_renameButton->setEnabled(canRename() && !m_isRenaming);
    m_error->setVisible(m_errorMessage.has_value());
    m_error->setText(m_errorMessage.value_or(QString()));
}

void SpeakerRenameSheet::rename()
{
    // Covers calls that bypass the button's enabled state, and a second request while a rename is
    // still waiting.
    if (!canRename() || m_isRenaming)
        return;
    // Set before runRename(), because a QCoro task runs at once up to its first suspension. With
    // no model it fails and clears the flag before returning here; setting the flag afterwards
    // would leave the sheet busy for good.
    m_isRenaming = true;
    m_errorMessage.reset();
    refresh();
    runRename(speakerTrimmedName(m_field->text()));
}

QCoro::Task<> SpeakerRenameSheet::runRename(QString name)
{
    // Cancel stays available during the wait, so the sheet may be destroyed before the coroutine
    // resumes. The outcome is therefore kept in a local, and members are touched only after self
    // is checked.
    QPointer<SpeakerRenameSheet> self(this);
    std::optional<QString> failure;
    try {
        if (!m_model)
            throw OrvellaError(tr("The library is not open."));
        auto renaming = m_model->renameSpeaker(m_speaker.id, name);
        co_await std::move(renaming);
    } catch (...) {
        failure = errorDescription(std::current_exception());
    }
    if (!self)
        co_return; // closed meanwhile: the outcome is shown nowhere
    // On success the busy flag stays set, so no second rename can start, and no member is used
    // after the dismissal, which may destroy the sheet.
    if (!failure) {
        if (m_dismiss)
            m_dismiss();
        co_return;
    }
    m_errorMessage = failure;
    // Cleared before refresh(), which reads it to enable the button for a retry.
    m_isRenaming = false;
    refresh();
}

} // namespace orvella
