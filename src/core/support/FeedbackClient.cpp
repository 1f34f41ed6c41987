/*
 * Sends a validated submission as one JSON POST and reports the outcome by returning or throwing.
 * `submit` checks the endpoint and the session before building a request, waits for the reply
 * without blocking the thread, and accepts only an error-free 2xx answer. The log receives at most
 * the status number, while the thrown error carries a translated text.
 */
#include "core/support/FeedbackClient.h"

#include "BuildConfig.h"
#include "core/library/CryptoLibraryLifetime.h"
#include "core/support/SecureEndpoint.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QCoroSignal>

#include <memory>

namespace orvella::core {

namespace {

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        // Disconnecting comes first because `abort` on a running reply emits signals, which would
        // otherwise reach handlers during teardown. Deletion is deferred, since the reply may
        // still be emitting the signal that led here.
        if (reply) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};

QString tr(const char *text) { return QCoreApplication::translate("FeedbackClient", text); }

} // namespace

FeedbackClient::FeedbackClient(QNetworkAccessManager *network, std::optional<Logger> logger)
    : FeedbackClient(network, std::move(logger), Options{})
{
}

FeedbackClient::FeedbackClient(QNetworkAccessManager *network, std::optional<Logger> logger, Options options)
    : m_network(network)
    , m_logger(std::move(logger))
    , m_options(std::move(options))
{
    if (m_options.endpoint.isEmpty())
        m_options.endpoint = defaultEndpoint();
}

QUrl FeedbackClient::defaultEndpoint() { return QUrl(QStringLiteral(ORVELLA_FEEDBACK_ENDPOINT)); }

QCoro::Task<> FeedbackClient::submit(FeedbackSubmission submission)
{
    if (!isAcceptedEndpoint(m_options.endpoint, m_options.allowLoopbackHttp)) {
        if (m_logger)
            m_logger->error(QStringLiteral("Feedback endpoint refused: not an HTTPS address"));
        throw FeedbackSendError(tr("Feedback can only be sent over a secure connection."));
    }
    // The QPointer turns null once the session is destroyed.
    if (!m_network)
        throw FeedbackSendError(tr("No network session is available."));

    QNetworkRequest request(m_options.endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    // A redirect must not take the message to a plain-HTTP address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(int(m_options.timeout.count()));
    // The secure connection loads OpenSSL's libcrypto, which must not tear itself down at exit.
    keepCryptoLibraryUntilExit();
    // The coroutine owns the reply, so returning, throwing or being destroyed while waiting all
    // end the request.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(m_network->post(request, submission.toJson()));
    // A reply that has already finished will not emit `finished` again, so waiting for it would
    // never resume.
    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);

    // Without an HTTP answer the attribute is unset and the status reads 0, which falls through to
    // the error.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
        co_return;
    if (m_logger)
        m_logger->error(QStringLiteral("Feedback was not accepted (status %1)").arg(status));
    throw FeedbackSendError(tr("The feedback could not be sent."));
}

} // namespace orvella::core
