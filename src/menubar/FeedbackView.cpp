/*
 * Builds the feedback form and keeps it in step with a FeedbackComposer in both directions. Edits
 * go from the widgets to the composer's setters; the composer's changed() signal then runs
 * render(), which writes back what differs and sets visibility, button text and enabled state.
 * Sending goes through sendIfPossible(), whether it starts from the button or from Return in the
 * address field. The composer may be null or go away first, so each use of it after construction
 * is guarded.
 */
#include "menubar/FeedbackView.h"

#include "menubar/FeedbackComposer.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orvella {

namespace {

// Plain text format keeps Qt from guessing at rich text, so angle brackets in a translation, an
// address or a host name appear as typed. The parent owns the label.
QLabel *plainFeedbackLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Works on a copy of the widget's palette, because palette() is read-only. setColor() without a
// group changes the active, inactive and disabled colours alike.
void setSecondaryText(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

// The change is relative to the widget's present font: with a 10 point font the heading becomes 12
// and the small labels 9. Leaving out bold also switches bold off.
void adjustPointSize(QWidget *widget, qreal delta, bool bold = false)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() + delta);
    font.setBold(bold);
    widget->setFont(font);
}

void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

} // namespace

// The pieces are joined rather than filled into placeholders, so a percent sign in the address or
// host is left alone. Translations must keep the spaces at the ends of the pieces, as nothing else
// separates them from the inserted values. The wording describes what the composer submits, so a
// change there needs a change here.
QString FeedbackView::privacyDisclosure(const QString &supportEmail, const QString &service)
{
    return tr("Sends to ", "Privacy disclosure in the feedback composer") + supportEmail
           + tr(" through the feedback service at ", "Privacy disclosure in the feedback composer") + service
           + tr(". Your IP address is used to limit abuse. Nothing is sent until you press Send. No transcript, audio, or "
                "diagnostics are included.",
                "Privacy disclosure in the feedback composer");
}

// The widgets come first, then the connections, then one render(), which needs all of them.
// Without a composer the form is still built, but edits and Send have no effect.
FeedbackView::FeedbackView(FeedbackComposer *composer, QString supportEmail, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent)
    , m_composer(composer)
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("feedback-view"));
    // Smaller than the 480 by 540 of sizeHint(), so the user can shrink the window a little from
    // its preferred size.
    setMinimumSize(440, 500);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto *heading = plainFeedbackLabel(tr("Send Feedback", "Title for the feedback composer window"), this);
    heading->setObjectName(QStringLiteral("feedback-heading"));
    heading->setAccessibleName(heading->text());
    adjustPointSize(heading, 2, true);
    layout->addWidget(heading);

    auto *prompt = plainFeedbackLabel(tr("Tell us what works, what hurts, or what is missing.", "Prompt in the feedback composer"), this);
    prompt->setObjectName(QStringLiteral("feedback-prompt"));
    prompt->setWordWrap(true);
    setSecondaryText(prompt);
    layout->addWidget(prompt);

    auto *messageLabel = plainFeedbackLabel(tr("Message", "Label for the feedback message field"), this);
    adjustPointSize(messageLabel, -1);
    setSecondaryText(messageLabel);
    layout->addWidget(messageLabel);

    m_message = new QPlainTextEdit(this);
    m_message->setObjectName(QStringLiteral("feedback-message"));
    m_message->setAccessibleName(tr("Feedback message", "VoiceOver label for the feedback message field"));
    m_message->setAccessibleDescription(tr("Type your feedback message", "VoiceOver hint for the feedback message field"));
    m_message->setMinimumHeight(140);
    m_message->document()->setDocumentMargin(8);
    // Tab moves on to the address field instead of putting a tab character into the message.
    m_message->setTabChangesFocus(true);
    // An alpha of 77 out of 255 makes the grey border about 30 percent opaque, so it shows on
    // light and dark backgrounds.
    m_message->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid rgba(128, 128, 128, 77); border-radius: 6px; }"));
    messageLabel->setBuddy(m_message);
    // The only widget with a stretch factor, so extra window height goes to the message.
    layout->addWidget(m_message, 1);

    auto *replyLabel = plainFeedbackLabel(tr("Reply email (optional)", "Label for the optional feedback reply address field"), this);
    adjustPointSize(replyLabel, -1);
    setSecondaryText(replyLabel);
    layout->addWidget(replyLabel);

    m_replyTo = new QLineEdit(this);
    m_replyTo->setObjectName(QStringLiteral("feedback-reply-to"));
    m_replyTo->setPlaceholderText(tr("name@example.com", "Placeholder for the feedback reply address"));
    m_replyTo->setAccessibleName(tr("Reply email", "VoiceOver label for the feedback reply address field"));
    m_replyTo->setAccessibleDescription(
        tr("Optional email where support can reply", "VoiceOver hint for the feedback reply address field"));
    replyLabel->setBuddy(m_replyTo);
    layout->addWidget(m_replyTo);

    // Kept in the layout from the start; render() shows it only while the address is filled in and
    // invalid. A hidden label takes no room.
    m_replyError = plainFeedbackLabel(
        tr("Enter a valid email address, or leave this empty.", "Inline error for an invalid feedback reply address"), this);
    m_replyError->setObjectName(QStringLiteral("feedback-reply-error"));
    adjustPointSize(m_replyError, -1);
    setTextColour(m_replyError, QColor(0xd7, 0x00, 0x15));
    layout->addWidget(m_replyError);

    m_includeVersions =
        new QCheckBox(tr("Include app and system versions", "Opt-in toggle for attaching versions to feedback"), this);
    m_includeVersions->setObjectName(QStringLiteral("feedback-include-versions"));
    m_includeVersions->setAccessibleName(m_includeVersions->text());
    m_includeVersions->setAccessibleDescription(
        tr("Adds the app version, build, and system version", "VoiceOver hint for the versions toggle"));
    layout->addWidget(m_includeVersions);

    // The host is read once, here; render() does not refresh this note.
    auto *privacy = plainFeedbackLabel(privacyDisclosure(supportEmail, composer ? composer->serviceHost() : QString()), this);
    privacy->setObjectName(QStringLiteral("feedback-privacy"));
    privacy->setWordWrap(true);
    adjustPointSize(privacy, -1);
    setSecondaryText(privacy);
    layout->addWidget(privacy);

    // This label and the failure label below are both built now, and render() shows at most one of
    // them, depending on the state.
    m_sentStatus = plainFeedbackLabel(tr("Thanks. We received your feedback.", "Confirmation after feedback was sent"), this);
    m_sentStatus->setObjectName(QStringLiteral("feedback-status-sent"));
    m_sentStatus->setAccessibleName(tr("Feedback sent", "VoiceOver announcement for sent feedback"));
    setTextColour(m_sentStatus, QColor(0x1a, 0x7f, 0x37));
    layout->addWidget(m_sentStatus);

    m_failedStatus = plainFeedbackLabel(tr("Couldn't send your feedback. Check your connection and try again. Your draft is kept.",
                                   "Error after feedback failed to send, without server details"),
                                this);
    m_failedStatus->setObjectName(QStringLiteral("feedback-status-failed"));
    m_failedStatus->setWordWrap(true);
    setTextColour(m_failedStatus, QColor(0xd7, 0x00, 0x15));
    layout->addWidget(m_failedStatus);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Has no text yet: render() sets it, because it changes while a message is being sent.
    m_send = new QPushButton(this);
    m_send->setObjectName(QStringLiteral("feedback-send"));
    m_send->setDefault(true);
    m_send->setAutoDefault(true);
    m_send->setAccessibleDescription(tr("Sends your feedback to support", "VoiceOver hint for the feedback Send button"));
    buttons->addWidget(m_send);
    m_close = new QPushButton(tr("Close", "Close the feedback window"), this);
    m_close->setObjectName(QStringLiteral("feedback-close"));
    buttons->addWidget(m_close);
    // The row was created without a parent; adding it here hands it to the main layout.
    layout->addLayout(buttons);

    // The setter emits changed() before it returns, so render() runs inside this handler. By then
    // the composer holds the same text, and the field is not rewritten under the cursor.
    connect(m_message, &QPlainTextEdit::textChanged, this, [this] {
        if (m_composer)
            m_composer->setMessage(m_message->toPlainText());
    });
    // textChanged, not textEdited: text that an assistive technology sets counts too.
    connect(m_replyTo, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (m_composer)
            m_composer->setReplyTo(text);
    });
    connect(m_replyTo, &QLineEdit::returnPressed, this, &FeedbackView::sendIfPossible);
    connect(m_includeVersions, &QCheckBox::toggled, this, [this](bool on) {
        if (m_composer)
            m_composer->setIncludeClientContext(on);
    });
    connect(m_send, &QPushButton::clicked, this, &FeedbackView::sendIfPossible);
    // Reachable only after a successful send, since render() hides the button in the other states.
    connect(m_close, &QPushButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
        else
            window()->close();
    });
    if (m_composer)
        connect(m_composer, &FeedbackComposer::changed, this, &FeedbackView::render);
    // changed() reports only later changes, so a draft kept from an earlier window has to be
    // fetched here.
    render();
}

void FeedbackView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focus is set from the event loop, once the show event has been dealt with. The timer is tied
    // to the field and dropped if the field is destroyed first.
    QTimer::singleShot(0, m_message, [message = QPointer<QPlainTextEdit>(m_message)] {
        if (message)
            message->setFocus(Qt::OtherFocusReason);
    });
}

void FeedbackView::sendIfPossible()
{
    // send() sets the sending state before it first waits, and that disables the button through
    // render(). A second click therefore finds canSend() false.
    if (m_composer && m_composer->canSend())
        m_composer->send(); // runs on; the composer outlives the window
}

void FeedbackView::render()
{
    if (!m_composer)
        return;
    using State = FeedbackComposer::State;
    // Only write what differs, so the cursor stays where the user is typing.
    if (m_message->toPlainText() != m_composer->message()) {
        // The text comes from the composer, so it need not be reported back. This happens when a
        // draft is restored and when a successful send empties the message.
        const QSignalBlocker block(m_message);
        m_message->setPlainText(m_composer->message());
    }
    // No blocker is needed: the signal reaches setReplyTo() with the value it already holds, which
    // returns without emitting, so there is no loop.
    if (m_replyTo->text() != m_composer->replyTo())
        m_replyTo->setText(m_composer->replyTo());
    if (m_includeVersions->isChecked() != m_composer->includeClientContext()) {
        const QSignalBlocker block(m_includeVersions);
        m_includeVersions->setChecked(m_composer->includeClientContext());
    }
    const State state = m_composer->state();
    m_replyError->setVisible(m_composer->hasReplyToError());
    m_sentStatus->setVisible(state == State::sent);
    // Editing does not hide this message, as only the sent state is left on an edit. It goes when
    // the next send starts.
    m_failedStatus->setVisible(state == State::failed);
    m_close->setVisible(state == State::sent);
    m_send->setText(state == State::sending ? tr("Sending…", "Feedback Send button while sending")
                                            : tr("Send Feedback", "Send button in the feedback composer"));
    // False while sending, after sending until something is edited, and whenever the draft does
    // not form a valid submission.
    m_send->setEnabled(m_composer->canSend());
}

} // namespace orvella
