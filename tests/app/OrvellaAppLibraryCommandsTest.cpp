// The library window's commands as the application installs them, over the production
// application state and a library in a temporary folder: the window's menus carry the
// application's actions, the Go menu and its digits follow the session list, and the sidebar
// labels the items the Ctrl+Shift jumps select.
#include "LibraryBootstrapFixture.h"
#include "support/AwaitTask.h"
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "app/SpeakerServices.h"
#include "app/WindowRegistry.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionService.h"
#include "library/LibraryView.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sidebar/LibrarySidebar.h"
#include "sidebar/LibrarySidebarOutline.h"
#include "sidebar/LibrarySidebarOutlineModel.h"
#include "library/LibraryCommands.h"
#include "library/LibraryMenuBar.h"
#include "library/LibrarySearchField.h"
#include "library/LibraryToolbar.h"
#include "library/SessionViewerCommands.h"
#include "menubar/SupportBundleCommands.h"
#include "platform/UndoManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

class OrvellaAppLibraryCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside scripts/test-session.sh";
        ASSERT_TRUE(home.isValid());
        library.keyring->setKeyringContent(LibraryFolder::randomKey());
        defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));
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
        env.isSystemTrayAvailable = [] { return true; };
        env.makeAppState = [this] {
            return std::make_unique<AppState>(AppState::Environment::production(&center, &clock, library.makeServices()));
        };
        app = std::make_unique<OrvellaApp>(delegate.get(), env);
        app->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->libraryIsReady(); }, 15000));
    }

    void TearDown() override
    {
        app.reset();
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    LibraryFolder library;
    QTemporaryDir home;
    VirtualClock clock;
    ActivationPolicyState policy{ActivationPolicy::Accessory};
    NotificationCenter center;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<OrvellaApp> app;
};

} // namespace

TEST_F(OrvellaAppLibraryCommandsTest, TheWindowCarriesTheApplicationsMenusItsToolbarAndItsJumpsReachTheSidebar)
{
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
