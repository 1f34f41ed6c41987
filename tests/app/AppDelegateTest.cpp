/*
 * Checks the application delegate from launch to quit against fakes and a clock that moves only
 * when a test advances it. The fixture hands its delegates the same defaults, notification center,
 * process runner and instance guard, so the launch history one delegate leaves is what the next
 * one reads. The tests follow that history as it detects crash loops, the service unit and
 * autostart entry as they follow the Launch at Login setting, and the replies to a quit. An
 * AppState built on the same center and clock reaches a launched delegate by notification, once
 * the clock has moved on.
 */
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/exporting/SecureTemporaryDirectory.h"
#include "os/LoginItemManager.h"
#include "os/SystemdUserService.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/FakeProcessRunner.h"
#include "support/FakeSingleInstanceGuard.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace orvella;
using namespace std::chrono_literals;

namespace {

// Seconds since 1970, the unit of the stored launch times. The fixture's clock starts at this
// moment, so a launch made before the clock is advanced is recorded as kNow.
constexpr double kNow = 1'800'000'000.0;
// The process id the service takes for its own. A MainPID answer of 4242 therefore means that the
// unit runs this very process.
constexpr qint64 kThisProcess = 4242;
const QString kUnit = QStringLiteral("com.orvella.app.service");
// The fake runner finds its prepared results by the whole command line, so these texts must match
// the program and its arguments exactly, joined by single spaces.
const QString kShowLoadState = QStringLiteral("systemctl --user show --property=LoadState --value com.orvella.app.service");
const QString kShowMainPid = QStringLiteral("systemctl --user show --property=MainPID --value com.orvella.app.service");

// The members are what outlasts a single delegate, so a test can destroy one delegate and launch
// another over the same stored state. dir comes before defaults, whose initializer needs its path.
struct DelegateFixture : ::testing::Test
{
    QTemporaryDir dir;
    UserDefaults defaults{dir.path() + QStringLiteral("/defaults.ini")};
    NotificationCenter center;
    VirtualClock clock{QDateTime::fromMSecsSinceEpoch(qint64(kNow * 1000))};
    FakeSingleInstanceGuard guard;
    FakeProcessRunner runner;
    QStringList consoleLines;
    AppRuntimeIdentity identity = AppRuntimeIdentity::production();

    // Reads identity and processStartedAt at the time of the call, so a test sets them first.
    // Without a configHome the unit and the autostart entry go below the fixture's own folder, in
    // systemd/user and autostart.
    std::unique_ptr<AppDelegate> makeDelegate(const QString &configHome = {}, bool runsFromBuildTree = false)
    {
        const QString home = configHome.isEmpty() ? dir.path() : configHome;
        AppDelegate::Environment env;
        env.identity = identity;
        env.notificationCenter = &center;
        env.defaults = &defaults;
        env.instanceGuard = &guard;
        auto service = std::make_shared<os::SystemdUserService>(runner, identity.launchServiceName,
                                                                QStringLiteral("/usr/bin/orvella"), home, kThisProcess);
        env.launchService = service;
        // The login item gets the same service object as the delegate, since its autostart entry
        // starts the program through that service's unit.
        env.loginItem = std::make_shared<os::LoginItemManager>(home, identity.bundleIdentifier, identity.productName,
                                                               QStringLiteral("/usr/bin/orvella"), service);
        env.runsFromBuildTree = runsFromBuildTree;
        env.clock = &clock;
        env.console = [this](const QString &line) { consoleLines.append(line); };
        // Whether the delegate can ask for its process's age is settled here, but the start time
        // is read when it asks, so processStartedAt must stay set while such a delegate is
        // launching. Milliseconds become seconds: a start 30000 ms ago gives 30.0.
        if (processStartedAt)
            env.secondsSinceProcessStart = [this] { return (clock.now().toMSecsSinceEpoch() - *processStartedAt) / 1000.0; };
        return std::make_unique<AppDelegate>(env);
    }

    // When the launch being made was executed (milliseconds since 1970 on the test clock); none:
    // the delegate is told nothing of its process's start.
    std::optional<qint64> processStartedAt;

    QString key() const { return AppDelegate::launchHistoryKey(identity); }
    void storeHistory(const QVariantList &times) { defaults.setValue(key(), times); }
    QList<double> history() const
    {
        QList<double> times;
        // Goes through text because an ini file may hand numbers back as strings; both forms end
        // up as the same double.
        for (const QVariant &v : defaults.value(key()).toList())
            times.append(v.toString().toDouble());
        return times;
    }
    // The commands run so far, written in the same form as the kShow constants so the two can be
    // compared.
    QStringList launchCommands() const
    {
        QStringList lines;
        for (const auto &call : runner.calls)
            lines.append((QStringList{call.program} + call.arguments).join(QLatin1Char(' ')));
        return lines;
    }
};

const QString kCrashLine = QStringLiteral("Orvella: Crash loop detected (3 launches in 60 seconds). Not restarting.");

} // namespace

// The check looks at the stored launches alone, before the current one is added, and finds a loop
// when three of them are less than 60 seconds old.
TEST_F(DelegateFixture, CrashLoopCountsLaunchesStrictlyInsideTheLastMinute)
{
    struct Case
    {
        QVariantList stored;
        bool loop;
        const char *what;
    };
    // In the fourth row the oldest launch is exactly 60 seconds old and drops out, which leaves
    // two and no loop; at 59.9 seconds it counts and makes three. In the last row three recent
    // times would be enough, but the one unreadable value discards the whole list.
    const QList<Case> cases{
        {{}, false, "no history"},
        {{kNow - 10, kNow - 5}, false, "two recent launches"},
        {{kNow - 30, kNow - 20, kNow - 10}, true, "three recent launches"},
        {{kNow - 60, kNow - 20, kNow - 10}, false, "one exactly 60 seconds old"},
        {{kNow - 59.9, kNow - 20, kNow - 10}, true, "one just inside the window"},
        {{kNow - 500, kNow - 400, kNow - 300, kNow - 1}, false, "old launches do not count"},
        {{QStringLiteral("x"), kNow - 2, kNow - 1, kNow}, false, "a value that is not a number empties the history"},
    };
    for (const Case &c : cases) {
        storeHistory(c.stored);
        QStringList lines;
        const bool loop = AppDelegate::isInCrashLoop(defaults, identity, kNow,
                                                     [&lines](const QString &line) { lines.append(line); });
        EXPECT_EQ(loop, c.loop) << c.what;
        EXPECT_EQ(lines, c.loop ? QStringList{kCrashLine} : QStringList{}) << c.what;
    }
}

TEST_F(DelegateFixture, RecordingALaunchDropsOldTimesAndOverwritesGarbage)
{
    // Recording uses the same limit as the check: the launches 100 and 60 seconds old are dropped,
    // the one 30 seconds old stays, and the new one goes to the end.
    storeHistory({kNow - 100, kNow - 60, kNow - 30});
    AppDelegate::recordLaunch(defaults, identity, kNow);
    EXPECT_EQ(history(), (QList<double>{kNow - 30, kNow}));

    // A stored value that is not a list counts as an empty history and is replaced by one holding
    // this launch.
    defaults.setValue(key(), QStringLiteral("garbage"));
    AppDelegate::recordLaunch(defaults, identity, kNow);
    EXPECT_EQ(history(), QList<double>{kNow});

    AppDelegate::clearCrashLoopHistory(defaults, identity);
    EXPECT_FALSE(defaults.contains(key()));
}

TEST_F(DelegateFixture, FourthLaunchWithinAMinuteEndsAndLeavesTheHistoryAlone)
{
    // The refused launch must not be added. With the history left alone the old times run out: at
    // kNow + 30 the first is 60 seconds old, two remain, and a launch goes through again.
    storeHistory({kNow - 30, kNow - 20, kNow - 10});
    auto delegate = makeDelegate();
    EXPECT_FALSE(delegate->applicationDidFinishLaunching());
    EXPECT_TRUE(consoleLines.contains(kCrashLine));
    EXPECT_EQ(history(), (QList<double>{kNow - 30, kNow - 20, kNow - 10}));
}

TEST_F(DelegateFixture, ThirdLaunchProceedsAndIsRecorded)
{
    // Two stored launches are below the limit of three, so this one proceeds and is then recorded
    // as the third. The next within the minute would be refused.
    storeHistory({kNow - 20, kNow - 10});
    auto delegate = makeDelegate();
    EXPECT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_FALSE(consoleLines.contains(kCrashLine));
    EXPECT_EQ(history(), (QList<double>{kNow - 20, kNow - 10, kNow}));
    EXPECT_TRUE(consoleLines.first().startsWith(QStringLiteral("Orvella starting: com.orvella.app at ")));
}

TEST_F(DelegateFixture, SecondInstanceForwardsAbsolutePathsAndRecordsNothing)
{
    // Another instance holds the guard, so this launch passes its files on and ends.
    guard.acquireResult = false;
    auto delegate = makeDelegate();
    EXPECT_FALSE(delegate->applicationDidFinishLaunching({QStringLiteral("talk.m4a"), QStringLiteral("/tmp/x.wav")}));
    ASSERT_EQ(guard.forwarded.size(), 1);
    // The relative path is resolved against this process's working folder before it is sent,
    // because the running instance may have another one; a path that is absolute already stays as
    // it is.
    EXPECT_EQ(guard.forwarded.first(),
              (QStringList{QDir::current().absoluteFilePath(QStringLiteral("talk.m4a")), QStringLiteral("/tmp/x.wav")}));
    // A launch that only forwards is not a start of the application, so opening several files in
    // quick succession cannot look like a crash loop.
    EXPECT_FALSE(defaults.contains(key()));
}

TEST_F(DelegateFixture, LaterLaunchAsksTheRunningDelegateToShowItself)
{
    auto delegate = makeDelegate();
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    QSignalSpy spy(delegate.get(), &AppDelegate::activationRequested);
    // Stands for a later launch that brought no files: the running delegate still asks to be
    // shown.
    guard.receive({});
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(DelegateFixture, AppStateReadyWithoutAnAppStateChangesNothing)
{
    // The login item is allowed here, so the absence of commands below comes from the notification
    // being ignored, not from a forbidden service.
    identity.allowsProductionLoginItem = true;
    storeHistory({kNow - 1});
    auto delegate = makeDelegate();
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    // The first notification carries an object that is not an AppState, the second none. Ten
    // seconds are more than a real ready state needs to clear the history, yet the stored launch
    // and this one both remain.
    center.post(identity.notificationName(QStringLiteral("appStateReady")), QVariant::fromValue<QObject *>(&center));
    center.post(identity.notificationName(QStringLiteral("appStateReady")));
    clock.advance(10s);
    EXPECT_TRUE(runner.calls.isEmpty());
    EXPECT_EQ(history().size(), 2);
}

// Goes through the eight combinations of the setting, a unit already on disk, and a program run
// from its build folder, and compares files, commands and console lines with what the combination
// calls for.
TEST_F(DelegateFixture, ReadyStateInstallsTheJobAndRegistersForLoginOnlyWhenTheSettingAsks)
{
    struct Case
    {
        bool launchAtLogin;
        bool unitPresent;
        bool buildTree;
    };
    identity.allowsProductionLoginItem = true;
    for (const bool launchAtLogin : {false, true}) {
        for (const bool unitPresent : {false, true}) {
            for (const bool buildTree : {false, true}) {
                const Case c{launchAtLogin, unitPresent, buildTree};
                SCOPED_TRACE(QStringLiteral("Launch at Login %1, unit %2, %3")
                                 .arg(c.launchAtLogin ? "on" : "off", c.unitPresent ? "present" : "absent",
                                      c.buildTree ? "build folder" : "installed")
                                 .toStdString());
                // A new configuration folder per combination, so a unit or entry written in one
                // round is not found in the next.
                QTemporaryDir home;
                core::ConfigurationManager configuration(
                    core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
                core::OrvellaConfiguration settings;
                settings.general.launchAtLogin = c.launchAtLogin;
                configuration.updateConfiguration(settings);
                const QString unitPath = home.path() + QStringLiteral("/systemd/user/") + kUnit;
                const QString entryPath = home.path() + QStringLiteral("/autostart/com.orvella.app.desktop");
                auto delegate = makeDelegate(home.path(), c.buildTree);
                // The expected unit text comes from a service set up with the same names and paths
                // as the delegate's. The present unit is written with this text, so it is up to
                // date and needs no second installation.
                const QString currentUnit = os::SystemdUserService(runner, identity.launchServiceName,
                                                                   QStringLiteral("/usr/bin/orvella"), home.path())
                                                .unitFileContent();
                if (c.unitPresent) {
                    QDir().mkpath(QFileInfo(unitPath).absolutePath());
                    QFile unit(unitPath);
                    ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
                    unit.write(currentUnit.toUtf8());
                }
                // The manager knows a unit once its file is there.
                runner.setResult(kShowLoadState, 0, "loaded\n");
                // Commands before the launch do not count. The console is cleared after it for the
                // same reason: its starting line is not part of what the ready state prints.
                runner.calls.clear();
                storeHistory({kNow - 1});
                ASSERT_TRUE(delegate->applicationDidFinishLaunching());
                consoleLines.clear();

                AppState::Environment environment;
                environment.notificationCenter = &center;
                environment.clock = &clock;
                environment.configurationManager = &configuration;
                // Building the state on the shared center is what announces it; the delegate picks
                // it up within the 500 ms that follow, and that is when the unit and the entry are
                // brought in line with the setting.
                AppState state(std::move(environment));
                clock.advance(500ms);
                EXPECT_EQ(delegate->appState.data(), &state);

                // The unit is there only while Launch at Login asks for it; a build folder's
                // program neither writes nor removes the installed program's unit.
                const bool installsUnit = c.launchAtLogin && !c.unitPresent && !c.buildTree;
                const bool removesUnit = !c.launchAtLogin && c.unitPresent && !c.buildTree;
                const bool registered = c.launchAtLogin && !c.buildTree;
                const QStringList commands = launchCommands();
                EXPECT_EQ(commands.contains(QStringLiteral("systemctl --user daemon-reload")), installsUnit || removesUnit);
                for (const QString &command : commands)
                    EXPECT_FALSE(command.contains(QStringLiteral(" enable "))) << "the unit is never enabled";
                // From a build folder the unit stays as it was found; otherwise it exists exactly
                // when the setting is on.
                EXPECT_EQ(QFile::exists(unitPath), c.buildTree ? c.unitPresent : c.launchAtLogin);
                if (QFile::exists(unitPath)) {
                    QFile unit(unitPath);
                    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
                    EXPECT_EQ(QString::fromUtf8(unit.readAll()), currentUnit);
                }
                EXPECT_EQ(QFile::exists(entryPath), registered);
                if (registered) {
                    QFile entry(entryPath);
                    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
                    EXPECT_TRUE(entry.readAll().contains("\nExec=systemctl --user start com.orvella.app.service\n"))
                        << "started through the unit, which keeps it running";
                }
                QStringList expectedConsole;
                if (installsUnit)
                    expectedConsole << QStringLiteral("Orvella: Launch service not loaded, loading now...")
                                    << QStringLiteral("Orvella: Launch service loaded successfully");
                if (removesUnit)
                    expectedConsole << QStringLiteral("Orvella: Launch service removed");
                if (c.launchAtLogin && c.buildTree)
                    expectedConsole << QStringLiteral("Orvella: A program in a build folder is not registered to start at login.");
                EXPECT_EQ(consoleLines, expectedConsole);

                // The history survives until the launch has lasted five seconds past the 500 ms
                // mark above. At 4999 ms the stored launch and this one are both still there; one
                // millisecond later the key is gone and the launch no longer counts towards a
                // loop.
                clock.advance(4999ms);
                EXPECT_EQ(history().size(), 2);
                clock.advance(1ms);
                EXPECT_FALSE(defaults.contains(key()));
            }
        }
    }
}

// Launches that die soon after they became ready form a loop however slowly a busy machine
// starts them: the time a launch spends starting does not use up the minute.
TEST_F(DelegateFixture, ACrashLoopIsFoundWhenEachLaunchTakesLongToStart)
{
    struct Case
    {
        std::chrono::milliseconds startup;  // from the launch to its ready state
        std::chrono::milliseconds runs;     // after the ready state, until it dies
        std::chrono::milliseconds respawn;  // until the next launch
        bool loop;
        const char *what;
    };
    // In the second row a round takes 25 + 1 + 1 = 27 seconds, so at the fourth launch the earlier
    // ones lie 81, 54 and 27 seconds back, just two inside the minute. Without the 25 seconds of
    // startup they lie 6, 4 and 2 seconds back: a loop. In the fourth row a round is 41 seconds
    // even without startup, and one launch counts. In the last row the history is cleared before
    // the launch dies.
    const Case cases[] = {
        {1s, 1s, 1s, true, "an idle machine"},
        {25s, 1s, 1s, true, "a busy machine: each launch takes 25 s to start"},
        {90s, 2s, 1s, true, "a very busy machine: longer to start than the whole minute"},
        {25s, 1s, 40s, false, "restarted well apart"},
        {2s, 6s, 1s, false, "each launch outlived its first five seconds"},
    };
    QTemporaryDir home;
    core::ConfigurationManager configuration(core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppDelegate::clearCrashLoopHistory(defaults, identity);
        consoleLines.clear();
        for (int launch = 0; launch < 3; ++launch) {
            // Launched as a build folder's program, so no round installs or removes a unit; the
            // history is the one thing carried over.
            auto delegate = makeDelegate(home.path(), true);
            ASSERT_TRUE(delegate->applicationDidFinishLaunching()) << "launch " << launch + 1;
            clock.advance(c.startup);
            {
                // The state lives in its own block and so goes before its delegate does. Until
                // then it is ready for the time in runs, which decides whether the five seconds
                // for clearing the history are reached.
                AppState::Environment environment;
                environment.notificationCenter = &center;
                environment.clock = &clock;
                environment.configurationManager = &configuration;
                AppState state(std::move(environment));
                clock.advance(c.runs);
                ASSERT_EQ(delegate->appState.data(), &state) << "launch " << launch + 1 << " became ready";
            }
            // Killed: nothing of it runs any more.
            delegate.reset();
            clock.advance(c.respawn);
        }
        // The fourth launch finds three earlier ones in the history. Its refusal is the sign of a
        // loop, and the console line has to agree.
        auto fourth = makeDelegate(home.path(), true);
        EXPECT_EQ(fourth->applicationDidFinishLaunching(), !c.loop);
        EXPECT_EQ(consoleLines.contains(kCrashLine), c.loop);
    }
}

// Launches killed while they are still starting never become ready: the time each spent being
// loaded and started before it was recorded does not use up the minute either.
TEST_F(DelegateFixture, ACrashLoopIsFoundWhenEachLaunchDiesWhileStillStarting)
{
    struct Case
    {
        std::chrono::milliseconds loading; // from the process's start until its launch is recorded
        std::chrono::milliseconds killed;  // after it was recorded, still starting
        std::chrono::milliseconds respawn; // until the next process starts
        bool loop;
        const char *what;
    };
    // In the second row a process is recorded 30 seconds after its start and a round takes 32, so
    // the fourth check sees launches 96, 64 and 32 seconds back. Taking the loading time out,
    // including the fourth's own, leaves 6, 4 and 2 seconds. In the last row 46 seconds a round
    // remain, so one launch is inside the minute.
    const Case cases[] = {
        {200ms, 500ms, 500ms, true, "an idle machine"},
        {30s, 1s, 1s, true, "a busy machine: each launch takes 30 s to be loaded"},
        {70s, 1s, 1s, true, "longer to be loaded than the whole minute"},
        {30s, 1s, 45s, false, "restarted well apart"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppDelegate::clearCrashLoopHistory(defaults, identity);
        consoleLines.clear();
        for (int launch = 0; launch < 3; ++launch) {
            // Noted before the clock moves over the loading time, so the delegate finds its
            // process as old as that when it records the launch.
            processStartedAt = clock.now().toMSecsSinceEpoch();
            clock.advance(c.loading);
            auto delegate = makeDelegate({}, true);
            ASSERT_TRUE(delegate->applicationDidFinishLaunching()) << "launch " << launch + 1;
            clock.advance(c.killed);
            delegate.reset(); // killed before its ready state
            clock.advance(c.respawn);
        }
        // The process making the check was loading as well, and that time must not push the
        // earlier launches out of the minute either.
        processStartedAt = clock.now().toMSecsSinceEpoch();
        clock.advance(c.loading);
        auto fourth = makeDelegate({}, true);
        EXPECT_EQ(fourth->applicationDidFinishLaunching(), !c.loop);
        EXPECT_EQ(consoleLines.contains(kCrashLine), c.loop);
    }
    processStartedAt.reset();
}

TEST_F(DelegateFixture, LoginItemFollowsTheSettingWhileTheApplicationRuns)
{
    identity.allowsProductionLoginItem = true;
    QTemporaryDir home;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
    const QString entryPath = home.path() + QStringLiteral("/autostart/com.orvella.app.desktop");
    auto delegate = makeDelegate(home.path());
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    AppState::Environment environment;
    environment.notificationCenter = &center;
    environment.clock = &clock;
    environment.configurationManager = &configuration;
    AppState state(std::move(environment));
    clock.advance(500ms);
    EXPECT_FALSE(QFile::exists(entryPath)) << "off by default: nothing starts at login";

    const QString unitPath = home.path() + QStringLiteral("/systemd/user/") + kUnit;
    EXPECT_FALSE(QFile::exists(unitPath)) << "no service unit at first launch with Launch at Login off";
    // From here systemd answers that it knows the unit, as it would once the file has been
    // written.
    runner.setResult(kShowLoadState, 0, "loaded\n");

    // Two rounds of on and off, so that switching on also works after a removal. The settings are
    // copied from the current ones, which leaves the rest of the configuration unchanged.
    for (const bool on : {true, false, true, false}) {
        core::OrvellaConfiguration settings = configuration.configuration();
        settings.general.launchAtLogin = on;
        configuration.updateConfiguration(settings);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(entryPath) == on; }, 5000)) << on;
        // Checked without waiting of its own: by the time the entry has appeared or gone, the unit
        // must have followed already.
        EXPECT_EQ(QFile::exists(unitPath), on) << "the unit follows the setting";
    }
    core::OrvellaConfiguration on = configuration.configuration();
    on.general.launchAtLogin = true;
    configuration.updateConfiguration(on);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(entryPath); }, 5000));

    // Removed by hand while the setting stays on: the next change of something else does not
    // write it again behind the user's back.
    QFile::remove(entryPath);
    core::OrvellaConfiguration settings = configuration.configuration();
    // Changes another setting to send out a configuration change in which Launch at Login stays
    // the same. The short wait gives an unwanted rewrite time to happen before the check.
    settings.general.showNotifications = !settings.general.showNotifications;
    configuration.updateConfiguration(settings);
    QTest::qWait(50);
    EXPECT_FALSE(QFile::exists(entryPath));
}

TEST_F(DelegateFixture, UpdaterRestartNotificationSetsTheFlag)
{
    auto delegate = makeDelegate();
    // The flag is set while the notification is posted, so no waiting is needed. A quit that
    // follows is then taken as the restart for an update.
    center.post(identity.notificationName(QStringLiteral("updaterWillRestart")));
    EXPECT_TRUE(delegate->updateRestartRequested);
}

TEST_F(DelegateFixture, LaunchServiceIsNeverTouchedWhenTheIdentityForbidsIt)
{
    // With the login item forbidden, asking for the service, loading it, unloading it and quitting
    // explicitly must run no command, print nothing and write no unit. The quit itself still goes
    // through.
    identity.allowsProductionLoginItem = false;
    auto delegate = makeDelegate();
    EXPECT_FALSE(delegate->isLaunchdServiceLoaded());
    delegate->loadLaunchdService();
    delegate->unloadLaunchdService();
    delegate->explicitQuitRequested = true;
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_TRUE(runner.calls.isEmpty());
    EXPECT_TRUE(consoleLines.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/systemd/user/com.orvella.app.service")));
}

TEST_F(DelegateFixture, LaunchServiceOperationsReportAsTheConsoleLinesSay)
{
    identity.allowsProductionLoginItem = true;
    auto delegate = makeDelegate();

    // The program ran and returned an error code: loading then prints neither success nor failure.
    runner.setResult(QStringLiteral("systemctl --user daemon-reload"), 1);
    delegate->loadLaunchdService();
    EXPECT_TRUE(consoleLines.isEmpty()) << "a failed reload is not reported";

    runner.setResult(QStringLiteral("systemctl --user daemon-reload"), 0);
    delegate->loadLaunchdService();
    EXPECT_EQ(consoleLines, QStringList{QStringLiteral("Orvella: Launch service loaded successfully")});

    consoleLines.clear();
    // The unit's main process is this one, so unloading means stopping the unit under the running
    // program. --no-block is needed for that: without it systemctl would wait for the very process
    // that waits for systemctl. The exit code 5 does not change the message.
    runner.setResult(kShowMainPid, 0, "4242\n");
    runner.setResult(QStringLiteral("systemctl --user stop --no-block com.orvella.app.service"), 5);
    delegate->unloadLaunchdService();
    EXPECT_EQ(consoleLines, QStringList{QStringLiteral("Orvella: Launch service unloaded")});

    consoleLines.clear();
    // Now systemctl cannot be started at all, unlike the error codes above. That is reported for
    // both loading and unloading, and a service that cannot be asked about counts as not loaded.
    runner.failToStart = true;
    EXPECT_FALSE(delegate->isLaunchdServiceLoaded());
    delegate->loadLaunchdService();
    delegate->unloadLaunchdService();
    ASSERT_EQ(consoleLines.size(), 2);
    EXPECT_TRUE(consoleLines[0].startsWith(QStringLiteral("Orvella: Failed to load launch service: Could not start systemctl")));
    EXPECT_TRUE(consoleLines[1].startsWith(QStringLiteral("Orvella: Failed to unload launch service: Could not start systemctl")));
}

TEST(TerminationDecision, FirstMatchingRuleWins)
{
    struct Case
    {
        TerminationFacts facts;
        TerminateReply reply;
        const char *what;
    };
    // The order shows where rows share facts. The first and fifth both have the last fact set, yet
    // an ordinary quit that just closes windows gets Cancel before a recording is considered. The
    // second and fourth are both explicit quits, but a save already under way turns Now into
    // Later.
    const Case cases[] = {
        {{false, false, true, false, true}, TerminateReply::Cancel, "ordinary quit with a task-bar entry only closes windows"},
        {{false, true, true, false, false}, TerminateReply::Now, "explicit quit terminates"},
        {{true, false, true, false, false}, TerminateReply::Now, "update restart terminates"},
        {{false, true, true, true, false}, TerminateReply::Later, "save-before-quit already running"},
        {{false, true, false, false, true}, TerminateReply::Later, "recording must be saved first"},
        {{false, false, false, false, false}, TerminateReply::Now, "tray-only quit terminates"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decideTermination(c.facts), c.reply) << c.what;
}

// An explicit quit stops the service so that it does not bring the program back. Both flags are
// used up by the reply, so the second call below is an ordinary quit and sends systemd nothing.
TEST_F(DelegateFixture, ExplicitQuitUnloadsTheServiceAndClearsBothFlags)
{
    identity.allowsProductionLoginItem = true;
    auto delegate = makeDelegate();
    QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);
    delegate->explicitQuitRequested = true;
    delegate->updateRestartRequested = true;
    runner.setResult(kShowMainPid, 0, "4242\n"); // the unit runs this process
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_EQ(launchCommands(), (QStringList{kShowMainPid, QStringLiteral("systemctl --user stop --no-block com.orvella.app.service")}));
    EXPECT_FALSE(delegate->explicitQuitRequested);
    EXPECT_FALSE(delegate->updateRestartRequested);
    EXPECT_EQ(approved.count(), 1);

    runner.calls.clear();
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_TRUE(runner.calls.isEmpty()) << "an ordinary quit leaves the service loaded";
}

// The four conditions are the bits of mask. Only 15, with all four set, closes windows and answers
// Cancel; 7, for example, lacks just the tray and ends the program.
TEST_F(DelegateFixture, OrdinaryQuitOnlyClosesWindowsWhenRegularWithStateAllPermissionsAndATray)
{
    AppState state(&center, &clock);
    int halts = 0;
    center.addObserver(NotificationNames::historicalPlaybackHalt(), &state, [&halts](const Notification &) { ++halts; });
    for (int mask = 0; mask < 16; ++mask) {
        const bool regular = mask & 1, withState = mask & 2, granted = mask & 4, tray = mask & 8;
        halts = 0;
        auto delegate = makeDelegate();
        delegate->isRegularActivationPolicy = [regular] { return regular; };
        delegate->permissionsAllGranted = [granted] { return granted; };
        delegate->isTrayAvailable = [tray] { return tray; };
        // Set by hand, as these delegates are not launched and get no state from a notification.
        if (withState)
            delegate->appState = &state;
        QSignalSpy approved(delegate.get(), &AppDelegate::terminationApproved);

        const bool closesOnly = regular && withState && granted && tray;
        EXPECT_EQ(delegate->closesWindowsOnOrdinaryTermination(), closesOnly) << mask;
        EXPECT_EQ(delegate->applicationShouldTerminate(), closesOnly ? TerminateReply::Cancel : TerminateReply::Now) << mask;
        EXPECT_EQ(approved.count(), closesOnly ? 0 : 1) << mask;
        // One halt per quit, whichever reply it gets: playback has to stop when the windows merely
        // close, too.
        EXPECT_EQ(halts, 1) << mask << ": playback of a stored session halts before any window closes";
    }
}

TEST_F(DelegateFixture, LastWindowClosingReturnsToTrayOnlyAfterTheDelays)
{
    auto delegate = makeDelegate();
    bool demote = true;
    bool regular = true;
    QStringList policy;
    // These hooks read the two variables when they are called, so the loop further down can change
    // the conditions without making a new delegate.
    delegate->shouldDemoteToAccessory = [&] { return demote; };
    delegate->isRegularActivationPolicy = [&] { return regular; };
    delegate->setProhibitedActivationPolicy = [&] { policy.append(QStringLiteral("prohibited")); };
    delegate->setAccessoryActivationPolicy = [&] { policy.append(QStringLiteral("accessory")); };

    // The way back has two steps: prohibited 500 ms after the window closed, then accessory 100 ms
    // later. The checks stand one millisecond before and exactly at both moments.
    delegate->handleWindowWillClose();
    clock.advance(499ms);
    EXPECT_TRUE(policy.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(policy, QStringList{QStringLiteral("prohibited")});
    clock.advance(99ms);
    EXPECT_EQ(policy, QStringList{QStringLiteral("prohibited")});
    clock.advance(1ms);
    EXPECT_EQ(policy, (QStringList{QStringLiteral("prohibited"), QStringLiteral("accessory")}));

    // Either condition alone is not enough. One second is well beyond the 600 ms both steps take
    // together, so an empty list means neither happened.
    for (auto [d, r] : {std::pair{false, true}, std::pair{true, false}}) {
        policy.clear();
        demote = d;
        regular = r;
        delegate->handleWindowWillClose();
        clock.advance(1s);
        EXPECT_TRUE(policy.isEmpty()) << "demote " << d << " regular " << r;
    }
}

TEST_F(DelegateFixture, OnlyExistingLegacyTranscriptFilesAreCountedInTheFileOpenLog)
{
    const QString root = dir.path();
    for (const char *name : {"/a.tscript", "/b.tscript", "/talk.wav", "/c.TSCRIPT"}) {
        QFile file(root + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("folder.tscript")));
    // The recorder is shared by the whole process; entries left by earlier tests would spoil the
    // count.
    DiagnosticsRecorder::shared().clear();

    auto delegate = makeDelegate();
    // Two of the seven count, a and b. The others drop out as a different suffix, a suffix in
    // capitals, a folder of that name, and two paths where no file exists.
    delegate->openFiles({root + "/a.tscript", root + "/b.tscript", root + "/talk.wav", root + "/c.TSCRIPT",
                         root + "/folder.tscript", root + "/missing.tscript", QStringLiteral("relative.tscript")});

    const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("FileOpen"));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().level, LogLevel::Error);
    EXPECT_EQ(entries.first().message,
              QStringLiteral("Ignoring legacy .tscript file-open request(s) in strict-v2 runtime: 2"));

    DiagnosticsRecorder::shared().clear();
    // With nothing to ignore no entry is written, not even one with a count of 0.
    delegate->openFiles({root + "/talk.wav"});
    EXPECT_TRUE(DiagnosticsRecorder::shared().entries(QStringLiteral("FileOpen")).isEmpty());
}

TEST_F(DelegateFixture, SnippetsLeftByAnEarlierRunGoAtStartButNotWhileAnotherInstanceRuns)
{
    // Created below the root derived from the fixture's identity, which is also the delegate's, so
    // the delegate looks for leftovers in the same place.
    const QString leftover = core::SecureTemporaryDirectory::create(core::SecureTemporaryDirectory::root(identity));
    core::SecureTemporaryDirectory::writePrivateFile(leftover + QStringLiteral("/Orvella Snippet.wav"), "decrypted audio");
    // The instance guard has to be asked before anything is removed. While it is held elsewhere
    // the launch ends and the folder stays; once it is acquired, the same launch clears the
    // folder.
    guard.acquireResult = false;
    EXPECT_FALSE(makeDelegate()->applicationDidFinishLaunching());
    EXPECT_TRUE(QFileInfo::exists(leftover)) << "the running instance may still be sharing it";
    guard.acquireResult = true;
    EXPECT_TRUE(makeDelegate()->applicationDidFinishLaunching());
    EXPECT_FALSE(QFileInfo::exists(leftover));
}
