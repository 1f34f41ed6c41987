// The application object driven offscreen: window flags, library routing, the service-state
// hook, the library-window configuration, the commands, the tray-only return and the
// interface-language override.
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "core/library/LibraryViewModel.h"
#include "library/LibraryView.h"
#include "settings/SettingsView.h"
#include "app/WindowRegistry.h"
#include "core/ui/WindowRole.h"
#include "menubar/WindowRoleAccessor.h"
#include "platform/ActivationPolicy.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QListWidget>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

using namespace orvella;
using namespace std::chrono_literals;
using core::LibraryWorkspaceRoute;
using core::LibraryWorkspacePane;
using core::ServiceState;

namespace {

// Counts the visible top-level widgets whose object name is the window identifier. A closed window
// can stay in Qt's list until it is deleted, so a hidden one is left out; otherwise it would look
// like a duplicate.
int topLevelCount(const QString &identifier)
{
    int count = 0;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() == identifier && window->isVisible())
            ++count;
    }
    return count;
}

// Closes the windows and then delivers the pending deletions by hand. The test body runs outside
// an event loop, so a window that deletes itself with deleteLater would otherwise linger into the
// next check.
void closeEverything()
{
    for (QWidget *window : QApplication::topLevelWidgets())
        window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Builds a delegate and a started application around one shared clock, policy, notification center
// and defaults store, so a test can move time and observe effects without touching the desktop.
// The members are destroyed in reverse order of declaration: the application goes before the
// delegate, and both go before the objects they hold raw pointers to. Keep that order when adding
// a member.
class OrvellaAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // half-built application.
        ASSERT_TRUE(home.isValid());
        // The store is a file in the temporary directory, so stored values start empty for every
        // test and the user's own settings stay untouched.
        defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));

        // Starts from the standard environment and replaces only the parts the tests must control;
        // the remaining fields keep their standard values.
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
        // The application receives the delegate as a plain pointer, while the fixture keeps
        // ownership of it.
        app = std::make_unique<OrvellaApp>(delegate.get(), env);
        app->start();
        // Without a tray (offscreen) the library opens at start; begin from no windows.
        closeEverything();
        // Lets the work begun by the start and the closing run out: the look for the library
        // window lasts at most 120 waits of 50 ms, which is 6 s, and the return to the tray takes
        // 600 ms. Without this, leftovers would fire inside the test.
        clock.advance(10s);
        // Drops any geometry stored for the library, so that the next opening uses the default
        // size that the window size test expects.
        defaults->remove(WindowRegistry::geometryKey(QStringLiteral("library")));
        // Accessory is the common starting point, so a later switch to Regular can be put down to
        // the window a test opens.
        policy.setPolicy(ActivationPolicy::Accessory);
    }

    void TearDown() override
    {
        // The application goes first, while the delegate and the environment objects still exist;
        // whatever windows remain are closed afterwards.
        app.reset();
        closeEverything();
    }

    AppState *state() const { return app->appState(); }

    QTemporaryDir home;
    VirtualClock clock;
    ActivationPolicyState policy;
    NotificationCenter center;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<OrvellaApp> app;
};

// One row ties a window identifier to the setter and getter of the flag that requests it, held as
// member pointers so that one loop can drive them all.
struct FlagCase
{
    const char *identifier;
    void (AppState::*set)(bool);
    bool (AppState::*get)() const;
};

// The pairing is not always what the names suggest: setShouldOpenSettings opens the model-download
// window, while the settings themselves are shown inside the library window.
const FlagCase kFlagCases[] = {
    {"model-download", &AppState::setShouldOpenSettings, &AppState::shouldOpenSettings},
    {"permissions", &AppState::setShouldShowPermissions, &AppState::shouldShowPermissions},
    {"encryption-migration", &AppState::setShouldShowEncryptionMigration, &AppState::shouldShowEncryptionMigration},
    {"master-carriage-wait", &AppState::setShouldShowMasterCarriageWait, &AppState::shouldShowMasterCarriageWait},
    {"library", &AppState::setShouldOpenLibrary, &AppState::shouldOpenLibrary},
};

} // namespace

// The flags are requests and not lasting state. The setter is expected to open the window and
// clear the flag before it returns, which is why the getter is read at once, without moving the
// clock.
TEST_F(OrvellaAppTest, EachFlagOpensItsWindowOnceAndIsCleared)
{
    for (const FlagCase &c : kFlagCases) {
        const QString identifier = QString::fromLatin1(c.identifier);
        SCOPED_TRACE(c.identifier);
        // The windows of earlier rows stay open and have left the policy at Regular. Without this
        // reset the check for Regular below would pass for later rows even if their window had no
        // effect on it.
        policy.setPolicy(ActivationPolicy::Accessory);

        (state()->*c.set)(true);
        EXPECT_FALSE((state()->*c.get)());
        QWidget *first = app->windows()->window(identifier);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isVisible());
        EXPECT_EQ(first->objectName(), identifier);
        EXPECT_EQ(policy.policy(), ActivationPolicy::Regular);

        // Asked again while open: raised, not duplicated.
        (state()->*c.set)(true);
        EXPECT_FALSE((state()->*c.get)());
        EXPECT_EQ(app->windows()->window(identifier), first);
        EXPECT_EQ(topLevelCount(identifier), 1);
    }
    // The loop closes nothing, so the five rows leave five open windows; opening one must not
    // close or replace another.
    EXPECT_EQ(app->windows()->openWindows().size(), 5);
}

// Opens the registered windows one by one and tells resizable from fixed ones by their size
// limits, since a fixed window has the same minimum and maximum size.
TEST_F(OrvellaAppTest, WindowsCarryTheirTitlesAndSizes)
{
    struct Case
    {
        const char *identifier;
        QString title;
        QSize size; // invalid: follows the content, fixed
    };
    // An empty brace pair gives a default QSize of -1 by -1, which isValid() rejects, so those
    // rows take the fixed-size branch.
    const Case cases[] = {
        {"model-download", QStringLiteral("Download Model"), {}},
        {"model-download-progress", QStringLiteral("Downloading Models"), {}},
        {"about", QStringLiteral("About Orvella"), {}},
        {"feedback", QStringLiteral("Send Feedback"), {}},
        {"permissions", QStringLiteral("Permissions"), {}},
        {"library", AppRuntimeIdentity::current().productName, QSize(1280, 720)},
        {"encryption-migration", QStringLiteral("Encryption Upgrade"), QSize(500, 460)},
        {"recovery-restore", QStringLiteral("Restore from Recovery Key"), QSize(500, 400)},
        {"master-carriage-wait", QStringLiteral("Waiting for Your Key"), QSize(500, 380)},
    };
    // Ties the table to the registry: with nine rows, registering a tenth window fails here until
    // its title and size are added.
    EXPECT_EQ(app->windows()->identifiers().size(), int(std::size(cases)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identifier);
        QWidget *window = app->windows()->open(QString::fromLatin1(c.identifier));
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), c.title);
        if (c.size.isValid()) {
            EXPECT_EQ(window->size(), c.size);
            EXPECT_LT(window->minimumSize().width(), window->maximumSize().width());
        } else {
            EXPECT_EQ(window->minimumSize(), window->maximumSize());
        }
        // The application commands are reachable from every window.
        EXPECT_TRUE(window->actions().contains(app->aboutAction()));
        EXPECT_TRUE(window->actions().contains(app->settingsAction()));
    }
}

// Pending session ids win over a pending settings tab. With both present the sessions are shown
// and the tab stays pending; with only a tab, the tab is consumed and selected; with neither, the
// library opens without a new route.
TEST_F(OrvellaAppTest, LibraryOpeningRoutesToSessionsOrSettings)
{
    struct Case
    {
        const char *name;
        QStringList pendingIds;
        std::optional<SettingsTab> pendingTab;
        std::optional<LibraryWorkspaceRoute> expectedRoute; // none: nothing delivered
        std::optional<SettingsTab> expectedPendingTab;
        SettingsTab expectedSelectedTab;
        LibraryWorkspacePane expectedPane;
    };
    const QStringList ids{QStringLiteral("20260105-090000"), QStringLiteral("20260105-101500")};
    // The order of the rows matters because the library window stays open between them. The last
    // row delivers no route and expects the settings pane only because the second row left the
    // window there.
    const Case cases[] = {
        {"ids and tab", ids, SettingsTab::Models, LibraryWorkspaceRoute::sessions(ids), SettingsTab::Models, SettingsTab::General,
         LibraryWorkspacePane::sessions},
        {"tab only", {}, SettingsTab::Models, LibraryWorkspaceRoute::settings(), std::nullopt, SettingsTab::Models,
         LibraryWorkspacePane::settings},
        {"neither", {}, std::nullopt, std::nullopt, std::nullopt, SettingsTab::General, LibraryWorkspacePane::settings},
    };
    QList<LibraryRouteDelivery> deliveries;
    QObject::connect(app.get(), &OrvellaApp::libraryRouteDeliveryChanged, app.get(),
            [&](const LibraryRouteDelivery &delivery) { deliveries.append(delivery); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second row selects Models; without this reset that choice would carry over into the
        // third row, which expects General.
        state()->setSelectedSettingsTab(SettingsTab::General);
        // The revision of the identification's route that the library window has acted on.
        LibraryRouteDelivery before = app->libraryRouteDelivery();
        // An arbitrary marker value. It shows that the opening copies the consumed revision into
        // the new delivery instead of resetting it.
        before.consumedAttributionRevision = 9;
        app->setLibraryRouteDelivery(before);
        // Cleared after the setter above, so that a change signal it sends is not counted as a
        // result of the opening.
        deliveries.clear();
        state()->pendingLibrarySessionIds = c.pendingIds;
        state()->pendingLibrarySettingsTab = c.pendingTab;

        // The opening runs inside this call, so the pending ids and tab have to be in place before
        // it.
        state()->setShouldOpenLibrary(true);

        EXPECT_FALSE(state()->shouldOpenLibrary());
        EXPECT_TRUE(state()->pendingLibrarySessionIds.isEmpty());
        EXPECT_EQ(state()->pendingLibrarySettingsTab, c.expectedPendingTab);
        EXPECT_EQ(state()->selectedSettingsTab(), c.expectedSelectedTab);
        if (c.expectedRoute) {
            ASSERT_FALSE(deliveries.isEmpty());
            // The first delivery is the one that carries the route. When the window takes the
            // route, the delivery changes again, so the last entry would no longer show it.
            EXPECT_EQ(deliveries.first().route, c.expectedRoute);
            EXPECT_EQ(deliveries.first().revision, before.revision + 1);
            EXPECT_EQ(deliveries.first().consumedAttributionRevision, 9u);
            // The open window took the route; a delivered route wins over the identification's
            // route of the same moment, so the window marks the identification's current
            // revision as consumed.
            EXPECT_FALSE(app->libraryRouteDelivery().route);
            EXPECT_EQ(app->libraryRouteDelivery().revision, before.revision + 1);
            EXPECT_EQ(app->libraryRouteDelivery().consumedAttributionRevision,
                      state()->speakerAttributionPresentation().routeRevision);
        } else {
            EXPECT_TRUE(deliveries.isEmpty());
            // Equality covers the route and both revisions, so the marker 9 must survive an
            // opening that routes nowhere.
            EXPECT_EQ(app->libraryRouteDelivery(), before);
        }
        ASSERT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
        EXPECT_EQ(topLevelCount(QStringLiteral("library")), 1);
        ASSERT_NE(app->libraryView(), nullptr);
        EXPECT_EQ(app->libraryView()->pane(), c.expectedPane);
        if (c.expectedPane == LibraryWorkspacePane::sessions) {
            // Of the two ids delivered, the first one becomes the primary session.
            EXPECT_EQ(app->libraryView()->model()->primarySessionId(), ids.first());
        }
    }
}

// The revision is what makes a repeated request distinguishable: asking for the same session three
// times raises it from start to start + 3, although the route is equal each time.
TEST_F(OrvellaAppTest, EveryRoutedOpeningRaisesTheRevisionEvenForTheSameRoute)
{
    QList<LibraryRouteDelivery> routed;
    QObject::connect(app.get(), &OrvellaApp::libraryRouteDeliveryChanged, app.get(), [&](const LibraryRouteDelivery &delivery) {
        // A delivery is also reported when the window has taken the route and left it empty. Only
        // those with a route are counted, which gives three for three openings.
        if (delivery.route)
            routed.append(delivery);
    });
    const quint64 start = app->libraryRouteDelivery().revision;
    for (int i = 1; i <= 3; ++i) {
        state()->pendingLibrarySessionIds = {QStringLiteral("20260105-090000")};
        state()->setShouldOpenLibrary(true);
        EXPECT_EQ(app->libraryRouteDelivery().revision, start + quint64(i));
    }
    ASSERT_EQ(routed.size(), 3);
    EXPECT_EQ(routed.last().route, LibraryWorkspaceRoute::session(QStringLiteral("20260105-090000")));
}

// Follows the settings command into the widgets: the category list, the tab it shows and the
// state's selected tab have to agree, whichever of them the change starts from.
TEST_F(OrvellaAppTest, SettingsCommandShowsTheGeneralTabOverTheApplicationsConfiguration)
{
    // Starts away from General, so that finding General afterwards proves the command selected it.
    state()->setSelectedSettingsTab(SettingsTab::Updates);
    app->settingsAction()->trigger();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    auto *categories = view->findChild<QListWidget *>(QStringLiteral("settingsCategories"));
    ASSERT_NE(categories, nullptr);
    EXPECT_EQ(categories->count(), 8);
    ASSERT_NE(categories->currentItem(), nullptr);
    EXPECT_EQ(categories->currentItem()->text(), QStringLiteral("General"));
    auto *settings = view->findChild<SettingsView *>(QStringLiteral("settingsView"));
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->currentTab(), nullptr);
    EXPECT_EQ(settings->currentTab()->objectName(), QStringLiteral("settings-tab-General"));
    // The tab edits the application's own configuration.
    auto *autoTranscribe = settings->currentTab()->findChild<QCheckBox *>(QStringLiteral("autoTranscribeSwitch"));
    ASSERT_NE(autoTranscribe, nullptr);
    // Compared with the live configuration and not with a fixed value, so the test holds whatever
    // the default is.
    EXPECT_EQ(autoTranscribe->isChecked(), state()->configuration().general.autoTranscribe);
    // Choosing a category in the list moves the state's category and the shown tab.
    categories->setCurrentRow(2);
    EXPECT_EQ(state()->selectedSettingsTab(), SettingsTab::Audio);
    EXPECT_EQ(settings->currentTab()->objectName(), QStringLiteral("settings-tab-Audio"));
}

// Checks the same command from the routing side: it counts as one routed opening, and the pending
// tab it goes through is consumed by the time trigger() returns.
TEST_F(OrvellaAppTest, SettingsCommandRoutesTheLibraryToGeneralSettings)
{
    state()->setSelectedSettingsTab(SettingsTab::Shortcuts);
    const quint64 revision = app->libraryRouteDelivery().revision;

    app->settingsAction()->trigger();

    EXPECT_EQ(state()->selectedSettingsTab(), SettingsTab::General);
    EXPECT_FALSE(state()->pendingLibrarySettingsTab.has_value());
    EXPECT_EQ(app->libraryRouteDelivery().revision, revision + 1);
    EXPECT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
    ASSERT_NE(app->libraryView(), nullptr);
    EXPECT_EQ(app->libraryView()->pane(), LibraryWorkspacePane::settings);
    EXPECT_EQ(app->settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
}

TEST_F(OrvellaAppTest, AboutCommandLeavesTheActivationPolicyToTheWindowRole)
{
    // Prohibited differs from both Accessory and Regular, so a detour through Accessory on the way
    // to Regular would be counted as a second change.
    policy.setPolicy(ActivationPolicy::Prohibited);
    QSignalSpy changes(&policy, &ActivationPolicyState::policyChanged);
    app->aboutAction()->trigger();
    ASSERT_NE(app->windows()->window(QStringLiteral("about")), nullptr);
    // Only the window's role accessor switched the policy, once.
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Regular);
}

// The hook announces changed session data when the service comes to rest after a recording, and
// hands the state to the delegate. The path matters and not just the final idle: a model download
// that ends in idle posts nothing.
TEST_F(OrvellaAppTest, ServiceStateHookPostsWhenARecordingEnds)
{
    struct Case
    {
        const char *name;
        QList<ServiceState> sequence;
        int expectedPosts;
    };
    const Case cases[] = {
        {"running then idle", {ServiceState::running(false), ServiceState::idle()}, 1},
        {"transcribing then idle", {ServiceState::running(true), ServiceState::idle()}, 1},
        // A failed recording has written its session as well.
        {"running, error, idle", {ServiceState::running(false), ServiceState::error(QStringLiteral("boom")), ServiceState::idle()}, 1},
        {"transcribing to running", {ServiceState::running(true), ServiceState::running(false)}, 0},
        {"downloading then idle", {ServiceState::downloadingModel(0.5), ServiceState::idle()}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Returns to idle before the observer is added. The fourth row ends in running, so this
        // step can itself cause a post, which must not be counted for the fifth.
        state()->setServiceState(ServiceState::idle());
        // Cleared so that the last check of the loop proves the hook has set it again during this
        // row.
        delegate->appState = nullptr;
        int posts = 0;
        // A valid placeholder, so that an invalid object seen later must have come from a
        // notification.
        QVariant postedObject = QStringLiteral("unset");
        const auto token = center.addObserver(NotificationNames::sessionDataDidChange(), nullptr,
                                              [&](const Notification &n) {
                                                  ++posts;
                                                  postedObject = n.object;
                                              });
        for (const ServiceState &s : c.sequence)
            state()->setServiceState(s);
        // The observer refers to variables of this iteration, so it has to go before they do.
        center.removeObserver(token);
        EXPECT_EQ(posts, c.expectedPosts);
        if (posts) {
            EXPECT_FALSE(postedObject.isValid()); // for all sessions
        }
        EXPECT_EQ(delegate->appState.data(), state());
    }
}

// The first look happens at once and the later ones follow waits of 50 ms, so 120 looks need 119
// waits. A window shown after 118 waits is found at the end of the 119th. One shown after 119
// waits has missed the last look, and the 120th wait only reports failure.
TEST_F(OrvellaAppTest, LibraryConfigurationLooks120TimesThenGivesUp)
{
    // The 120th look follows the 119th wait; after the 120th wait the task ends.
    struct Case
    {
        int waitsBeforeShowing;
        bool configured;
    };
    for (const Case c : {Case{118, true}, Case{119, false}}) {
        SCOPED_TRACE(c.waitsBeforeShowing);
        std::optional<bool> result;
        app->configureLibraryWindowWhenAvailable([&](bool configured) { result = configured; });
        for (int wait = 0; wait < c.waitsBeforeShowing; ++wait) {
            // Guards the count itself: a task that gave up early would otherwise pass the second
            // case for the wrong reason.
            ASSERT_FALSE(result.has_value()) << "ended after " << wait << " waits";
            clock.advance(50ms);
        }
        // A bare widget will do, because the look goes by object name and visibility and not by
        // how the window was made.
        QWidget window;
        window.setObjectName(QStringLiteral("library"));
        window.show();
        clock.advance(50ms);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.configured);
        // The second case expects no observation although the first one made one, so it must not
        // carry over from a window that is gone.
        EXPECT_EQ(app->hasLibraryWindowBehaviorObservation(), c.configured);
        window.close();
        // Runs out whatever the closing has started, so that the next case counts its waits from a
        // quiet clock.
        clock.advance(10s);
    }
}

// Shows what the configuration does to the window it finds: it replaces the title, applies the
// library role's collection behavior and keeps watching that behavior afterwards.
TEST_F(OrvellaAppTest, LibraryConfigurationFindsTheWindowOnceVisible)
{
    std::optional<bool> result;
    app->configureLibraryWindowWhenAvailable([&](bool configured) { result = configured; });
    // Ten waits of 50 ms pass without a window, well inside the limit, so the look has to be still
    // pending.
    clock.advance(500ms);
    EXPECT_FALSE(result.has_value());

    QWidget window;
    window.setObjectName(QStringLiteral("library"));
    window.setWindowTitle(QStringLiteral("something else"));
    window.show();
    clock.advance(50ms);
    ASSERT_EQ(result, std::optional<bool>(true));
    EXPECT_EQ(window.windowTitle(), AppRuntimeIdentity::current().productName);
    const auto libraryPolicy = core::WindowRole(core::WindowRole::Library).policy();
    EXPECT_EQ(collectionBehavior(&window), libraryPolicy.collectionBehaviorToSet);
    EXPECT_TRUE(app->hasLibraryWindowBehaviorObservation());

    // Something else makes it a helper window: the library role comes back at once.
    setCollectionBehavior(&window, core::CollectionBehavior::Transient | (1u << 20));
    // The extra bit is part of the expected value: putting the role back restores the role's own
    // bits and must keep those it does not manage.
    EXPECT_EQ(collectionBehavior(&window), libraryPolicy.collectionBehaviorToSet | (1u << 20));
}

TEST_F(OrvellaAppTest, TheLookForTheLibraryWindowGoesWithTheApplication)
{
    // The library window is looked for when it is made, before it shows, and then every
    // 0.05 s. At quit the event loop stops for good: a look still waiting then must be nothing
    // that outlives the application, such as a coroutine that no one will resume (its frame
    // leaked, which failed the sanitized program's exit).
    const int before = clock.waitingCount();
    app->configureLibraryWindowWhenAvailable();
    ASSERT_GT(clock.waitingCount(), before) << "no library window is visible: the look waits";

    // Destroys the application early to inspect the clock it leaves behind. TearDown resets the
    // same pointer again, which does nothing on an empty one.
    app.reset();
    // Zero and not the earlier count, because the application's other waits have to end with it as
    // well.
    EXPECT_EQ(clock.waitingCount(), 0);
}

// Opens the library once by the flag and once directly. A second request must not leave two
// observers that answer each other's changes.
TEST_F(OrvellaAppTest, OpeningTheLibraryTwiceLeavesOneConfiguration)
{
    state()->setShouldOpenLibrary(true);
    app->openLibraryWindow();
    // Four waits of 50 ms, enough for the look to find the window that is now visible.
    clock.advance(200ms);
    QWidget *library = app->windows()->window(QStringLiteral("library"));
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->windowTitle(), AppRuntimeIdentity::current().productName);
    EXPECT_TRUE(app->hasLibraryWindowBehaviorObservation());

    // A change is answered by one reassertion, which then settles instead of looping.
    int writes = 0;
    struct Counter : QObject
    {
        int *writes;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Qt sends this event synchronously from setProperty, so the nested reassertion is
            // already counted when the outside write returns.
            if (event->type() == QEvent::DynamicPropertyChange)
                ++*writes;
            // The filter installed last runs first. Returning true would swallow the event and
            // hide the change from the application's own observer.
            return false;
        }
    } counter;
    counter.writes = &writes;
    library->installEventFilter(&counter);
    setCollectionBehavior(library, core::CollectionBehavior::Transient);
    library->removeEventFilter(&counter);
    EXPECT_EQ(writes, 2); // the outside write and one reassertion
    EXPECT_EQ(collectionBehavior(library), core::WindowRole(core::WindowRole::Library).policy().collectionBehaviorToSet);
}

// The return to the tray starts with the last window and is delayed. It passes through Prohibited
// after 500 ms and settles on Accessory 100 ms later.
TEST_F(OrvellaAppTest, ClosingTheLastWindowReturnsToTheTray)
{
    app->openAboutWindow();
    app->openLibraryWindow();
    ASSERT_EQ(policy.policy(), ActivationPolicy::Regular);

    app->windows()->window(QStringLiteral("about"))->close();
    // Longer than the 600 ms the return takes, so a return wrongly started by closing the first
    // window would show here.
    clock.advance(1s);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Regular) << "the library window is still open";

    app->windows()->window(QStringLiteral("library"))->close();
    clock.advance(500ms);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Prohibited);
    clock.advance(100ms);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Accessory);
}

TEST_F(OrvellaAppTest, TrayMenuOffersLibraryAboutAndQuit)
{
    QMenu *menu = app->trayMenu();
    ASSERT_NE(menu, nullptr);
    // Looks menu items up by object name, which does not depend on the displayed text, and gives
    // null when there is none.
    auto find = [&](const char *name) -> QAction * {
        for (QAction *action : menu->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    };
    ASSERT_NE(find("menu-bar-show-library"), nullptr);
    ASSERT_NE(find("menu-bar-about"), nullptr);
    ASSERT_NE(find("menu-bar-quit"), nullptr);
    EXPECT_EQ(app->trayIcon()->toolTip(), AppRuntimeIdentity::current().productName);

    find("menu-bar-show-library")->trigger();
    EXPECT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
    EXPECT_EQ(app->libraryRouteDelivery().revision, 0u) << "the tray opens the library without routing";

    // Quit goes through the delegate's decision as an explicit quit.
    QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);
    find("menu-bar-quit")->trigger();
    EXPECT_EQ(approved.count(), 1);
}

// A delivery is the route, its revision and the consumed revision, in that order. If equality
// ignored either number, a repeated request for the same route could pass for no change.
TEST(LibraryRouteDeliveryTest, EqualityComparesRouteAndBothRevisions)
{
    using R = LibraryWorkspaceRoute;
    struct Case
    {
        const char *name;
        LibraryRouteDelivery a, b;
        bool equal;
    };
    const QStringList one{QStringLiteral("20260105-090000")};
    const Case cases[] = {
        {"both empty", {std::nullopt, 0, 0}, {std::nullopt, 0, 0}, true},
        {"same route and revisions", {R::sessions(one), 3, 1}, {R::sessions(one), 3, 1}, true},
        {"same route, other revision", {R::sessions(one), 3, 1}, {R::sessions(one), 4, 1}, false},
        {"same route, other consumed revision", {R::settings(), 3, 1}, {R::settings(), 3, 2}, false},
        {"route against none", {R::settings(), 0, 0}, {std::nullopt, 0, 0}, false},
        {"other sessions", {R::sessions(one), 1, 0}, {R::sessions({QStringLiteral("x")}), 1, 0}, false},
        {"sessions against settings", {R::sessions({}), 1, 0}, {R::settings(), 1, 0}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Checked in both directions, so that the comparison cannot depend on which side is
        // without a route.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
}

// An absent key and the value "system" both leave the locale alone. Only a concrete language is
// applied, and the defaults file must stay byte for byte the same.
TEST(InterfaceLanguageTest, StoredLanguageOverridesTheLocaleWithoutWritingAnything)
{
    struct Case
    {
        const char *name;
        std::optional<QString> stored; // none: absent
        std::optional<QString> applied;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"system", QStringLiteral("system"), std::nullopt},
        {"french", QStringLiteral("fr"), QStringLiteral("fr")},
    };
    // A default-constructed QLocale is the current default. It is kept because the loop changes
    // process-wide state that other tests share.
    const QLocale original;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so that a language applied by one row cannot decide the outcome of
        // another.
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.ini"));
        UserDefaults defaults(path);
        // Puts something into the file even for the row without a stored language, so the
        // comparison of bytes has content to work on.
        defaults.setValue(QStringLiteral("unrelated"), 1);
        if (c.stored)
            defaults.setValue(QStringLiteral("Orvella.interfaceLanguage"), *c.stored);
        defaults.sync();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        EXPECT_EQ(OrvellaApp::applyInterfaceLanguageOverride(defaults), c.applied);
        EXPECT_EQ(QLocale().language(), c.applied ? QLocale::French : QLocale::English);

        // Flushes anything the override may have set in memory; without it an unwanted write could
        // be missed by reading the file too early.
        defaults.sync();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before);
    }
    QLocale::setDefault(original);
}

// Sends the key to the about window while no library is open. The shortcut works there because the
// settings action is attached to the other windows as well.
TEST_F(OrvellaAppTest, SettingsShortcutWorksFromAnyWindow)
{
    app->openAboutWindow();
    QWidget *about = app->windows()->window(QStringLiteral("about"));
    ASSERT_NE(about, nullptr);
    // The offscreen platform does not activate windows by itself.
    QApplication::setActiveWindow(about);
    // Qt matches window shortcuts against the active window, so without this precondition the key
    // press below could be ignored.
    ASSERT_EQ(QApplication::activeWindow(), about);
    state()->setSelectedSettingsTab(SettingsTab::Models);

    QTest::keyClick(about, Qt::Key_Comma, Qt::ControlModifier);

    EXPECT_EQ(state()->selectedSettingsTab(), SettingsTab::General);
    EXPECT_NE(app->windows()->window(QStringLiteral("library")), nullptr);
    ASSERT_NE(app->libraryView(), nullptr);
    EXPECT_EQ(app->libraryView()->pane(), LibraryWorkspacePane::settings);
}

// Starts a second application on the fixture's delegate and environment, because the fixture has
// already closed what its own start opened. The expectation follows the platform: with a tray no
// window opens, without one the library is the only window.
TEST_F(OrvellaAppTest, WithoutATrayTheLibraryOpensAtStart)
{
    closeEverything();
    OrvellaApp::Environment env;
    env.clock = &clock;
    env.activationPolicy = &policy;
    env.notificationCenter = &center;
    env.defaults = defaults.get();
    OrvellaApp other(delegate.get(), env);
    // Before start() the registry may not exist yet, so both no registry and an empty one are
    // accepted.
    EXPECT_TRUE(other.windows() == nullptr || other.windows()->openWindows().isEmpty());
    other.start();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_TRUE(other.trayIcon()->isVisible());
        EXPECT_TRUE(other.windows()->openWindows().isEmpty()) << "no window opens by itself";
    } else {
        EXPECT_EQ(other.windows()->openWindows(), QStringList{QStringLiteral("library")});
    }
}
