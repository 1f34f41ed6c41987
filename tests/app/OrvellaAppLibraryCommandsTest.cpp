// The library window's commands and guidance as the application installs them, over the
// production application state and a library in a temporary folder: the window's menus carry the
// application's actions, the Go menu and its digits follow the session list, the sidebar labels
// the items the Ctrl+Shift jumps select, the toolbar searches; an empty library shows the
// onboarding, and a library that is not open the setup notice.
#include "OrvellaAppLibraryFixture.h"
#include "support/AwaitTask.h"
#include "support/IndexStatements.h"

#include "app/SpeakerServices.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/LibraryViewModel.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "library/EmptyLibraryOnboarding.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryFolderRepairSheet.h"
#include "library/LibraryMenuBar.h"
#include "library/LibraryNotices.h"
#include "library/LibrarySearchField.h"
#include "library/LibraryToolbar.h"
#include "library/LibraryView.h"
#include "library/SessionViewerCommands.h"
#include "menubar/SupportBundleCommands.h"
#include "menubar/UpdaterController.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "sidebar/LibrarySidebar.h"
#include "sidebar/LibrarySidebarOutline.h"
#include "sidebar/LibrarySidebarOutlineModel.h"
#include "viewer/NativeTranscriptTextView.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/SessionViewerWindow.h"
#include "viewer/TranscriptScrollView.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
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

// Every test starts the application itself through startApp, with the options it needs, then fills
// the library through a SessionService and drives the window with keys, clicks and actions.
// Results are read from the view's model, the application state or the store, mostly by waiting on
// a condition, because the window follows the library asynchronously.
class OrvellaAppLibraryCommandsTest : public OrvellaAppLibraryFixture
{
protected:
    // Replaces the inherited SetUp without calling it; it only checks that a session bus is there.
    // A fatal failure at this point makes GoogleTest skip the test body, so the missing bus is
    // reported once and not as a row of timeouts.
    void SetUp() override { ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside scripts/test-session.sh"; }
};

} // namespace

TEST_F(OrvellaAppLibraryCommandsTest, TheWindowCarriesTheApplicationsMenusItsToolbarAndItsJumpsReachTheSidebar)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    // Built on the application's own index and security manager, so what the test writes lands in
    // the library that the window shows.
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    const core::LibraryFolder work = awaitTask(store.createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    for (int i = 0; i < 2; ++i) {
        // The two sessions start a day apart, on 1 and 2 March, so they have distinct places in a
        // list ordered by time.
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
    // The window loads its sessions after opening, so the checks that depend on them start only
    // when both have arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 2; }, 10000));
    auto *menuBar = view->findChild<LibraryMenuBar *>();
    ASSERT_NE(menuBar, nullptr) << "the application installs the window's commands";

    // The application's own actions are in the window's menus, where this desktop puts them:
    // Quit ends File, Settings ends Edit, About ends Help; no menu is named after the program.
    auto menu = [&](const char *name) { return view->menuBar()->findChild<QMenu *>(QLatin1String(name)); };
    // All three menus must exist before the checks below dereference them; a missing one ends the
    // test here instead of crashing it.
    ASSERT_TRUE(menu("library-file-menu") && menu("library-help-menu") && menu("library-edit-menu"));
    EXPECT_EQ(menu("library-application-menu"), nullptr);
    for (QAction *title : view->menuBar()->actions())
        EXPECT_NE(title->text(), QStringLiteral("Orvella"));
    // constLast() checks the position as well as the presence: an entry added after Quit would
    // fail this, where contains() would still pass.
    EXPECT_EQ(menu("library-file-menu")->actions().constLast(), menuBar->quitAction());
    EXPECT_EQ(menuBar->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    const QList<QAction *> edit = menu("library-edit-menu")->actions();
    EXPECT_EQ(edit.constLast(), app->settingsAction());
    EXPECT_EQ(app->settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_TRUE(edit.contains(view->undoManager()->undoAction()));
    const QList<QAction *> help = menu("library-help-menu")->actions();
    EXPECT_TRUE(help.contains(app->sendFeedbackAction()));
    EXPECT_TRUE(help.contains(app->supportBundleCommands()->submitAction()));
    EXPECT_TRUE(help.contains(app->supportBundleCommands()->exportAction()));
    EXPECT_TRUE(help.contains(app->checkForUpdatesAction()));
    EXPECT_EQ(help.constLast(), app->aboutAction());
    EXPECT_TRUE(menu("library-help-menu")->toolTipsVisible());
    UpdaterController *updater = app->updaterController();
    ASSERT_NE(updater, nullptr);
    // A build without an update feed does not offer the check (its Updates settings say why).
    EXPECT_EQ(app->checkForUpdatesAction()->isVisible(), updater->hasUpdateFeed());

    // With the focus in the window, the Go menu lists the sessions in the list's order.
    QWidget *window = view->window();
    // Shortcuts and focus changes depend on the window being active, and activation is granted
    // asynchronously by the window system, hence the wait on the next line.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    content->setFocusPolicy(Qt::StrongFocus);
    content->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 2; }, 5000));
    // The expected titles are taken from the model's own order and not written out, so this checks
    // that menu and list agree without fixing which session comes first.
    QStringList expected;
    for (const core::LibrarySession &session : view->model()->filteredSessions())
        expected.append(*session.title);
    // Only visible actions are collected, so jump entries hidden for lack of a session do not
    // count as a mismatch.
    QStringList shown;
    for (QAction *action : menuBar->sessionViewerCommands()->sessionJumpActions())
        if (action->isVisible())
            shown.append(action->text());
    EXPECT_EQ(shown, expected);
    // The digits count from one and the list from zero, so Ctrl+2 must select the session at index
    // 1.
    QTest::keyClick(content, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(view->model()->primarySessionId(), view->model()->filteredSessions().at(1).id);

    // The sidebar labels the jump items: Ctrl+Shift+3 is the folder "Work".
    auto *sidebar = view->findChild<LibrarySidebar *>();
    ASSERT_NE(sidebar, nullptr);
    // Puts the sidebar in the state it has while the modifier is held, without a real key press;
    // the shortcut label is read in this state and the state is taken back afterwards.
    sidebar->setCommandHeld(true);
    // Rows are found by a composed key: the kind, the folder's domain and its id. The id comes
    // from the created folder, so the lookup does not depend on the row's position.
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
    // The search text is expected at once, while the narrowed list is waited for. Of "Meeting 1"
    // and "Meeting 2" only the first contains the typed text, so one session must remain.
    EXPECT_EQ(view->model()->sessionSearchText(), QStringLiteral("Meeting 1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 5000));
}

// The desktop's keys for the Edit menu, with the focus in the sidebar: F2 renames the selected
// session in its row, Delete asks to delete it.
TEST_F(OrvellaAppLibraryCommandsTest, F2RenamesAndDeleteDeletesTheSelectedSession)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    const QDateTime startedAt(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC);
    core::LibrarySession session;
    session.id = awaitTask(store.createSession(startedAt));
    session.title = QStringLiteral("Meeting 1");
    session.startedAt = startedAt;
    session.duration = 60;
    awaitTask(store.saveSession(session, {}));
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 10000));
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The selection is made in the model while the focus goes to the sidebar. The keys below
    // therefore reach a widget other than the session list and must still act on the selected
    // session.
    view->model()->selectSessions({session.id});
    auto *sidebar = view->findChild<LibrarySidebar *>();
    ASSERT_NE(sidebar, nullptr);
    sidebar->outline()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar->outline()->hasFocus(); }, 5000));

    QTest::keyClick(sidebar->outline(), Qt::Key_F2);
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    // The editor is recognised by three things together: it has the focus, it lies in the content
    // column, and it holds the session's title. Any other line edit, such as the search field,
    // does not satisfy this.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        return editor && content->isAncestorOf(editor) && editor->text() == QStringLiteral("Meeting 1");
    }, 5000)) << "F2 opens the row's title editor";
    // Leaves the title editor without submitting a new title, so the session is unchanged for the
    // second half of the test.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);

    // Delete typed in a line edit would only remove text, so the focus must be back in the sidebar
    // before the key is sent.
    sidebar->outline()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar->outline()->hasFocus(); }, 5000));
    // Fixes the state before the key press; otherwise a confirmation already showing would let the
    // check after Delete pass.
    EXPECT_FALSE(view->model()->showDeleteConfirmation());
    QTest::keyClick(sidebar->outline(), Qt::Key_Delete);
    // The test ends with the question open. It checks that Delete asks, not what follows from an
    // answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->model()->showDeleteConfirmation(); }, 5000)) << "Delete asks to delete the session";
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
    // The button is required before its text is read and it is clicked further down.
    ASSERT_NE(notice->button(), nullptr);
    // The notice says what the application state says.
    const std::optional<QString> error = app->appState()->libraryInitializationError();
    // Whether opening ended in an error is not fixed by the test. With an error the button offers
    // Retry and the label carries that error; without one they read Continue and the standard
    // sentence.
    EXPECT_EQ(notice->button()->text(), error ? QStringLiteral("Retry") : QStringLiteral("Continue"));
    EXPECT_EQ(notice->textLabel()->text(), error.value_or(QStringLiteral("The encrypted library is not open yet.")));
    // Raised by hand so that the click has something to lower. The flag is read straight after
    // click(), so it has to fall within the click itself and not later.
    app->appState()->setShouldShowMasterCarriageWait(true);
    notice->button()->click();
    EXPECT_FALSE(app->appState()->shouldShowMasterCarriageWait());
}

TEST_F(OrvellaAppLibraryCommandsTest, AnOpenEmptyLibraryShowsTheOnboarding)
{
    // The wait in the start options matters here: while the library is still closed, the window
    // would have reason to show the setup notice instead.
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<EmptyLibraryOnboardingView *>() != nullptr; }, 10000))
        << "the application places the onboarding in the empty library's detail";
    // The two views exclude each other: once the onboarding is there, no setup notice may remain
    // anywhere in the window.
    EXPECT_EQ(view->findChild<LibrarySetupNotice *>(), nullptr);
    auto *onboarding = view->findChild<EmptyLibraryOnboardingView *>();
    EXPECT_EQ(onboarding->startListeningButton()->text(), QStringLiteral("Start Listening"));
}

TEST_F(OrvellaAppLibraryCommandsTest, UnreadableFoldersAreRepairedFromTheRecoveryNotice)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    AppState *state = app->appState();
    core::SessionService store(state->sessionIndex(), state->speakerServices()->securityManager());
    // A sound folder beside the damaged one, so the table that is checked and repaired holds more
    // than the orphan.
    const core::LibraryFolder work = awaitTask(store.createFolder(QStringLiteral("Work"), std::nullopt, core::LibraryFolderDomain::sessions));
    // A folder that lost its parent, written as a damaged program would have left it.
    test::executeOnIndex(state->sessionIndex()->dataDirectory(),
                         state->speakerServices()->securityManager()->deriveKey(core::SessionIndex::keyContext()),
                         "INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES('orphan', 'Orphan', 'gone', 1, 'sessions')");
    // What the library's opening finds in such a table.
    state->refreshFolderRepairAvailability(awaitTask(store.foldersNeedingRepair()));
    // The inserted row names the parent 'gone', which no folder has as its id. The library was
    // already open when the row was written, so the test hands the finding to the state itself;
    // this confirms that it raised the flag before the window is opened.
    ASSERT_TRUE(state->libraryRecoveryHasMissingFolderKeys());

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<LibraryRecoveryNotice *>() != nullptr; }, 10000));
    auto *notice = view->findChild<LibraryRecoveryNotice *>();
    // The notice can exist before its repair button is shown, so the button's visibility is waited
    // for separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->repairButton()->isVisible(); }, 5000));
    notice->repairButton()->click();

    LibraryFolderRepairSheet *sheet = nullptr;
    // The sheet is looked up again on every poll and kept in the outer variable for the steps
    // below. Waiting for the preview state matters, because confirming belongs to that state and
    // not to the moment the sheet appears.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        sheet = view->findChild<LibraryFolderRepairSheet *>();
        return sheet && sheet->state() == LibraryFolderRepairSheet::State::preview;
    }, 10000));
    sheet->findChild<QPushButton *>(QStringLiteral("confirm-folder-repair"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->state() == LibraryFolderRepairSheet::State::done; }, 10000));

    // Nothing needs repair now: the flags fall and the notice goes.
    EXPECT_FALSE(state->libraryRecoveryHasMissingFolderKeys());
    EXPECT_FALSE(state->libraryRecoveryNeedsAttention());
    // The flags above are read directly because they must already be down when the sheet reports
    // done; the notice is waited for, as its removal from the window may come later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->findChild<LibraryRecoveryNotice *>() == nullptr; }, 5000));
    // Asks the store once more, so the test does not rest on the state's flags alone: the folder
    // table itself must have nothing left to repair.
    EXPECT_TRUE(awaitTask(store.foldersNeedingRepair()).isEmpty());
    Q_UNUSED(work);
}

TEST_F(OrvellaAppLibraryCommandsTest, TheOpenSessionsTimelineEditsRunFromTheEditMenuAndTheToolbar)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    // Two sessions with word timing and kept audio, so their timelines can be edited.
    QStringList ids;
    for (int i = 0; i < 2; ++i) {
        const QDateTime startedAt(QDate(2025, 3, 1 + i), QTime(10, 0), Qt::UTC);
        const QString id = awaitTask(store.createSession(startedAt));
        core::LibrarySession session;
        session.id = id;
        session.title = QStringLiteral("Meeting %1").arg(i + 1);
        session.startedAt = startedAt;
        session.duration = 60;
        QList<core::TranscriptEntry> entries;
        // Three entries start at 0, 20 and 40 seconds and last four seconds each, which leaves
        // gaps between them inside the 60 second session.
        for (int s = 0; s < 3; ++s) {
            core::TranscriptEntry entry;
            entry.id = s + 1;
            entry.timestamp = startedAt.addSecs(s * 20);
            entry.source = core::AudioSource::systemAudio;
            entry.phase = core::TranscriptEntryPhase::final;
            entry.start = s * 20.0;
            entry.duration = 4;
            entry.text = QStringLiteral("point %1 agreed").arg(s + 1);
            // The words fill their entry exactly. For s = 1 they run from 20 to 21, 21 to 22 and
            // 22 to 24, matching the start of 20 and the duration of 4.
            entry.words = {{QStringLiteral("point"), s * 20.0, s * 20.0 + 1}, {QString::number(s + 1), s * 20.0 + 1, s * 20.0 + 2},
                           {QStringLiteral("agreed"), s * 20.0 + 2, s * 20.0 + 4}};
            entries.append(entry);
        }
        awaitTask(store.saveSession(session, entries));
        // 16000 float samples for each of the 60 seconds, 3840000 zero bytes in all, so the audio
        // is as long as the session's stated duration.
        awaitTask(store.writeRetainedAudio(id, QByteArray(60 * 16000 * int(sizeof(float)), '\0')));
        ids << id;
    }

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 2; }, 10000));
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    auto openSession = [&](const QString &id) -> SessionViewerContent * {
        // The wanted id is set before the open request, so that it is there when the request is
        // handled.
        app->appState()->pendingLibrarySessionIds = {id};
        app->appState()->setShouldOpenLibrary(true);
        SessionViewerContent *viewer = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                // The viewer is searched for on each poll, since opening another session may
                // replace it. The id tells the new viewer from the previous one, and hasAudio()
                // holds the test back until the audio has loaded, which the timeline edits need.
                viewer = view->findChild<SessionViewerContent *>();
                return viewer && viewer->sessionId() == id && viewer->model() && viewer->model()->hasAudio();
            },
            10000);
        return shown ? viewer : nullptr;
    };
    SessionViewerContent *viewer = openSession(ids.at(0));
    ASSERT_NE(viewer, nullptr);
    SessionViewerViewModel *model = viewer->model();
    // A precondition for all that follows: if the session could not be edited, the disabled
    // actions further down would say nothing about focus or selection.
    ASSERT_TRUE(model->canMutateTimeline());

    // The toolbar shows the viewer's five edits.
    auto *toolbar = view->findChild<LibraryToolbar *>();
    ASSERT_NE(toolbar, nullptr);
    // Counts the matching widgets instead of finding the first, so a button installed twice fails
    // as surely as a missing one.
    auto toolbarButtons = [&](const QString &name) { return toolbar->findChildren<QWidget *>(name).size(); };
    for (const char *name : {"timeline-split-at-playhead", "timeline-keep-before-playhead", "timeline-keep-after-playhead",
                             "timeline-remove-selection", "timeline-trim-to-selection"})
        EXPECT_EQ(toolbarButtons(QLatin1String(name)), 1) << name;
    auto *removeButton = toolbar->findChild<QWidget *>(QStringLiteral("timeline-remove-selection"));
    EXPECT_EQ(removeButton->accessibleName(), QStringLiteral("Remove Selection"));
    EXPECT_FALSE(removeButton->isEnabled()) << "no selection yet";

    // The Edit menu sees the viewer's value only while the focus is inside the viewer.
    SessionViewerCommands *edit = view->findChild<LibraryMenuBar *>()->sessionViewerCommands();
    // The selection covers 10 to 20 seconds and the playhead stands at 30, outside it. Both kinds
    // of edit, by selection and by playhead, therefore have something to work on.
    model->selectTimeRange({10, 20});
    model->seekPlayback(30);
    viewer->transcriptPane()->textView()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->isAncestorOf(QApplication::focusWidget()); }, 5000));
    EXPECT_TRUE(edit->removeSelectionAction()->isEnabled());
    EXPECT_TRUE(edit->trimToSelectionAction()->isEnabled());
    EXPECT_TRUE(edit->keepBeforePlayheadAction()->isEnabled());
    EXPECT_TRUE(edit->setSelectionStartAction()->isEnabled());
    EXPECT_TRUE(edit->splitAtPlayheadAction()->isEnabled());
    EXPECT_TRUE(removeButton->isEnabled());

    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    content->setFocusPolicy(Qt::StrongFocus);
    content->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer->isAncestorOf(QApplication::focusWidget()); }, 5000));
    // Selection and playhead are unchanged since the checks above; only the focus has moved to the
    // content column. The actions being disabled now is thus due to the focus alone.
    EXPECT_FALSE(edit->removeSelectionAction()->isEnabled());
    EXPECT_FALSE(edit->keepBeforePlayheadAction()->isEnabled());

    // Edit > Remove Selection stores the range; Edit > Undo takes it back.
    viewer->transcriptPane()->textView()->setFocus();
    // Returning the focus to the transcript makes the viewer's value available to the menu again.
    // The wait is needed because triggering a disabled action does nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->removeSelectionAction()->isEnabled(); }, 5000));
    edit->removeSelectionAction()->trigger();
    // Reads the excluded ranges back from the store, so the edit counts only once it has been
    // saved and not when the viewer merely shows it.
    auto stored = [&](const QString &id) { return awaitTask(store.fetchSpeakerPresentationSnapshot(id)).exclusionRanges; };
    // Both conditions are needed: the range may be stored while the edit is still finishing, and
    // an edit that has not begun also reports nothing in progress.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isTimelineMutationInProgress() && !stored(ids.at(0)).isEmpty(); }, 10000));
    EXPECT_EQ(stored(ids.at(0)), (core::SessionExclusionRanges{{10, 20}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->undoManager()->undoAction()->isEnabled(); }, 5000));
    view->undoManager()->undoAction()->trigger();
    // Undo is a timeline edit of its own, so it is awaited in the same way, this time until the
    // stored ranges are empty. That also gives the toolbar edit below a clean start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isTimelineMutationInProgress() && stored(ids.at(0)).isEmpty(); }, 10000));

    // The toolbar's own item runs the same edit.
    model->selectTimeRange({40, 50});
    // A range different from the first one, 40 to 50 instead of 10 to 20, so a leftover of the
    // undone edit could not pass for the result of this one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return removeButton->isEnabled(); }, 5000));
    QTest::mouseClick(removeButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isTimelineMutationInProgress() && !stored(ids.at(0)).isEmpty(); }, 10000));
    EXPECT_EQ(stored(ids.at(0)), (core::SessionExclusionRanges{{40, 50}}));

    // Another session's viewer replaces this one's items.
    viewer = openSession(ids.at(1));
    ASSERT_NE(viewer, nullptr);
    // A count of exactly one covers both failures of a change of viewer: the old viewer's item
    // left beside the new one, and no item installed at all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toolbarButtons(QStringLiteral("timeline-remove-selection")) == 1; }, 5000));
    EXPECT_EQ(toolbarButtons(QStringLiteral("timeline-split-at-playhead")), 1);

    // Edit > Split at Playhead makes two sessions of the one shown.
    viewer->model()->seekPlayback(30);
    viewer->transcriptPane()->textView()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->splitAtPlayheadAction()->isEnabled(); }, 5000));
    edit->splitAtPlayheadAction()->trigger();
    // There were two sessions, and the one shown becomes two, so three are expected. The first
    // session's edits do not change this number.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->sessions().size() == 3; }, 15000));
}

TEST_F(OrvellaAppLibraryCommandsTest, TheImportPanelBlocksTheWindowBehindItAndOpensWhereTheLastImportCameFrom)
{
    QTemporaryDir recordings;
    ASSERT_TRUE(recordings.isValid());
    // The settings are created and filled before startApp, so the remembered folder is already
    // there when the application starts.
    defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));
    defaults->setValue(LibraryCommands::lastImportFolderKey(), recordings.path());
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    const QString id = awaitTask(store.createSession(QDateTime(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC)));
    core::LibrarySession session;
    session.id = id;
    session.title = QStringLiteral("Standup");
    session.startedAt = QDateTime(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC);
    session.duration = 60;
    awaitTask(store.saveSession(session, {}));

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 10000));
    QWidget *window = view->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto *content = view->findChild<QWidget *>(QStringLiteral("library-content-column"));
    content->setFocusPolicy(Qt::StrongFocus);
    content->setFocus();
    LibraryCommands *commands = view->findChild<LibraryMenuBar *>()->libraryCommands();
    // The import command has to be enabled first, or the key press below would open nothing and
    // the failure would look like a missing panel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return commands->importAction()->isEnabled(); }, 5000));

    // Ctrl+I opens the panel, in the folder the last import came from.
    QTest::keyClick(content, Qt::Key_I, Qt::ControlModifier);
    QFileDialog *panel = nullptr;
    // The panel is a window of its own and not a child to be found in the library view, so the
    // top-level widgets are searched by object name. It must also be visible, not just created.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == QLatin1String("openFilesPanel") && top->isVisible())
                panel = qobject_cast<QFileDialog *>(top);
        }
        return panel != nullptr;
    }, 5000));
    // Both paths are made canonical because a temporary folder may be reached through a symbolic
    // link, and the two spellings would then differ for the same folder.
    EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(recordings.path()).canonicalPath());
    EXPECT_EQ(panel->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), panel);

    // Behind it, a click on the Edit menu opens no menu and a click on a row selects nothing.
    QMenuBar *bar = view->menuBar();
    QMenu *editMenu = bar->findChild<QMenu *>(QStringLiteral("library-edit-menu"));
    ASSERT_NE(editMenu, nullptr);
    // The geometry of a menu title is given in the menu bar's coordinates. It is mapped to the
    // window because the click below is aimed at the window.
    const QPoint editItem = bar->mapTo(window, bar->actionGeometry(editMenu->menuAction()).center());
    // The click goes to the window handle and not to the menu bar widget, so it takes Qt's normal
    // path for window input, where a modal dialog blocks it. Sent straight to the widget, it could
    // pass by the very block being tested.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, editItem);
    settle();
    EXPECT_FALSE(editMenu->isVisible()) << "a menu command behind the import panel";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    auto *list = view->findChild<QAbstractItemView *>(QStringLiteral("session-list"));
    ASSERT_NE(list, nullptr);
    const QRect row = list->visualRect(list->model()->index(0, 0));
    // An invalid rectangle would put the click somewhere other than on the row, and the empty
    // selection below would then prove nothing.
    ASSERT_TRUE(row.isValid());
    // visualRect() is relative to the list's viewport, so the point is mapped from there, not from
    // the list itself.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, list->viewport()->mapTo(window, row.center()));
    settle();
    EXPECT_TRUE(view->model()->selectedSessionIds().isEmpty()) << "a click on a row behind the import panel";

    panel->reject();
    // The modal state must have ended before the last check, so that the library is looked at
    // after the cancellation has taken effect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == nullptr; }, 5000));
    EXPECT_TRUE(view->model()->sessions().size() == 1) << "a cancelled panel imports nothing";
}

// A session heard only on the microphone names its person ("Me") in its row whether or not it is
// selected, as the viewer does; a session nobody is named in reads "Speakers". A speaker review
// saved later keeps the microphone's person among the names.
TEST_F(OrvellaAppLibraryCommandsTest, ARowNamesTheMicrophonesPersonWithoutBeingSelected)
{
    startApp({.trayAvailable = true, .waitUntilLibraryIsReady = true});
    core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
    // Stores a session with a single four second entry and returns its id. Apart from title and
    // day, the two sessions differ only in the audio source, so a difference in their rows comes
    // from that.
    auto save = [&](const QString &title, int day, core::AudioSource source) {
        const QDateTime startedAt(QDate(2025, 3, day), QTime(10, 0), Qt::UTC);
        core::LibrarySession session;
        session.id = awaitTask(store.createSession(startedAt));
        session.title = title;
        session.startedAt = startedAt;
        session.duration = 32;
        core::TranscriptEntry entry;
        entry.id = 1;
        entry.timestamp = startedAt;
        entry.source = source;
        entry.phase = core::TranscriptEntryPhase::final;
        entry.start = 0;
        entry.duration = 4;
        entry.text = QStringLiteral("Looks good to me.");
        awaitTask(store.saveSession(session, {entry}));
        return session.id;
    };
    const QString microphone = save(QStringLiteral("Notes to self"), 1, core::AudioSource::microphone);
    save(QStringLiteral("A talk nobody is named in"), 2, core::AudioSource::systemAudio);

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 2; }, 10000));
    auto *list = view->findChild<QAbstractItemView *>(QStringLiteral("session-list"));
    ASSERT_NE(list, nullptr);
    // Rows are found by title because the list's order is not part of this test. An unknown title
    // gives an invalid index, whose data is empty, so the prefix checks below fail instead of
    // crashing.
    auto rowOf = [&](const QString &title) {
        for (int row = 0; row < list->model()->rowCount(); ++row)
            if (list->model()->index(row, 0).data(Qt::DisplayRole).toString() == title)
                return list->model()->index(row, 0);
        return QModelIndex();
    };
    auto described = [&](const QString &title) { return rowOf(title).data(Qt::AccessibleDescriptionRole).toString(); };
    // Confirms the condition in the test's name: with nothing selected, the names in the rows
    // cannot come from a session being opened in the viewer.
    EXPECT_TRUE(view->model()->selectedSessionIds().isEmpty());
    // Only the beginning is compared, with the comma that ends the name, since the rest of the
    // description is not this test's concern. The comma also rules out a longer name that merely
    // starts with "Me".
    EXPECT_TRUE(described(QStringLiteral("Notes to self")).startsWith(QStringLiteral("Me, ")))
        << described(QStringLiteral("Notes to self")).toStdString();
    EXPECT_TRUE(described(QStringLiteral("A talk nobody is named in")).startsWith(QStringLiteral("Speakers, ")))
        << described(QStringLiteral("A talk nobody is named in")).toStdString();

    // A review that names nobody else leaves the microphone's person named.
    awaitTask(store.saveSpeakerAttributions(microphone, {}));
    // Read from the index and not from the row, because the claim is about what is stored. The
    // list must be exactly the one label "name:Me", so both a lost name and an added one keep the
    // wait from succeeding.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::optional<core::LibrarySession> stored = app->appState()->sessionIndex()->session(microphone);
        return stored && stored->speakerLabels == QStringList{QStringLiteral("name:Me")};
    }, 5000));
}
