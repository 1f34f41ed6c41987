// The library sidebar as the application places it in the library window: over the production
// application state and a library in a temporary folder, it shows both sections with their
// folders and counts, choosing a folder narrows the session list (the footer's count), the
// columns take dropped audio only in the panes that import it, and the space bar plays only in
// the sessions pane.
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
#include "viewer/SessionViewerPlaybackRequest.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace orvella;
using namespace orvella::test;

namespace {

class OrvellaAppLibrarySidebarTest : public OrvellaAppSessionsFixture
{
protected:
    void SetUp() override
    {
        OrvellaAppSessionsFixture::SetUp();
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

namespace {

// A second of silence as a WAV file: enough for the import's file checks.
bool writeSilentWav(const QString &path)
{
    const QByteArray samples(32000, '\0');
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
    const QByteArray wav = "RIFF" + le32(quint32(36 + samples.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1)
                           + le32(16000) + le32(32000) + le16(2) + le16(16) + "data" + le32(quint32(samples.size())) + samples;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

struct DropOutcome
{
    bool enterAccepted = false;
    bool dropAccepted = false;
};

// A file manager's drag of `file` entering `target` and dropped there.
DropOutcome dropFile(QWidget *target, const QString &file)
{
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    const QPoint centre = target->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

// Picks a pane as the user does: a click on the outline's row, or for the settings, which have
// no row in the outline, Edit › Settings… by its shortcut in the active window.
void choosePane(LibraryView *view, const QString &row)
{
    if (row == QLatin1String("settings")) {
        QWidget *window = view->window();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Comma, Qt::ControlModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->pane() == core::LibraryWorkspacePane::settings; }, 5000))
            << "Ctrl+, opened the settings";
        return;
    }
    LibrarySidebarOutline *outline = view->findChild<LibrarySidebar *>()->outline();
    const QRect rect = outline->visualRect(outline->outlineModel()->indexOf(row));
    ASSERT_TRUE(rect.isValid()) << row.toStdString();
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, rect.center());
}

} // namespace

// Files dropped on the window import only where the window takes them: the sessions and
// speakers panes of an open library. Dropped on the settings, they are left alone.
TEST_F(OrvellaAppLibrarySidebarTest, FilesDroppedOnTheSettingsPaneAreNotImported)
{
    QTemporaryDir files;
    const QString wav = files.filePath(QStringLiteral("call.wav"));
    ASSERT_TRUE(writeSilentWav(wav));
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isLibraryReady(); }, 10000));
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    auto *detail = view->findChild<QWidget *>(QStringLiteral("library-detail-column"));
    ASSERT_TRUE(content && detail);
    int targeted = 0;
    QObject::connect(view->model(), &core::LibraryViewModel::isImportDropTargetedChanged, view,
                     [&] { targeted += view->model()->isImportDropTargeted() ? 1 : 0; });
    QSignalSpy importing(view->model(), &core::LibraryViewModel::isImportingChanged);

    choosePane(view, QStringLiteral("settings"));
    ASSERT_EQ(view->pane(), core::LibraryWorkspacePane::settings);
    for (QWidget *column : {content, detail}) {
        const DropOutcome outcome = dropFile(column, wav);
        EXPECT_FALSE(outcome.enterAccepted) << column->objectName().toStdString();
        EXPECT_FALSE(outcome.dropAccepted) << column->objectName().toStdString();
    }
    settle();
    EXPECT_EQ(targeted, 0) << "no drop banner over the settings";
    EXPECT_TRUE(importing.isEmpty()) << "nothing was imported";
    EXPECT_FALSE(view->model()->errorMessage().has_value()) << view->model()->errorMessage().value_or(QString()).toStdString();

    // The speakers pane takes the same drop (the file goes to the sessions).
    choosePane(view, QStringLiteral("smart:speakers:all"));
    ASSERT_EQ(view->pane(), core::LibraryWorkspacePane::speakers);
    const DropOutcome taken = dropFile(content, wav);
    EXPECT_TRUE(taken.enterAccepted);
    EXPECT_TRUE(taken.dropAccepted);
    EXPECT_EQ(targeted, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !importing.isEmpty(); }, 10000)) << "the drop started an import";
    view->model()->cancelActiveImportBatch();
}

// The space bar plays or pauses the open session only in the sessions pane; with a session still
// open behind the speakers or the settings it reaches the focused control as usual.
TEST_F(OrvellaAppLibrarySidebarTest, SpaceTogglesPlaybackOnlyInTheSessionsPane)
{
    const QString id = fill(1).constFirst();

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 1; }, 10000));
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    LibrarySidebarOutline *outline = view->findChild<LibrarySidebar *>()->outline();
    int toggles = 0;
    QObject::connect(view, &LibraryView::playbackRequestChanged, view, [&] {
        if (view->playbackRequest() && view->playbackRequest()->command == SessionViewerPlaybackCommand::toggle())
            ++toggles;
    });
    struct Watch : QObject
    {
        bool reached = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Space)
                reached = true;
            return false;
        }
    };

    int expectedToggles = 0;
    for (const QString &row : {QStringLiteral("smart:speakers:all"), QStringLiteral("settings")}) {
        SCOPED_TRACE(row.toStdString());
        // In the sessions pane with the session open, the space bar is the player's (the outline
        // has the focus; the key never reaches it).
        choosePane(view, QStringLiteral("smart:sessions:all"));
        view->model()->selectSessions({id});
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->primarySessionId() == id; }, 5000));
        outline->setFocus();
        Watch inSessions;
        outline->installEventFilter(&inSessions);
        QTest::keyClick(outline, Qt::Key_Space);
        outline->removeEventFilter(&inSessions);
        EXPECT_EQ(toggles, ++expectedToggles) << "the space bar plays in the sessions pane";
        EXPECT_FALSE(inSessions.reached);

        // Another pane with the session still open behind it: the key is the focused outline's.
        choosePane(view, row);
        settle();
        ASSERT_NE(view->pane(), core::LibraryWorkspacePane::sessions);
        ASSERT_EQ(view->model()->primarySessionId(), id) << "the session stays open behind the pane";
        outline->setFocus();
        Watch elsewhere;
        outline->installEventFilter(&elsewhere);
        QTest::keyClick(outline, Qt::Key_Space);
        outline->removeEventFilter(&elsewhere);
        EXPECT_EQ(toggles, expectedToggles) << "no playback toggle";
        EXPECT_TRUE(elsewhere.reached) << "the focused outline got the key";
    }
}

namespace {

class OrvellaAppLibraryNotSetUpTest : public OrvellaAppSessionsFixture
{
protected:
    void SetUp() override
    {
        OrvellaAppSessionsFixture::SetUp();
        startApp({.trayAvailable = true, .librarySetUp = false});
    }
};

} // namespace

// Before the library is open the window imports nothing: a drop is refused in every pane.
TEST_F(OrvellaAppLibraryNotSetUpTest, FilesDroppedBeforeTheLibraryIsOpenAreNotImported)
{
    QTemporaryDir files;
    const QString wav = files.filePath(QStringLiteral("call.wav"));
    ASSERT_TRUE(writeSilentWav(wav));
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    settle();
    ASSERT_FALSE(view->isLibraryReady());
    ASSERT_EQ(view->pane(), core::LibraryWorkspacePane::sessions);
    QSignalSpy targeted(view->model(), &core::LibraryViewModel::isImportDropTargetedChanged);
    for (const char *name : {"library-content-column", "library-detail-column"}) {
        auto *column = view->findChild<QWidget *>(QLatin1String(name));
        ASSERT_NE(column, nullptr) << name;
        const DropOutcome outcome = dropFile(column, wav);
        EXPECT_FALSE(outcome.enterAccepted) << name;
        EXPECT_FALSE(outcome.dropAccepted) << name;
    }
    EXPECT_TRUE(targeted.isEmpty());
}
