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
        return client.request(QStringLiteral("still-there"), QStringLiteral("ping")).contains(QStringLiteral("result"));
    }
};

TEST_F(MCPServiceFuzzTest, MalformedFramesGetTheirErrorsAndTheConnectionLives)
{
    startService();
    const QString token = issue();
    auto client = connectedClient(token);
    struct Case
    {
        const char *name;
        QByteArray bytes;
        int code;
    };
    const QList<Case> cases{
        {"2 MiB line", QByteArray(2 * 1024 * 1024, 'x') + '\n', MCPErrorCode::invalidRequest},
        {"bad UTF-8", QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\xff\"}\n"), MCPErrorCode::parseError},
        {"not JSON", QByteArray("{\"jsonrpc\":\n"), MCPErrorCode::parseError},
        {"object id", QByteArray(R"({"jsonrpc":"2.0","id":{},"method":"ping"})" "\n"), MCPErrorCode::invalidRequest},
        {"boolean id", QByteArray(R"({"jsonrpc":"2.0","id":false,"method":"ping"})" "\n"), MCPErrorCode::invalidRequest},
        {"null id", QByteArray(R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n"), MCPErrorCode::invalidRequest},
        {"fractional id", QByteArray(R"({"jsonrpc":"2.0","id":0.25,"method":"ping"})" "\n"), MCPErrorCode::invalidRequest},
        {"batch", QByteArray(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n"), MCPErrorCode::invalidRequest},
        {"scalar", QByteArray("17\n"), MCPErrorCode::invalidRequest},
        {"wrong params type", QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":"x"})" "\n"), MCPErrorCode::invalidRequest},
        {"unknown method", QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" "\n"), MCPErrorCode::methodNotFound},
    };
    for (const Case &c : cases) {
        client->sendRaw(c.bytes);
        const auto answer = client->next();
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(MCPTestClient::errorCode(*answer), c.code) << c.name;
        EXPECT_TRUE(answersPing(*client)) << c.name;
    }

    // A request before initialize, on a connection of its own.
    MCPTestClient early(socketPath());
    ASSERT_TRUE(early.connect());
    early.authenticate(token);
    EXPECT_EQ(MCPTestClient::errorCode(early.request(1, QStringLiteral("tools/list"))), MCPErrorCode::invalidRequest);
    EXPECT_TRUE(answersPing(early));

    // A frame cut short by the client closing: nothing breaks for anyone else.
    {
        MCPTestClient truncated(socketPath());
        ASSERT_TRUE(truncated.connect());
        truncated.sendRaw(R"({"jsonrpc":"2.0","id":1,"meth)");
    }
    EXPECT_TRUE(answersPing(*client));
    EXPECT_TRUE(service->isRunning());
}

TEST_F(MCPServiceFuzzTest, SeededMutationsOfValidFramesOnlyGetWellFormedAnswers)
{
    limiter = std::make_shared<MCPRateLimiter>(100000, 100000);
    startService();
    auto client = connectedClient(issue());
    const QList<QByteArray> valid{
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"list_sessions","arguments":{"limit":5}}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_transcript","arguments":{"sessionId":"20240305-093000"}}})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"standup"}}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
        R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
    };
    const QList<int> knownCodes{MCPErrorCode::parseError, MCPErrorCode::invalidRequest, MCPErrorCode::methodNotFound,
                                MCPErrorCode::invalidParams, MCPErrorCode::serverBusy, MCPErrorCode::accessRefused};
    std::mt19937 random(29);
    for (int round = 0; round < 300; ++round) {
        QByteArray frame = valid[int(random() % valid.size())];
        const int mutations = 1 + int(random() % 4);
        for (int m = 0; m < mutations && !frame.isEmpty(); ++m) {
            const qsizetype at = qsizetype(random() % frame.size());
            switch (random() % 4) {
            case 0: frame[at] = char(random() % 256); break;
            case 1: frame.remove(at, 1 + qsizetype(random() % 8)); break;
            case 2: frame.insert(at, char(random() % 256)); break;
            case 3: frame.insert(at, frame.mid(at, 16)); break;
            }
        }
        frame.replace('\n', ' ');
        client->sendRaw(frame + '\n');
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
