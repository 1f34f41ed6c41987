// The application object on a desktop without a tray (as stock GNOME): the library window opens
// by itself and carries the tray menu's rows, through which the user records, retries saving and
// quits. And a start that needs the library while its set-up waits ("Not Now") brings the set-up
// window back.
#include "OrvellaAppLibraryFixture.h"
#include "support/FakeGlobalShortcutBackend.h"

#include "app/WindowRegistry.h"
#include "platform/KeyboardShortcuts.h"
#include "protection/EncryptionMigrationView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using core::ServiceState;

namespace {

// Most tests here start the application with a chosen pair of tray and library set-up, act through
// window rows, notifications or delegate signals, and wait for the registry or the state to show
// the result. The window's menu is checked against the tray's through this helper, which turns a
// menu into its object names in order, with "---" for a separator. Two menus thus compare equal
// only if rows, order and separators agree. Starting, saving and set-up finish later than the call
// that asks for them, hence the timed waits.
QStringList rowNames(const QMenu *menu)
{
    QStringList names;
    for (const QAction *action : menu->actions())
        names << (action->isSeparator() ? QStringLiteral("---") : action->objectName());
    return names;
}

class OrvellaAppNoTrayTest : public OrvellaAppDoublesFixture
{
protected:
    // Over doubles of the recording engine, with granted permissions and the shared shortcuts
    // on a fake backend.
    void startApp(bool trayAvailable, bool librarySetUp)
    {
        // The defaults come first because the shortcuts are built on them, and the environment
        // below hands both to the application state. The file lies in the test's home, so shortcut
        // settings stay with the test.
        defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));
        permissions->setStatus(0);
        shortcuts = std::make_unique<KeyboardShortcuts>(std::make_shared<FakeGlobalShortcutBackend>(), *defaults);
        // This overload hides the base one, so the base call is qualified. The lambda reads the
        // members through this when the application asks for its environment, which is why
        // shortcuts and defaults are filled beforehand.
        OrvellaAppDoublesFixture::startApp({.trayAvailable = trayAvailable,
                                            .librarySetUp = librarySetUp,
                                            .standardDelegate = false,
                                            .appStateEnvironment = [this] {
                                                AppState::Environment environment = doublesAppState();
                                                environment.keyboardShortcuts = shortcuts.get();
                                                environment.keyboardShortcutDefaults = defaults.get();
                                                return environment;
                                            }});
        settle();
    }

    void TearDown() override
    {
        // The application goes first because its state was given a plain pointer to the shortcuts.
        // Resetting the shortcuts earlier would leave that pointer dangling while the application
        // shuts down.
        app.reset();
        shortcuts.reset();
        closeAllWindows();
    }

    // Null means either that the library window has no tray menu or that the menu lacks the row.
    // Tests that must tell these apart check libraryWindowTrayMenu() themselves.
    QAction *windowRow(const char *name) const
    {
        QMenu *menu = app->libraryWindowTrayMenu();
        if (!menu)
            return nullptr;
        for (QAction *action : menu->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }
    // Owned here and only lent to the application state, so it must outlive the application.
    std::unique_ptr<KeyboardShortcuts> shortcuts;
};

} // namespace

TEST_F(OrvellaAppNoTrayTest, TheLibraryWindowCarriesTheTrayMenuToRecordRetryAndQuit)
{
    startApp(false, true);
    QWidget *window = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(window, nullptr) << "without a tray the library window opens by itself";
    auto *menuBar = window->findChild<QMenuBar *>();
    ASSERT_NE(menuBar, nullptr);
    QMenu *menu = app->libraryWindowTrayMenu();
    ASSERT_NE(menu, nullptr);
    // Finding a menu bar is not enough: the menu has to hang in this window's bar to be reachable
    // there.
    EXPECT_TRUE(menuBar->actions().contains(menu->menuAction()));
    EXPECT_FALSE(menu->title().isEmpty());
    EXPECT_EQ(menu->accessibleName(), menu->title());
    EXPECT_EQ(rowNames(menu), rowNames(app->trayMenu())) << "the same rows as the tray's";

    // The window opens before the library is ready, and the recording below needs the library.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->libraryIsReady(); }, 10000));
    ASSERT_NE(windowRow("menu-bar-start-listening"), nullptr);
    windowRow("menu-bar-start-listening")->trigger();
    // The start finishes after trigger() has returned, so the state is polled before the engine's
    // calls are counted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->serviceState().isRunning(); }, 5000));
    EXPECT_EQ(service->startCalls(), 1);
    ASSERT_NE(windowRow("menu-bar-stop-listening"), nullptr) << "the window's menu follows the state";

    // A stop whose save fails leaves "Retry Saving", which saves once the disk is back.
    service->setSaveFails(true);
    // The failure is switched on before the stop, since the stop is what begins the save.
    windowRow("menu-bar-stop-listening")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowRow("menu-bar-retry-saving") != nullptr; }, 5000));
    // The disk is back before the retry. The start row returning then shows that the retry saved
    // and the menu left its failed state.
    service->setSaveFails(false);
    windowRow("menu-bar-retry-saving")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowRow("menu-bar-start-listening") != nullptr; }, 5000));
    EXPECT_FALSE(app->appState()->hasOutstandingRecordingActivity());

    // The spy must exist before Quit is triggered. The count is read with no wait, so approval has
    // to come during trigger(), and just once.
    QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);
    windowRow("menu-bar-quit")->trigger();
    EXPECT_EQ(approved.count(), 1) << "Quit ends the application";
}

TEST_F(OrvellaAppNoTrayTest, WithATrayTheLibraryWindowHasNoMenuOfItsOwn)
{
    startApp(true, true);
    EXPECT_EQ(app->windows()->window(QStringLiteral("library")), nullptr) << "the tray reaches the application";
    // The window is opened by hand so that the null menu below says something about an open
    // window, not about a missing one.
    app->openLibraryWindow();
    ASSERT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
    EXPECT_EQ(app->libraryWindowTrayMenu(), nullptr);
}

TEST_F(OrvellaAppNoTrayTest, AStartWhileTheLibraryWaitsForItsSetUpBringsTheSetUpWindowBack)
{
    startApp(true, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->windows()->window(QStringLiteral("encryption-migration")) != nullptr; }, 10000))
        << "a first start asks for the library's set-up";
    QWidget *setUp = app->windows()->window(QStringLiteral("encryption-migration"));
    QPushButton *notNow = nullptr;
    // The name is searched among all children and the visible match is taken, because a button on
    // a page that is not showing could carry the same name and clicking it would prove nothing.
    for (auto *button : setUp->findChildren<QPushButton *>(QStringLiteral("encryption-migration-not-now")))
        if (button->isVisible())
            notNow = button;
    ASSERT_NE(notNow, nullptr);
    notNow->click();
    settle();
    // The window has to be gone first. Otherwise the wait after the shortcut would succeed on the
    // old window.
    ASSERT_EQ(app->windows()->window(QStringLiteral("encryption-migration")), nullptr);

    // The record shortcut.
    center.post(NotificationNames::startListening());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->windows()->window(QStringLiteral("encryption-migration")) != nullptr; }, 5000))
        << "the set-up window comes back";
    EXPECT_FALSE(app->appState()->serviceState().isError()) << "no error the user cannot act on";
    // The engine was never asked and no owner was recorded, so the start ended before it claimed a
    // recording.
    EXPECT_EQ(service->startCalls(), 0);
    EXPECT_TRUE(app->appState()->currentMeetingRecordingOwner().isNone());
}

TEST_F(OrvellaAppNoTrayTest, StartingTheProgramAgainShowsItsLibraryWindow)
{
    startApp(false, true);
    QWidget *window = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(window, nullptr);
    window->close();
    settle();
    // Confirms the window really left the registry, so that the last check can only pass on one
    // opened by the signal.
    ASSERT_EQ(app->windows()->window(QStringLiteral("library")), nullptr);
    // The delegate's signal is emitted directly, in place of launching a second process.
    emit delegate->activationRequested();
    settle();
    EXPECT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
}

// A first start has no older library to move: the set-up speaks of setting up a library, never
// of an upgrade or of zero items moved, and the library window's notice does not offer the set-up
// window's own "Continue" while that window is up.
TEST_F(OrvellaAppNoTrayTest, AFirstStartSetsUpANewLibraryWithoutTheWordsOfAnUpgrade)
{
    // With neither a tray nor a finished set-up, both the library window and the set-up window are
    // up, which the notice checks below rely on.
    startApp(false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->windows()->window(QStringLiteral("encryption-migration")) != nullptr; }, 10000));
    QWidget *setUp = app->windows()->window(QStringLiteral("encryption-migration"));
    QWidget *library = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(library, nullptr);
    // Collects the title, label texts, accessible names and button texts that the window presents.
    // isVisibleTo() leaves out pages hidden inside the window without depending on the window
    // itself being on screen. The line breaks keep a phrase from matching across two neighbouring
    // texts.
    auto shownTexts = [](QWidget *root) {
        QStringList texts{root->windowTitle()};
        for (auto *label : root->findChildren<QLabel *>())
            if (label->isVisibleTo(root))
                texts << label->text() << label->accessibleName();
        for (auto *button : root->findChildren<QPushButton *>())
            if (button->isVisibleTo(root))
                texts << button->text();
        return texts.join(QLatin1Char('\n'));
    };
    // Returns the first button of that name that is not hidden within root, or null, so a button
    // that exists but is hidden counts as not offered.
    auto visibleButton = [](QWidget *root, const char *name) -> QPushButton * {
        for (auto *button : root->findChildren<QPushButton *>(QLatin1String(name)))
            if (button->isVisibleTo(root))
                return button;
        return nullptr;
    };
    auto *view = setUp->findChild<EncryptionMigrationView *>();
    ASSERT_NE(view, nullptr);

    // The introduction.
    EXPECT_EQ(setUp->windowTitle(), QStringLiteral("Library Setup"));
    EXPECT_TRUE(shownTexts(setUp).contains(QStringLiteral("Set Up Your Library"))) << shownTexts(setUp).toStdString();
    // The stem "migrat" covers "migrate", "migration" and "migrating" alike, in any case.
    for (const char *word : {"upgrade", "Move once", "migrat"})
        EXPECT_FALSE(shownTexts(setUp).contains(QLatin1String(word), Qt::CaseInsensitive)) << word << "\n"
                                                                                          << shownTexts(setUp).toStdString();
    // The notice over the library does not repeat the set-up's action while the set-up is up.
    auto *notice = library->findChild<QWidget *>(QStringLiteral("library-awaiting-initialization"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(visibleButton(notice, "library-awaiting-initialization-button"), nullptr);
    // Put away, the set-up is offered from the notice, which brings it back.
    visibleButton(setUp, "encryption-migration-not-now")->click();
    settle();
    ASSERT_EQ(app->windows()->window(QStringLiteral("encryption-migration")), nullptr);
    QPushButton *again = visibleButton(notice, "library-awaiting-initialization-button");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), QStringLiteral("Continue"));
    again->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->windows()->window(QStringLiteral("encryption-migration")) != nullptr; }, 10000));
    settle();
    EXPECT_EQ(visibleButton(notice, "library-awaiting-initialization-button"), nullptr);
    // The set-up window was closed and opened again, so the window and its view are fetched
    // afresh. The earlier pointers belong to the closed one.
    setUp = app->windows()->window(QStringLiteral("encryption-migration"));
    view = setUp->findChild<EncryptionMigrationView *>();
    ASSERT_NE(view, nullptr);

    // Through the recovery words and the check to the end.
    visibleButton(setUp, "encryption-migration-continue")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->step().kind == EncryptionMigrationModel::StepKind::recoveryWords; }, 10000));
    // The words are copied now because the next step replaces this one, and the fields below need
    // them.
    const QStringList words = view->model()->step().words;
    view->model()->continueToConfirmation();
    settle();
    ASSERT_EQ(view->model()->step().kind, EncryptionMigrationModel::StepKind::confirmWords);
    EXPECT_FALSE(shownTexts(setUp).contains(QLatin1String("migrat"), Qt::CaseInsensitive)) << shownTexts(setUp).toStdString();
    // Each entry is a position in the word list, and the field's number is its place among the
    // entries. With positions 2 and 7, confirmation-field-0 takes words.at(2) and
    // confirmation-field-1 takes words.at(7).
    const QList<int> positions = view->model()->step().sampledIndices;
    for (int row = 0; row < positions.size(); ++row)
        setUp->findChild<QLineEdit *>(QStringLiteral("confirmation-field-%1").arg(row))->setText(words.at(positions.at(row)));
    // The object name still says "migrate". Only texts shown to the user are held to the new
    // wording.
    QPushButton *confirm = visibleButton(setUp, "confirm-and-migrate");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Confirm and Set Up"));
    confirm->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->step().kind == EncryptionMigrationModel::StepKind::done; }, 15000));
    settle();
    // Taken once after settle(), so the checks below all judge the same state of the page.
    const QString done = shownTexts(setUp);
    EXPECT_TRUE(done.contains(QStringLiteral("Library Ready"))) << done.toStdString();
    for (const char *word : {"upgrade", "0 items", "verified"})
        EXPECT_FALSE(done.contains(QLatin1String(word), Qt::CaseInsensitive)) << word << "\n" << done.toStdString();
    visibleButton(setUp, "migration-done")->click();
    // Reaching the done step is not the end: the library becomes ready only some time after it, so
    // this is waited for too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->appState()->libraryIsReady(); }, 15000));
}
