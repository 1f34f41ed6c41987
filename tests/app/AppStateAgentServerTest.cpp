// The application state's agent server over a real library in a temporary folder: the switch,
// the restart after every bootstrap, and the read tools as an agent sees them.
#include "support/TestSession.h"
#include "AgentServerLibraryFixture.h"

#include "support/MCPTestClient.h"

#include "core/keys/KeychainStorage.h"
#include "core/library/AuditStore.h"
#include "core/library/LibraryViewModel.h"
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/Logger.h"

#include <QDBusConnection>
#include <QJsonArray>

using namespace orvella;
using orvella::test::awaitTask;
using orvella::test::MCPTestClient;

namespace {

// The server starts on its own thread; a loaded machine may take a while.
bool eventually(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 20000);
}

class AppStateAgentServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.open();
        ASSERT_TRUE(server.opened);
        state = server.state.get();
    }

    void TearDown() override { server.close(); }

    QString socketPath() const { return server.socketPath(); }
    bool serverRuns() const { return state->mcpService() && state->mcpService()->isRunning(); }

    test::AgentServerLibrary server;
    AppState *state = nullptr;
    std::shared_ptr<test::FakeRecordingSessionService> &recording = server.recording;
};

TEST_F(AppStateAgentServerTest, AnAgentReadsTheOpenLibraryThroughTheServer)
{
    // The library: a known speaker, and a session that names it and another person.
    const core::StoredSpeaker alice = server.addSpeaker(QStringLiteral("Alice"));
    const QString text = QStringLiteral("The budget review moves to Friday");
    const QString id = server.addSession(QDateTime(QDate(2024, 3, 5), QTime(9, 30)), QStringLiteral("Planning"), 60,
                                         {QStringLiteral("uuid:") + alice.id.toString(QUuid::WithoutBraces), QStringLiteral("Name: Bob"),
                                          QStringLiteral("bob")},
                                         {text})
                           .id;

    state->setMCPServerEnabled(true);
    ASSERT_TRUE(eventually([&] { return serverRuns(); }));
    const QString token = awaitTask(state->mcpService()->issueClientToken(QStringLiteral("Claude"))).token;

    MCPTestClient client(socketPath());
    ASSERT_TRUE(client.connect());
    client.authenticate(token);
    ASSERT_TRUE(client.initialize().contains("result"));

    const QJsonObject listed = MCPTestClient::result(client.callTool(1, QStringLiteral("list_sessions"))).value("structuredContent").toObject();
    const QJsonObject row = listed.value("sessions").toArray().first().toObject();
    EXPECT_EQ(row.value("sessionId").toString(), id);
    EXPECT_EQ(row.value("title").toString(), QStringLiteral("Planning"));
    EXPECT_EQ(row.value("speakers").toArray(), (QJsonArray{"Alice", "Bob"}));

    const QJsonObject found = MCPTestClient::result(client.callTool(2, QStringLiteral("search_sessions"), {{"query", "budget"}}))
                                  .value("structuredContent").toObject();
    EXPECT_EQ(found.value("totalCount").toInt(), 1);
    const QJsonObject none = MCPTestClient::result(client.callTool(3, QStringLiteral("search_sessions"), {{"query", "   "}}))
                                 .value("structuredContent").toObject();
    EXPECT_EQ(none.value("totalCount").toInt(), 0);

    const QJsonObject transcript = MCPTestClient::result(client.callTool(4, QStringLiteral("get_transcript"), {{"sessionId", id}}))
                                       .value("structuredContent").toObject();
    EXPECT_EQ(transcript.value("entries").toArray().first().toObject().value("text").toString(), text);

    const QJsonObject speakers = client.callTool(5, QStringLiteral("list_speakers"));
    EXPECT_EQ(MCPTestClient::toolText(speakers),
              QStringLiteral("[{\"lastSeenAt\":\"%1\",\"name\":\"Alice\",\"speakerId\":\"%2\"}]")
                  .arg(alice.lastSeenAt.toUTC().toString(Qt::ISODate), alice.id.toString(QUuid::WithoutBraces).toLower()));
    EXPECT_EQ(MCPTestClient::result(client.callTool(6, QStringLiteral("get_recording_status"))).value("structuredContent").toObject(),
              (QJsonObject{{"status", "idle"}}));

    // Every call is in the library's audit log (a row may follow its answer), without the token.
    EXPECT_TRUE(eventually([&] { return awaitTask(state->auditStore()->events(100)).size() >= 6; }));
    const QList<core::MCPAuditEvent> events = awaitTask(state->auditStore()->events(100));
    ASSERT_EQ(events.size(), 6);
    for (const core::MCPAuditEvent &event : events) {
        EXPECT_EQ(event.clientName, QStringLiteral("Claude"));
        EXPECT_EQ(event.outcome, QStringLiteral("allowed"));
        EXPECT_FALSE(event.detail.contains(token));
    }

    // A new bootstrap discards the server and builds a new one over the library.
    const std::shared_ptr<core::MCPService> before = state->mcpService();
    state->retryEncryptionBootstrap();
    ASSERT_TRUE(eventually([&] { return state->mcpService() != before && serverRuns(); }));
    EXPECT_FALSE(before->isRunning());
    MCPTestClient again(socketPath());
    ASSERT_TRUE(again.connect());
    again.authenticate(token);
    again.initialize();
    EXPECT_FALSE(MCPTestClient::isToolError(again.callTool(1, QStringLiteral("list_sessions"))));
}

// An agent's search_sessions and the window's search field find the same sessions for the same
// words: by title, transcript and the names of the people heard, a stored speaker by the name
// it has now, whatever form of its reference the session holds.
TEST_F(AppStateAgentServerTest, AnAgentFindsTheSessionsTheWindowFindsForTheSameWords)
{
    const core::StoredSpeaker alice = server.addSpeaker(QStringLiteral("Alice Moreau"));
    const QString aliceId = alice.id.toString(QUuid::WithoutBraces);
    const QDateTime start(QDate(2025, 2, 3), QTime(10, 0));
    const QString budget = server.addSession(start, QStringLiteral("Budget review"), 60, {QStringLiteral("uuid:") + aliceId},
                                             {QStringLiteral("numbers for the quarter")}).id;
    const QString standup = server.addSession(start.addDays(1), QStringLiteral("Standup"), 60, {QStringLiteral("name: Bob Lee")},
                                              {QStringLiteral("yesterday the build was fixed")}).id;
    const QString retro = server.addSession(start.addDays(2), QStringLiteral("Retro"), 60, {},
                                            {QStringLiteral("the budget went well")}).id;
    // The stored speaker by its bare identifier, the form an agent's tools give it.
    const QString interview = server.addSession(start.addDays(3), QStringLiteral("Interview"), 60, {aliceId},
                                                {QStringLiteral("thank you for coming")}).id;

    core::LibraryViewModel window(state->makeSessionService(), state->speakerServices()->securityManager(),
                                  state->speakerServices()->securityManager(), state->sessionIndex(),
                                  state->speakerServices()->memoryService(), nullptr, nullptr, nullptr, nullptr);
    awaitTask(window.loadData());
    ASSERT_EQ(window.sessions().size(), 4);
    auto windowFinds = [&](const QString &words) {
        window.setSessionSearchText(words);
        EXPECT_TRUE(eventually([&] { return !window.isSearchingSessions(); }));
        QSet<QString> ids;
        for (const core::LibrarySession &session : window.filteredSessions())
            ids.insert(session.id);
        return ids;
    };

    state->setMCPServerEnabled(true);
    ASSERT_TRUE(eventually([&] { return serverRuns(); }));
    MCPTestClient agent(socketPath());
    ASSERT_TRUE(agent.connect());
    agent.authenticate(awaitTask(state->mcpService()->issueClientToken(QStringLiteral("Claude"))).token);
    ASSERT_TRUE(agent.initialize().contains("result"));
    int call = 0;
    auto agentFinds = [&](const QString &words) {
        const QJsonObject answer = agent.callTool(++call, QStringLiteral("search_sessions"), {{"query", words}});
        EXPECT_FALSE(MCPTestClient::isToolError(answer)) << MCPTestClient::toolText(answer).toStdString();
        QSet<QString> ids;
        for (const QJsonValue row : MCPTestClient::result(answer).value("structuredContent").toObject().value("sessions").toArray())
            ids.insert(row.toObject().value("sessionId").toString());
        return ids;
    };

    struct Case
    {
        QString words;
        QSet<QString> found;
    };
    const Case cases[] = {
        {QStringLiteral("alice"), {budget, interview}},       // a stored speaker, by "uuid:" and by its bare identifier
        {QStringLiteral("Moreau"), {budget, interview}},
        {QStringLiteral("lice mor"), {budget, interview}},    // inside a name
        {QStringLiteral("alice budget"), {budget}},           // a name and a title together
        {QStringLiteral("bob"), {standup}},                   // a typed name
        {QStringLiteral("Bob Lee"), {standup}},
        {QStringLiteral("budget"), {budget, retro}},          // a title, a transcript
        {QStringLiteral("quarter"), {budget}},
        {QStringLiteral("nobody"), {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(windowFinds(c.words), c.found) << "the window, " << c.words.toStdString();
        EXPECT_EQ(agentFinds(c.words), c.found) << "an agent, " << c.words.toStdString();
    }

    // After a rename both find the sessions by the new name only.
    awaitTask(state->speakerServices()->memoryService()->renameSpeaker(alice.id, QStringLiteral("Alicia Brun")));
    awaitTask(window.loadData());
    for (const Case &c : {Case{QStringLiteral("brun"), {budget, interview}}, Case{QStringLiteral("moreau"), {}}}) {
        EXPECT_EQ(windowFinds(c.words), c.found) << "the window, " << c.words.toStdString();
        EXPECT_EQ(agentFinds(c.words), c.found) << "an agent, " << c.words.toStdString();
    }
}

TEST_F(AppStateAgentServerTest, FiftyFastTogglesEndInTheLastState)
{
    // One server object for the run of the library: the switch starts and stops it.
    const std::shared_ptr<core::MCPService> built = state->ensureMCPService();
    for (const bool last : {true, false}) {
        for (int i = 0; i < 50; ++i)
            state->setMCPServerEnabled(i % 2 == (last ? 1 : 0));
        EXPECT_EQ(state->canSetUpMCPAgent(), last);
        test::settle();
        ASSERT_TRUE(eventually([&] { return serverRuns() == last; }));
        // It stays there once every queued round has run.
        for (int i = 0; i < 20; ++i)
            test::settle();
        EXPECT_EQ(serverRuns(), last);
        EXPECT_EQ(state->mcpService(), built);
    }
}

TEST_F(AppStateAgentServerTest, LiveEntriesReachTheServerUntilTheReset)
{
    auto service = state->ensureMCPService();
    ASSERT_TRUE(recording->liveEntryPublisher);
    recording->liveEntryPublisher(QStringLiteral("20260131-091500"), QStringLiteral(R"({"id":3,"text":"hello","phase":"final"})"));
    EXPECT_EQ(service->liveTranscript().entries(QStringLiteral("20260131-091500"))->size(), 1);
    ASSERT_TRUE(state->mcpLiveSessionReset);
    awaitTask(state->mcpLiveSessionReset());
    EXPECT_FALSE(service->liveTranscript().sessionId().has_value());
}

TEST(AppStateAgentServerNamesTest, ResolvesSpeakerReferencesOncePerName)
{
    const QString known = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const QHash<QString, QString> speakers{{known, QStringLiteral("Dana")}};
    const QStringList references{QStringLiteral("Name: Alice"), QStringLiteral("alice"), QStringLiteral("uuid:") + known.toUpper(),
                                 known, QStringLiteral("UUID: not-a-uuid"), QStringLiteral("  "), QStringLiteral("name:")};
    EXPECT_EQ(AppState::resolvedSessionSpeakerNames(references, speakers),
              (QStringList{"Alice", "Dana", "not-a-uuid"}));
    const QString unknown = QStringLiteral("11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(AppState::resolvedSessionSpeakerNames({unknown}, speakers), QStringList{unknown});
}

TEST_F(AppStateAgentServerTest, StatusSnapshotFollowsTheServiceState)
{
    using Status = core::MCPStatusSnapshot::Status;
    struct Case
    {
        core::ServiceState state;
        Status status;
        std::optional<QString> error;
        std::optional<double> progress;
    };
    for (const Case &c : {Case{core::ServiceState::downloadingModel(0.4), Status::downloadingModel, std::nullopt, 0.4},
                          Case{core::ServiceState::error(QStringLiteral("Mic gone")), Status::error, QStringLiteral("Mic gone"), std::nullopt},
                          Case{core::ServiceState::idle(), Status::idle, std::nullopt, std::nullopt}}) {
        state->setServiceState(c.state);
        const core::MCPStatusSnapshot snapshot = state->makeMCPStatusSnapshot();
        EXPECT_EQ(snapshot.status, c.status);
        EXPECT_EQ(snapshot.errorMessage, c.error);
        EXPECT_EQ(snapshot.downloadProgress, c.progress);
        if (c.status == Status::downloadingModel) {
            EXPECT_FALSE(snapshot.currentSessionId.has_value());
        }
    }
}

// The wiring the application itself uses: the permission manager over the standard user
// defaults, the token store in the flavour's keyring service, the standard peer check with the
// vendors' installations. Only the switch and the socket are the test's own, so that no other
// test's application state starts a server.
TEST(AppStateAgentServerProductionTest, ServesTokenClientsAndKeepsTheTokenOutOfEveryRecord)
{
    if (!QDBusConnection::sessionBus().isConnected()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "no session bus with a keyring";
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    }
    test::LibraryFolder library;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir folder;
    UserDefaults switchDefaults(folder.filePath(QStringLiteral("defaults.ini")));
    NotificationCenter center;
    AppState::Environment environment = AppState::Environment::production(&center, nullptr, library.makeServices());
    ASSERT_TRUE(environment.mcpPermissionManager);
    ASSERT_TRUE(environment.agentCodeIdentityReader);
    EXPECT_FALSE(environment.mcpPermissionManager->tier2AutoApproveForTesting());
    environment.mcpDefaults = &switchDefaults;
    core::MCPService::Options options;
    options.socketPath = folder.filePath(QStringLiteral("agent.socket"));
    environment.mcpServiceOptions = options;
    AppState state(std::move(environment));
    ASSERT_TRUE(eventually([&] { return state.libraryIsReady(); }));

    // The production records live in the standard defaults, which the earlier tests of this
    // process may have left records in: only what this test adds is its own.
    const QStringList recordedBefore = state.mcpPermissionManager()->allClientPermissions().keys();
    const auto recordedSince = [&] {
        QStringList recorded = state.mcpPermissionManager()->allClientPermissions().keys();
        for (const QString &key : recordedBefore)
            recorded.removeOne(key);
        return recorded;
    };

    state.setMCPServerEnabled(true);
    ASSERT_TRUE(eventually([&] { return state.mcpService() && state.mcpService()->isRunning(); }));
    const core::MCPIssuedClientToken issued = awaitTask(state.mcpService()->issueClientToken(QStringLiteral("Cursor")));

    MCPTestClient agent(options.socketPath);
    ASSERT_TRUE(agent.connect());
    EXPECT_TRUE(agent.authenticate(issued.token).contains("result"));
    ASSERT_TRUE(agent.initialize().contains("result"));
    EXPECT_FALSE(MCPTestClient::isToolError(agent.callTool(1, QStringLiteral("list_sessions"))));
    EXPECT_FALSE(MCPTestClient::isToolError(agent.callTool(2, QStringLiteral("search_sessions"), {{"query", "budget"}})));

    // This test process is not the shim an agent application starts: without a token it is
    // refused, and nobody is recorded for it.
    MCPTestClient stranger(options.socketPath);
    ASSERT_TRUE(stranger.connect());
    const QJsonObject refused = stranger.initialize();
    EXPECT_EQ(MCPTestClient::errorCode(refused), core::MCPErrorCode::accessRefused);
    EXPECT_TRUE(MCPTestClient::errorMessage(refused).contains(QLatin1String("ORVELLA_MCP_TOKEN")));
    EXPECT_EQ(recordedSince(), QStringList{core::MCPClientIdentity::token(issued.clientID, issued.name)->rowIdentifier()});

    // The token is nowhere: not in the keyring item, the settings, the log or the audit.
    core::KeychainStorage keyring;
    const std::optional<QByteArray> item = awaitTask(keyring.read(core::MCPTokenStore::defaultClientsKey()));
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->contains(issued.clientID.toLatin1()));
    const QByteArray secret = issued.token.toLatin1();
    const QByteArray secretPart = secret.mid(secret.size() - 20);
    EXPECT_FALSE(item->contains(secretPart));
    UserDefaults::standard().sync();
    for (const QString &file : {UserDefaults::standard().filePath(), switchDefaults.filePath()}) {
        QFile settings(file);
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_FALSE(settings.readAll().contains(secretPart)) << file.toStdString();
    }
    for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries())
        EXPECT_FALSE(entry.message.toLatin1().contains(secretPart)) << entry.message.toStdString();
    EXPECT_TRUE(eventually([&] { return awaitTask(state.auditStore()->events(100)).size() >= 2; }));
    const QList<core::MCPAuditEvent> events = awaitTask(state.auditStore()->events(100));
    ASSERT_EQ(events.size(), 2);
    for (const core::MCPAuditEvent &event : events)
        for (const QString &text : {event.clientId, event.clientName, event.action, event.detail, event.sessionId.value_or(QString())})
            EXPECT_FALSE(text.toLatin1().contains(secretPart)) << text.toStdString();

    awaitTask(state.mcpService()->revokeClientToken(issued.clientID));
    EXPECT_TRUE(recordedSince().isEmpty());
    EXPECT_EQ(state.mcpPermissionManager()->allClientPermissions().keys(), recordedBefore);
    awaitTask(keyring.remove(core::MCPTokenStore::defaultClientsKey()));
    awaitTask(state.mcpService()->stop());
}

} // namespace
