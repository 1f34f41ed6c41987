// The library window made by the application over the production application state, a library
// in a temporary folder that the test fills through the core: it opens as the tray's "Show
// Library" opens it, loads once the library is ready, reads the library's counts and sizes in
// its footer, follows a route handed to the application and, without a tray, carries the
// tray's rows in its own menu bar. Its exports ask where to write through the application's
// panels.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"
#include "support/InMemoryKeychainStorage.h"
#include "support/MCPTestClient.h"

#include "app/AppStateLibraryWindowModel.h"
#include "app/SpeakerServices.h"
#include "core/keys/BiometricSecurityManager.h"
#include "app/WindowRegistry.h"
#include "core/exporting/ExportFormat.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/GDPRComplianceService.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionService.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "library/LibraryView.h"
#include "library/LibraryWorkspaceRules.h"
#include "platform/SpeakerEmbeddingExtracting.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

using namespace orvella;
using namespace orvella::test;

namespace {

// Runs `task` on its own; `done` turns true when it has ended.
QCoro::Task<> runToEnd(QCoro::Task<> task, bool *done)
{
    co_await task;
    *done = true;
}

// The visible file panel of that object name, wherever it was opened.
QFileDialog *visiblePanel(const QString &objectName)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *panel = qobject_cast<QFileDialog *>(widget);
        if (panel && panel->objectName() == objectName && panel->isVisible())
            return panel;
    }
    return nullptr;
}

// A session of the large library: "Meeting <n>", an hour after the one before from 1 January
// 2024, with one line, "Agenda item <n> is settled.", or for the sessions that say the rare word
// a line with "Zanzibar".
core::LibrarySession largeLibrarySession(int i, const QString &id)
{
    core::LibrarySession session;
    session.id = id;
    session.title = QStringLiteral("Meeting %1").arg(i + 1);
    session.startedAt = QDateTime(QDate(2024, 1, 1), QTime(9, 0), Qt::UTC).addSecs(qint64(i) * 3600);
    session.duration = 120;
    return session;
}

QString largeLibraryLine(int i, bool saysTheWord)
{
    return saysTheWord ? QStringLiteral("The shipment reached Zanzibar on Tuesday.") : QStringLiteral("Agenda item %1 is settled.").arg(i + 1);
}

// The sessions of `through` (their transcripts written and encrypted) through the library's store.
QCoro::Task<QStringList> storeSessions(core::SessionService &store, QList<int> through, QSet<int> saying)
{
    QStringList made;
    for (const int i : through) {
        core::LibrarySession session = largeLibrarySession(i, QString());
        session.id = co_await store.createSession(session.startedAt);
        core::TranscriptEntry entry;
        entry.id = 1;
        entry.timestamp = session.startedAt;
        entry.phase = core::TranscriptEntryPhase::final;
        entry.duration = 2;
        entry.text = largeLibraryLine(i, saying.contains(i));
        // Appended, not braced: GCC cannot keep an initializer list's array in a coroutine frame.
        QList<core::TranscriptEntry> entries;
        entries.append(entry);
        co_await store.saveSession(session, std::move(entries));
        made << session.id;
    }
    co_return made;
}

class OrvellaAppLibraryWindowTest : public OrvellaAppSessionsFixture
{
protected:
    void start(bool trayAvailable)
    {
        startApp({.trayAvailable = trayAvailable, .waitUntilLibraryIsReady = true});
    }

    QLabel *footer() const
    {
        LibraryView *view = app->libraryView();
        return view ? view->findChild<QLabel *>(QStringLiteral("library-status-text")) : nullptr;
    }
};

} // namespace

TEST_F(OrvellaAppLibraryWindowTest, ShowLibraryOpensTheWindowWhoseFooterReadsTheLibrarysCountAndSize)
{
    start(true);
    const QStringList ids = fill(3);
    ASSERT_EQ(app->libraryView(), nullptr);

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr) << "the library scene's content is the library window";
    EXPECT_EQ(view->window(), app->windows()->window(QStringLiteral("library")));
    EXPECT_TRUE(view->isLibraryReady());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 3; }, 10000));
    settle();
    const qint64 transcripts = view->model()->totalTranscriptSize();
    ASSERT_GT(transcripts, 0);
    EXPECT_EQ(footer()->text(), QStringLiteral("3 sessions - %1").arg(libraryByteCount(transcripts, view->locale())));
    EXPECT_TRUE(footer()->isVisible());

    // A session written afterwards (a recording saved) reaches the open window.
    fill(1);
    center.post(NotificationNames::sessionDataDidChange());
    ASSERT_TRUE(QTest::qWaitFor([&] { return footer()->text().startsWith(QStringLiteral("4 sessions - ")); }, 10000));

    // A notification's route: the application hands the session to the window.
    app->appState()->pendingLibrarySessionIds = {ids.at(1)};
    app->appState()->setShouldOpenLibrary(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->primarySessionId() == ids.at(1); }, 5000));
    EXPECT_FALSE(app->libraryRouteDelivery().route) << "the window took the route";
}

TEST_F(OrvellaAppLibraryWindowTest, WithoutATrayTheLoadedWindowCarriesTheRecordingMenu)
{
    start(false);
    QWidget *window = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(window, nullptr);
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    QMenu *menu = app->libraryWindowTrayMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(view->menuBar()->actions().contains(menu->menuAction())) << "in the window's own menu bar";
    EXPECT_EQ(window->findChildren<QMenuBar *>().size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return footer() && footer()->text().startsWith(QStringLiteral("0 sessions")); }, 10000));
}

TEST_F(OrvellaAppLibraryWindowTest, ExportsFromTheWindowsModelAskThroughTheApplicationsPanels)
{
    start(true);
    fill(1);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    core::LibraryViewModel *model = view->model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->sessions().size() == 1; }, 10000));
    const core::LibrarySession session = model->sessions().constFirst();

    struct Case {
        const char *name;
        std::function<QCoro::Task<>()> request;
        QString panelName;
        QFileDialog::FileMode fileMode;
    };
    const Case cases[] = {
        {"one session", [&] { return model->exportSession(session, core::ExportFormat::markdown); },
         QStringLiteral("saveFilePanel"), QFileDialog::AnyFile},
        {"the whole library", [&] { return model->exportFolder(std::nullopt, core::ExportFormat::markdown); },
         QStringLiteral("chooseDirectoryPanel"), QFileDialog::Directory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        auto running = runToEnd(c.request(), &ended);
        QFileDialog *panel = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (panel = visiblePanel(c.panelName)) != nullptr || ended; }, 10000));
        ASSERT_NE(panel, nullptr) << "the export ended without a panel: "
                                  << model->errorMessage().value_or(QStringLiteral("(no error)")).toStdString();
        EXPECT_EQ(panel->fileMode(), c.fileMode);
        EXPECT_FALSE(ended) << "the export waits for an answer";

        panel->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000));
        EXPECT_EQ(model->errorMessage(), std::nullopt) << "a cancelled panel reports nothing";
        settle();
        EXPECT_EQ(visiblePanel(c.panelName), nullptr);
    }
}

TEST_F(OrvellaAppLibraryWindowTest, TheWindowsModelHandsOutTheSpeakerServicesEmbeddingExtractor)
{
    start(true);
    const auto extractor = app->libraryWindowModel()->embeddingExtractor();
    ASSERT_NE(extractor, nullptr) << "new speakers can be created from the viewer";
    EXPECT_EQ(extractor, app->appState()->speakerServices()->embeddingExtractor());
    EXPECT_EQ(extractor->modelIdentifier(), QStringLiteral("orvella.voice-envelope-pitch.v2"));
}

TEST_F(OrvellaAppLibraryWindowTest, TheWindowsModelHandsOutTheStatesSpeakerIdentificationServices)
{
    start(true);
    AppStateLibraryWindowModel *windowModel = app->libraryWindowModel();
    ASSERT_NE(windowModel->pendingSpeakerConfirmationStore(), nullptr);
    EXPECT_EQ(windowModel->pendingSpeakerConfirmationStore(), app->appState()->pendingSpeakerConfirmationStore());

    // Each read is a new analysis over the stored audio, with the shipped turn finder.
    const auto first = std::dynamic_pointer_cast<const core::SessionDiarizationService>(windowModel->diarizationService());
    const auto second = std::dynamic_pointer_cast<const core::SessionDiarizationService>(windowModel->diarizationService());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->turnFinder(), nullptr);

    // The data-rights service is the library's own, opened with it.
    const auto rights = windowModel->gdprService();
    ASSERT_NE(std::dynamic_pointer_cast<core::GDPRComplianceService>(rights), nullptr);
    EXPECT_EQ(rights, app->appState()->speakerServices()->gdprService());

    // The speaker memory compares the extractor's own vectors: one of another length is refused.
    const auto memory = app->appState()->speakerServices()->memoryService();
    ASSERT_TRUE(memory->voiceModel().has_value());
    EXPECT_EQ(memory->voiceModel()->identifier, windowModel->embeddingExtractor()->modelIdentifier());
    EXPECT_THROW(awaitTask(memory->enrollSpeaker(QStringLiteral("Short"), {1.0f, 0.5f},
                                                 windowModel->embeddingExtractor()->modelIdentifier(), 10)),
                 core::VoiceSampleRejectedError);
}

TEST_F(OrvellaAppLibraryWindowTest, ASessionOpenedInTheWindowShowsTheViewerOverTheApplicationsServices)
{
    start(true);
    const QStringList ids = fill(2);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 2; }, 10000));

    app->appState()->pendingLibrarySessionIds = {ids.at(1)};
    app->appState()->setShouldOpenLibrary(true);
    SessionViewerContent *viewer = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            viewer = view->findChild<SessionViewerContent *>();
            return viewer && viewer->sessionId() == ids.at(1) && viewer->currentLayout() == SessionViewerContent::Layout::session;
        },
        10000));
    EXPECT_EQ(static_cast<QObject *>(viewer->model()), view->sessionViewerModel()) << "the window's model for its primary session";
    ASSERT_NE(view->undoManager(), nullptr);
    EXPECT_EQ(viewer->model()->undoManager(), view->undoManager()) << "timeline edits are filed with the window's Undo and Redo";
    auto *transcript = viewer->findChild<QTextEdit *>(QStringLiteral("session-viewer-transcript"));
    ASSERT_NE(transcript, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript->toPlainText().contains(QStringLiteral("Agenda item 2 is settled.")); }, 5000));
    EXPECT_TRUE(view->findChild<QWidget *>(QStringLiteral("library-detail-column"))->isAncestorOf(viewer));

    // The window's transcript search reaches the viewer.
    view->setTranscriptSearchText(QStringLiteral("no such words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript->toPlainText().isEmpty(); }, 5000));
    view->setTranscriptSearchText(QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !transcript->toPlainText().isEmpty(); }, 5000));

    // Another session replaces the viewer and its model; the old model is cleaned up.
    QPointer<QObject> firstModel = view->sessionViewerModel();
    app->appState()->pendingLibrarySessionIds = {ids.at(0)};
    app->appState()->setShouldOpenLibrary(true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            viewer = view->findChild<SessionViewerContent *>();
            return viewer && viewer->sessionId() == ids.at(0);
        },
        10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstModel.isNull(); }, 5000)) << "the old model was let go";
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript = viewer->findChild<QTextEdit *>(QStringLiteral("session-viewer-transcript")),
                                             transcript && transcript->toPlainText().contains(QStringLiteral("Agenda item 1")); },
                                5000));
}

// An agent deletes the session the open window shows: the window follows as it follows its own
// deletions. The row goes and the viewer leaves the deleted session.
TEST_F(OrvellaAppLibraryWindowTest, ASessionAnAgentDeletesLeavesTheOpenWindow)
{
    const QString socket = home.filePath(QStringLiteral("agent.socket"));
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true, .appStateEnvironment = [this, socket] {
                  AppState::Environment environment = productionAppState();
                  environment.mcpKeychain = std::make_shared<InMemoryKeychainStorage>();
                  core::MCPService::Options options;
                  options.socketPath = socket;
                  environment.mcpServiceOptions = options;
                  return environment;
              }});
    const QStringList ids = fill(3);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 3; }, 10000));
    app->appState()->pendingLibrarySessionIds = {ids.at(1)};
    app->appState()->setShouldOpenLibrary(true);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto *viewer = view->findChild<SessionViewerContent *>();
        return viewer && viewer->sessionId() == ids.at(1);
    }, 10000));

    AppState &state = *app->appState();
    state.setMCPServerEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.mcpService() && state.mcpService()->isRunning(); }, 20000));
    const core::MCPIssuedClientToken issued = awaitTask(state.mcpService()->issueClientToken(QStringLiteral("Cleaner")));
    state.mcpPermissionManager()->setAccessLevel(core::MCPClientAccessLevel::trusted,
                                                 *core::MCPClientIdentity::token(issued.clientID, issued.name));
    MCPTestClient agent(socket);
    ASSERT_TRUE(agent.connect());
    ASSERT_TRUE(agent.authenticate(issued.token).contains("result"));
    ASSERT_TRUE(agent.initialize().contains("result"));

    const QJsonObject deleted = agent.callTool(1, QStringLiteral("delete_session"), {{"sessionId", ids.at(1)}});
    ASSERT_FALSE(MCPTestClient::isToolError(deleted)) << MCPTestClient::toolText(deleted).toStdString();
    QElapsedTimer followed;
    followed.start();
    auto rows = [&] {
        QStringList shown;
        for (const core::LibrarySession &session : view->model()->sessions())
            shown.append(session.id);
        return shown;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rows().contains(ids.at(1)); }, 10000)) << "the deleted row stays";
    std::cout << "The window dropped the row " << followed.elapsed() << " ms after the agent's answer\n";
    EXPECT_EQ(rows(), (QStringList{ids.at(2), ids.at(0)}));
    EXPECT_NE(view->model()->primarySessionId(), std::optional<QString>(ids.at(1))) << "the window still shows the deleted session";
    // The user is told why the session closed, until they dismiss it.
    QLabel *notice = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        notice = view->findChild<QLabel *>(QStringLiteral("library-closed-session-notice-text"));
        return notice && notice->isVisible();
    }, 5000)) << "no notice of the closed session";
    EXPECT_TRUE(notice->text().contains(QStringLiteral("you had open was deleted elsewhere"))) << notice->text().toStdString();
    auto *dismiss = view->findChild<QPushButton *>(QStringLiteral("library-closed-session-notice-dismiss"));
    ASSERT_NE(dismiss, nullptr);
    EXPECT_FALSE(dismiss->accessibleName().isEmpty());
    QTest::mouseClick(dismiss, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->findChild<QWidget *>(QStringLiteral("library-closed-session-notice")); }, 5000))
        << "the notice stays after Dismiss";
    awaitTask(state.mcpService()->stop());
}

// Ctrl+F from the session list goes to the search field: the word typed and confirmed with
// Enter narrows the list to the sessions that hold it, as the agents' search finds them.
TEST_F(OrvellaAppLibraryWindowTest, CtrlFThenAWordAndEnterNarrowsTheSessionList)
{
    start(true);
    fill(3);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 3; }, 10000));
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    ASSERT_NE(content, nullptr);
    QWidget *list = nullptr;
    for (auto *each : content->findChildren<QAbstractItemView *>())
        if (each->isVisible())
            list = each;
    ASSERT_NE(list, nullptr);
    list->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, 5000));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr) << "Ctrl+F puts the focus in the search field, not "
                              << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Search sessions…"));
    QTest::keyClicks(field, QStringLiteral("settled 2"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 10000))
        << view->model()->filteredSessions().size() << " sessions listed";
    EXPECT_EQ(view->model()->filteredSessions().constFirst().title, QStringLiteral("Meeting 2"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return footer() && footer()->text().startsWith(QStringLiteral("1 session")); }, 5000));

    // Ctrl+F again selects what the field holds, so the next word replaces it.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(field->selectedText(), QStringLiteral("settled 2"));
}

// Settings (Ctrl+,), a setting clicked on and off, Back: Ctrl+F then searches the sessions again.
// The settings held the keyboard focus in the window's detail column, which is not the
// transcript's once the sessions are back.
TEST_F(OrvellaAppLibraryWindowTest, AfterAClickInSettingsAndBackCtrlFSearchesTheSessions)
{
    start(true);
    fill(3);
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 3; }, 10000));
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pane() == core::LibraryWorkspacePane::settings; }, 10000));
    QCheckBox *notifications = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        notifications = view->findChild<QCheckBox *>(QStringLiteral("showNotificationsSwitch"));
        return notifications && notifications->isVisible();
    }, 10000));
    // The category list first (the window's middle column), then the setting: the keyboard
    // focus moves into the detail column while the settings show.
    QAbstractItemView *categories = nullptr;
    for (auto *each : view->findChild<QWidget *>(QStringLiteral("library-content-column"))->findChildren<QAbstractItemView *>())
        if (each->isVisible())
            categories = each;
    ASSERT_NE(categories, nullptr);
    QTest::mouseClick(categories->viewport(), Qt::LeftButton, {}, categories->visualRect(categories->currentIndex()).center());
    ASSERT_EQ(view->pane(), core::LibraryWorkspacePane::settings);
    ASSERT_EQ(QApplication::focusWidget(), categories);
    for (int i = 0; i < 2; ++i)
        QTest::mouseClick(notifications, Qt::LeftButton, {}, QPoint(8, notifications->height() / 2));
    ASSERT_EQ(QApplication::focusWidget(), notifications);
    auto *back = view->findChild<QToolButton *>(QStringLiteral("library-settings-back"));
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pane() == core::LibraryWorkspacePane::sessions; }, 10000));
    EXPECT_FALSE(view->workspaceNavigation().transcriptFocused);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Search sessions…"));
    QTest::keyClicks(field, QStringLiteral("settled 2"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 10000))
        << view->model()->filteredSessions().size() << " sessions listed";
    EXPECT_EQ(view->model()->filteredSessions().constFirst().title, QStringLiteral("Meeting 2"));
}

// A library of 2,000 sessions in which a rare word is said in two transcripts only (in no title
// and no speaker's name): the word typed into the search field after Ctrl+F, then Enter, leaves
// those two rows in the list the user sees, whether the list or an open session's row had the
// focus before.
TEST_F(OrvellaAppLibraryWindowTest, TheSearchOfALargeLibraryFindsAWordSaidInTwoTranscriptsOnly)
{
    start(true);
    constexpr int count = 2000;
    const QSet<int> saying{137, 1642};
    // The sessions that say the word and the newest (the row opened below) go through the store,
    // transcripts and all; the others are written straight into the index in one transaction, as
    // the store writes their records and search text (through the store they took minutes).
    QSet<QString> expected;
    {
        const std::shared_ptr<core::SessionIndex> index = app->appState()->sessionIndex();
        const QByteArray master = app->appState()->speakerServices()->securityManager()->libraryMasterKey();
        QList<core::SessionRecordWrite> writes;
        for (int i = 0; i < count - 1; ++i) {
            if (saying.contains(i))
                continue;
            core::SessionRecordWrite write;
            write.session = largeLibrarySession(i, core::SessionIdentifier::format(largeLibrarySession(i, {}).startedAt));
            write.session.transcriptSize = 64;
            write.wrappedKey = core::EnvelopeCrypto::wrapDataKey(core::EnvelopeCrypto::generateDataKey(), master, write.session.id);
            write.transcriptText = largeLibraryLine(i, false);
            writes.append(write);
        }
        index->applySessionChange(writes, {});
        core::SessionService store(index, app->appState()->speakerServices()->securityManager());
        QList<int> through(saying.cbegin(), saying.cend());
        through.append(count - 1);
        const QStringList stored = awaitTask(storeSessions(store, through, saying));
        for (qsizetype i = 0; i < through.size(); ++i)
            if (saying.contains(through.at(i)))
                expected.insert(stored.at(i));
    }

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    ASSERT_NE(content, nullptr);
    const auto visibleList = [&]() -> QAbstractItemView * {
        for (auto *each : content->findChildren<QAbstractItemView *>())
            if (each->isVisible())
                return each;
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return visibleList() && visibleList()->model()->rowCount() == count; }, 60000))
        << (visibleList() ? visibleList()->model()->rowCount() : -1) << " rows listed";
    QAbstractItemView *list = visibleList();

    struct Case
    {
        const char *name;
        bool sessionOpen; // a row clicked first, so its session is open in the detail
    };
    for (const Case &each : {Case{"from the list", false}, Case{"with a session open", true}}) {
        SCOPED_TRACE(each.name);
        if (each.sessionOpen) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->primarySessionId().has_value(); }, 10000));
        } else {
            list->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, 5000));
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
        auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        ASSERT_NE(field, nullptr) << "Ctrl+F puts the focus in the search field";
        ASSERT_EQ(field->placeholderText(), QStringLiteral("Search sessions…"));
        QElapsedTimer answered;
        answered.start();
        QTest::keyClicks(field, QStringLiteral("zanzibar"));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() == 2; }, 30000))
            << list->model()->rowCount() << " rows listed";
        std::cout << "[ measure ] " << each.name << ": the list narrowed to 2 of " << count << " rows in "
                  << answered.elapsed() << " ms" << std::endl;
        QSet<QString> listed;
        for (const core::LibrarySession &session : view->model()->filteredSessions())
            listed.insert(session.id);
        EXPECT_EQ(listed, expected);
        EXPECT_TRUE(QTest::qWaitFor([&] { return footer() && footer()->text().startsWith(QStringLiteral("2 sessions")); }, 5000))
            << (footer() ? footer()->text().toStdString() : std::string("no footer"));
        // Still two once every answer has come in (none of the earlier prefixes wins late).
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->model()->isSearchingSessions(); }, 30000));
        settle();
        EXPECT_EQ(list->model()->rowCount(), 2);

        // Emptied, the field lists the whole library again.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount() == count; }, 30000))
            << list->model()->rowCount() << " rows listed";
    }
}
