// The library sidebar as the application places it in the library window: over the production
// application state and a library in a temporary folder, it shows both sections with their
// folders and counts, choosing a folder narrows the session list (the footer's count), and the
// content column takes dropped audio.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"

#include "app/SpeakerServices.h"
#include "app/WindowRegistry.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionService.h"
#include "library/LibraryView.h"
#include "sidebar/LibrarySidebar.h"
#include "sidebar/LibrarySidebarOutline.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

class OrvellaAppLibrarySidebarTest : public OrvellaAppLibraryFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside scripts/test-session.sh";
        startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    }
};

} // namespace

TEST_F(OrvellaAppLibrarySidebarTest, WindowShowsBothSectionsWithFoldersAndAFolderNarrowsTheSessions)
{
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    const core::LibraryFolder work = awaitTask(store.createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    const core::LibraryFolder team = awaitTask(store.createFolder(QStringLiteral("Team"), std::nullopt, core::LibraryFolderDomain::speakers));
    for (int i = 0; i < 3; ++i) {
        const QDateTime startedAt(QDate(2025, 3, 1 + i), QTime(10, 0), Qt::UTC);
        const QString id = awaitTask(store.createSession(startedAt));
        core::LibrarySession session;
        session.id = id;
        session.title = QStringLiteral("Meeting %1").arg(i + 1);
        session.startedAt = startedAt;
        session.duration = 60;
        awaitTask(store.saveSession(session, {}));
        if (i == 0)
            awaitTask(store.assignSessions({id}, work.id));
    }

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    auto *sidebar = view->findChild<LibrarySidebar *>();
    ASSERT_NE(sidebar, nullptr) << "the application places the sidebar in the window";
    LibrarySidebarOutline *outline = sidebar->outline();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 3; }, 10000));
    EXPECT_TRUE(sidebar->catalogReady());

    const QString workRow = QStringLiteral("folder:sessions:") + work.id;
    const auto count = [&](const QString &id) {
        return outline->outlineModel()->indexOf(id).data(LibrarySidebarOutlineModel::CountRole);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(workRow).toInt() == 1; }, 5000));
    EXPECT_EQ(count(QStringLiteral("smart:sessions:all")).toInt(), 3);
    EXPECT_EQ(count(QStringLiteral("smart:sessions:unfiled")).toInt(), 2);
    EXPECT_EQ(outline->outlineModel()->indexOf(QStringLiteral("folder:speakers:") + team.id).data().toString(), QStringLiteral("Team"));

    const QRect rect = outline->visualRect(outline->outlineModel()->indexOf(workRow));
    ASSERT_TRUE(rect.isValid());
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(view->model()->selectedSidebarItem(), core::LibrarySidebarItem::folder(core::LibraryFolderDomain::sessions, work.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 5000));
    auto *footer = view->findChild<QLabel *>(QStringLiteral("library-status-text"));
    ASSERT_NE(footer, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return footer->text().startsWith(QStringLiteral("1 session")); }, 5000)) << footer->text().toStdString();

    // Dropped audio over the list is caught for import.
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(content->acceptDrops());
}
