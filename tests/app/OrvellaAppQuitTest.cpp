// What a quit does in the real application object: the library window's Quit (Ctrl+Q) only
// closes the windows while the application has a tray and every permission, and ends it
// otherwise; the tray's Quit always ends it; and an approved quit stops the retention cleanup
// and ends a recording still listening.
#include "OrvellaAppLibraryFixture.h"

#include "app/WindowRegistry.h"
#include "core/retention/RetentionService.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <chrono>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

class OrvellaAppQuitTest : public OrvellaAppDoublesFixture
{
protected:
    void startQuitApp(bool trayAvailable, int permissionStatus, core::RetentionService *retention = nullptr)
    {
        permissions->setStatus(permissionStatus);
        startApp({.trayAvailable = trayAvailable,
                  .waitUntilLibraryIsReady = true,
                  .standardDelegate = false,
                  .appStateEnvironment = [this] { return doublesAppState(); },
                  .retentionService = retention});
        // As the program starts: the delegate's launch, then the state's ready notice.
        ASSERT_TRUE(delegate->applicationDidFinishLaunching());
        clock.advance(500ms);
        settle();
        ASSERT_EQ(delegate->appState.data(), app->appState());
    }

    QAction *libraryQuit() const
    {
        QWidget *window = app->windows()->window(QStringLiteral("library"));
        return window ? window->findChild<QAction *>(QStringLiteral("library-command-quit")) : nullptr;
    }

    QAction *trayRow(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions())
            if (action->objectName() == QLatin1String(name))
                return action;
        return nullptr;
    }
};

} // namespace

struct LibraryQuitCase
{
    const char *name;
    bool tray;
    int permissionStatus;
    bool endsTheApplication;
};

class OrvellaAppLibraryQuitTest : public OrvellaAppQuitTest, public ::testing::WithParamInterface<LibraryQuitCase>
{
};

TEST_P(OrvellaAppLibraryQuitTest, TheLibraryWindowsQuitClosesTheWindowsOnlyWhileATrayAndEveryPermissionKeepItReachable)
{
    const LibraryQuitCase c = GetParam();
    startQuitApp(c.tray, c.permissionStatus);
    app->openLibraryWindow();
    settle();
    QAction *quit = libraryQuit();
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    int halts = 0;
    center.addObserver(NotificationNames::historicalPlaybackHalt(), app.get(), [&halts](const Notification &) { ++halts; });
    QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);

    quit->trigger();
    settle();
    EXPECT_EQ(approved.count(), c.endsTheApplication ? 1 : 0);
    EXPECT_GE(halts, 1) << "playback of a stored session halts either way";
    if (c.endsTheApplication)
        return;
    EXPECT_EQ(app->windows()->window(QStringLiteral("library")), nullptr) << "the window closed";
    EXPECT_TRUE(app->appState()) << "the application runs on";
    // With no window left the application goes back to the tray only.
    clock.advance(600ms);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Accessory);
    // The tray's Quit still ends it.
    trayRow("menu-bar-quit")->trigger();
    EXPECT_EQ(approved.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Desktops, OrvellaAppLibraryQuitTest,
                         ::testing::Values(LibraryQuitCase{"TrayAndEveryPermission", true, 0, false},
                                           LibraryQuitCase{"APermissionMissing", true, 2, true},
                                           LibraryQuitCase{"NoTray", false, 0, true}),
                         [](const ::testing::TestParamInfo<LibraryQuitCase> &info) { return std::string(info.param.name); });

TEST_F(OrvellaAppQuitTest, AnApprovedQuitStopsTheRetentionCleanupAndEndsARecordingStillListening)
{
    core::RetentionService retention([] { return core::RetentionPeriod::keepForever(); }, clock);
    startQuitApp(true, 0, &retention);
    ASSERT_TRUE(retention.isPeriodicCleanupRunning()) << "started once the state is ready";

    trayRow("menu-bar-start-listening")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 10000));
    ASSERT_EQ(service->stopCalls(), 0);

    // The termination itself (as after a save-before-quit whose recording was restarted meanwhile).
    emit delegate->terminationApproved();
    EXPECT_FALSE(retention.isPeriodicCleanupRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->stopCalls() == 1; }, 10000)) << "the recording ends: \"app quit\"";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->appState()->serviceState().isRunning(); }, 10000));
}
