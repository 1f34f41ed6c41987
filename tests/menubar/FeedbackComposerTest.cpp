/*
 * Tests the feedback composer against a real HTTP exchange with a local server, and the feedback
 * view on top of that composer. The fixture connects a client to the server and lets a test switch
 * between accepting and refusing answers; tests then edit the draft, send it, and compare the
 * composer's state with the request that arrived. A draft moves from notYetSent through sending to
 * sent or failed, and the cases pin down which edits leave each state. The last case drives the
 * same path through the widgets alone.
 */
#include "menubar/FeedbackComposer.h"
#include "menubar/FeedbackView.h"

#include "support/AwaitTask.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace orvella;
using orvella::test::LocalHttpServer;
using State = FeedbackComposer::State;

namespace {

const core::FeedbackClientContext kContext{QStringLiteral("1.4.2"), QStringLiteral("318"), QStringLiteral("Debian GNU/Linux 12")};

// Each test gets a fresh server, client and composer, with the server accepting by default.
class FeedbackComposerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server has to be running before its URL is taken for the client's endpoint.
        ASSERT_TRUE(server.start());
        accept();
        core::FeedbackClient::Options options;
        options.endpoint = server.url(QStringLiteral("/api/feedback"));
        options.allowLoopbackHttp = true;
        auto client = std::make_shared<core::FeedbackClient>(&network, std::nullopt, options);
        composer = std::make_unique<FeedbackComposer>(client, [this] {
            // Counting the calls lets a test prove that the versions were not even read, which the
            // request body alone could not show.
            ++contextReads;
            return kContext;
        });
    }

    // The body is 11 bytes, so chunks of 4 split it into 4, 4 and 3. An interval above zero puts
    // pauses between them and stretches the answer. Calling this or refuse() again replaces the
    // answer for the path, which is how tests change the outcome midway.
    void accept(int chunkIntervalMs = 0)
    {
        server.serve(QStringLiteral("/api/feedback"),
                     {.body = "{\"ok\":true}", .status = 200, .chunkSize = 4, .chunkIntervalMs = chunkIntervalMs, .method = "POST"});
    }
    void refuse() { server.serve(QStringLiteral("/api/feedback"), {.body = "{}", .status = 503, .method = "POST"}); }

    // Returns an empty object when no request has arrived, and also when the body is not a JSON
    // object, so callers check the state or the request count as well.
    QJsonObject lastBody() const
    {
        return server.received().isEmpty() ? QJsonObject() : QJsonDocument::fromJson(server.received().last().body).object();
    }

    QNetworkAccessManager network;
    LocalHttpServer server;
    int contextReads = 0;
    // Declared last so that it is destroyed first, while the network manager, the server and the
    // counter its callback uses still exist.
    std::unique_ptr<FeedbackComposer> composer;
};

// Used where a click starts the send and leaves the test no task to await. qWait runs the event
// loop, which lets the request progress. The condition is evaluated once more at the end, so
// success on the last step still counts.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
        QTest::qWait(10);
    return condition();
}

} // namespace

TEST_F(FeedbackComposerTest, CanSendFollowsTheCoreValidation)
{
    EXPECT_TRUE(composer->message().isEmpty());
    EXPECT_TRUE(composer->replyTo().isEmpty());
    EXPECT_TRUE(composer->includeClientContext());
    EXPECT_EQ(composer->state(), State::notYetSent);

    // canSend and the reply error are listed separately because they are independent: a blank
    // message blocks sending without an error, while a bad reply address shows its error even when
    // there is no message.
    struct Case { const char *message; const char *reply; bool canSend; bool replyError; };
    for (const Case c : {Case{"", "", false, false}, Case{"   ", "", false, false}, Case{"Works well", "", true, false},
                         Case{"Works well", "ana@example.org", true, false}, Case{"Works well", "ana@", false, true},
                         Case{"", "nope", false, true},
                         // The inline check reads the text as typed; the core trims before it judges.
                         Case{"Works well", " ana@example.org", true, true}}) {
        // One composer serves all the rows, so both fields are set every time and nothing carries
        // over from the row before.
        composer->setMessage(QString::fromUtf8(c.message));
        composer->setReplyTo(QString::fromUtf8(c.reply));
        EXPECT_EQ(composer->canSend(), c.canSend) << c.message << " / " << c.reply;
        EXPECT_EQ(composer->hasReplyToError(), c.replyError) << c.reply;
    }
}

TEST_F(FeedbackComposerTest, ASentMessageArrivesWithItsFieldsAndClearsOnlyTheMessage)
{
    composer->setMessage(QStringLiteral("The timeline jumps after a pause."));
    composer->setReplyTo(QStringLiteral("ana@example.org"));
    orvella::test::awaitTask(composer->send());

    EXPECT_EQ(composer->state(), State::sent);
    ASSERT_EQ(server.received().size(), 1);
    const QJsonObject body = lastBody();
    EXPECT_EQ(body.value(QStringLiteral("message")).toString(), QStringLiteral("The timeline jumps after a pause."));
    EXPECT_EQ(body.value(QStringLiteral("replyTo")).toString(), QStringLiteral("ana@example.org"));
    const QJsonObject client = body.value(QStringLiteral("client")).toObject();
    EXPECT_EQ(client.value(QStringLiteral("appVersion")).toString(), kContext.appVersion);
    EXPECT_EQ(client.value(QStringLiteral("build")).toString(), kContext.build);
    EXPECT_EQ(client.value(QStringLiteral("osVersion")).toString(), kContext.osVersion);

    EXPECT_TRUE(composer->message().isEmpty());
    // The reply address and the switch survive a successful send; only the message is cleared,
    // which also makes canSend false.
    EXPECT_EQ(composer->replyTo(), QStringLiteral("ana@example.org"));
    EXPECT_TRUE(composer->includeClientContext());
    EXPECT_FALSE(composer->canSend());
    // A send in the sent state does nothing.
    orvella::test::awaitTask(composer->send());
    EXPECT_EQ(server.received().size(), 1);

    // Any edit leaves the sent state; so does toggling the switch off and on.
    composer->setMessage(QStringLiteral("A"));
    EXPECT_EQ(composer->state(), State::notYetSent);
    EXPECT_TRUE(composer->canSend());
    // A second send brings the composer back to sent, so that the switch can be tested as an edit
    // of its own.
    orvella::test::awaitTask(composer->send());
    ASSERT_EQ(composer->state(), State::sent);
    composer->setIncludeClientContext(false);
    composer->setIncludeClientContext(true);
    EXPECT_EQ(composer->state(), State::notYetSent);
}

TEST_F(FeedbackComposerTest, AFailedSendKeepsTheDraftAndCanBeRetried)
{
    // Replaces the accepting answer that SetUp installed.
    refuse();
    composer->setMessage(QStringLiteral("Export fails on large sessions"));
    composer->setReplyTo(QStringLiteral("ana@example.org"));
    orvella::test::awaitTask(composer->send());

    EXPECT_EQ(composer->state(), State::failed);
    EXPECT_EQ(composer->message(), QStringLiteral("Export fails on large sessions"));
    EXPECT_EQ(composer->replyTo(), QStringLiteral("ana@example.org"));
    EXPECT_TRUE(composer->canSend());
    // Editing in the failed state leaves it failed.
    composer->setMessage(QStringLiteral("Export fails on large sessions!"));
    EXPECT_EQ(composer->state(), State::failed);

    accept();
    orvella::test::awaitTask(composer->send());
    EXPECT_EQ(composer->state(), State::sent);
    // The exclamation mark was added after the failure, so finding it here shows that a retry
    // sends the current draft and not the one that failed.
    EXPECT_EQ(lastBody().value(QStringLiteral("message")).toString(), QStringLiteral("Export fails on large sessions!"));
}

TEST_F(FeedbackComposerTest, WithoutTheSwitchNoVersionsAreReadOrSent)
{
    composer->setIncludeClientContext(false);
    composer->setMessage(QStringLiteral("Hello"));
    // Compared with a count taken before the send, so the check covers reads made by the send
    // itself.
    const int readsBefore = contextReads;
    orvella::test::awaitTask(composer->send());
    EXPECT_EQ(composer->state(), State::sent);
    EXPECT_EQ(contextReads, readsBefore);
    // Both keys must be absent altogether, not present with an empty value. No reply address was
    // set in this test, so replyTo is left out too.
    EXPECT_FALSE(lastBody().contains(QStringLiteral("client")));
    EXPECT_FALSE(lastBody().contains(QStringLiteral("replyTo")));
}

TEST_F(FeedbackComposerTest, InvalidInputFailsAndASecondSendWhileSendingDoesNothing)
{
    // The message is still empty, so the send fails before any request is made, and the server has
    // received nothing.
    orvella::test::awaitTask(composer->send());
    EXPECT_EQ(composer->state(), State::failed);
    EXPECT_TRUE(server.received().isEmpty());

    accept(50); // a slow answer keeps the first send in flight
    composer->setMessage(QStringLiteral("Slow network"));
    // Not awaited yet: send() has already moved the state to sending when it returns, which the
    // next check relies on. The second send finishes without a request while this one is in
    // flight, and the final count of 1 confirms it.
    auto first = composer->send();
    EXPECT_EQ(composer->state(), State::sending);
    EXPECT_FALSE(composer->canSend());
    orvella::test::awaitTask(composer->send());
    orvella::test::awaitTask(std::move(first));
    EXPECT_EQ(composer->state(), State::sent);
    EXPECT_EQ(server.received().size(), 1);
}

TEST(FeedbackVersionTest, MissingOrNonTextVersionsAreUnknown)
{
    EXPECT_EQ(stringOrUnknown(QStringLiteral("1.4.2")), QStringLiteral("1.4.2"));
    // A QVariant would convert 42 to "42" and a one-item list to its item, so these values show
    // that the stored type decides, not whether a conversion is possible. An empty string counts
    // as missing.
    for (const QVariant &value : {QVariant(), QVariant(QString()), QVariant(42), QVariant(QStringList{QStringLiteral("1")})})
        EXPECT_EQ(stringOrUnknown(value), QStringLiteral("unknown")) << value.typeName();
    // The real values depend on the machine and the build, so only their presence is checked.
    const auto context = FeedbackComposer::currentClientContext();
    EXPECT_FALSE(context.appVersion.isEmpty());
    EXPECT_FALSE(context.build.isEmpty());
    EXPECT_FALSE(context.osVersion.isEmpty());
}

TEST_F(FeedbackComposerTest, TheViewEditsTheComposerAndShowsTheStatus)
{
    // The view works on the fixture's composer through a plain pointer. As a local it is destroyed
    // before the fixture is torn down.
    FeedbackView view(composer.get(), QStringLiteral("help@orvella.test"));
    view.show();
    auto *message = view.findChild<QPlainTextEdit *>(QStringLiteral("feedback-message"));
    auto *reply = view.findChild<QLineEdit *>(QStringLiteral("feedback-reply-to"));
    auto *replyError = view.findChild<QLabel *>(QStringLiteral("feedback-reply-error"));
    auto *versions = view.findChild<QCheckBox *>(QStringLiteral("feedback-include-versions"));
    auto *send = view.findChild<QPushButton *>(QStringLiteral("feedback-send"));
    auto *close = view.findChild<QPushButton *>(QStringLiteral("feedback-close"));
    auto *sent = view.findChild<QLabel *>(QStringLiteral("feedback-status-sent"));
    auto *failed = view.findChild<QLabel *>(QStringLiteral("feedback-status-failed"));
    auto *privacy = view.findChild<QLabel *>(QStringLiteral("feedback-privacy"));
    // Everything below dereferences these pointers, so one missing widget ends the test here.
    ASSERT_TRUE(message && reply && replyError && versions && send && close && sent && failed && privacy);

    // The notice must name the host that the client really uses, so the expected text is built
    // from the endpoint. Only the beginning is compared, which leaves the rest of the wording
    // free.
    EXPECT_TRUE(privacy->text().startsWith(QStringLiteral("Sends to help@orvella.test through the feedback service at %1. ")
                                               .arg(composer->client()->endpoint().host())))
        << privacy->text().toStdString();
    // With an empty host the comparison above could still match, so the host is checked on its
    // own.
    EXPECT_FALSE(composer->client()->endpoint().host().isEmpty());
    EXPECT_EQ(message->accessibleName(), QStringLiteral("Feedback message"));
    EXPECT_EQ(send->text(), QStringLiteral("Send Feedback"));
    EXPECT_FALSE(send->isEnabled());
    EXPECT_TRUE(versions->isChecked());
    EXPECT_TRUE(view.minimumWidth() >= 440 && view.minimumHeight() >= 500);

    QTest::keyClicks(message, QStringLiteral("Love the new timeline"));
    EXPECT_EQ(composer->message(), QStringLiteral("Love the new timeline"));
    EXPECT_TRUE(send->isEnabled());
    QTest::keyClicks(reply, QStringLiteral("ana@"));
    // isHidden() reports the widget's own hidden flag, so the result does not depend on whether
    // the window is actually on screen.
    EXPECT_FALSE(replyError->isHidden());
    EXPECT_FALSE(send->isEnabled());
    QTest::keyClicks(reply, QStringLiteral("example.org"));
    EXPECT_TRUE(replyError->isHidden());
    EXPECT_TRUE(sent->isHidden() && failed->isHidden() && close->isHidden());

    refuse();
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return composer->state() == State::failed; }));
    EXPECT_FALSE(failed->isHidden());
    // The editor keeps the text after a failure, so the second click can send it unchanged.
    EXPECT_EQ(message->toPlainText(), QStringLiteral("Love the new timeline"));

    accept();
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return composer->state() == State::sent; }));
    EXPECT_FALSE(sent->isHidden());
    EXPECT_TRUE(failed->isHidden());
    EXPECT_FALSE(close->isHidden());
    // The composer clears its message after a successful send, and the editor has to follow. This
    // is the reverse direction of the typing checks above.
    EXPECT_TRUE(message->toPlainText().isEmpty());
    EXPECT_FALSE(send->isEnabled());

    // A single keystroke is an edit, so it leaves the sent state: the confirmation and the close
    // button disappear, and the new one-letter message can be sent.
    QTest::keyClicks(message, QStringLiteral("x"));
    EXPECT_TRUE(sent->isHidden() && close->isHidden());
    EXPECT_TRUE(send->isEnabled());
}
