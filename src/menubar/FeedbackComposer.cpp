/*
 * Holds a feedback draft and takes it through one send at a time. The setters store a changed
 * value, leave the sent state and emit changed(). canSend() and send() both build the submission
 * afresh through currentSubmission(), so they judge the draft by the same rules. send() is a
 * coroutine that moves the state to sending and then to sent or failed.
 */
#include "menubar/FeedbackComposer.h"

#include "BuildConfig.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSysInfo>

namespace orvella {

QString stringOrUnknown(const QVariant &value)
{
    // The type is tested first because toString() would convert: a variant holding the number 12
    // gives "unknown", not "12".
    if (value.typeId() == QMetaType::QString && !value.toString().isEmpty())
        return value.toString();
    return QStringLiteral("unknown");
}

QString applicationVersionString() { return stringOrUnknown(QCoreApplication::applicationVersion()); }

QString applicationBuildString() { return stringOrUnknown(QStringLiteral(ORVELLA_BUILD_NUMBER)); }

// The fallback is chosen here once, so m_clientContext is never empty and currentSubmission() can
// call it unchecked.
FeedbackComposer::FeedbackComposer(std::shared_ptr<core::FeedbackClient> client, ClientContextProvider clientContext,
                                   QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_clientContext(clientContext ? std::move(clientContext) : ClientContextProvider(&FeedbackComposer::currentClientContext))
{
}

core::FeedbackClientContext FeedbackComposer::currentClientContext()
{
    return {applicationVersionString(), applicationBuildString(), QSysInfo::prettyProductName()};
}

// Emits nothing itself, since the setters emit changed() right after it. A failed state survives
// editing.
void FeedbackComposer::leaveSentState()
{
    if (m_state == State::sent)
        m_state = State::notYetSent;
}

void FeedbackComposer::setMessage(const QString &message)
{
    if (m_message == message)
        return;
    m_message = message;
    leaveSentState();
    emit changed();
}

void FeedbackComposer::setReplyTo(const QString &replyTo)
{
    if (m_replyTo == replyTo)
        return;
    m_replyTo = replyTo;
    leaveSentState();
    emit changed();
}

void FeedbackComposer::setIncludeClientContext(bool include)
{
    if (m_includeClientContext == include)
        return;
    m_includeClientContext = include;
    leaveSentState();
    emit changed();
}

void FeedbackComposer::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit changed();
}

bool FeedbackComposer::hasReplyToError() const
{
    return !m_replyTo.isEmpty() && !core::FeedbackSubmission::isValidEmail(m_replyTo);
}

// The provider runs on each call while the switch is on. An OrvellaError from it or from parse()
// means there is nothing to send; other exceptions pass through.
std::optional<core::FeedbackSubmission> FeedbackComposer::currentSubmission() const
{
    try {
        const std::optional<QString> reply = m_replyTo.isEmpty() ? std::nullopt : std::optional<QString>(m_replyTo);
        const std::optional<core::FeedbackClientContext> context =
            m_includeClientContext ? std::optional<core::FeedbackClientContext>(m_clientContext()) : std::nullopt;
        return core::FeedbackSubmission::parse(m_message, reply, context);
    } catch (const OrvellaError &) {
        return std::nullopt;
    }
}

bool FeedbackComposer::canSend() const
{
    return (m_state == State::notYetSent || m_state == State::failed) && currentSubmission().has_value();
}

QCoro::Task<> FeedbackComposer::send()
{
    if (m_state == State::sending || m_state == State::sent)
        co_return;
    const std::optional<core::FeedbackSubmission> submission = currentSubmission();
    if (!submission) {
        setState(State::failed);
        co_return;
    }
    setState(State::sending);
    // The submission and the client are locals of the coroutine, so they last through the wait
    // even if this object does not. Afterwards self tells whether members may still be touched.
    QPointer<FeedbackComposer> self(this);
    std::shared_ptr<core::FeedbackClient> client = m_client; // the send outlives a closed window
    bool succeeded = false;
    try {
        auto submit = client->submit(*submission);
        co_await std::move(submit);
        succeeded = true;
    } catch (const std::exception &) {
        // Neither shown nor logged: the failed state says all the user needs.
    }
    if (!self)
        co_return;
    if (succeeded) {
        // The reply address and the switch stay for the next message.
        if (!m_message.isEmpty()) {
            // Cleared while the state is still sending, so listeners see the empty message before
            // the sent state.
            m_message.clear();
            emit changed();
        }
        setState(State::sent);
    } else {
        setState(State::failed);
    }
}

} // namespace orvella
