// The application object's help pieces: the About and feedback windows' content, the feedback
// draft kept across openings, the update commands, and the update held back during a recording.
#include "OrvellaAppFixture.h"
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "app/WindowRegistry.h"
#include "menubar/AboutView.h"
#include "menubar/FeedbackComposer.h"
#include "menubar/FeedbackView.h"
#include "menubar/SupportBundleCommands.h"
#include "menubar/UpdaterController.h"
#include "menubar/UpdaterDelegate.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <functional>

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace orvella;
using core::ServiceState;

namespace {

// Exercises the help windows and update commands through the application object supplied by the
// shared fixture. Windows are opened by a command and then looked up by name in the window
// registry. The update test changes the service state and watches the updater react to it. After
// closing a window, the tests deliver deferred deletions by hand, because these otherwise wait for
// the event loop.
class HelpWindowsTest : public test::OrvellaAppFixture
{
};

} // namespace

TEST_F(HelpWindowsTest, AboutAndFeedbackWindowsShowTheirViewsAndTheDraftSurvivesClosing)
{
    app->openAboutWindow();
    QWidget *about = app->windows()->window(QStringLiteral("about"));
    ASSERT_NE(about, nullptr);
    EXPECT_NE(about->findChild<AboutView *>(), nullptr);

    app->sendFeedbackAction()->trigger();
    QWidget *feedback = app->windows()->window(QStringLiteral("feedback"));
    ASSERT_NE(feedback, nullptr);
    auto *editor = feedback->findChild<QPlainTextEdit *>(QStringLiteral("feedback-message"));
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("Half-written note"));
    feedback->close();
    // Flushing deferred deletions here makes sure that a window scheduled for deletion is really
    // gone, so the draft cannot survive merely because the old editor is still there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    app->openFeedbackWindow();
    // The window is looked up again because the earlier pointer may refer to a deleted widget.
    feedback = app->windows()->window(QStringLiteral("feedback"));
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(feedback->findChild<QPlainTextEdit *>(QStringLiteral("feedback-message"))->toPlainText(),
              QStringLiteral("Half-written note"));
    // The composer holds the same text as the new editor, which shows that the draft lives outside
    // the window.
    EXPECT_EQ(app->feedbackComposer()->message(), QStringLiteral("Half-written note"));
    EXPECT_NE(app->supportBundleCommands(), nullptr);
}

TEST_F(HelpWindowsTest, UpdateCommandsFollowTheUpdaterAndAnUpdateWaitsForTheRecordingToEnd)
{
    UpdaterController *updater = app->updaterController();
    ASSERT_NE(updater, nullptr);
    // This build carries no update key: nothing can be checked.
    EXPECT_EQ(app->checkForUpdatesAction()->isEnabled(), updater->canCheckForUpdates());
    EXPECT_EQ(app->checkForUpdatesAction()->objectName(), QStringLiteral("app-menu-check-for-updates"));

    app->appState()->setServiceState(ServiceState::running(false));
    // The member is a callable, so the test first asserts that it is set and only then calls it.
    // Calling an empty std::function would throw.
    ASSERT_TRUE(updater->isSessionActive);
    EXPECT_TRUE(updater->isSessionActive());
    int installs = 0;
    // Returning true means the relaunch is postponed and the handler is kept for later. The
    // counter, captured by reference, shows when it runs.
    EXPECT_TRUE(updater->updaterDelegate()->shouldPostponeRelaunch([&] { ++installs; }));
    EXPECT_TRUE(updater->hasPendingUpdate());

    // Going idle is what releases the held update: the handler runs once during this call, and
    // nothing remains pending.
    app->appState()->setServiceState(ServiceState::idle());
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(updater->hasPendingUpdate());
    EXPECT_FALSE(updater->isSessionActive());
}

TEST_F(HelpWindowsTest, TheAboutWindowClosesWithEscapeAndWithItsCloseButton)
{
    struct Case
    {
        const char *name;
        std::function<void(QWidget *about)> close;
    };
    // Escape is sent to the focused widget, as a real key press would be, or to the window if
    // nothing has focus. The ASSERT inside the second lambda leaves only that lambda, so the
    // checks after the call still run.
    const Case cases[] = {
        {"Escape", [](QWidget *about) { QTest::keyClick(about->focusWidget() ? about->focusWidget() : about, Qt::Key_Escape); }},
        {"Close", [](QWidget *about) {
             auto *button = about->findChild<QPushButton *>(QStringLiteral("about-close"));
             ASSERT_NE(button, nullptr);
             EXPECT_EQ(button->accessibleName(), QStringLiteral("Close"));
             QTest::mouseClick(button, Qt::LeftButton);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app->openAboutWindow();
        QWidget *about = app->windows()->window(QStringLiteral("about"));
        ASSERT_NE(about, nullptr);
        // The window must be active and own a focused widget before input is sent, otherwise the
        // key press could go to the wrong place.
        ASSERT_TRUE(QTest::qWaitForWindowActive(about));
        ASSERT_TRUE(QTest::qWaitFor([&] { return about->focusWidget() != nullptr; }, 5000));
        // QPointer becomes null when the widget is destroyed, so the final check can accept either
        // a deleted window or a hidden one without touching freed memory.
        QPointer<QWidget> window(about);
        c.close(about);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(!window || !window->isVisible());
    }
}
