// The library window's commands and guidance as the application installs them, over the
// production application state and a library in a temporary folder: the window's menus carry the
// application's actions, the Go menu and its digits follow the session list, the sidebar labels
// the items the Ctrl+Shift jumps select, the toolbar searches; an empty library shows the
// onboarding, and a library that is not open the setup notice.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"

#include "app/SpeakerServices.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionService.h"
#include "library/EmptyLibraryOnboarding.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryMenuBar.h"
#include "library/LibraryNotices.h"
#include "library/LibrarySearchField.h"
#include "library/LibraryToolbar.h"
#include "library/LibraryView.h"
#include "library/SessionViewerCommands.h"
#include "menubar/SupportBundleCommands.h"
#include "platform/UndoManager.h"
#include "sidebar/LibrarySidebar.h"
#include "sidebar/LibrarySidebarOutline.h"
#include "sidebar/LibrarySidebarOutlineModel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

class OrvellaAppLibraryCommandsTest : public OrvellaAppLibraryFixture
{
protected:
    void SetUp() override { ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside scripts/test-session.sh"; }
};

} // namespace

TEST_F(OrvellaAppLibraryCommandsTest, TheWindowCarriesTheApplicationsMenusItsToolbarAndItsJumpsReachTheSidebar)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    const core::LibraryFolder work = awaitTask(store.createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    for (int i = 0; i < 2; ++i) {
        const QDateTime startedAt(QDate(2025, 3, 1 + i), QTime(10, 0), Qt::UTC);
        const QString id = awaitTask(store.createSession(startedAt));
        core::LibrarySession session;
        session.id = id;
        session.title = QStringLiteral("Meeting %1").arg(i + 1);
        session.startedAt = startedAt;
        session.duration = 60;
        awaitTask(store.saveSession(session, {}));
    }

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 2; }, 10000));
    auto *menuBar = view->findChild<LibraryMenuBar *>();
    ASSERT_NE(menuBar, nullptr) << "the application installs the window's commands";

    // The application's own actions are in the window's menus.
    auto menu = [&](const char *name) { return view->menuBar()->findChild<QMenu *>(QLatin1String(name)); };
    ASSERT_TRUE(menu("library-application-menu") && menu("library-help-menu") && menu("library-edit-menu"));
    const QList<QAction *> application = menu("library-application-menu")->actions();
    EXPECT_TRUE(application.contains(app->aboutAction()));
    EXPECT_TRUE(application.contains(app->settingsAction()));
    EXPECT_TRUE(application.contains(app->checkForUpdatesAction()));
    const QList<QAction *> help = menu("library-help-menu")->actions();
    EXPECT_TRUE(help.contains(app->sendFeedbackAction()));
    EXPECT_TRUE(help.contains(app->supportBundleCommands()->submitAction()));
    EXPECT_TRUE(help.contains(app->supportBundleCommands()->exportAction()));
    EXPECT_TRUE(menu("library-edit-menu")->actions().contains(view->undoManager()->undoAction()));

    // With the focus in the window, the Go menu lists the sessions in the list's order.
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    content->setFocusPolicy(Qt::StrongFocus);
    content->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 2; }, 5000));
    QStringList expected;
    for (const core::LibrarySession &session : view->model()->filteredSessions())
        expected.append(*session.title);
    QStringList shown;
    for (QAction *action : menuBar->sessionViewerCommands()->sessionJumpActions())
        if (action->isVisible())
            shown.append(action->text());
    EXPECT_EQ(shown, expected);
    QTest::keyClick(content, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(view->model()->primarySessionId(), view->model()->filteredSessions().at(1).id);

    // The sidebar labels the jump items: Ctrl+Shift+3 is the folder "Work".
    auto *sidebar = view->findChild<LibrarySidebar *>();
    ASSERT_NE(sidebar, nullptr);
    sidebar->setCommandHeld(true);
    const QModelIndex workRow = sidebar->outline()->outlineModel()->indexOf(QStringLiteral("folder:sessions:") + work.id);
    EXPECT_EQ(workRow.data(LibrarySidebarOutlineModel::ShortcutRole).toString(),
              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_3).toString(QKeySequence::NativeText));
    sidebar->setCommandHeld(false);

    // The toolbar's search field narrows the session list.
    auto *toolbar = view->findChild<LibraryToolbar *>();
    ASSERT_NE(toolbar, nullptr) << "the application installs the window's toolbar";
    ASSERT_TRUE(toolbar->isSearchShown());
    toolbar->searchField()->lineEdit()->setFocus();
    QTest::keyClicks(toolbar->searchField()->lineEdit(), QStringLiteral("Meeting 1"));
    EXPECT_EQ(view->model()->sessionSearchText(), QStringLiteral("Meeting 1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 5000));
}

TEST_F(OrvellaAppLibraryCommandsTest, ALibraryNotOpenShowsTheSetupNoticeWhoseButtonAsksToOpenItAgain)
{
    // Without the library's key the library stays closed: the setup notice asks to continue.
    startApp({.trayAvailable = true, .librarySetUp = false});
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    auto *notice = view->findChild<LibrarySetupNotice *>();
    ASSERT_NE(notice, nullptr) << "the application places the setup notice";
    ASSERT_NE(notice->button(), nullptr);
    // The notice says what the application state says.
    const std::optional<QString> error = app->appState()->libraryInitializationError();
    EXPECT_EQ(notice->button()->text(), error ? QStringLiteral("Retry") : QStringLiteral("Continue"));
    EXPECT_EQ(notice->textLabel()->text(), error.value_or(QStringLiteral("The encrypted library is not open yet.")));
    app->appState()->setShouldShowMasterCarriageWait(true);
    notice->button()->click();
    EXPECT_FALSE(app->appState()->shouldShowMasterCarriageWait());
}

TEST_F(OrvellaAppLibraryCommandsTest, AnOpenEmptyLibraryShowsTheOnboarding)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<EmptyLibraryOnboardingView *>() != nullptr; }, 10000))
        << "the application places the onboarding in the empty library's detail";
    EXPECT_EQ(view->findChild<LibrarySetupNotice *>(), nullptr);
    auto *onboarding = view->findChild<EmptyLibraryOnboardingView *>();
    EXPECT_EQ(onboarding->startListeningButton()->text(), QStringLiteral("Start Listening"));
}
