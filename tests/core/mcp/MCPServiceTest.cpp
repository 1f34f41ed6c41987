/*
 * Tests the agent server from the outside, through clients on its socket: the handshake, the
 * tools, refusals, revocation, stopping, and the limits on load. The usual path is to start the
 * service, issue a token, connect, and call tools, then compare both the answer and what the
 * fixture's callbacks and audit log recorded. Tests about timing set a hold, wait until the log
 * shows that the request has arrived, act, and only then release it; acting earlier would leave
 * the outcome to chance. The final test works on the live transcript alone, without a server.
 */
#include "MCPServiceFixture.h"

#include "core/mcp/MCPProtocol.h"

#include <QJsonArray>
#include <QLocalServer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::MCPTestClient;

namespace {

class MCPServiceTest : public orvella::test::MCPServiceFixture
{
};

TEST_F(MCPServiceTest, AnswersTheClientsProtocolVersionWhenSpokenElseTheNewest)
{
    startService();
    const QString token = issue();
    struct Case
    {
        const char *requested;
        const char *answered;
    };
    // Two versions come back as asked. The older 2024-11-05 and the empty string are both answered
    // with 2025-11-25, so the client learns what the server speaks instead of getting an error.
    for (const Case c : {Case{"2025-11-25", "2025-11-25"}, Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2025-11-25"},
                         Case{"", "2025-11-25"}}) {
        // A new connection for each case, so every handshake starts from nothing.
        MCPTestClient client(socketPath());
        ASSERT_TRUE(client.connect());
        client.authenticate(token);
        const QJsonObject answer = client.initialize(QString::fromLatin1(c.requested));
        EXPECT_EQ(MCPTestClient::result(answer).value("protocolVersion").toString(), QLatin1String(c.answered)) << c.requested;
        EXPECT_TRUE(MCPTestClient::result(answer).value("capabilities").toObject().contains("tools"));
    }
}

TEST_F(MCPServiceTest, ServesEveryReadToolToAnEnabledTokenClient)
{
    // This test makes more tool calls than the fixture's bucket of three holds, and the clock does
    // not move.
    limiter = std::make_shared<MCPRateLimiter>(100, 100);
    startService();
    auto client = connectedClient(issue());

    const QJsonObject listed = client->request(1, QStringLiteral("tools/list"));
    QStringList names;
    for (const QJsonValue &tool : MCPTestClient::result(listed).value("tools").toArray()) {
        names.append(tool.toObject().value("name").toString());
        EXPECT_EQ(tool.toObject().value("inputSchema").toObject().value("type").toString(), QStringLiteral("object"));
        EXPECT_EQ(tool.toObject().value("outputSchema").toObject().value("type").toString(), QStringLiteral("object"));
    }
    // Compared as a list, so the order is checked too. The tools that change something are listed
    // for a token client as well.
    EXPECT_EQ(names, (QStringList{"get_recording_status", "list_sessions", "search_sessions", "get_transcript", "list_speakers",
                                  "start_recording", "stop_recording", "identify_speakers", "reassign_segment_speaker",
                                  "remove_speaker", "forget_speaker", "delete_session"}));

    const QJsonObject status = client->callTool(2, QStringLiteral("get_recording_status"));
    // Whole-object equality: the two values the callback left unset must be absent, not present as
    // null.
    EXPECT_EQ(MCPTestClient::result(status).value("structuredContent").toObject(),
              (QJsonObject{{"status", "recording"}, {"sessionId", kSessionId}}));

    const QJsonObject sessions = MCPTestClient::result(client->callTool(3, QStringLiteral("list_sessions")))
                                     .value("structuredContent").toObject();
    // The rows come from the fixture's page(); the checks below follow them through the conversion
    // to JSON, such as the 90-second session that ends at 09:31:30.
    const QJsonObject row = sessions.value("sessions").toArray().first().toObject();
    EXPECT_EQ(row.value("sessionId").toString(), QLatin1String(kSessionId));
    EXPECT_EQ(row.value("startedAt").toString(), QStringLiteral("2024-03-05T09:30:00Z"));
    EXPECT_EQ(row.value("endedAt").toString(), QStringLiteral("2024-03-05T09:31:30Z"));
    EXPECT_EQ(row.value("speakers").toArray(), (QJsonArray{"Alice", "Bob"}));
    EXPECT_EQ(sessions.value("totalCount").toInt(), 1);

    const QJsonObject transcript = client->callTool(4, QStringLiteral("get_transcript"),
                                                    {{"sessionId", kSessionId}, {"offset", 1}, {"limit", 1}});
    const QJsonObject page = MCPTestClient::result(transcript).value("structuredContent").toObject();
    EXPECT_EQ(page.value("totalCount").toInt(), 3);
    EXPECT_TRUE(page.value("hasMore").toBool());
    EXPECT_EQ(page.value("nextOffset").toInt(), 2);
    EXPECT_EQ(page.value("entries").toArray().first().toObject().value("text").toString(), QStringLiteral("line 1"));
    // The text content is the same JSON as the structured content.
    EXPECT_EQ(QJsonDocument::fromJson(MCPTestClient::toolText(transcript).toUtf8()).object(), page);

    const QJsonObject speakers = client->callTool(5, QStringLiteral("list_speakers"));
    // The text is the bare array the callback returned. Structured content has to be an object, so
    // there the same list sits under "speakers".
    EXPECT_TRUE(MCPTestClient::toolText(speakers).startsWith(QLatin1Char('[')));
    EXPECT_EQ(MCPTestClient::result(speakers).value("structuredContent").toObject().value("speakers").toArray().first()
                  .toObject().value("name").toString(),
              QStringLiteral("Alice"));

    // A session the store does not know is a failure of the tool, not of the protocol: the answer
    // is a result marked as an error, with the callback's own message.
    const QJsonObject missing = client->callTool(6, QStringLiteral("get_transcript"), {{"sessionId", "20990101-000000"}});
    EXPECT_TRUE(MCPTestClient::isToolError(missing));
    EXPECT_EQ(MCPTestClient::toolText(missing), QStringLiteral("Session not found"));
}

TEST_F(MCPServiceTest, ListingLimitsDefaultToFiftyAndStopAtTwoHundred)
{
    startService();
    auto client = connectedClient(issue());
    struct Case
    {
        QJsonObject arguments;
        // The entry the listing callback must have logged: the limit, then the offset, as the
        // server passed them on after applying its default and its ceiling.
        const char *call;
    };
    int id = 10;
    for (const Case &c : {Case{{}, "list 50 0"}, Case{{{"limit", 500}}, "list 200 0"}, Case{{{"limit", 1}, {"offset", 0}}, "list 1 0"}}) {
        clockMs += 10'000; // a fresh bucket each time
        // Without arguments the callback sees 50 and 0, and a limit of 500 reaches it as 200. Too
        // large a limit is cut down, not refused.
        client->callTool(++id, QStringLiteral("list_sessions"), c.arguments);
        EXPECT_EQ(recordedCalls().last(), QLatin1String(c.call));
    }
    // A page of no rows, or one before the first, would name itself as the next page for ever:
    // refused as a tool error the agent reads, and the library is not asked.
    struct Refused
    {
        const char *tool;
        QJsonObject arguments;
        const char *message;
    };
    // The log's length before the refusals. If it is unchanged at the end, none of them reached a
    // listing or search callback.
    const qsizetype callsBefore = recordedCalls().size();
    for (const Refused &c : {Refused{"list_sessions", {{"limit", 0}}, "\"limit\" must be at least 1"},
                             Refused{"list_sessions", {{"limit", -5}, {"offset", 0}}, "\"limit\" must be at least 1"},
                             Refused{"list_sessions", {{"offset", -1}}, "\"offset\" must be at least 0"},
                             Refused{"search_sessions", {{"query", "stand"}, {"limit", 0}}, "\"limit\" must be at least 1"},
                             Refused{"get_transcript", {{"sessionId", kSessionId}, {"limit", -1}}, "\"limit\" must be at least 1"},
                             Refused{"get_transcript", {{"sessionId", kSessionId}, {"offset", -3}}, "\"offset\" must be at least 0"}}) {
        // Ten virtual seconds refill the bucket of three, so a rate refusal cannot take the place
        // of the message under test.
        clockMs += 10'000;
        const QJsonObject result = MCPTestClient::result(client->callTool(++id, QString::fromLatin1(c.tool), c.arguments));
        EXPECT_TRUE(result.value("isError").toBool()) << c.tool;
        EXPECT_TRUE(result.value("content").toArray().first().toObject().value("text").toString().contains(QLatin1String(c.message)))
            << c.tool << " " << c.message;
    }
    EXPECT_EQ(recordedCalls().size(), callsBefore);
    clockMs += 10'000;
    // The spaces around the query reach the callback as sent; the server does not trim them.
    client->callTool(++id, QStringLiteral("search_sessions"), {{"query", " stand up "}});
    EXPECT_EQ(recordedCalls().last(), QStringLiteral("search [ stand up ] 50 0"));
}

// The hints agent apps read to decide whether to ask their user before a call: true to what
// each tool does, for every tool the server lists.
TEST_F(MCPServiceTest, EveryToolsAnnotationsSayWhatItDoes)
{
    startService();
    auto client = connectedClient(issue());
    struct Hints
    {
        bool readOnly;
        bool destructive;
        bool idempotent;
    };
    // Read-only, destructive, idempotent, in that order. Naming speakers is the one row that is
    // destructive and not idempotent; the starts and stops change something but destroy nothing. A
    // new tool needs a row here, or the loop below stops the test.
    const QHash<QString, Hints> expected{
        {"get_recording_status", {true, false, true}},  {"list_sessions", {true, false, true}},
        {"search_sessions", {true, false, true}},       {"get_transcript", {true, false, true}},
        {"list_speakers", {true, false, true}},         {"start_recording", {false, false, true}},
        {"stop_recording", {false, false, true}},       {"identify_speakers", {false, true, false}},
        {"reassign_segment_speaker", {false, true, true}}, {"remove_speaker", {false, true, true}},
        {"forget_speaker", {false, true, true}},        {"delete_session", {false, true, true}}};
    const QJsonArray tools = MCPTestClient::result(client->request(1, QStringLiteral("tools/list"))).value("tools").toArray();
    QSet<QString> seen;
    for (const QJsonValue &value : tools) {
        const QJsonObject tool = value.toObject();
        const QString name = tool.value("name").toString();
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(expected.contains(name)) << "a tool without a row in this table";
        seen.insert(name);
        const Hints hints = expected.value(name);
        const QJsonObject annotations = tool.value("annotations").toObject();
        // Compared as JSON values, not through toBool(): a missing hint would read as false there
        // and pass unseen.
        EXPECT_EQ(annotations.value("readOnlyHint"), QJsonValue(hints.readOnly));
        EXPECT_EQ(annotations.value("openWorldHint"), QJsonValue(false));
        if (hints.readOnly) {
            // The other hints mean nothing for a tool that changes nothing.
            EXPECT_FALSE(annotations.contains("destructiveHint"));
            EXPECT_FALSE(annotations.contains("idempotentHint"));
        } else {
            // Given outright: a client takes a missing destructive hint for true.
            EXPECT_EQ(annotations.value("destructiveHint"), QJsonValue(hints.destructive));
            EXPECT_EQ(annotations.value("idempotentHint"), QJsonValue(hints.idempotent));
        }
    }
    // The other direction: a row whose tool is no longer listed leaves `seen` smaller than the
    // table.
    EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(MCPServiceTest, ToolListPagesByCursorAndRefusesAForeignCursor)
{
    MCPService::Options options;
    // Twelve tools at two to a page should give six pages.
    options.toolPageSize = 2;
    startService(options);
    auto client = connectedClient(issue());
    QStringList names;
    QJsonValue cursor;
    int pages = 0;
    do {
        // `cursor` starts as null, so the first request goes out without one, which asks for the
        // first page.
        QJsonObject params;
        if (cursor.isString())
            params.insert("cursor", cursor);
        const QJsonObject page = MCPTestClient::result(client->request(100 + pages, QStringLiteral("tools/list"), params));
        for (const QJsonValue &tool : page.value("tools").toArray())
            names.append(tool.toObject().value("name").toString());
        // The last page has no nextCursor; the missing value is not a string, and that ends the
        // loop.
        cursor = page.value("nextCursor");
        // The loop also stops at ten pages, so a cursor that leads back to itself fails the count
        // below instead of running for ever.
        ++pages;
    } while (cursor.isString() && pages < 10);
    EXPECT_EQ(pages, 6);
    EXPECT_EQ(names.size(), 12);
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 12) << "no tool twice, none left out";

    // Neither a wrong type nor a string the server cannot use may be quietly treated as the first
    // page; the code for all three is invalidParams.
    for (const QJsonValue &bad : {QJsonValue("not-a-cursor"), QJsonValue(7), QJsonValue("dG9vbHM6OTk")}) {
        const QJsonObject answer = client->request(200, QStringLiteral("tools/list"), {{"cursor", bad}});
        EXPECT_EQ(MCPTestClient::errorCode(answer), MCPErrorCode::invalidParams) << bad.toVariant().toString().toStdString();
    }
}

TEST_F(MCPServiceTest, RefusesClientsWithoutAValidToken)
{
    startService();
    const QString good = issue(QStringLiteral("Revoked Agent"));
    // Only one token exists, so the first active summary is the one just issued. From here on
    // `good` is well formed and known to the store, but revoked.
    awaitTask(service->revokeClientToken(awaitTask(service->activeClientTokenSummaries()).first().clientID));
    struct Case
    {
        const char *name;
        // Empty means the client goes straight to initialize and never offers a token.
        std::optional<QString> token;
        const char *message;
    };
    for (const Case &c : {Case{"no token", std::nullopt, "ORVELLA_MCP_TOKEN"},
                          Case{"wrong token", QStringLiteral("orvmcp_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "not valid"},
                          Case{"revoked", good, "revoked"}}) {
        MCPTestClient client(socketPath());
        ASSERT_TRUE(client.connect());
        if (c.token) {
            EXPECT_EQ(MCPTestClient::errorCode(client.authenticate(*c.token)), MCPErrorCode::accessRefused) << c.name;
        }
        // Refused even though authentication already failed: the connection stays open, but the
        // reason follows the client to every attempt. Without a token, that reason names
        // ORVELLA_MCP_TOKEN.
        const QJsonObject answer = client.initialize();
        EXPECT_EQ(MCPTestClient::errorCode(answer), MCPErrorCode::accessRefused) << c.name;
        EXPECT_TRUE(MCPTestClient::errorMessage(answer).contains(QLatin1String(c.message))) << c.name;
        // A refused client can still tell that the server is there.
        EXPECT_TRUE(client.request(QStringLiteral("p"), QStringLiteral("ping")).contains("result")) << c.name;
        // A token offered after the refusal meets the same refusal, not a claim that the
        // connection is already authenticated.
        const QJsonObject late = client.authenticate(good);
        EXPECT_EQ(MCPTestClient::errorCode(late), MCPErrorCode::accessRefused) << c.name;
        // The first refusal stays in force. In the case without a token, the reply to the late one
        // still has to be the message about ORVELLA_MCP_TOKEN, although the token offered is a
        // revoked one.
        EXPECT_EQ(MCPTestClient::errorMessage(late), MCPTestClient::errorMessage(answer)) << c.name;
    }
}

TEST_F(MCPServiceTest, TheGateChecksLevelLibraryAndRateAndAuditsEveryCall)
{
    startService();
    const QString token = issue();
    auto client = connectedClient(token);
    const MCPTokenClientSummary agent = service->clientTokenSummaries().first();
    // Rebuilt from the client id and the name, the permission manager finds the record the server
    // made for this client, so the test can change the level of the very client that is connected.
    const auto identity = *MCPClientIdentity::token(agent.clientID, agent.name);
    EXPECT_EQ(permissions->permissions(identity)->accessLevel, MCPClientAccessLevel::enabled);

    // Three calls fit the bucket, the fourth must wait for the refill.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(MCPTestClient::isToolError(client->callTool(i, QStringLiteral("get_recording_status"))));
    // The three calls above emptied the bucket and the clock has not moved, so the wait is a full
    // second at one token a second.
    const QJsonObject limited = client->callTool(3, QStringLiteral("get_recording_status"));
    EXPECT_TRUE(MCPTestClient::isToolError(limited));
    EXPECT_EQ(MCPTestClient::toolText(limited), QStringLiteral("Too many requests. Retry after 1 second."));
    // Exactly one token's worth of time, spent by the call that follows.
    clockMs += 1000;
    EXPECT_FALSE(MCPTestClient::isToolError(client->callTool(4, QStringLiteral("get_recording_status"))));

    // Refills the bucket to its three tokens, not ten. Four calls follow and the last is still
    // allowed, so at least one of the refused calls must not cost a token.
    clockMs += 10'000;
    libraryReady = false;
    // The gate asks for the library before the listing runs, and the message of the exception
    // thrown there reaches the agent.
    const QJsonObject locked = client->callTool(5, QStringLiteral("list_sessions"));
    EXPECT_TRUE(MCPTestClient::toolText(locked).contains(QStringLiteral("The library is locked.")));
    libraryReady = true;

    // Takes effect on the open connection, without a new handshake. The answer points the user to
    // the place where access is given back.
    permissions->setAccessLevel(MCPClientAccessLevel::disabled, identity);
    const QJsonObject disabled = client->callTool(6, QStringLiteral("get_transcript"), {{"sessionId", kSessionId}});
    EXPECT_TRUE(MCPTestClient::isToolError(disabled));
    EXPECT_TRUE(MCPTestClient::toolText(disabled).contains(QStringLiteral("Settings > AI Apps")));
    permissions->setAccessLevel(MCPClientAccessLevel::enabled, identity);

    // This call passes the gate and then fails in the callback, so its outcome below is "failed",
    // not "denied".
    const QJsonObject failed = client->callTool(7, QStringLiteral("get_transcript"), {{"sessionId", "20990101-000000"}});
    EXPECT_TRUE(MCPTestClient::isToolError(failed));
    // A query with a phrase that must not turn up in the audit log.
    client->callTool(8, QStringLiteral("search_sessions"), {{"query", "secret words"}});

    // The last row may follow its answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return auditEvents().size() >= 9; }, 5000));
    const QList<MCPAuditEvent> events = auditEvents();
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(events.size(), 9);
    QStringList outcomes;
    for (const MCPAuditEvent &event : events) {
        outcomes.append(event.outcome);
        EXPECT_EQ(event.clientId, agent.clientID);
        EXPECT_EQ(event.clientName, agent.name);
        // The log may say who called which tool, but the token and the words searched for stay out
        // of all four fields.
        for (const QString &text : {event.detail, event.action, event.clientName, event.sessionId.value_or(QString())}) {
            EXPECT_FALSE(text.contains(token)) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("secret words"))) << text.toStdString();
        }
    }
    // One outcome for each call, in order: call 3 met the rate limit, 5 the locked library, 6 the
    // disabled access, and 7 the unknown session.
    EXPECT_EQ(outcomes, (QStringList{"allowed", "allowed", "allowed", "denied", "allowed", "denied", "denied", "failed", "allowed"}));
    // A denied call still records which session it asked for.
    EXPECT_EQ(events[6].sessionId, QString::fromLatin1(kSessionId));
    EXPECT_EQ(events[3].detail, QStringLiteral("rate limited"));
    EXPECT_EQ(events[5].detail, QStringLiteral("library not ready"));
    EXPECT_EQ(events[6].detail, QStringLiteral("access disabled"));
}

TEST_F(MCPServiceTest, UnknownToolsAreProtocolErrorsAndBadArgumentsToolErrors)
{
    startService();
    auto client = connectedClient(issue());
    // No such tool, or a name that is not a string: there is nothing to run, so the request itself
    // is answered with an error. Faulty arguments to a tool that exists come back as a result
    // marked as an error, which the agent can read and correct.
    EXPECT_EQ(MCPTestClient::errorCode(client->callTool(1, QStringLiteral("delete_everything"))), MCPErrorCode::invalidParams);
    EXPECT_EQ(MCPTestClient::errorCode(client->request(2, QStringLiteral("tools/call"), {{"name", 5}})), MCPErrorCode::invalidParams);
    struct Case
    {
        const char *tool;
        QJsonObject arguments;
        const char *message;
    };
    int id = 10;
    // Covers a wrong type, a fraction, a missing argument, an unknown one, and sizes over a limit:
    // a query of 1001 characters, 33 names, and a name of 201. The messages name the argument at
    // fault, except for the negative segment id, which has a message of its own.
    for (const Case &c : {Case{"list_sessions", {{"limit", "ten"}}, "\"limit\" must be a whole number"},
                          Case{"list_sessions", {{"limit", 2.5}}, "\"limit\" must be a whole number"},
                          Case{"search_sessions", {}, "\"query\" is required"},
                          Case{"get_transcript", {{"sessionId", kSessionId}, {"format", "pdf"}}, "\"format\" is not a parameter"},
                          Case{"search_sessions", {{"query", QString(1001, QLatin1Char('a'))}}, "\"query\" is too long"},
                          Case{"identify_speakers", {{"sessionId", kSessionId}, {"names", "Ann, Bob"}}, "\"names\" must be a list"},
                          Case{"identify_speakers", {{"sessionId", kSessionId}, {"names", QJsonArray{"Ann", 3}}}, "every item of \"names\" must be a string"},
                          Case{"identify_speakers", {{"sessionId", kSessionId}, {"names", QJsonArray{}}}, "\"names\" has too few items"},
                          Case{"identify_speakers", {{"sessionId", kSessionId}, {"names", QJsonArray::fromStringList(QStringList(33, QStringLiteral("n")))}}, "\"names\" has too many items"},
                          Case{"identify_speakers", {{"sessionId", kSessionId}, {"names", QJsonArray{QString(201, QLatin1Char('n'))}}}, "an item of \"names\" is too long"},
                          Case{"reassign_segment_speaker", {{"sessionId", kSessionId}, {"segmentId", -1}, {"speakerId", "x"}}, "Invalid segment ID"},
                          Case{"reassign_segment_speaker", {{"sessionId", kSessionId}, {"segmentId", 1}}, "\"speakerId\" is required"}}) {
        // Faulty calls may spend tokens too, so the bucket is refilled for each of them.
        clockMs += 10'000;
        const QJsonObject answer = client->callTool(++id, QLatin1String(c.tool), c.arguments);
        EXPECT_TRUE(MCPTestClient::isToolError(answer)) << c.message;
        EXPECT_TRUE(MCPTestClient::toolText(answer).contains(QLatin1String(c.message))) << MCPTestClient::toolText(answer).toStdString();
    }
    // Even arguments that are not an object count as a tool error, since the tool's name was
    // sound.
    EXPECT_TRUE(MCPTestClient::isToolError(client->request(30, QStringLiteral("tools/call"), {{"name", "list_sessions"}, {"arguments", 3}})));
}

TEST_F(MCPServiceTest, RevocationClosesTheClientsConnectionsAtOnce)
{
    startService();
    auto client = connectedClient(issue());
    const QString clientID = service->clientTokenSummaries().first().clientID;
    EXPECT_TRUE(service->isClientConnected(clientID));
    // With an open connection the client is not idle; after the revocation below both answers turn
    // round.
    EXPECT_FALSE(service->isClientIdle(clientID));

    awaitTask(service->revokeClientToken(clientID));
    EXPECT_TRUE(client->waitForDisconnected());
    // The client can see the socket close before the server has finished its own bookkeeping, so
    // this is waited for, not read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !service->isClientConnected(clientID); }, 5000));
    EXPECT_TRUE(service->isClientIdle(clientID));
    // The permission record goes along with the token, so nothing is left behind that grants
    // access.
    EXPECT_TRUE(permissions->allClientPermissions().isEmpty());
    EXPECT_TRUE(awaitTask(service->activeClientTokenSummaries()).isEmpty());
    EXPECT_EQ(service->clientTokenSummaries().size(), 1); // listed, no longer active
}

TEST_F(MCPServiceTest, ARevocationThatCannotBeSavedStaysInForceForTheRun)
{
    startService();
    const QString token = issue();
    const QString clientID = service->clientTokenSummaries().first().clientID;
    // Makes the in-memory keychain refuse to save, as a locked or broken keyring would.
    keychain->failWrites = true;
    // The caller must learn that the revocation was not saved, even though it holds from this
    // moment in the running server.
    EXPECT_THROW(awaitTask(service->revokeClientToken(clientID)), MCPTokenStoreError);

    MCPTestClient client(socketPath());
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(MCPTestClient::errorMessage(client.authenticate(token)).contains(QStringLiteral("revoked")));
    // The keyring still holds the token as active: only this run blocks it.
    keychain->failWrites = false;
    // A new store over the same keychain knows only what was saved, as after a restart. It accepts
    // the token, which shows that the block above lived in the first store's memory.
    MCPTokenStore reloaded(keychain);
    EXPECT_EQ(awaitTask(reloaded.authenticate(token.toUtf8())).outcome, MCPTokenStore::Authentication::Outcome::accepted);
}

TEST_F(MCPServiceTest, StopAnswersRequestsInFlightAndFreesTheSocket)
{
    startService();
    auto client = connectedClient(issue());
    {
        // The listing callback reads `hold` under the same mutex. From here until finish(), a
        // listing that has been logged stays suspended.
        QMutexLocker lock(&mutex);
        hold = std::make_shared<QPromise<void>>();
        hold->start();
    }
    client->sendRequest(42, QStringLiteral("tools/call"), {{"name", "list_sessions"}});
    // Stopping before the callback has the request would test an unread message, not one in
    // flight.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recordedCalls().isEmpty(); }, 5000));

    // Not awaited yet: the answer has to arrive while the listing is still held.
    auto stopping = service->stop();
    const QJsonObject answer = client->answerTo(42);
    // The client gets an error instead of silence, and the held listing's own result is not sent
    // later as a second answer.
    EXPECT_EQ(MCPTestClient::errorCode(answer), MCPErrorCode::serverBusy);
    hold->finish(); // the callback comes back after the answer was given
    awaitTask(std::move(stopping));
    EXPECT_FALSE(service->isRunning());
    // The socket file is gone as well, so a client that looks for it does not find a dead one.
    EXPECT_FALSE(QFile::exists(socketPath()));
    EXPECT_TRUE(client->waitForDisconnected());

    // The same object starts again.
    awaitTask(service->start(dir.path()));
    EXPECT_TRUE(service->isRunning());
}

TEST_F(MCPServiceTest, AnswersWithoutWaitingForTheAuditRowAndStopWaitsForIt)
{
    startService();
    auto client = connectedClient(issue());
    {
        // Holds back audit rows only; tool calls run on as usual.
        QMutexLocker lock(&mutex);
        auditHold = std::make_shared<QPromise<void>>();
        auditHold->start();
    }
    // The audit log's disk is slow: the agent has its answer all the same.
    EXPECT_FALSE(MCPTestClient::isToolError(client->callTool(1, QStringLiteral("get_recording_status"))));
    // The answer is here and the row is not, so the one did not wait for the other.
    EXPECT_TRUE(auditEvents().isEmpty());

    // A stop lets the row be written before it finishes.
    auto stopping = service->stop();
    // Gives a stop that ignores the pending row time to finish, which the next check would catch.
    // The wait runs the event loop, so the server can go on working.
    QTest::qWait(100);
    EXPECT_FALSE(stopping.isReady());
    auditHold->finish();
    awaitTask(std::move(stopping));
    // Read without waiting: once the stop has finished, the row must be there.
    const QList<MCPAuditEvent> events = auditEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().action, QStringLiteral("get_recording_status"));
    EXPECT_EQ(events.first().outcome, QStringLiteral("allowed"));
}

TEST_F(MCPServiceTest, ReplacesAStaleSocketButNeverALiveOne)
{
    // A socket file whose owner is gone.
    const QByteArray path = QFile::encodeName(socketPath());
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is what a crashed server leaves behind: a file that nobody listens on.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so the bytes after the copied path end it.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(descriptor);
    // Without this file the start below would prove nothing about replacing one.
    ASSERT_TRUE(QFile::exists(socketPath()));

    startService();
    MCPService::Options options;
    options.socketPath = socketPath();
    // Same path, but this time its owner is alive. The second server has to give up rather than
    // take the file away from the first.
    MCPService second(dependencies(), options);
    EXPECT_THROW(awaitTask(second.start(dir.path())), MCPServiceError);
    // The reason is kept as well as thrown, so it can still be shown after the exception has been
    // dealt with.
    ASSERT_TRUE(second.lastStartFailure().has_value());
    EXPECT_TRUE(second.lastStartFailure()->contains(QStringLiteral("already listening")));
    EXPECT_FALSE(second.isRunning());

    // The first server still owns the path and answers on it, so the failed start left its socket
    // alone.
    MCPTestClient client(socketPath());
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(client.request(1, QStringLiteral("ping")).contains("result"));
    // Neither the group nor others may read or write the socket: the permission bits left after
    // the mask must be none.
    EXPECT_EQ(QFileInfo(socketPath()).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST_F(MCPServiceTest, LimitsConnectionsAndRequestsInFlight)
{
    // Nine calls are made on a clock that does not move; with the fixture's three tokens the
    // limiter would refuse before the limit on requests in flight is reached.
    limiter = std::make_shared<MCPRateLimiter>(100, 100);
    startService();
    const QString token = issue();
    auto client = connectedClient(token);
    {
        QMutexLocker lock(&mutex);
        hold = std::make_shared<QPromise<void>>();
        hold->start();
    }
    for (int i = 0; i < 8; ++i)
        client->sendRequest(i, QStringLiteral("tools/call"), {{"name", "list_sessions"}});
    // All eight are now suspended in the callback, so the connection is at its limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordedCalls().size() == 8; }, 5000));
    // Answered while the other eight still wait: the request is refused at once instead of being
    // queued.
    const QJsonObject ninth = client->request(8, QStringLiteral("tools/call"), {{"name", "list_sessions"}});
    EXPECT_EQ(MCPTestClient::errorCode(ninth), MCPErrorCode::serverBusy);
    // The eight held calls end normally; the refusal of the ninth did not harm them.
    hold->finish();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(client->answerTo(i).contains("result")) << i;

    // Keeps the clients alive, since a destroyed one would close its connection and free its
    // place. Fifteen of them and the first client make sixteen.
    std::vector<std::unique_ptr<MCPTestClient>> others;
    for (int i = 1; i < 16; ++i) {
        others.push_back(std::make_unique<MCPTestClient>(socketPath()));
        ASSERT_TRUE(others.back()->connect());
        // The answer shows that the server has taken this connection in, not just that the system
        // queued it.
        EXPECT_TRUE(others.back()->request(1, QStringLiteral("ping")).contains("result"));
    }
    MCPTestClient seventeenth(socketPath());
    ASSERT_TRUE(seventeenth.connect());
    // The client has sent nothing: the server speaks first, says that it is busy, and then closes
    // the connection.
    const auto refusal = seventeenth.next();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(MCPTestClient::errorCode(*refusal), MCPErrorCode::serverBusy);
    EXPECT_TRUE(seventeenth.waitForDisconnected());
}

TEST_F(MCPServiceTest, ACancelledRequestGetsNoAnswer)
{
    startService();
    auto client = connectedClient(issue());
    {
        QMutexLocker lock(&mutex);
        hold = std::make_shared<QPromise<void>>();
        hold->start();
    }
    client->sendRequest(7, QStringLiteral("tools/call"), {{"name", "list_sessions"}});
    // The cancellation should meet a call that is already running, not one still on its way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recordedCalls().isEmpty(); }, 5000));
    // A notification, so it has no id of its own and gets no answer; `requestId` names the call to
    // give up.
    client->send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", QJsonObject{{"requestId", 7}}}});
    // The listing now has a result to give, and the server must drop it.
    hold->finish();
    // The ping's answer is the next message: the cancelled call's never comes.
    const auto next = client->request(8, QStringLiteral("ping"));
    EXPECT_TRUE(next.contains("result"));
    // A short wait for a cancelled answer that comes after the ping's.
    EXPECT_FALSE(client->next(300).has_value());
}

TEST_F(MCPServiceTest, ServesTheRecordingsLiveEntriesUntilTheReset)
{
    startService();
    auto client = connectedClient(issue());
    const QString live = QStringLiteral("20260131-091500");
    // A first version of entry 1, marked as live. The next line publishes the same id as final,
    // and the later text must take its place instead of adding a row. The line that is not JSON is
    // passed over without disturbing the entries before it.
    service->publishLiveEntry(QStringLiteral(R"({"id":1,"timestamp":"2026-01-31T09:15:01.250Z","start":1,"duration":2,"text":"hel","phase":"live","source":"microphone","words":[]})"), live);
    service->publishLiveEntry(QStringLiteral(R"({"id":1,"timestamp":"2026-01-31T09:15:01.250Z","start":1,"duration":2,"text":"hello","phase":"final","source":"microphone","words":[]})"), live);
    service->publishLiveEntry(QStringLiteral(R"({"id":2,"timestamp":"2026-01-31T09:15:04Z","start":4,"duration":1,"text":"there","phase":"final","source":"systemAudio","words":[]})"), live);
    service->publishLiveEntry(QStringLiteral("not json"), live);

    // The fixture's store does not know this session, so the entries can only come from what was
    // published.
    const QJsonObject page = MCPTestClient::result(client->callTool(1, QStringLiteral("get_transcript"), {{"sessionId", live}}))
                                 .value("structuredContent").toObject();
    EXPECT_TRUE(page.value("isLive").toBool());
    const QJsonArray entries = page.value("entries").toArray();
    // Four lines were published, but two share an id and one is unreadable.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].toObject().value("text").toString(), QStringLiteral("hello"));
    // The quarter of a second in the published time is cut off, as in the other dates sent to
    // agents.
    EXPECT_EQ(entries[0].toObject().value("timestamp").toString(), QStringLiteral("2026-01-31T09:15:01Z"));
    EXPECT_EQ(entries[1].toObject().value("source").toString(), QStringLiteral("systemAudio"));

    // Ends the live session; the server must forget its entries.
    awaitTask(service->resetLiveSession());
    const QJsonObject after = client->callTool(2, QStringLiteral("get_transcript"), {{"sessionId", live}});
    EXPECT_TRUE(MCPTestClient::isToolError(after)); // now read from the store, which has no such session
}

TEST_F(MCPServiceTest, LiveEntriesAreBounded)
{
    // Room for three entries. Five are published with ids 0 to 4, so the oldest two fall out and
    // "t2" comes first.
    MCPLiveTranscript live(3);
    for (int i = 0; i < 5; ++i)
        live.publish(QStringLiteral(R"({"id":%1,"text":"t%1"})").arg(i), QStringLiteral("20260131-091500"));
    // Entries are asked for by session. The result is empty when that session is not the live one,
    // which is different from a live session without entries.
    const auto entries = live.entries(QStringLiteral("20260131-091500"));
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 3);
    EXPECT_EQ(entries->first().text, QStringLiteral("t2"));
    // A new recording replaces the old one's entries.
    live.publish(QStringLiteral(R"({"id":0,"text":"new"})"), QStringLiteral("20260131-100000"));
    EXPECT_FALSE(live.entries(QStringLiteral("20260131-091500")).has_value());
}

} // namespace
