/*
 * Builds the delete confirmation sheet, keeps its texts in step with the model and starts the
 * deletion. The pending sessions live in the model, not here: refresh reads them again on each
 * change signal and passes them to the text helpers. Cancel gives up the pending set and dismisses
 * the sheet. Delete goes through confirm to runDeletion, whose callback dismisses the sheet once
 * the model's work has ended, whether it succeeded or threw.
 */
#include "sessions/SessionDeleteConfirmation.h"

#include "core/ui/DateText.h"
#include "core/library/CompactSessionRowPresentation.h"
#include "core/library/LibraryViewModel.h"
#include "platform/Logger.h"
#include "platform/SymbolImage.h"
#include "sessions/SessionDetailTexts.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace orvella {

namespace {

// The text helpers below belong to no QObject, so the context is named here; it matches the class
// name that the sheet's own tr() calls use.
QString tr(const char *text, const char *comment = nullptr)
{
    return QCoreApplication::translate("SessionDeleteConfirmation", text, comment);
}

// Fills a translated template's placeholders with values that are data, never formats.
QString filled(QString text, const QStringList &values)
{
    // Runs from the highest number down, so the value for %1 goes in last and is not scanned
    // again. For "%1 (%2)" and a session titled "Save %2", the date replaces the template's %2
    // first and the title then keeps its own. Going down also stops %1 from matching the start of
    // %10.
    for (qsizetype i = values.size(); i > 0; --i)
        text.replace(QStringLiteral("%") + QString::number(i), values[i - 1]);
    return text;
}

// Both parameters are by value, since the coroutine can outlive the sheet that started it. The
// callback runs on each path: after success, after a logged exception, and when the model is
// already gone. Without that the sheet would stay open with Delete disabled.
QCoro::Task<> runDeletion(QPointer<core::LibraryViewModel> model, std::function<void()> finished)
{
    if (model) {
        try {
            co_await model->executeDeletePendingSessions();
        } catch (...) {
            Logger(QStringLiteral("SessionList")).error(QStringLiteral("Deleting sessions failed"));
        }
    }
    finished();
}

// Takes a label the caller has already created and moves it into a new row with a dot. The caller
// keeps its label pointer for later text changes and can hide the returned row, which removes the
// dot as well.
QWidget *bullet(QLabel *text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *dot = new QLabel(QCoreApplication::translate("SessionDeleteConfirmation", "•"), row);
    dot->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(dot, 0, Qt::AlignTop);
    text->setParent(row);
    // Plain text keeps markup-like characters from being rendered, and wrapping lets a long line
    // fit the fixed width of the sheet.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    return row;
}

} // namespace

// Only a count of exactly 1 takes the singular texts; three sessions give "Delete 3 Sessions?" and
// "3 transcript files (…)". The audio line stays empty without audio, which refresh uses as the
// signal to hide its row. That choice rests on hasAudio, not on the size.
SessionDeleteConfirmationTexts SessionDeleteConfirmationTexts::make(qsizetype count, qint64 transcriptSize, qint64 audioSize,
                                                                    bool hasAudio, const QLocale &locale)
{
    SessionDeleteConfirmationTexts texts;
    const QString countText = locale.toString(qint64(count));
    const QString transcript = fileByteCount(transcriptSize, locale);
    if (count == 1) {
        texts.title = tr("Delete Session?", "Delete confirmation title for single session");
        texts.transcriptLine = filled(tr("Transcript file (%1)", "Single transcript file with size"), {transcript});
    } else {
        texts.title = filled(tr("Delete %1 Sessions?", "Delete confirmation title for multiple sessions"), {countText});
        texts.transcriptLine = filled(tr("%1 transcript files (%2)", "Multiple transcript files with size"), {countText, transcript});
    }
    if (hasAudio)
        texts.audioLine = filled(tr("Stored audio (%1)", "Audio files with size"), {fileByteCount(audioSize, locale)});
    return texts;
}

// Five sessions give three named lines and "and 2 more"; exactly three give no extra line. The
// order is that of the list passed in.
QStringList SessionDeleteConfirmationTexts::subjectLines(const QList<core::LibrarySession> &sessions, const QLocale &locale,
                                                         const QTimeZone &timeZone)
{
    // A few names are enough to tell a wrong selection; a long list would push the buttons away.
    constexpr qsizetype named = 3;
    QStringList lines;
    for (qsizetype i = 0; i < std::min(named, sessions.size()); ++i) {
        const core::LibrarySession &session = sessions[i];
        // A missing title and one of only spaces both end up empty here, so both show the untitled
        // text.
        const QString trimmed = session.title.value_or(QString()).trimmed();
        const QString title = trimmed.isEmpty() ? core::untitledSessionTitle() : trimmed;
        // Without a valid start the title stands alone, as there is no date to put in the
        // brackets.
        if (!session.startedAt.isValid()) {
            lines.append(title);
            continue;
        }
        const QString started = core::mediumDateShortTimeText(session.startedAt, locale, timeZone);
        lines.append(filled(tr("%1 (%2)", "Delete confirmation: a session's title and when it started"), {title, started}));
    }
    if (sessions.size() > named)
        lines.append(filled(tr("and %1 more", "Delete confirmation: sessions beyond those named"),
                            {locale.toString(qint64(sessions.size() - named))}));
    return lines;
}

// Creates the widgets without their session texts and leaves those to the refresh at the end. The
// model is held by QPointer and not owned, so each later use tests it.
SessionDeleteConfirmation::SessionDeleteConfirmation(core::LibraryViewModel *model, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("session-delete-confirmation"));
    setFixedWidth(360);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    auto *symbol = new QLabel(this);
    symbol->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), QColor(255, 204, 0), 24, devicePixelRatioF()));
    header->addWidget(symbol);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("session-delete-title"));
    m_title->setTextFormat(Qt::PlainText);
    QFont font = m_title->font();
    font.setBold(true);
    m_title->setFont(font);
    header->addWidget(m_title, 1);
    layout->addLayout(header);

    // The sessions by name: the sheet may have been asked for by a click that did not go where
    // the user looked.
    auto *subject = new QLabel(this);
    subject->setObjectName(QStringLiteral("session-delete-subject"));
    subject->setTextFormat(Qt::PlainText);
    subject->setWordWrap(true);
    layout->addWidget(subject);

    auto *details = new QVBoxLayout;
    details->setSpacing(8);
    auto *lead = new QLabel(tr("This will permanently delete:", "Delete confirmation: what will be deleted header"), this);
    lead->setTextFormat(Qt::PlainText);
    lead->setForegroundRole(QPalette::PlaceholderText);
    details->addWidget(lead);
    auto *list = new QVBoxLayout;
    list->setSpacing(4);
    list->setContentsMargins(8, 0, 0, 0);
    // Created without a parent because bullet gives it one when it puts it in its row.
    m_transcript = new QLabel;
    m_transcript->setObjectName(QStringLiteral("session-delete-transcript"));
    list->addWidget(bullet(m_transcript, this));
    m_audio = new QLabel;
    m_audio->setObjectName(QStringLiteral("session-delete-audio"));
    m_audioRow = bullet(m_audio, this);
    list->addWidget(m_audioRow);
    details->addLayout(list);
    layout->addLayout(details);

    auto *warning = new QLabel(tr("This action cannot be undone.", "Delete confirmation: irreversible warning"), this);
    warning->setObjectName(QStringLiteral("session-delete-warning"));
    warning->setTextFormat(Qt::PlainText);
    warning->setForegroundRole(QPalette::PlaceholderText);
    warning->setContentsMargins(0, 8, 0, 8);
    layout->addWidget(warning);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    m_cancel = new QPushButton(tr("Cancel", "Cancel button"), this);
    m_cancel->setObjectName(QStringLiteral("session-delete-cancel"));
    m_cancel->setAccessibleName(m_cancel->text());
    // The safe choice is the default: a deletion cannot be undone.
    m_cancel->setDefault(true);
    // The pending set is given up before the callback runs, since dismissing may take the sheet
    // away. The model and the callback are tested separately: a sheet without a model can still be
    // closed.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->cancelDelete();
        if (m_dismiss)
            m_dismiss();
    });
    buttons->addWidget(m_cancel);
    m_delete = new QPushButton(tr("Delete", "Delete button"), this);
    m_delete->setObjectName(QStringLiteral("session-delete-confirm"));
    m_delete->setAccessibleName(m_delete->text());
    // In a dialog an auto-default button becomes the default when it gets the focus, which would
    // let Return trigger the deletion.
    m_delete->setAutoDefault(false);
    QPalette red = m_delete->palette();
    red.setColor(QPalette::Button, QColor(215, 0, 21));
    red.setColor(QPalette::ButtonText, Qt::white);
    m_delete->setPalette(red);
    connect(m_delete, &QPushButton::clicked, this, &SessionDeleteConfirmation::confirm);
    buttons->addWidget(m_delete);
    layout->addLayout(buttons);

    // Escape and Return are Cancel (the pending deletion is given up); only a click or Space on
    // Delete deletes.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        // The window context makes the keys work wherever the focus is in the window, including on
        // Delete. They click the Cancel button, so keyboard and mouse run the same handler.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, m_cancel, &QPushButton::click);
    }

    if (m_model) {
        // Either signal can change what the sheet must say: one for the set of sessions, the other
        // for their data, such as a title.
        connect(m_model, &core::LibraryViewModel::sessionsPendingDeletionChanged, this, &SessionDeleteConfirmation::refresh);
        connect(m_model, &core::LibraryViewModel::sessionsChanged, this, &SessionDeleteConfirmation::refresh);
    }
    // Must come after all the labels and rows exist, because refresh uses them without null tests.
    refresh();
}

void SessionDeleteConfirmation::refresh()
{
    // If the model has gone, the last texts stay on screen.
    if (!m_model)
        return;
    const SessionDeleteConfirmationTexts texts =
        SessionDeleteConfirmationTexts::make(m_model->sessionsPendingDeletion().size(), m_model->pendingDeletionTranscriptSize(),
                                             m_model->pendingDeletionAudioSize(), m_model->pendingDeletionHasAudio());
    m_title->setText(texts.title);
    setAccessibleName(texts.title);
    setWindowTitle(texts.title);
    const QStringList lines = SessionDeleteConfirmationTexts::subjectLines(m_model->sessionsPendingDeletion());
    // This label is found by its object name instead of a member, and the result is used
    // unchecked. The name must stay equal to the one set in the constructor.
    auto *subject = findChild<QLabel *>(QStringLiteral("session-delete-subject"));
    subject->setText(lines.join(QLatin1Char('\n')));
    // Assistive technology gets the lines joined with semicolons, in place of the line breaks used
    // on screen.
    subject->setAccessibleName(lines.join(QStringLiteral("; ")));
    subject->setVisible(!lines.isEmpty());
    setAccessibleDescription(lines.join(QStringLiteral("; ")));
    m_transcript->setText(texts.transcriptLine);
    m_audio->setText(texts.audioLine);
    m_audioRow->setVisible(!texts.audioLine.isEmpty());
}

void SessionDeleteConfirmation::confirm()
{
    // One deletion per sheet: a second press while it runs would delete the same sessions again.
    if (m_isDeleting || !m_model)
        return;
    // Set before the coroutine starts, because it may run straight through to its callback, which
    // clears the flag again.
    m_isDeleting = true;
    m_delete->setEnabled(false);
    // The sheet can be destroyed while the deletion runs. The callback then finds a null pointer
    // and does nothing, while the deletion itself carries on.
    QPointer<SessionDeleteConfirmation> self(this);
    runDeletion(m_model, [self] {
        if (!self)
            return;
        self->m_isDeleting = false;
        if (self->m_dismiss)
            self->m_dismiss();
    });
}

} // namespace orvella
