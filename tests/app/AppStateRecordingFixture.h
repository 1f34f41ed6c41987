/*
 * Drives an AppState through recording starts without real audio, keyring or elapsed time. SetUp
 * gathers the doubles, the temporary library and the start hooks into one Environment and moves it
 * into the state, so the fixture's own members remain the handles a test uses to steer and inspect
 * it. Coroutines are run through launch, which records their end in a shared Outcome, and
 * waitUntil or settle then turn the event loop so that they can progress. Nothing advances unless
 * the test turns that loop.
 */
#pragma once

// An application state over doubles of the recording engine, the notification service, the
// permissions and the desktop session, on a virtual clock, with a real library in a
// temporary folder and a configuration store of its own.
#include "LibraryBootstrapFixture.h"
#include "support/FakeNotificationService.h"
#include "support/FakePermissionManager.h"
#include "support/FakeRecordingSessionService.h"
#include "support/VirtualClock.h"

#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <deque>

namespace orvella::test {

// The end of a task that nobody else awaits.
struct Outcome
{
    // Set last, after value or error, so a test that has seen done may read the other two. It is
    // also true after a failure.
    bool done = false;
    bool value = false;
    std::exception_ptr error;

    // Empty when nothing was thrown. An exception that is not an OrvellaError gives "?", so it
    // still differs from success.
    QString message() const
    {
        if (!error)
            return {};
        try {
            std::rethrow_exception(error);
        } catch (const OrvellaError &e) {
            return e.localizedDescription();
        } catch (...) {
            return QStringLiteral("?");
        }
    }
};

inline std::shared_ptr<Outcome> launch(QCoro::Task<> task)
{
    auto outcome = std::make_shared<Outcome>();
    // The lambda captures nothing: a coroutine's parameters live in its frame, while captures
    // would die with this temporary closure at the first suspension.
    [](QCoro::Task<> task, std::shared_ptr<Outcome> outcome) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }(std::move(task), outcome);
    return outcome;
}

// value stays false when the task throws, so check error to tell a failure from a result of false.
inline std::shared_ptr<Outcome> launch(QCoro::Task<bool> task)
{
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<bool> task, std::shared_ptr<Outcome> outcome) -> QCoro::Task<> {
        try {
            outcome->value = co_await std::move(task);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }(std::move(task), outcome);
    return outcome;
}

// Turns the event loop until `condition` holds or two seconds have passed.
inline bool waitUntil(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(2000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Lets queued work run; for checks that something did not happen.
inline void settle()
{
    // Repeated passes deliver events that earlier passes posted. None of them waits for new
    // events, so this takes hardly any real time.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

class AppStateRecordingFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs; resetting the null
        // state is harmless.
        ASSERT_TRUE(configFolder.isValid());
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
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
        // Read through this at each call, so a test can change modelAvailable after SetUp.
        hooks.modelIsAvailableForUse = [this](const QString &) { return modelAvailable; };
        hooks.awaitBootstrap = [this]() -> QCoro::Task<> {
            ++bootstrapCalls;
            // One queued failure is used up per call, oldest first. With two queued, calls one and
            // two throw, the third succeeds, and bootstrapCalls is 3.
            if (!bootstrapFailures.empty()) {
                auto failure = bootstrapFailures.front();
                bootstrapFailures.pop_front();
                std::rethrow_exception(failure);
            }
            co_return;
        };
        hooks.requirePossession = []() -> QCoro::Task<> { co_return; };
        hooks.initializeSecurity = []() -> QCoro::Task<> { co_return; };
        environment.recordingStartDependencies = hooks;
        state = std::make_unique<AppState>(std::move(environment));
        settle();
    }

    void TearDown() override
    {
        // The state goes while the doubles it points to still exist; the turns after it run what
        // its destruction queued.
        state.reset();
        settle();
    }

    // A running recording owned by `owner`, started through that owner's own path.
    void startRecording(const MeetingRecordingOwner &owner)
    {
        switch (owner.kind()) {
        case MeetingRecordingOwner::Kind::manual:
            state->startSession(false);
            break;
        case MeetingRecordingOwner::Kind::mcp:
            launch(state->startSessionForMCP());
            break;
        case MeetingRecordingOwner::Kind::detector:
            // Needs an owner that carries a context, as it is dereferenced on the next line.
            armMeetingDetection(true);
            launch(state->startSessionForMeetingDetector(*owner.context()));
            break;
        case MeetingRecordingOwner::Kind::none:
            return;
        }
        // A failed assertion leaves only this helper; the calling test goes on unless it checks
        // for a fatal failure.
        ASSERT_TRUE(waitUntil([&] { return state->meetingRecordingOwner() == owner; })) << owner.debugDescription().toStdString();
        ASSERT_TRUE(state->serviceState().isRunning());
    }

    void armMeetingDetection(bool armed)
    {
        // Changes a copy of the whole configuration, so the other settings keep their values.
        auto value = configuration->configuration();
        value.general.meetingAutoRecordApps = armed ? QStringList{QStringLiteral("us.zoom.xos")} : QStringList{};
        configuration->updateConfiguration(value);
    }

    static std::exception_ptr lockedKeychain()
    {
        return std::make_exception_ptr(core::LockedKeychainError(QStringLiteral("The keyring is locked.")));
    }

    LibraryFolder library;
    QTemporaryDir configFolder;
    std::unique_ptr<core::ConfigurationManager> configuration;
    VirtualClock clock;
    NotificationCenter center;
    std::shared_ptr<FakeRecordingSessionService> service = std::make_shared<FakeRecordingSessionService>();
    std::shared_ptr<FakeNotificationService> notifications = std::make_shared<FakeNotificationService>();
    std::shared_ptr<FakePermissionManager> permissions = std::make_shared<FakePermissionManager>();
    std::shared_ptr<FakeSystemSessionEvents> events = std::make_shared<FakeSystemSessionEvents>();
    bool modelAvailable = true;
    int bootstrapCalls = 0;
    std::deque<std::exception_ptr> bootstrapFailures;
    // Declared last so that it is destroyed first, before the clock, the center and the
    // configuration it holds pointers to.
    std::unique_ptr<AppState> state;
};

} // namespace orvella::test
