#pragma once

#include "core/support/FeedbackSubmission.h"
#include "platform/Logger.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace orvella::core {

// Raised when a feedback message was not accepted by the server, or never reached it.
class FeedbackSendError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Posts feedback messages as JSON to the support endpoint. Only HTTPS endpoints are used.
class FeedbackClient
{
public:
    struct Options
    {
        // Empty: the build's feedback endpoint.
        QUrl endpoint;
        std::chrono::milliseconds timeout{30000};
        // Lets a test post to its own plain-HTTP server on this machine.
        bool allowLoopbackHttp = false;
    };

    // `network` is the shared session and must outlive the client; `logger` records failures
    // (without server details) when given.
    FeedbackClient(QNetworkAccessManager *network, std::optional<Logger> logger);
    FeedbackClient(QNetworkAccessManager *network, std::optional<Logger> logger, Options options);
    virtual ~FeedbackClient() = default;

    const QUrl &endpoint() const { return m_options.endpoint; }

    // Sends one submission; returns when the server accepted it (any 2xx answer). Throws
    // FeedbackSendError for a refused endpoint, a network failure, a timeout or another answer.
    virtual QCoro::Task<> submit(FeedbackSubmission submission);

    static QUrl defaultEndpoint();
    // Whether this build has a feedback service to send to.
    static bool hasDefaultEndpoint() { return !defaultEndpoint().isEmpty(); }

private:
    QPointer<QNetworkAccessManager> m_network;
    std::optional<Logger> m_logger;
    Options m_options;
};

} // namespace orvella::core
