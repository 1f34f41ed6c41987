// The application object puts the AI Apps tab in the settings' Privacy category, over its
// own state: its switch runs that state's agent server.
#include "support/TestSession.h"
#include "app/AgentServerLibraryFixture.h"

#include "support/MCPTestClient.h"

#include "agents/MCPAgentSetupView.h"
#include "agents/PrivacyTab.h"
#include "app/AppDelegate.h"
#include "app/OrvellaApp.h"
#include "library/LibraryView.h"
#include "platform/ActivationPolicy.h"
#include "settings/SettingsView.h"

#include <QApplication>
#include <QCheckBox>

using namespace orvella;

namespace {

// The route is the one a user takes: the state asks for the library, the library shows its
// settings, and a click on the switch starts the server, which a real client then reaches over its
// socket.
TEST(PrivacyTabWiring, TheApplicationShowsTheTabForAIAppsOverItsOwnState)
{
    // Declared before the other locals and so destroyed after them: its temporary folder holds
    // application.ini, and its own clock and notification center are the ones the state was built
    // with.
    test::AgentServerLibrary server;
    server.open();
    ASSERT_TRUE(server.opened);
    VirtualClock clock;
    ActivationPolicyState policy;
    NotificationCenter center;
    UserDefaults defaults(server.folder.filePath(QStringLiteral("application.ini")));
    AppDelegate::Environment delegateEnv = AppDelegate::Environment::standard();
    delegateEnv.clock = &clock;
    delegateEnv.notificationCenter = &center;
    delegateEnv.defaults = &defaults;
    delegateEnv.console = [](const QString &) {};
    AppDelegate delegate(delegateEnv);
    OrvellaApp::Environment env;
    env.clock = &clock;
    env.activationPolicy = &policy;
    env.notificationCenter = &center;
    env.defaults = &defaults;
    // Moves the fixture's state into the application, which leaves server.state null. The
    // fixture's startServer() has nothing to work on from here, but socketPath() still answers, as
    // it depends on the folder alone.
    env.makeAppState = [&] { return std::move(server.state); };
    auto app = std::make_unique<OrvellaApp>(&delegate, env);
    app->start();
    AppState *state = app->appState();

    // Set before the library is asked for, so that the settings come up on this tab and
    // currentTab() below is the Privacy tab.
    state->pendingLibrarySettingsTab = SettingsTab::Privacy;
    state->setShouldOpenLibrary(true);
    ASSERT_NE(app->libraryView(), nullptr);
    auto *settings = app->libraryView()->findChild<SettingsView *>(QStringLiteral("settingsView"));
    ASSERT_NE(settings, nullptr);
    auto *tab = qobject_cast<PrivacyTab *>(settings->currentTab());
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->objectName(), QStringLiteral("settings-tab-Privacy"));
    // The "Connect an app" panel stands in its place, over the application's agent setup.
    EXPECT_NE(tab->findChild<MCPAgentSetupView *>(), nullptr);
    EXPECT_EQ(tab->findChild<QWidget *>(QStringLiteral("mcp-agent-setup-panel-slot")), nullptr);

    auto *enabled = tab->findChild<QCheckBox *>(QStringLiteral("mcpEnabledSwitch"));
    ASSERT_NE(enabled, nullptr);
    EXPECT_FALSE(enabled->isChecked());
    enabled->click();
    EXPECT_TRUE(state->canSetUpMCPAgent());
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->mcpService() && state->mcpService()->isRunning(); }, 20000));
    test::MCPTestClient client(server.socketPath());
    EXPECT_TRUE(client.connect());

    // The server is stopped and awaited while the application still owns the state, which
    // app.reset() then destroys.
    test::awaitTask(state->mcpService()->stop());
    app.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        window->close();
    // Carries out deletions queued with deleteLater() now, while the clock, center and defaults
    // above still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
