// The tray item of the application object over a real application state with doubles of the
// recording engine and permissions: the menu's requests open their windows, the picture
// follows the service state.
#include "OrvellaAppLibraryFixture.h"

#include "app/WindowRegistry.h"
#include "library/LibraryView.h"
#include "menubar/MenuBarIcon.h"
#include "menubar/ModelDownloadViews.h"
#include "menubar/PermissionsView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

using namespace orvella;
using namespace std::chrono_literals;
using namespace orvella::test;
using core::ServiceState;

namespace {

// The tests act through the menu's QActions or the state's setters, then read the outcome from the
// window registry, the application state and the tray icon. SetUp gives each test a fresh
// application with a permission missing and the library not set up. Window requests are followed
// by settle() before their final result is read, while the picture and status row are checked
// straight after a state change.
class OrvellaAppMenuBarTest : public OrvellaAppDoublesFixture
{
protected:
    void SetUp() override
    {
        // Set before startApp() so that the application starts with a permission missing. The
        // first test later sets 0, the granted state.
        permissions->setStatus(3);
        startApp({.librarySetUp = false, .appStateEnvironment = [this] { return doublesAppState(); }});
        // A window left open from the start could satisfy a later lookup in the registry and hide
        // a request that opened nothing.
        closeAllWindows();
    }

    // Searches the menu anew on each call and returns null for an absent row. Rows come and go
    // with the state, so look a row up again after a change instead of keeping the pointer.
    QAction *row(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }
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
    // The double's new status reaches the view and the menu through this check. Its result is held
    // until the test ends.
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
    // Two QIcons share a cache key only when they share their data, so createMenuBarIcon() has to
    // hand out the same icon for equal states.
    EXPECT_EQ(app->trayIcon()->icon().cacheKey(), createMenuBarIcon(IndicatorState::paused).cacheKey());
    app->appState()->setServiceState(ServiceState::running(true));
    EXPECT_EQ(app->trayIcon()->icon().cacheKey(), createMenuBarIcon(IndicatorState::transcribing).cacheKey());
    EXPECT_EQ(row("menu-bar-status")->text(), QStringLiteral("Recording"));
    EXPECT_NE(row("menu-bar-stop-listening"), nullptr);
    // The service keeps running here. The warning only adds the flag to the picture and takes the
    // place of "Recording" in the status row.
    app->appState()->setCaptureWarningText(QStringLiteral("System audio is not being captured"));
    EXPECT_EQ(app->trayIcon()->icon().cacheKey(),
              createMenuBarIcon({IndicatorState::RecordingStatus::transcribing, true}).cacheKey());
    EXPECT_EQ(row("menu-bar-status")->text(), QStringLiteral("System audio is not being captured"));
}

TEST_F(OrvellaAppMenuBarTest, SettingsRowOpensTheLibraryOnTheGeneralSettings)
{
    // Starting from another tab shows that the row itself selects General.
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
    // Looked up before settle(), because the prompt closes once events are processed and would
    // already be gone.
    QWidget *window = app->windows()->window(QStringLiteral("model-download"));
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->findChild<ModelDownloadView *>(), nullptr);
    settle();
    EXPECT_EQ(app->windows()->window(QStringLiteral("model-download")), nullptr);
}
