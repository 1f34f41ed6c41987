/*
 * Sends broken and randomly altered frames to a running server and checks that each gets a proper
 * answer and that the connection survives. After every frame a ping goes out on the same
 * connection: its answer proves the server still reads from the right place in the stream, and in
 * the mutation test it also marks the end of the answers to one frame.
 */
#include "MCPServiceFixture.h"

#include "core/mcp/MCPProtocol.h"

#include <QJsonArray>

#include <random>

using namespace orvella;
using namespace orvella::core;
using orvella::test::MCPTestClient;

namespace {

class MCPServiceFuzzTest : public orvella::test::MCPServiceFixture
{
protected:
    // The server still answers on this connection.
    static bool answersPing(MCPTestClient &client)
    {
        // A string id that none of the frames use, so a late answer to one of them is not taken
        // for this one.
        return client.request(QStringLiteral("still-there"), QStringLiteral("ping")).contains(QStringLiteral("result"));
    }
};

TEST_F(MCPServiceFuzzTest, MalformedFramesGetTheirErrorsAndTheConnectionLives)
{
    startService();
    const QString token = issue();
    auto client = connectedClient(token);
    for (const test::MalformedFrame &c : test::malformedFrames()) {
        client->sendRaw(c.bytes + '\n');
        const auto answer = client->next();
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(MCPTestClient::errorCode(*answer), c.code) << c.name;
        // The fixture's bucket holds three tokens and its clock stands still here, so these
        // repeated pings also show that a ping does not draw on it.
        EXPECT_TRUE(answersPing(*client)) << c.name;
    }

    // A request before initialize, on a connection of its own.
    MCPTestClient early(socketPath());
    // Authenticated but not initialized: a tool listing is refused, while a ping is answered.
    ASSERT_TRUE(early.connect());
    early.authenticate(token);
    EXPECT_EQ(MCPTestClient::errorCode(early.request(1, QStringLiteral("tools/list"))), MCPErrorCode::invalidRequest);
    EXPECT_TRUE(answersPing(early));

    // A frame cut short by the client closing: nothing breaks for anyone else.
    {
        MCPTestClient truncated(socketPath());
        ASSERT_TRUE(truncated.connect());
        // No newline follows, and leaving the block destroys the client, so the server meets the
        // end of the stream in the middle of a line.
        truncated.sendRaw(R"({"jsonrpc":"2.0","id":1,"meth)");
    }
    EXPECT_TRUE(answersPing(*client));
    EXPECT_TRUE(service->isRunning());
}

TEST_F(MCPServiceFuzzTest, SeededMutationsOfValidFramesOnlyGetWellFormedAnswers)
{
    // Set before the start, as the server takes its copy of the pointer there. Three tokens on a
    // clock that stands still would have the limiter turn away mutated tool calls before their
    // arguments are looked at.
    limiter = std::make_shared<MCPRateLimiter>(100000, 100000);
    startService();
    auto client = connectedClient(issue());
    const QList<int> knownCodes = test::knownErrorCodes();
    // The fixed seed gives the same 300 frames in every run, so a failing round can be repeated.
    std::mt19937 random(29);
    for (int round = 0; round < 300; ++round) {
        const QByteArray frame = test::mutatedFrame(random);
        client->sendRaw(frame + '\n');
        // A mutated frame may get an error, a result, or nothing if it became a notification, so
        // answers cannot be counted. The ping's id, unique to the round, shows when they are all
        // in.
        client->sendRequest(QStringLiteral("sync-%1").arg(round), QStringLiteral("ping"));
        // Every answer until the ping's is a well-formed response.
        bool synced = false;
        while (auto answer = client->next()) {
            EXPECT_EQ(answer->value("jsonrpc").toString(), QStringLiteral("2.0")) << frame.toStdString();
            if (answer->contains("error")) {
                EXPECT_TRUE(knownCodes.contains(MCPTestClient::errorCode(*answer))) << frame.toStdString();
            } else {
                EXPECT_TRUE(answer->value("result").isObject()) << frame.toStdString();
            }
            if (answer->value("id") == QJsonValue(QStringLiteral("sync-%1").arg(round))) {
                synced = true;
                break;
            }
        }
        ASSERT_TRUE(synced) << "round " << round << ": " << frame.toStdString();
    }
    EXPECT_TRUE(answersPing(*client));
}

} // namespace
