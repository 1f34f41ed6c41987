// The application object over a real application state with doubles of the recording engine
// and the permissions: without a sound server, Start Listening says so in the library window
// instead of asking for permissions that are not missing, and records once the server is back;
// a server that goes away during a recording is told there as well.
#include "OrvellaAppLibraryFixture.h"

#include "app/WindowRegistry.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

const QString kNoSoundServer = QStringLiteral("No sound server is running. Start PulseAudio or PipeWire, then try again.");

class OrvellaAppSoundServerTest : public OrvellaAppDoublesFixture
{
protected:
    void SetUp() override
    {
        permissions->guidance = kNoSoundServer;
        // The launch's look found no sound server.
        permissions->setStatus(4);
        startApp({.trayAvailable = true,
                  .waitUntilLibraryIsReady = true,
                  .standardDelegate = false,
                  .appStateEnvironment = [this] { return doublesAppState(); }});
        settle();
        closeAllWindows();
    }

    QAction *trayRow(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }

    QWidget *libraryWindow() const { return app->windows()->window(QStringLiteral("library")); }

    template<typename T>
    T *inLibraryWindow(const char *name) const
    {
        QWidget *window = libraryWindow();
        return window && window->isVisible() ? window->findChild<T *>(QLatin1String(name)) : nullptr;
    }
};

} // namespace

TEST_F(OrvellaAppSoundServerTest, StartWithoutASoundServerSaysSoInTheLibraryWindowAndRecordsOnceItIsBack)
{
    ASSERT_NE(trayRow("menu-bar-start-listening"), nullptr);
    permissions->changeAtNextCheck(4);
    trayRow("menu-bar-start-listening")->trigger();

    // The window says what is missing; no permissions are asked for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inLibraryWindow<QLabel>("library-sound-server-notice-text") != nullptr; }, 10000));
    EXPECT_EQ(inLibraryWindow<QLabel>("library-sound-server-notice-text")->text(), kNoSoundServer);
    EXPECT_EQ(app->windows()->window(QStringLiteral("permissions")), nullptr);
    EXPECT_EQ(service->startCalls(), 0);

    // The server is back: the notice's own Start Listening looks again and records.
    permissions->changeAtNextCheck(0);
    QPushButton *start = inLibraryWindow<QPushButton>("library-sound-server-notice-start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), QStringLiteral("Start Listening"));
    start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 10000));
    EXPECT_EQ(service->startCalls(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return inLibraryWindow<QLabel>("library-sound-server-notice-text") == nullptr; }, 10000))
        << "a recording runs: the notice went";
    EXPECT_EQ(app->windows()->window(QStringLiteral("permissions")), nullptr);
}

TEST_F(OrvellaAppSoundServerTest, StartFromTheTrayAfterTheServerCameBackRecordsAtOnce)
{
    // The menu still shows the launch's look; the server has come back since.
    ASSERT_NE(trayRow("menu-bar-permissions-required"), nullptr);
    permissions->changeAtNextCheck(0);
    trayRow("menu-bar-start-listening")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 10000));
    EXPECT_EQ(app->windows()->window(QStringLiteral("permissions")), nullptr) << "no permissions were missing";
    EXPECT_EQ(trayRow("menu-bar-permissions-required"), nullptr) << "the menu follows the new look";
}

TEST_F(OrvellaAppSoundServerTest, ARecordingThatLosesTheSoundServerIsToldInTheLibraryWindow)
{
    permissions->changeAtNextCheck(0);
    trayRow("menu-bar-start-listening")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 10000));
    app->appState()->setShouldOpenLibrary(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return libraryWindow() && libraryWindow()->isVisible(); }, 10000));

    permissions->changeAtNextCheck(4);
    service->onCaptureWarning(core::AudioCaptureError(core::AudioCaptureError::Kind::audioServerUnavailable));
    ASSERT_TRUE(QTest::qWaitFor([&] { return inLibraryWindow<QLabel>("library-sound-server-notice-text") != nullptr; }, 10000));
    EXPECT_EQ(inLibraryWindow<QLabel>("library-sound-server-notice-text")->text(),
              QStringLiteral("The sound server stopped, so the recording ended. Start PulseAudio or PipeWire, then start "
                             "listening again."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isError(); }, 10000));

    // Put away by the user.
    QPushButton *dismiss = inLibraryWindow<QPushButton>("library-sound-server-notice-dismiss");
    ASSERT_NE(dismiss, nullptr);
    dismiss->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return inLibraryWindow<QLabel>("library-sound-server-notice-text") == nullptr; }, 10000));
}
