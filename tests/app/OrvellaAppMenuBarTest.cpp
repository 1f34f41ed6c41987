// The tray item of the application object over a real application state with doubles of the
// recording engine and permissions: the menu's requests open their windows, the picture
// follows the service state.
#include "LibraryBootstrapFixture.h"
#include "support/FakeNotificationService.h"
#include "support/FakePermissionManager.h"
#include "support/FakeRecordingSessionService.h"
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "library/LibraryView.h"
#include "app/WindowRegistry.h"
#include "core/config/ConfigurationManager.h"
#include "menubar/MenuBarIcon.h"
#include "menubar/ModelDownloadViews.h"
#include "menubar/PermissionsView.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

using namespace orvella;
using namespace std::chrono_literals;
using namespace orvella::test;
using core::ServiceState;

namespace {

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class OrvellaAppMenuBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
        permissions->setStatus(3);

        AppDelegate::Environment delegateEnv = AppDelegate::Environment::standard();
        delegateEnv.clock = &clock;
        delegateEnv.notificationCenter = &center;
        delegateEnv.defaults = defaults.get();
        delegateEnv.console = [](const QString &) {};
        delegate = std::make_unique<AppDelegate>(delegateEnv);

        OrvellaApp::Environment env;
        env.clock = &clock;
        env.activationPolicy = &policy;
        env.notificationCenter = &center;
        env.defaults = defaults.get();
        env.makeAppState = [this] {
            AppState::Environment environment;
            environment.speakerServices = library.makeServices();
            environment.notificationCenter = &center;
            environment.clock = &clock;
            environment.streamingService = service;
            environment.notificationService = std::make_shared<FakeNotificationService>();
            environment.permissionManager = permissions;
            environment.systemEvents = std::make_shared<FakeSystemSessionEvents>();
            environment.configurationManager = configuration.get();
            return std::make_unique<AppState>(std::move(environment));
        };
        app = std::make_unique<OrvellaApp>(delegate.get(), env);
        app->start();
        closeEverything();
    }

    void TearDown() override
    {
        app.reset();
        closeEverything();
    }

    static void closeEverything()
    {
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        settle();
    }

    QAction *row(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }

    LibraryFolder library;
    QTemporaryDir home;
    VirtualClock clock;
    ActivationPolicyState policy{ActivationPolicy::Accessory};
    NotificationCenter center;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<core::ConfigurationManager> configuration;
    std::shared_ptr<FakeRecordingSessionService> service = std::make_shared<FakeRecordingSessionService>();
    std::shared_ptr<FakePermissionManager> permissions = std::make_shared<FakePermissionManager>();
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<OrvellaApp> app;
};

} // namespace

TEST_F(OrvellaAppMenuBarTest, StartListeningWithoutPermissionsOpensThePermissionsWindow)
{
    ASSERT_NE(row("menu-bar-permissions-required"), nullptr);
    ASSERT_NE(row("menu-bar-start-listening"), nullptr);
    row("menu-bar-start-listening")->trigger();
    settle();
    QWidget *window = app->windows()->window(QStringLiteral("permissions"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    auto *view = window->findChild<PermissionsView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->doneButton()->isEnabled());
    EXPECT_FALSE(app->appState()->shouldShowPermissions()) << "the request was handled";
    EXPECT_EQ(app->appState()->serviceState(), ServiceState::idle()) << "nothing started";
    EXPECT_EQ(service->startCalls(), 0);

    // Everything granted: "Done" closes the window and returns to the tray.
    permissions->setStatus(0);
    auto check = permissions->checkPermissions();
    settle();
    ASSERT_TRUE(view->doneButton()->isEnabled());
    view->doneButton()->click();
    settle();
    EXPECT_EQ(app->windows()->window(QStringLiteral("permissions")), nullptr);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Accessory);
    EXPECT_EQ(row("menu-bar-permissions-required"), nullptr) << "the menu follows the permission change";
}

TEST_F(OrvellaAppMenuBarTest, TrayPictureAndMenuFollowTheServiceState)
{
    EXPECT_EQ(app->trayIcon()->icon().cacheKey(), createMenuBarIcon(IndicatorState::paused).cacheKey());
    app->appState()->setServiceState(ServiceState::running(true));
    EXPECT_EQ(app->trayIcon()->icon().cacheKey(), createMenuBarIcon(IndicatorState::transcribing).cacheKey());
    EXPECT_EQ(row("menu-bar-status")->text(), QStringLiteral("Recording"));
    EXPECT_NE(row("menu-bar-stop-listening"), nullptr);
    app->appState()->setCaptureWarningText(QStringLiteral("System audio is not being captured"));
    EXPECT_EQ(app->trayIcon()->icon().cacheKey(),
              createMenuBarIcon({IndicatorState::RecordingStatus::transcribing, true}).cacheKey());
    EXPECT_EQ(row("menu-bar-status")->text(), QStringLiteral("System audio is not being captured"));
}

TEST_F(OrvellaAppMenuBarTest, SettingsRowOpensTheLibraryOnTheGeneralSettings)
{
    app->appState()->setSelectedSettingsTab(SettingsTab::Models);
    row("menu-bar-settings")->trigger();
    settle();
    EXPECT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
    EXPECT_EQ(app->appState()->selectedSettingsTab(), SettingsTab::General);
    EXPECT_FALSE(app->appState()->pendingLibrarySettingsTab.has_value()) << "the opening consumed it";
    ASSERT_NE(app->libraryView(), nullptr);
    EXPECT_EQ(app->libraryView()->pane(), core::LibraryWorkspacePane::settings) << "the window took the settings route";
    EXPECT_FALSE(app->libraryRouteDelivery().route);
}

TEST_F(OrvellaAppMenuBarTest, DownloadPromptWithNothingPendingClosesItself)
{
    app->appState()->setShouldOpenSettings(true);
    QWidget *window = app->windows()->window(QStringLiteral("model-download"));
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->findChild<ModelDownloadView *>(), nullptr);
    settle();
    EXPECT_EQ(app->windows()->window(QStringLiteral("model-download")), nullptr);
}
