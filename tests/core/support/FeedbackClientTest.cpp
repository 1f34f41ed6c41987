/*
 * Checks how a feedback message is validated, turned into JSON and posted, and how failures on
 * that path surface. FeedbackSubmission::parse comes first: it trims and judges the raw text and
 * throws FeedbackValidationError on bad input, so a client is handed a submission that has already
 * passed. The fixture owns a local HTTP server and the network manager that its clients share.
 * Each test that sends makes its own client for one endpoint, runs submit through awaitTask, and
 * then looks at the exception or at the requests the server recorded.
 */
#include "core/support/FeedbackClient.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

using namespace orvella;
using namespace orvella::core;
using orvella::test::LocalHttpServer;

TEST(FeedbackSubmissionTest, EmailAddressesAreJudgedAsPlainAddresses)
{
    struct Case { const char *text; bool valid; };
    // The two accepted forms cover dots, a plus tag and a multi-part domain. Among the refused
    // ones, a display name with angle brackets, a line break followed by a header, and a leading
    // space matter most: the text must be one bare address and nothing else. Nothing is trimmed at
    // this level.
    for (const Case c : {Case{"ana@example.org", true}, Case{"a.b+tag@mail.example.co.uk", true},
                         Case{"", false}, Case{"ana", false}, Case{"ana@", false}, Case{"@example.org", false},
                         Case{"ana@example", false}, Case{"ana @example.org", false}, Case{"ana@exa mple.org", false},
                         Case{"Ana <ana@example.org>", false}, Case{"ana@@example.org", false},
                         Case{".ana@example.org", false}, Case{"an..a@example.org", false},
                         Case{"ana@example.org\nBcc: x@y.org", false}, Case{" ana@example.org", false}}) {
        EXPECT_EQ(FeedbackSubmission::isValidEmail(QString::fromUtf8(c.text)), c.valid) << c.text;
    }
}

TEST(FeedbackSubmissionTest, ParseAcceptsOnlyAMessageWithValidOptionalParts)
{
    const FeedbackClientContext context{QStringLiteral("1.2.0"), QStringLiteral("42"), QStringLiteral("Debian 12")};
    // Surrounding whitespace goes from both parts before they are judged. The leading space in the
    // reply address would fail isValidEmail by itself, so the trim has to come before that check.
    const auto parsed = FeedbackSubmission::parse(QStringLiteral("  The export hangs.\n"), QStringLiteral(" ana@example.org "), context);
    EXPECT_EQ(parsed.message, QStringLiteral("The export hangs."));
    EXPECT_EQ(parsed.replyTo, QStringLiteral("ana@example.org"));
    EXPECT_EQ(parsed.context, context);

    // The reply address and the context may both be absent, and they then stay absent in the
    // result instead of turning into empty values.
    const auto plain = FeedbackSubmission::parse(QStringLiteral("Hi"), std::nullopt, std::nullopt);
    EXPECT_FALSE(plain.replyTo);
    EXPECT_FALSE(plain.context);

    struct Bad { QString message; std::optional<QString> reply; std::optional<FeedbackClientContext> context; };
    // One bad part is enough to refuse the whole submission. Whitespace alone counts as an empty
    // message, and one character over maximumMessageLength is already too long. A reply address
    // that is present but empty is an error, unlike an absent one, and so is a context whose app
    // version is empty.
    for (const Bad &c : {Bad{QString(), std::nullopt, std::nullopt}, Bad{QStringLiteral(" \n\t "), std::nullopt, std::nullopt},
                         Bad{QString(FeedbackSubmission::maximumMessageLength + 1, QLatin1Char('x')), std::nullopt, std::nullopt},
                         Bad{QStringLiteral("Hi"), QStringLiteral("not-an-address"), std::nullopt},
                         Bad{QStringLiteral("Hi"), QString(), std::nullopt},
                         Bad{QStringLiteral("Hi"), std::nullopt, FeedbackClientContext{QString(), QStringLiteral("1"), QStringLiteral("x")}}}) {
        // Only the first 20 characters are printed, which keeps the over-long case from flooding
        // the failure output.
        EXPECT_THROW(FeedbackSubmission::parse(c.message, c.reply, c.context), FeedbackValidationError)
            << c.message.left(20).toStdString();
    }
}

class FeedbackClientTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Builds a client for one endpoint. Loopback HTTP is allowed by default because the local
    // server is reached over plain HTTP; the refusal test passes false to turn that off.
    FeedbackClient client(const QUrl &endpoint, bool allowLoopbackHttp = true)
    {
        FeedbackClient::Options options;
        options.endpoint = endpoint;
        options.allowLoopbackHttp = allowLoopbackHttp;
        return FeedbackClient(&network, std::nullopt, options);
    }

    // The clients get a pointer to this manager. As a fixture member it outlives the clients,
    // which are local to the test bodies.
    QNetworkAccessManager network;
    LocalHttpServer server;
};

TEST_F(FeedbackClientTest, PostsTheSubmissionAsJson)
{
    // The server answers 202 and not 200, so submit has to accept more than one success status.
    server.serve(QStringLiteral("/api/feedback"), {.body = "{}", .status = 202, .method = "POST"});
    auto sender = client(server.url(QStringLiteral("/api/feedback")));
    const auto submission = FeedbackSubmission::parse(
        QStringLiteral("Crash when — exporting ✓"), QStringLiteral("ana@example.org"),
        FeedbackClientContext{QStringLiteral("1.2.0"), QStringLiteral("42"), QStringLiteral("Debian GNU/Linux 12")});
    ASSERT_NO_THROW(orvella::test::awaitTask(sender.submit(submission)));

    // This has to be an ASSERT, because first() on an empty list is undefined. It also shows that
    // one submit sends exactly one request.
    ASSERT_EQ(server.received().size(), 1);
    const auto &request = server.received().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // The dash and the check mark lie outside ASCII, so this comparison fails if the body is not
    // encoded as UTF-8.
    EXPECT_EQ(body.value(QStringLiteral("message")).toString(), QStringLiteral("Crash when — exporting ✓"));
    EXPECT_EQ(body.value(QStringLiteral("replyTo")).toString(), QStringLiteral("ana@example.org"));
    const QJsonObject clientInfo = body.value(QStringLiteral("client")).toObject();
    EXPECT_EQ(clientInfo.value(QStringLiteral("appVersion")).toString(), QStringLiteral("1.2.0"));
    EXPECT_EQ(clientInfo.value(QStringLiteral("build")).toString(), QStringLiteral("42"));
    EXPECT_EQ(clientInfo.value(QStringLiteral("osVersion")).toString(), QStringLiteral("Debian GNU/Linux 12"));
}

TEST_F(FeedbackClientTest, FailuresThrow)
{
    server.serve(QStringLiteral("/refuses"), {.body = "{\"error\":\"rate limited\"}", .status = 429, .method = "POST"});
    // The status here is 200, but the transfer is set to fail after 10 of the 100 body bytes. A
    // submit that judged by the status alone would miss this failure.
    server.serve(QStringLiteral("/breaks"), {.body = QByteArray(100, 'x'), .status = 200, .failAfterBytes = 10, .method = "POST"});
    const auto submission = FeedbackSubmission::parse(QStringLiteral("Hello"), std::nullopt, std::nullopt);

    // The path "/missing" was never registered with the server. An error status, a broken transfer
    // and an unknown path must all end in the same exception type.
    for (const char *path : {"/refuses", "/breaks", "/missing"}) {
        auto sender = client(server.url(QString::fromLatin1(path)));
        EXPECT_THROW(orvella::test::awaitTask(sender.submit(submission)), FeedbackSendError) << path;
    }
}

TEST_F(FeedbackClientTest, PlainHttpIsRefusedWithoutReachingTheServer)
{
    // The path would answer 200, so an exception from the client below comes from the refusal of
    // plain HTTP and not from the server's reply.
    server.serve(QStringLiteral("/api/feedback"), {.body = "{}", .status = 200, .method = "POST"});
    const auto submission = FeedbackSubmission::parse(QStringLiteral("Hello"), std::nullopt, std::nullopt);

    auto production = client(server.url(QStringLiteral("/api/feedback")), false);
    EXPECT_THROW(orvella::test::awaitTask(production.submit(submission)), FeedbackSendError);
    // The loopback allowance never extends to another host.
    auto remote = client(QUrl(QStringLiteral("http://example.org/api/feedback")), true);
    EXPECT_THROW(orvella::test::awaitTask(remote.submit(submission)), FeedbackSendError);
    // The exceptions alone would not tell whether something was sent first. The empty list shows
    // that the refusal comes before a request reaches the server.
    EXPECT_TRUE(server.received().isEmpty());

    // A build that has a feedback service sends to it over HTTPS only.
    if (FeedbackClient::hasDefaultEndpoint())
        EXPECT_EQ(FeedbackClient::defaultEndpoint().scheme(), QStringLiteral("https"));
}
