#pragma once

#include "core/support/FeedbackClient.h"
#include "core/support/FeedbackSubmission.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

// The feedback window's model: the message being written, the reply address, whether the
// versions go along, and where the last send stands. Lives on the main thread for the life of
// the process, so a draft survives closing the window.
class FeedbackComposer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(QString replyTo READ replyTo WRITE setReplyTo NOTIFY changed)
    Q_PROPERTY(bool includeClientContext READ includeClientContext WRITE setIncludeClientContext NOTIFY changed)
public:
    using State = core::FeedbackSubmissionState;
    using ClientContextProvider = std::function<core::FeedbackClientContext()>;

    // `clientContext` empty: currentClientContext.
    explicit FeedbackComposer(std::shared_ptr<core::FeedbackClient> client, ClientContextProvider clientContext = {},
                              QObject *parent = nullptr);

    const QString &message() const { return m_message; }
    void setMessage(const QString &message);
    const QString &replyTo() const { return m_replyTo; }
    void setReplyTo(const QString &replyTo);
    bool includeClientContext() const { return m_includeClientContext; }
    void setIncludeClientContext(bool include);
    State state() const { return m_state; }
    core::FeedbackClient *client() const { return m_client.get(); }
    // The host messages are sent to, as the composer names it.
    QString serviceHost() const { return m_client ? m_client->endpoint().host() : QString(); }

    bool canSend() const;
    std::optional<core::FeedbackSubmission> currentSubmission() const;
    bool hasReplyToError() const;

    QCoro::Task<> send();

    // The application's version and build, and the system's version string.
    static core::FeedbackClientContext currentClientContext();

signals:
    // Any stored property changed.
    void changed();

private:
    void setState(State state);
    void leaveSentState();

    QString m_message;
    QString m_replyTo;
    bool m_includeClientContext = true;
    State m_state = State::notYetSent;
    std::shared_ptr<core::FeedbackClient> m_client;
    ClientContextProvider m_clientContext;
};

// A text value, or "unknown" when it is missing, empty or not text.
QString stringOrUnknown(const QVariant &value);
// The application's version (as the application object reports it) and the build's number,
// each through stringOrUnknown.
QString applicationVersionString();
QString applicationBuildString();

} // namespace orvella
