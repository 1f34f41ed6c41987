// The application object over the production application state (a library in a temporary
// folder instead of the user's): every hook of the tray menu whose owner exists is set, and the
// tray shows what those owners report; the older-library export asks through the application's
// panels.
#include "OrvellaAppLibraryFixture.h"
#include "support/TestSession.h"

#include "app/AgentConsent.h"
#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateMenuBarModel.h"
#include "app/ImportProgressTracker.h"
#include "menubar/UpdaterController.h"
#include "platform/KeyboardShortcuts.h"
#include "protection/LegacyArchiveExportModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

using namespace orvella;
using namespace orvella::test;

namespace {

// These tests run the application on its production state and check the joints between the
// application object and the parts it connects. Some feed an owner directly, such as the import
// tracker or the shortcuts, and read the tray menu at once. Others start a coroutine that stops at
// a dialog, find that dialog among the top-level widgets, answer it as a user would and wait for
// the outcome. The application must be alive for the shortcut reset in TearDown, so that runs
// before the base class's.
class OrvellaAppProductionWiringTest : public OrvellaAppLibraryFixture
{
protected:
    void SetUp() override
    {
        // Checked before startApp() so that the message names the missing bus as the cause.
        if (!QDBusConnection::sessionBus().isConnected())
            ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
        startApp();
    }

    void TearDown() override
    {
        // The guards cover a SetUp that ended before the application existed, since GoogleTest
        // still calls TearDown then. The reset puts the default shortcuts back, so that a shortcut
        // set or cleared by one test does not carry over to the next.
        if (app && app->appState() && app->appState()->keyboardShortcuts())
            app->appState()->keyboardShortcuts()->reset(KeyboardShortcutNames::all());
        OrvellaAppLibraryFixture::TearDown();
    }

    // Looks the row up anew on each call and returns null when it is absent, which is how the
    // tests check that a line has gone.
    QAction *row(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }
};

} // namespace

TEST_F(OrvellaAppProductionWiringTest, EveryTrayHookWhoseOwnerExistsIsSet)
{
    const AppStateMenuBarModel::Hooks &hooks = app->menuBarModel()->hooks();
    AppState *state = app->appState();
    const bool imports = state->importProgressTracker() != nullptr;
    // Unlike the other three owners, this one is not required below. If it is absent, its seven
    // hooks must be unset.
    const bool speakers = state->speakerIdentification.has_value();
    const bool updates = app->updaterController() != nullptr;
    const bool shortcuts = state->keyboardShortcuts() != nullptr;
    EXPECT_TRUE(imports) << "production imports files";
    EXPECT_TRUE(updates);
    EXPECT_TRUE(shortcuts) << "production binds the global shortcuts";

    struct Hook
    {
        const char *name;
        bool isSet;
        bool ownerExists;
    };
    // The comparison works both ways: a hook missing for an existing owner fails, and so does a
    // hook set without one, which would have nothing behind it. EXPECT keeps the loop going, so
    // one run names every mismatch. A new hook needs its own entry here to be covered.
    for (const Hook &hook : {
             Hook{"hasImportProgressSnapshots", bool(hooks.hasImportProgressSnapshots), imports},
             Hook{"importProgressLabel", bool(hooks.importProgressLabel), imports},
             Hook{"cancelActiveImportBatch", bool(hooks.cancelActiveImportBatch), imports},
             Hook{"pendingSpeakerIdentificationCount", bool(hooks.pendingSpeakerIdentificationCount), speakers},
             Hook{"hasPendingSpeakerIdentification", bool(hooks.hasPendingSpeakerIdentification), speakers},
             Hook{"isPreparingSpeakerAttribution", bool(hooks.isPreparingSpeakerAttribution), speakers},
             Hook{"speakerAttributionPrepareError", bool(hooks.speakerAttributionPrepareError), speakers},
             Hook{"setSpeakerAttributionPrepareError", bool(hooks.setSpeakerAttributionPrepareError), speakers},
             Hook{"speakerRefinementLabel", bool(hooks.speakerRefinementLabel), speakers},
             Hook{"openFirstPendingSpeakerAttribution", bool(hooks.openFirstPendingSpeakerAttribution), speakers},
             Hook{"canCheckForUpdates", bool(hooks.canCheckForUpdates), updates},
             Hook{"checkForUpdates", bool(hooks.checkForUpdates), updates},
             Hook{"shortcutDisplayText", bool(hooks.shortcutDisplayText), shortcuts},
         })
        EXPECT_EQ(hook.isSet, hook.ownerExists) << hook.name;
}

TEST_F(OrvellaAppProductionWiringTest, TrayShowsTheImportLineWhileABatchRunsAndCancelsIt)
{
    ImportProgressTracker *tracker = app->appState()->importProgressTracker();
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(row("menu-bar-importing-audio"), nullptr) << "no import, no import line";

    // The snapshot is handed straight to the tracker, so no import runs and the file need not
    // exist.
    core::AudioImportProgressSnapshot snapshot;
    snapshot.batchId = QUuid::createUuid();
    snapshot.totalCount = 3;
    snapshot.processedCount = 1;
    snapshot.fileUrl = QUrl::fromLocalFile(QStringLiteral("/tmp/Quarterly review.m4a"));
    snapshot.phase = core::AudioImportPhase::processing;
    tracker->handleImportProgressSnapshot(snapshot, false);

    ASSERT_NE(row("menu-bar-importing-audio"), nullptr);
    ASSERT_NE(row("menu-bar-import-progress"), nullptr);
    // The label is made of the processed count, the total and the file's name without its folder:
    // 1 of 3 gives "1/3 - Quarterly review.m4a".
    EXPECT_EQ(row("menu-bar-import-progress")->text(), QStringLiteral("1/3 - Quarterly review.m4a"));
    ASSERT_NE(row("menu-bar-cancel-import"), nullptr);
    // The real import service is asked; a batch it does not know is simply not there.
    row("menu-bar-cancel-import")->trigger();
    // Lets the cancel request play out before the tracker gets its next snapshot.
    settle();

    // The same batch with only its phase changed. The cancelled phase is what takes the line away,
    // as the service does not know this batch and reports nothing for it.
    snapshot.phase = core::AudioImportPhase::cancelled;
    tracker->handleImportProgressSnapshot(snapshot, false);
    EXPECT_EQ(row("menu-bar-importing-audio"), nullptr) << "the line goes with the batch";
}

TEST_F(OrvellaAppProductionWiringTest, TrayTitlesShowTheGlobalShortcutsAndFollowTheirChanges)
{
    KeyboardShortcuts *shortcuts = app->appState()->keyboardShortcuts();
    ASSERT_NE(shortcuts, nullptr);
    // The expected titles are built from the declared defaults in the platform's own notation, so
    // the test holds when a default changes. It does rely on the defaults being in force at the
    // start.
    const QString startShortcut = KeyboardShortcutNames::startListening().defaultShortcut.toString(QKeySequence::NativeText);
    const QString libraryShortcut = KeyboardShortcutNames::openLibrary().defaultShortcut.toString(QKeySequence::NativeText);
    ASSERT_NE(row("menu-bar-start-listening"), nullptr);
    EXPECT_EQ(row("menu-bar-start-listening")->text(), QStringLiteral("Start Listening (%1)").arg(startShortcut));
    EXPECT_EQ(row("menu-bar-show-library")->text(), QStringLiteral("Show Library… (%1)").arg(libraryShortcut));

    shortcuts->setShortcut(KeyboardShortcutNames::startListening(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_T));
    EXPECT_EQ(row("menu-bar-start-listening")->text(),
              QStringLiteral("Start Listening (%1)").arg(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_T).toString(QKeySequence::NativeText)));
    // An empty value clears the shortcut and does not bring the default back. The title loses its
    // brackets too.
    shortcuts->setShortcut(KeyboardShortcutNames::startListening(), std::nullopt);
    EXPECT_EQ(row("menu-bar-start-listening")->text(), QStringLiteral("Start Listening")) << "a cleared shortcut shows none";
}

// An agent's request that needs the user's consent is asked in the application's own alert,
// which the application object gives the application state.
TEST_F(OrvellaAppProductionWiringTest, AnAgentsRequestIsAskedInTheApplicationsOwnAlert)
{
    AppState *state = app->appState();
    ASSERT_TRUE(state->agentMayStopRecording);
    ASSERT_TRUE(state->agentConsent()->dialogPresenter());
    bool done = false;
    bool allowed = false;
    // The lambda captures nothing and takes pointers as parameters, because parameters are copied
    // into the coroutine's frame while captures would die with the temporary lambda at the end of
    // this statement. The returned task is dropped and the coroutine goes on by itself, writing to
    // done and allowed, so the test must wait for done before those locals go.
    [](AppState *state, bool *done, bool *allowed) -> QCoro::Task<> {
        auto deciding = state->agentMayStopRecording(MeetingRecordingOwner::manual(),
                                                     core::MCPCaller{QStringLiteral("c1"), QStringLiteral("Helper"),
                                                                     core::MCPClientAccessLevel::enabled});
        // An exception leaves allowed at false, and done is set either way, so the wait below ends
        // and the last check reports the failure.
        try {
            *allowed = co_await std::move(deciding);
        } catch (const std::exception &) {
        }
        *done = true;
    }(state, &done, &allowed);
    QMessageBox *question = nullptr;
    // The question appears while the coroutine is suspended, so it is searched for while events
    // run. The object name tells the application's alert from any other message box.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible() && box->objectName() == QLatin1String("alert"))
                question = box;
        return question != nullptr;
    }, 10000));
    // The caller's name comes from the request, and "you started" matches the manual owner passed
    // above.
    EXPECT_EQ(question->text(), QStringLiteral("“Helper” wants to stop the recording you started."));
    auto *allow = question->findChild<QPushButton *>(QStringLiteral("alertButton1"));
    ASSERT_TRUE(allow);
    allow->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    EXPECT_TRUE(allowed);
}

namespace {

// The visible file panel of that object name.
QFileDialog *visibleFilePanel(const QString &objectName)
{
    // The visibility test keeps a panel that was already answered but not yet deleted from being
    // taken for a new one.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *panel = qobject_cast<QFileDialog *>(widget);
        if (panel && panel->objectName() == objectName && panel->isVisible())
            return panel;
    }
    return nullptr;
}

} // namespace

// The older-library export takes several source folders in one panel that makes no folders of
// its own, and exports all of them.
TEST_F(OrvellaAppProductionWiringTest, OlderLibraryExportChoosesSeveralExistingFolders)
{
    QTemporaryDir older;
    ASSERT_TRUE(older.isValid());
    const QDir root(older.path());
    // Each folder's file has its own content, "minutes of 2023" and "minutes of 2024", so the
    // comparison at the end shows which folders were exported.
    for (const char *name : {"2023", "2024"}) {
        ASSERT_TRUE(root.mkdir(QLatin1String(name)));
        QFile notes(root.filePath(QLatin1String(name) + QStringLiteral("/notes.txt")));
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write(QByteArray("minutes of ") + name);
    }
    LegacyArchiveExportModel *model = app->appState()->legacyArchiveExport();
    ASSERT_NE(model, nullptr);
    // The call returns while the export still waits for its first panel, which leaves the test
    // free to answer it. The result is held until the test ends.
    auto exporting = model->chooseAndExport();

    QFileDialog *sources = nullptr;
    // The assignment inside the condition is intended: it stores the panel and, being null until
    // one is visible, also drives the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sources = visibleFilePanel(QStringLiteral("openFoldersPanel"))); }, 5000))
        << "the application's panel, not a panel of the model's own";
    EXPECT_EQ(sources->windowTitle(), QStringLiteral("Export Older Library"));
    EXPECT_EQ(sources->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(sources->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_TRUE(sources->testOption(QFileDialog::ReadOnly)) << "no folder is made from this panel";
    // newFolderButton and listView are names inside Qt's own file dialog, so these lookups depend
    // on the panel not being the desktop's native one.
    auto *newFolder = sources->findChild<QWidget *>(QStringLiteral("newFolderButton"));
    ASSERT_NE(newFolder, nullptr);
    // Either hiding or disabling the button is enough. Only one that is both visible and enabled
    // could make a folder.
    EXPECT_FALSE(newFolder->isEnabled() && newFolder->isVisible()) << "no New Folder button";
    auto *list = sources->findChild<QAbstractItemView *>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    auto *message = sources->findChild<QLabel *>(QStringLiteral("openFoldersPanelMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->text().contains(QStringLiteral("will be unencrypted"))) << message->text().toStdString();
    // The directory is set first because the names selected next are relative to it. Several names
    // are given as Qt's dialog writes them, each in quotes with a space between.
    sources->setDirectory(older.path());
    sources->selectFile(QStringLiteral("\"2023\" \"2024\""));
    // accept() is protected in QFileDialog but public in QDialog, hence the cast. It is virtual,
    // so the file dialog's own version still runs.
    static_cast<QDialog *>(sources)->accept();

    QFileDialog *destination = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (destination = visibleFilePanel(QStringLiteral("saveFilePanel"))); }, 5000));
    // The archive goes beside the two source folders, not inside either of them, so the export
    // cannot pick up its own output.
    const QString archive = root.filePath(QStringLiteral("archive"));
    destination->selectFile(archive);
    static_cast<QDialog *>(destination)->accept();
    // Not being busy is also true of a model that has not begun, so the state must have left idle
    // as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isBusy() && model->state() != LegacyArchiveExportModel::State::idle; },
                                15000));
    EXPECT_EQ(model->state(), LegacyArchiveExportModel::State::complete) << model->message().toStdString();

    // Both folders' files are in the archive written.
    ASSERT_TRUE(model->resultURL().has_value());
    QStringList copied;
    // The search goes into subfolders because the notes lie in folders below the archive's top.
    // Files of other names are passed over.
    for (QDirIterator it(*model->resultURL(), {QStringLiteral("notes.txt")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        copied << QString::fromUtf8(file.readAll());
    }
    // QDirIterator promises no order, so the texts are sorted. The list must then match exactly,
    // which also rules out a file copied twice.
    copied.sort();
    EXPECT_EQ(copied, QStringList({QStringLiteral("minutes of 2023"), QStringLiteral("minutes of 2024")}));
}
