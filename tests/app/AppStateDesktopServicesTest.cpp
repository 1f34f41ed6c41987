// What the application state and the delegate attach at start: meeting detection and the
// global shortcuts from the state's environment, and the library's retention cleanup.
#include "AppStateRecordingFixture.h"

#include "app/AppDelegate.h"
#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateMeetingDetection.h"
#include "core/library/LibrarySession.h"
#include "core/retention/RetentionService.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/KeyboardShortcuts.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/UserDefaults.h"
#include "support/FakeGlobalShortcutBackend.h"

#include <QDir>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::test;
using core::MeetingContext;

namespace {

// Builds a real application state over the fixture's doubles and checks what it attaches when it
// starts. rebuild() replaces the fixture's state, with or without a meeting reader and shortcuts,
// and seconds() then moves the virtual clock so that polling happens under the test's control. The
// meeting reader answers from `meetings` and counts its calls in `reads`, so a test sets the first
// and watches the second. The retention test puts a delegate beside the state and joins them
// through the shared notification center, and the configuration test swaps the manager before it
// rebuilds.
class AppStateDesktopServices : public AppStateRecordingFixture
{
protected:
    // A state built as production builds it, but over the fixture's doubles, a recorded
    // meeting snapshot and shortcuts on a stand-in display.
    void rebuild(bool withDesktopServices)
    {
        // The old state goes before the new one is built. Assigning over it would construct the
        // second while the first still used the same center, clock and services.
        state.reset();
        settle();
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = service;
        environment.notificationService = notifications;
        environment.permissionManager = permissions;
        environment.systemEvents = events;
        environment.configurationManager = configuration.get();
        AppStateRecordingStartDependencies hooks;
        // These hooks let a recording start without an installed model, an opened library or a
        // security prompt: the check answers yes and the three waits finish at once.
        hooks.modelIsAvailableForUse = [](const QString &) { return true; };
        hooks.awaitBootstrap = []() -> QCoro::Task<> { co_return; };
        hooks.requirePossession = []() -> QCoro::Task<> { co_return; };
        hooks.initializeSecurity = []() -> QCoro::Task<> { co_return; };
        environment.recordingStartDependencies = hooks;
        if (withDesktopServices) {
            // The body has no co_await, so it runs through without suspending. Each read returns a
            // copy of the list as it stands then; a later change to `meetings` shows up at the
            // next read.
            environment.meetingReadContexts = [this](CancellationToken) -> QCoro::Task<QList<MeetingContext>> {
                ++reads;
                QList<MeetingContext> current = meetings;
                co_return current;
            };
            environment.keyboardShortcuts = &shortcuts;
            environment.keyboardShortcutDefaults = &defaults;
        }
        state = std::make_unique<AppState>(std::move(environment));
        settle();
    }

    void seconds(int count)
    {
        // The clock moves in steps of one second with a settle after each, so work woken by one
        // tick can arm its next timer before time moves again. One jump of `count` seconds would
        // not leave room for that.
        for (int i = 0; i < count; ++i) {
            clock.advance(std::chrono::milliseconds(1000));
            settle();
        }
    }

    // Declaration order matters here: the defaults file lies in this folder, and the shortcuts
    // take the backend and the defaults, so each member follows what it is built from.
    QTemporaryDir defaultsFolder;
    UserDefaults defaults{defaultsFolder.filePath(QStringLiteral("defaults.ini"))};
    std::shared_ptr<FakeGlobalShortcutBackend> backend = std::make_shared<FakeGlobalShortcutBackend>();
    KeyboardShortcuts shortcuts{backend, defaults};
    QList<MeetingContext> meetings;
    int reads = 0;
    const MeetingContext call{QStringLiteral("us.zoom.xos:call-7")};
};

TEST_F(AppStateDesktopServices, ARecordedMeetingStartsTheDetectorsRecordingThroughTheState)
{
    // Detection is armed and the meeting listed before the state exists, so the first read can
    // already find it.
    armMeetingDetection(true);
    meetings = {call};
    rebuild(true);
    ASSERT_NE(state->meetingDetection(), nullptr);
    // The clock has not moved yet, so this read comes from construction and the settling after it.
    EXPECT_GE(reads, 1);

    // One virtual second is too short to confirm the meeting and the second one completes it. The
    // start itself is asynchronous, hence the wait after it.
    seconds(1);
    EXPECT_FALSE(state->serviceState().isRunning()); // not yet confirmed
    seconds(1);
    ASSERT_TRUE(waitUntil([&] { return state->meetingRecordingOwner() == MeetingRecordingOwner::detector(call); }));
    EXPECT_TRUE(state->serviceState().isRunning());

    // Shutdown: no further reads.
    state->shutdownMeetingDetection();
    settle();
    // Settling comes before the count is taken, so a read under way at shutdown falls into
    // `before` and is not mistaken for a later one.
    const int before = reads;
    seconds(3);
    EXPECT_EQ(reads, before);
}

TEST_F(AppStateDesktopServices, ShortcutsAreBoundAndMigratedAtConstruction)
{
    rebuild(true);
    EXPECT_EQ(defaults.value(QStringLiteral("keyboardShortcutsMigration")).toInt(), 1);
    // The shortcut is Ctrl+Alt+L, and it is its release that asks for the library to open.
    backend->release(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_L));
    EXPECT_TRUE(waitUntil([&] { return state->shouldOpenLibrary(); }));
}

TEST_F(AppStateDesktopServices, AnEnvironmentWithoutThemAttachesNeither)
{
    // Detection is armed and a meeting listed as in the first test, so the zero reads below come
    // from the environment and not from having nothing to detect.
    armMeetingDetection(true);
    meetings = {call};
    rebuild(false);
    EXPECT_EQ(state->meetingDetection(), nullptr);
    seconds(3);
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(state->serviceState().isRunning());
    // contains() tells a key that was never written from one that holds 0, which reading the value
    // as a number would not.
    EXPECT_FALSE(defaults.contains(QStringLiteral("keyboardShortcutsMigration")));
    state->shutdownMeetingDetection(); // nothing to shut down
}

TEST_F(AppStateDesktopServices, RetentionDeletesOnlyExpiredSessionsThroughTheLibrary)
{
    // The key has to be in the keyring before the bootstrap is scheduled, because the library is
    // opened with it.
    library.keyring->setKeyringContent(LibraryFolder::randomKey());
    state->scheduleSpeakerServicesBootstrap();
    ASSERT_TRUE(waitUntil([&] { return state->sessionIndex() != nullptr; }));
    std::shared_ptr<SessionServiceProtocol> store = state->makeSessionService();
    ASSERT_TRUE(store);
    auto save = [&](const QDateTime &start) {
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession session;
        session.id = id;
        session.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        session.duration = 60;
        awaitTask(store->saveSession(session, {}));
        return id;
    };
    const QDateTime now = QDateTime::currentDateTime();
    const QString expired = save(now.addDays(-3));
    const QString recent = save(now.addSecs(-3600));

    // The retention clock starts at the instant the sessions are dated from, so their ages do not
    // depend on how long the set-up took.
    VirtualClock retentionClock(now);
    // 24 * 60 is 1440 minutes, one day: the session from three days ago is past it, the one from
    // 3600 seconds ago is not.
    core::RetentionService retention([] { return core::RetentionPeriod::count(24 * 60); }, retentionClock);
    int changes = 0;
    QObject observer;
    center.addObserver(NotificationNames::sessionDataDidChange(), &observer, [&](const Notification &) { ++changes; });

    QTemporaryDir delegateFolder;
    UserDefaults delegateDefaults(delegateFolder.filePath(QStringLiteral("delegate.ini")));
    AppDelegate::Environment env;
    env.identity = AppRuntimeIdentity::production();
    env.notificationCenter = &center;
    env.defaults = &delegateDefaults;
    env.clock = &clock;
    env.console = [](const QString &) {};
    env.retentionService = &retention;
    env.configurationManager = configuration.get();
    AppDelegate delegate(env);
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    // The spy has to exist before the notification is posted, or a cleanup that finished quickly
    // would go uncounted.
    QSignalSpy finished(&retention, &core::RetentionService::cleanupFinished);
    // The delegate gets the state from this notification, as a QObject pointer. The name comes
    // from the same identity the delegate was given, so that the two match.
    center.post(env.identity.notificationName(QStringLiteral("appStateReady")), QVariant::fromValue<QObject *>(state.get()));

    ASSERT_TRUE(waitUntil([&] { return finished.count() >= 1; }));
    EXPECT_TRUE(retention.isPeriodicCleanupRunning());
    // The report says how many sessions went; loading both afterwards shows that it was the right
    // one.
    EXPECT_EQ(retention.lastReport().deleted, 1);
    EXPECT_FALSE(awaitTask(store->loadSession(expired)).has_value());
    EXPECT_TRUE(awaitTask(store->loadSession(recent)).has_value());
    EXPECT_TRUE(state->deletedSessionIDs.contains(expired));
    EXPECT_FALSE(state->deletedSessionIDs.contains(recent));
    EXPECT_GE(changes, 1);
    // The periodic cleanup is still running, as checked above, so it is ended before the locals it
    // works with go out of scope.
    retention.stopPeriodicCleanup();
}

} // namespace

// A configuration file the store had to repair at start is reported to the user once, with the
// settings it reset; a state built again over the same store says nothing more.
TEST_F(AppStateDesktopServices, ARepairedConfigurationIsAnnouncedOnce)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("configuration.json"));
    QFile damaged(file);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // This is readable JSON with two kinds of bad value: a number among the languages, which is
    // dropped to leave fr and de, and a threshold out of range, which is moved to the nearest
    // allowed value.
    damaged.write(R"({"general": {"expectedLanguages": ["fr", 3, "de"]}, "vadThreshold": 9})");
    damaged.close();
    configuration = std::make_unique<core::ConfigurationManager>(core::ConfigurationManager::Options{file, {}});
    // Events from the fixture's earlier state are dropped, so the count below belongs to the
    // rebuilt one.
    notifications->events.clear();

    rebuild(false);
    ASSERT_EQ(notifications->count<NotificationEvent::SettingsReset>(), 1);
    const NotificationEvent::SettingsReset *posted = nullptr;
    // `posted` points into the event list, so it may be used only until the list changes; the
    // second rebuild comes after its last use.
    for (const auto &event : notifications->events)
        if (const auto *reset = std::get_if<NotificationEvent::SettingsReset>(&event))
            posted = reset;
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->title, QStringLiteral("Some Settings Were Corrected"));
    EXPECT_TRUE(posted->text.contains(QStringLiteral("• General › Expected Languages: removed the invalid entries")))
        << posted->text.toStdString();
    EXPECT_TRUE(posted->text.contains(QStringLiteral("• Transcription › Speech Detection Threshold: set to the nearest allowed value")))
        << posted->text.toStdString();
    // The damaged file is kept beside the repaired one under a longer name. One copy is expected,
    // and the message has to give its full path.
    const QStringList aside = QDir(folder.path()).entryList({QStringLiteral("configuration.json.corrupt-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(posted->text.contains(folder.filePath(aside.first()))) << "says where the file as it was is kept";
    EXPECT_EQ(state->configuration().general.expectedLanguages, QStringList({"fr", "de"}));

    // The events are not cleared this time, so a total that stays at 1 means the second start
    // added none.
    rebuild(false);
    EXPECT_EQ(notifications->count<NotificationEvent::SettingsReset>(), 1) << "told once";
}
