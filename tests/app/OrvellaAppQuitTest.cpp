// What a quit does in the real application object: the library window's File › Quit (Ctrl+Q)
// ends the application as the tray's Quit does, a recording under way saved first; closing the
// window (File › Close Window, Ctrl+W) leaves it running in the tray; and an approved quit stops
// the retention cleanup and ends a recording still listening.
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
};

class OrvellaAppLibraryQuitTest : public OrvellaAppQuitTest, public ::testing::WithParamInterface<LibraryQuitCase>
{
};

TEST_P(OrvellaAppLibraryQuitTest, TheLibraryWindowsQuitEndsTheApplicationAndClosingTheWindowLeavesItRunning)
{
    const LibraryQuitCase c = GetParam();
    startQuitApp(c.tray, c.permissionStatus);
    app->openLibraryWindow();
    settle();
    QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);

    // Ctrl+W closes the window only; the application runs on (in the tray, where there is one).
    QWidget *window = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    settle();
    EXPECT_EQ(app->windows()->window(QStringLiteral("library")), nullptr) << "the window closed";
    EXPECT_EQ(approved.count(), 0);
    EXPECT_TRUE(app->appState()) << "the application runs on";

    // File › Quit (Ctrl+Q) ends it, as the tray's Quit does.
    app->openLibraryWindow();
    settle();
    window = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    int halts = 0;
    center.addObserver(NotificationNames::historicalPlaybackHalt(), app.get(), [&halts](const Notification &) { ++halts; });
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    settle();
    EXPECT_EQ(approved.count(), 1);
    EXPECT_GE(halts, 1) << "playback of a stored session halts";
}

INSTANTIATE_TEST_SUITE_P(Desktops, OrvellaAppLibraryQuitTest,
                         ::testing::Values(LibraryQuitCase{"TrayAndEveryPermission", true, 0},
                                           LibraryQuitCase{"APermissionMissing", true, 2},
                                           LibraryQuitCase{"NoTray", false, 0}),
                         [](const ::testing::TestParamInfo<LibraryQuitCase> &info) { return std::string(info.param.name); });

// File › Quit while listening: the recording is saved first, as after the tray's Quit, then the
// application ends.
TEST_F(OrvellaAppQuitTest, TheLibraryWindowsQuitWhileListeningSavesTheRecordingFirst)
{
    startQuitApp(true, 0);
    app->openLibraryWindow();
    settle();
    trayRow("menu-bar-start-listening")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 10000));
    QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);
    service->holdStops(true);

    libraryQuit()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->heldStops() == 1; }, 10000)) << "the recording is being saved";
    settle();
    EXPECT_EQ(approved.count(), 0) << "the quit waits for the save";
    EXPECT_TRUE(app->appState());
    service->releaseStops();
    ASSERT_TRUE(QTest::qWaitFor([&] { return approved.count() == 1; }, 10000)) << "the quit goes ahead once saved";
    EXPECT_EQ(service->stopCalls(), 1);
}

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
