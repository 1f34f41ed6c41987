// The user's consent to an agent's destructive request through the shim with the official
// client (agent-consent.mjs): a request cancelled or whose agent went closes its question, a
// second request of the same agent is refused as busy while the first is asked about, and a
// question left unanswered ends before the client stops waiting. Each leaves the library as it
// was. The questions come to a scripted dialog presenter that leaves them open; this test tells
// the script through files which are open and which have closed, and lets the consent's own
// time pass on the application state's virtual clock for the one left unanswered.
#include "agent-client/AgentClientFolders.h"
#include "app/AgentServerLibraryFixture.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"

#include "app/AgentConsent.h"
#include "core/library/AuditStore.h"
#include "core/library/SessionService.h"
#include "core/mcp/MCPClientIdentity.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <iostream>

using namespace orvella;
using orvella::test::agentClientFolder;
using orvella::test::awaitTask;

namespace {

TEST(AgentConsentClientTest, AQuestionEndsWithItsRequestAndOneAgentHasOneOpen)
{
    const test::AgentClientSetUp setUp = test::agentClientSetUp();
    if (!setUp.missing.isEmpty())
        ORVELLA_MISSING_SERVICE() << setUp.missing.toStdString();
    ASSERT_TRUE(QFile::exists(setUp.shim)) << setUp.shim.toStdString();

    test::AgentServerLibrary server;
    core::MCPService::Options options;
    options.shimPath = setUp.shim;
    server.open(options);
    ASSERT_TRUE(server.opened);
    AppState &state = *server.state;
    ScriptedDialogPresenter dialogs;
    state.agentConsent()->setDialogPresenter(&dialogs);

    const QStringList titles{QStringLiteral("consent-cancelled"), QStringLiteral("consent-disconnected"),
                             QStringLiteral("consent-stacked-a"), QStringLiteral("consent-stacked-b"),
                             QStringLiteral("consent-timeout")};
    QJsonObject sessions;
    int minute = 0;
    for (const QString &title : titles) {
        const core::LibrarySession session = server.addSpokenSession(QDateTime(QDate(2025, 7, 1), QTime(9, ++minute)), title,
                                                                     {{QStringLiteral("spk_0"), QStringLiteral("Keep me")}});
        sessions.insert(title, session.id);
    }
    // Four questions are asked (one of the stacked pair is refused before it asks); none is answered.
    for (int i = 0; i < 4; ++i)
        dialogs.answerAlert(ScriptedDialogPresenter::kUnanswered);

    ASSERT_TRUE(server.startServer());
    const core::MCPIssuedClientToken issued = awaitTask(state.mcpService()->issueClientToken(QStringLiteral("Agent enabled")));
    state.mcpPermissionManager()->setAccessLevel(core::MCPClientAccessLevel::enabled,
                                                 *core::MCPClientIdentity::token(issued.clientID, issued.name));

    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString signalFolder = scratch.filePath(QStringLiteral("signals"));
    ASSERT_TRUE(QDir().mkpath(signalFolder));
    QFile configurationFile(scratch.filePath(QStringLiteral("agent-consent.json")));
    ASSERT_TRUE(configurationFile.open(QIODevice::WriteOnly));
    configurationFile.write(QJsonDocument(QJsonObject{{"shim", setUp.shim},
                                                      {"runtimeFolder", server.runtimeFolder()},
                                                      {"token", issued.token},
                                                      {"sessions", sessions},
                                                      {"signalFolder", signalFolder},
                                                      {"consentTimeoutSeconds", qint64(AgentConsentPrompt::kTimeout.count())}})
                                .toJson());
    configurationFile.close();
    auto touch = [&](const QString &kind, const QString &title) {
        QFile file(QDir(signalFolder).filePath(kind + QLatin1Char('-') + title));
        file.open(QIODevice::WriteOnly);
    };

    QProcess client;
    client.setWorkingDirectory(agentClientFolder());
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(setUp.node, {agentClientFolder() + QStringLiteral("/agent-consent.mjs"), configurationFile.fileName()});
    ASSERT_TRUE(client.waitForStarted(10000));
    QSet<QString> asked;
    QSet<QString> closed;
    int mostOpen = 0;
    bool timeAdvanced = false;
    const bool finished = QTest::qWaitFor([&] {
        mostOpen = qMax(mostOpen, dialogs.openAlerts());
        for (const ScriptedDialogPresenter::Call &call : dialogs.calls()) {
            for (const QString &title : titles) {
                if (call.title.contains(title) && !asked.contains(title)) {
                    asked.insert(title);
                    touch(QStringLiteral("asked"), title);
                }
            }
        }
        // The questions come one at a time: none open means every one asked has closed.
        if (dialogs.openAlerts() == 0) {
            for (const QString &title : asked - closed)
                touch(QStringLiteral("closed"), title);
            closed = asked;
        }
        // The user leaves this one for its whole time.
        if (asked.contains(QStringLiteral("consent-timeout")) && !timeAdvanced && dialogs.openAlerts() == 1) {
            timeAdvanced = true;
            server.clock.advance(AgentConsentPrompt::kTimeout);
        }
        return client.state() == QProcess::NotRunning;
    }, 240000);
    const QString output = QString::fromUtf8(client.readAll());
    if (!finished)
        client.kill();
    std::cout << output.toStdString() << std::flush;
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(client.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("all checks passed"))) << output.toStdString();
    EXPECT_EQ(mostOpen, 1) << "never more than one question of the agent on the desktop";
    EXPECT_EQ(dialogs.calls().size(), 4);
    EXPECT_FALSE(dialogs.hasUnusedAnswers());
    EXPECT_EQ(state.agentConsent()->openQuestions(), 0);

    // Nothing was deleted.
    core::SessionService store(state.sessionIndex(), state.speakerServices()->securityManager());
    for (const QString &title : titles)
        EXPECT_TRUE(awaitTask(store.loadSession(sessions.value(title).toString())).has_value()) << title.toStdString();

    // Each question's end is in the audit log.
    QHash<QString, int> decisions;
    const bool audited = QTest::qWaitFor([&] {
        decisions.clear();
        for (const core::MCPAuditEvent &event : awaitTask(state.auditStore()->events(100)))
            if (event.action == QLatin1String("consent:delete_session"))
                ++decisions[event.outcome + QLatin1Char('/') + event.detail];
        return decisions.value(QStringLiteral("declined/no answer")) == 1;
    }, 20000);
    EXPECT_TRUE(audited);
    EXPECT_EQ(decisions.value(QStringLiteral("declined/request ended")), 3);
    EXPECT_EQ(decisions.value(QStringLiteral("declined/question already open")), 1);
    EXPECT_EQ(decisions.value(QStringLiteral("allowed/user allowed")), 0);
    server.close();
}

} // namespace
