// The agent server against the official Model Context Protocol client: conformance.mjs (Node.js,
// the client at the versions of package-lock.json) starts the shim through the client's stdio
// transport, as Claude, Codex or Cursor do, and talks to the application state's server over a
// library in a temporary folder. This test fills the library, issues the tokens, tells the
// script what to expect and checks what the server recorded meanwhile.
#include "agent-client/AgentClientFolders.h"
#include "app/AgentServerLibraryFixture.h"
#include "support/FixedProcessIdentityReader.h"
#include "support/TestSession.h"

#include "core/library/AuditStore.h"
#include "core/library/SessionService.h"
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPReadTools.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <iostream>

using namespace orvella;
using orvella::test::agentClientFolder;
using orvella::test::awaitTask;

namespace {

// The agent application the server takes the client for when it starts the shim without a token.
const ProcessIdentity kClaude{QStringLiteral("com.anthropic.claudefordesktop"), QStringLiteral("Anthropic")};

TEST(AgentClientConformanceTest, TheOfficialClientReadsTheLibraryThroughTheShimAndMeetsEveryRefusal)
{
    const test::AgentClientSetUp setUp = test::agentClientSetUp();
    // Under CI a missing client is a failure, never a skip.
    if (!setUp.missing.isEmpty())
        ORVELLA_MISSING_SERVICE() << setUp.missing.toStdString();
    const QString &node = setUp.node;
    const QString &shim = setUp.shim;
    ASSERT_TRUE(QFile::exists(shim)) << shim.toStdString();

    auto agentApplication = std::make_shared<test::FixedProcessIdentityReader>(0, kClaude);
    test::AgentServerLibrary server;
    core::MCPService::Options options;
    options.shimPath = shim;
    options.codeIdentityReader = agentApplication;
    server.open(options);
    ASSERT_TRUE(server.opened);
    AppState &state = *server.state;

    // The library: three sessions that all speak of the budget, one of them of a rare word;
    // a known speaker, a withdrawn one.
    const core::StoredSpeaker alice = server.addSpeaker(QStringLiteral("Alice"));
    server.addSpeaker(QStringLiteral("Withdrawn Walter"), true);
    const QString aliceRef = QStringLiteral("uuid:") + alice.id.toString(QUuid::WithoutBraces);
    const QList<core::LibrarySession> sessions{
        server.addSession(QDateTime(QDate(2025, 3, 3), QTime(9, 0)), QStringLiteral("Budget kickoff"), 1800, {aliceRef, QStringLiteral("Bob")},
                          {QStringLiteral("Welcome to the budget kickoff"), QStringLiteral("Alice presents the numbers")}),
        server.addSession(QDateTime(QDate(2025, 3, 4), QTime(14, 30)), QStringLiteral("Vendor call"), 900, {QStringLiteral("Name: Carol")},
                          {QStringLiteral("The budget for the quetzal project is approved")}),
        server.addSession(QDateTime(QDate(2025, 3, 5), QTime(11, 15)), QStringLiteral("Retrospective"), 2700, {aliceRef},
                          {QStringLiteral("We stayed within budget"), QStringLiteral("Next time we plan earlier"),
                           QStringLiteral("Thanks everyone")}),
    };
    core::SessionService store(state.sessionIndex(), state.speakerServices()->securityManager());
    QJsonArray expectedSessions; // newest first
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        const QList<core::TranscriptEntry> entries = awaitTask(store.loadTranscriptEntries(it->id));
        QJsonArray transcript;
        for (const core::TranscriptEntry &entry : entries)
            transcript.append(entry.text);
        const QStringList names = it->id == sessions[1].id ? QStringList{QStringLiteral("Carol")}
            : it->id == sessions[0].id                     ? QStringList{QStringLiteral("Alice"), QStringLiteral("Bob")}
                                                           : QStringList{QStringLiteral("Alice")};
        expectedSessions.append(QJsonObject{{"sessionId", it->id},
                                            {"title", *it->title},
                                            {"durationSeconds", it->duration},
                                            {"startedAt", core::mcpDateText(it->startedAt)},
                                            {"speakers", QJsonArray::fromStringList(names)},
                                            {"transcript", transcript}});
    }

    ASSERT_TRUE(server.startServer());
    core::MCPService &service = *state.mcpService();
    const core::MCPIssuedClientToken enabled = awaitTask(service.issueClientToken(QStringLiteral("Conformance client")));
    const core::MCPIssuedClientToken revoked = awaitTask(service.issueClientToken(QStringLiteral("Old laptop")));
    awaitTask(service.revokeClientToken(revoked.clientID));
    const core::MCPIssuedClientToken disabled = awaitTask(service.issueClientToken(QStringLiteral("Paused agent")));
    state.mcpPermissionManager()->setAccessLevel(core::MCPClientAccessLevel::disabled,
                                                 *core::MCPClientIdentity::token(disabled.clientID, disabled.name));

    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QJsonObject configuration{
        {"shim", shim},
        {"runtimeFolder", server.runtimeFolder()},
        {"emptyRuntimeFolder", scratch.path()},
        {"tokens", QJsonObject{{"enabled", enabled.token},
                               {"wrong", QStringLiteral("orvmcp_") + QString(43, QLatin1Char('A'))},
                               {"revoked", revoked.token},
                               {"disabled", disabled.token}}},
        {"library", QJsonObject{{"sessions", expectedSessions},
                                {"rareWord", "quetzal"},
                                {"rareSessionId", sessions[1].id},
                                {"commonWord", "budget"},
                                {"speakers", QJsonArray{QJsonObject{{"speakerId", alice.id.toString(QUuid::WithoutBraces).toLower()},
                                                                    {"name", alice.name}}}}}}};
    QFile configurationFile(scratch.filePath(QStringLiteral("conformance.json")));
    ASSERT_TRUE(configurationFile.open(QIODevice::WriteOnly));
    configurationFile.write(QJsonDocument(configuration).toJson());
    configurationFile.close();

    QProcess client;
    client.setWorkingDirectory(agentClientFolder());
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(node, {agentClientFolder() + QStringLiteral("/conformance.mjs"), configurationFile.fileName()});
    ASSERT_TRUE(client.waitForStarted(10000));
    // A shim that this process starts directly runs for the agent application.
    agentApplication->setProcess(qint32(client.processId()));
    // The server answers on this thread's event loop, so the wait keeps it turning.
    const bool finished = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 240000);
    const QString output = QString::fromUtf8(client.readAll());
    if (!finished)
        client.kill();
    // The script's own report, check by check, stays in the test log.
    std::cout << output.toStdString() << std::flush;
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("all checks passed"))) << output.toStdString();

    // The agent application that came without a token is recorded at Disabled, for the user to
    // raise or forget.
    const auto signing = core::MCPClientIdentity::signingIdentity(kClaude.bundleIdentifier, kClaude.teamIdentifier, QStringLiteral("Claude"));
    ASSERT_TRUE(signing.has_value());
    const auto record = state.mcpPermissionManager()->permissions(*signing);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->accessLevel, core::MCPClientAccessLevel::disabled);

    // Every tool call is audited: the enabled client's calls allowed or failed, the refused ones denied.
    // A row may follow its answer, so the last ones are waited for.
    QSet<QString> outcomes;
    const QSet<QString> expectedOutcomes{QStringLiteral("Conformance client/allowed"), QStringLiteral("Conformance client/failed"),
                                         QStringLiteral("Paused agent/denied"), QStringLiteral("Claude/denied")};
    const bool allRecorded = QTest::qWaitFor([&] {
        outcomes.clear();
        for (const core::MCPAuditEvent &event : awaitTask(state.auditStore()->events(500)))
            outcomes.insert(event.clientName + QLatin1Char('/') + event.outcome);
        return outcomes.contains(expectedOutcomes);
    }, 20000);
    EXPECT_TRUE(allRecorded) << outcomes.values().join(QLatin1String(", ")).toStdString();
    for (const core::MCPAuditEvent &event : awaitTask(state.auditStore()->events(500)))
        for (const QString &text : {event.clientId, event.clientName, event.action, event.detail, event.sessionId.value_or(QString())})
            EXPECT_FALSE(text.contains(enabled.token)) << text.toStdString();
    server.close();
}

} // namespace
