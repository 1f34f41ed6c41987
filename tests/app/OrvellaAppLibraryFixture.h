#pragma once

// The real application object over a library in a temporary folder, as the window and wiring
// tests start it: its delegate, a virtual clock, a private notification centre and user
// defaults in a temporary home. The application state is the production one over that library
// (`productionAppState()`), or one with doubles of the recording engine, notifications,
// permissions and the login session (`OrvellaAppDoublesFixture`).
#include "LibraryBootstrapFixture.h"
#include "support/FakeNotificationService.h"
#include "support/FakePermissionManager.h"
#include "support/FakeRecordingSessionService.h"
#include "support/TestSession.h"
#include "support/AwaitTask.h"
#include "support/VirtualClock.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "app/SpeakerServices.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/SessionService.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace orvella::test {

struct OrvellaAppStart
{
    // Whether the desktop has a tray; none: the platform's own answer.
    std::optional<bool> trayAvailable;
    // The library's key is in the (in-memory) keyring, so the library opens without its set-up.
    bool librarySetUp = true;
    // Returns only once the library is open (fails the test after 15 s).
    bool waitUntilLibraryIsReady = false;
    // The delegate of a launched program (shared services resolved, output silenced) rather than
    // a bare one.
    bool standardDelegate = true;
    // The application state's environment; none: the production one over the temporary library.
    std::function<AppState::Environment()> appStateEnvironment;
    // The delegate's transcript retention; none: no retention runs.
    core::RetentionService *retentionService = nullptr;
};

class OrvellaAppLibraryFixture : public ::testing::Test
{
protected:
    static void settle()
    {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static void closeAllWindows()
    {
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        settle();
    }

    // The production application state over the temporary library.
    AppState::Environment productionAppState()
    {
        return AppState::Environment::production(&center, &clock, library.makeServices());
    }

    void startApp(OrvellaAppStart start = {})
    {
        ASSERT_TRUE(home.isValid());
        if (start.librarySetUp)
            library.keyring->setKeyringContent(LibraryFolder::randomKey());
        if (!defaults)
            defaults = std::make_unique<UserDefaults>(home.filePath(QStringLiteral("defaults.ini")));

        AppDelegate::Environment delegateEnv;
        if (start.standardDelegate) {
            delegateEnv = AppDelegate::Environment::standard();
            delegateEnv.console = [](const QString &) {};
        } else {
            delegateEnv.identity = AppRuntimeIdentity::current();
        }
        delegateEnv.clock = &clock;
        delegateEnv.notificationCenter = &center;
        delegateEnv.defaults = defaults.get();
        delegateEnv.retentionService = start.retentionService;
        delegate = std::make_unique<AppDelegate>(delegateEnv);

        OrvellaApp::Environment env;
        env.clock = &clock;
        env.activationPolicy = &policy;
        env.notificationCenter = &center;
        env.defaults = defaults.get();
        if (start.trayAvailable)
            env.isSystemTrayAvailable = [available = *start.trayAvailable] { return available; };
        env.makeAppState = [this, environment = start.appStateEnvironment] {
            return std::make_unique<AppState>(environment ? environment() : productionAppState());
        };
        app = std::make_unique<OrvellaApp>(delegate.get(), env);
        app->start();
        if (start.waitUntilLibraryIsReady) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->libraryIsReady(); }, 15000));
        }
    }

    void TearDown() override
    {
        app.reset();
        closeAllWindows();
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

// The application's library window over sessions the test writes through the core's store
// (needs the test session's bus).
class OrvellaAppSessionsFixture : public OrvellaAppLibraryFixture
{
protected:
    void SetUp() override { ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside scripts/test-session.sh"; }

    // `count` sessions of two minutes, "Meeting 1" on 1 March 2025 onwards, each with the final
    // line "Agenda item <n> is settled."; returns their identifiers, oldest first.
    QStringList fill(int count)
    {
        core::SessionService store(app->appState()->sessionIndex(), app->appState()->speakerServices()->securityManager());
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            const QDateTime startedAt(QDate(2025, 3, 1 + i), QTime(10, 0), Qt::UTC);
            const QString id = awaitTask(store.createSession(startedAt));
            core::LibrarySession session;
            session.id = id;
            session.title = QStringLiteral("Meeting %1").arg(i + 1);
            session.startedAt = startedAt;
            session.duration = 120;
            core::TranscriptEntry entry;
            entry.id = 1;
            entry.timestamp = startedAt;
            entry.phase = core::TranscriptEntryPhase::final;
            entry.duration = 2;
            entry.text = QStringLiteral("Agenda item %1 is settled.").arg(i + 1);
            awaitTask(store.saveSession(session, {entry}));
            ids << id;
        }
        return ids;
    }
};

// The production application state with a configuration file of the test's own and a double of
// the desktop notifications (needs the test session's bus).
class OrvellaAppConfiguredFixture : public OrvellaAppLibraryFixture
{
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
        ASSERT_TRUE(configFolder.isValid());
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
    }

    // Starts the application once its configuration is changed by `configure`, and returns with
    // the library open; `adjust` changes the state's environment further.
    void startConfigured(const std::function<void(core::OrvellaConfiguration &)> &configure, OrvellaAppStart start = {},
                         std::function<void(AppState::Environment &)> adjust = {})
    {
        auto value = configuration->configuration();
        configure(value);
        configuration->updateConfiguration(value);
        start.waitUntilLibraryIsReady = true;
        start.appStateEnvironment = [this, adjust = std::move(adjust)] {
            AppState::Environment environment = productionAppState();
            environment.notificationService = notifications;
            environment.configurationManager = configuration.get();
            if (adjust)
                adjust(environment);
            return environment;
        };
        startApp(start);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->configuration() == configuration->configuration(); }, 5000));
        // The delegate learns of the state from its ready notification at launch, which this
        // bare start does not run.
        delegate->appState = app->appState();
    }

    QTemporaryDir configFolder;
    std::unique_ptr<core::ConfigurationManager> configuration;
    std::shared_ptr<FakeNotificationService> notifications = std::make_shared<FakeNotificationService>();
};

// The same with an application state over doubles of the recording engine (`service`),
// notifications, permissions (`permissions`) and the login session, and a configuration file in
// the temporary home.
class OrvellaAppDoublesFixture : public OrvellaAppLibraryFixture
{
protected:
    AppState::Environment doublesAppState()
    {
        if (!configuration) {
            configuration = std::make_unique<core::ConfigurationManager>(
                core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
        }
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = service;
        environment.notificationService = std::make_shared<FakeNotificationService>();
        environment.permissionManager = permissions;
        environment.systemEvents = std::make_shared<FakeSystemSessionEvents>();
        environment.configurationManager = configuration.get();
        return environment;
    }

    std::unique_ptr<core::ConfigurationManager> configuration;
    std::shared_ptr<FakeRecordingSessionService> service = std::make_shared<FakeRecordingSessionService>();
    std::shared_ptr<FakePermissionManager> permissions = std::make_shared<FakePermissionManager>();
};

} // namespace orvella::test
