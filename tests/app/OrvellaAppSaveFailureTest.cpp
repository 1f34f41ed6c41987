// A recording that cannot be saved, in the real application object over a real application
// state with a double of the recording engine: the failure is posted as a notification and
// shown in the library window's notice, whose "Retry Saving" saves the recording once it can.
#include "OrvellaAppLibraryFixture.h"

#include "app/WindowRegistry.h"
#include "core/library/LibraryErrors.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <algorithm>

using namespace orvella;
using namespace orvella::test;

namespace {

class OrvellaAppSaveFailureTest : public OrvellaAppDoublesFixture
{
protected:
    void SetUp() override
    {
        permissions->setStatus(0);
        startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .appStateEnvironment = [this] {
                      AppState::Environment environment = doublesAppState();
                      environment.notificationService = notifications;
                      return environment;
                  }});
    }

    QAction *trayRow(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions())
            if (action->objectName() == QLatin1String(name))
                return action;
        return nullptr;
    }

    std::shared_ptr<FakeNotificationService> notifications = std::make_shared<FakeNotificationService>();
};

} // namespace

TEST_F(OrvellaAppSaveFailureTest, AFailedSaveIsNotifiedAndShownInTheLibraryWindowWhoseRetrySavesIt)
{
    app->openLibraryWindow();
    settle();
    QWidget *window = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(window, nullptr);
    auto *notice = window->findChild<QFrame *>(QStringLiteral("library-save-failure-notice"));
    ASSERT_NE(notice, nullptr);
    auto *text = notice->findChild<QLabel *>(QStringLiteral("library-save-failure-notice-text"));
    auto *retry = notice->findChild<QPushButton *>(QStringLiteral("library-save-failure-retry"));
    ASSERT_NE(text, nullptr);
    ASSERT_NE(retry, nullptr);
    EXPECT_FALSE(notice->isVisible()) << "nothing failed";

    app->appState()->startSession(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 5000));
    service->setSaveError(std::make_shared<core::LibraryFileError>(
        QStringLiteral("The encrypted stream could not be written: The disk is full."), core::StorageProblem::diskFull));
    service->setSaveFails(true);

    // Stop from the tray: the save fails on the full disk.
    QAction *stop = trayRow("menu-bar-stop-listening");
    ASSERT_NE(stop, nullptr);
    stop->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, 5000));
    const QString said =
        QStringLiteral("The recording could not be saved because the disk is full. Free some space, then choose Retry Saving.");
    EXPECT_EQ(text->text(), said);
    EXPECT_EQ(notice->accessibleName(), said);
    ASSERT_EQ(notifications->count<NotificationEvent::RecordingNotSaved>(), 1);
    const auto posted = std::find_if(notifications->events.begin(), notifications->events.end(), [](const auto &event) {
        return std::holds_alternative<NotificationEvent::RecordingNotSaved>(event);
    });
    EXPECT_EQ(std::get<NotificationEvent::RecordingNotSaved>(*posted).reason, said);

    // Retry while the disk is still full: the notice stays, nothing is posted again.
    retry->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->stopCalls() == 2 && app->appState()->recordingStopRequestCount() == 0; },
                                5000));
    settle();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notifications->count<NotificationEvent::RecordingNotSaved>(), 1);

    // Space is back: Retry saves the recording and the notice goes.
    service->setSaveFails(false);
    retry->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->isVisible(); }, 5000));
    EXPECT_EQ(service->stopCalls(), 3);
    EXPECT_FALSE(app->appState()->hasOutstandingRecordingActivity());
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStopped>(), 1);
}
