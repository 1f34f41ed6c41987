// The quit decision with a recording under way, row by row: the application delegate over a
// real application state whose recording engine is a double.
#include "AppStateRecordingFixture.h"

#include "app/AppDelegate.h"
#include "os/SystemdUserService.h"
#include "platform/UserDefaults.h"
#include "support/FakeProcessRunner.h"
#include "support/FakeSingleInstanceGuard.h"
#include "support/ScriptedDialogPresenter.h"

#include <QSignalSpy>

using namespace orvella;
using namespace orvella::test;

namespace {

// The delegate and its login service are real, while the process runner, the instance guard and
// the dialogs are doubles, so quit decisions can be read from recorded calls and scripted answers.
class AppStateRecordingQuitTest : public AppStateRecordingFixture
{
protected:
    void SetUp() override
    {
        // The base must be set up first, since the environment and the delegate below borrow its
        // notification center, clock and application state.
        AppStateRecordingFixture::SetUp();
        AppDelegate::Environment env;
        env.identity = AppRuntimeIdentity::production();
        env.identity.allowsProductionLoginItem = true;
        env.notificationCenter = &center;
        env.defaults = &defaults;
        env.instanceGuard = &guard;
        env.launchService = std::make_shared<os::SystemdUserService>(runner, env.identity.launchServiceName,
                                                                     QStringLiteral("/usr/bin/orvella"), folder.path());
        // The unit runs this process, so an explicit quit stops it.
        runner.setResult(QStringLiteral("systemctl --user show --property=MainPID --value com.orvella.app.service"), 0,
                         QByteArray::number(QCoreApplication::applicationPid()));
        env.clock = &clock;
        env.console = [](const QString &) {};
        delegate = std::make_unique<AppDelegate>(env);
        // The delegate gets a plain pointer and does not own the state, so it has to be destroyed
        // before the state is.
        delegate->appState = state.get();
        delegate->dialogPresenter = &presenter;
        // The flag is read at each call, so a test can still change it after SetUp.
        delegate->isRegularActivationPolicy = [this] { return taskBarEntryShown; };
        delegate->permissionsAllGranted = [] { return true; };
        delegate->isTrayAvailable = [] { return true; };
        approved = std::make_unique<QSignalSpy>(delegate.get(), &AppDelegate::terminationApproved);
    }

    void TearDown() override
    {
        // Teardown runs in reverse: the spy watches the delegate and the delegate points into the
        // base fixture's state, so each goes before the thing it refers to.
        approved.reset();
        delegate.reset();
        AppStateRecordingFixture::TearDown();
    }

    bool launchServiceUnloaded() const
    {
        // Unloading shows up as a recorded command with the argument stop. The MainPID query
        // carries no such argument and does not count.
        for (const auto &call : runner.calls)
            if (call.arguments.contains(QStringLiteral("stop")))
                return true;
        return false;
    }

    // The folder must stay declared before defaults, whose initialiser uses its path; members are
    // initialised in the order of their declaration.
    QTemporaryDir folder;
    UserDefaults defaults{folder.path() + QStringLiteral("/defaults.ini")};
    FakeSingleInstanceGuard guard;
    FakeProcessRunner runner;
    ScriptedDialogPresenter presenter;
    bool taskBarEntryShown = false;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<QSignalSpy> approved;
};

} // namespace

TEST_F(AppStateRecordingQuitTest, OrdinaryQuitWithTheTaskBarEntryOnlyClosesWindowsAndKeepsRecording)
{
    taskBarEntryShown = true;
    startRecording(MeetingRecordingOwner::manual());
    // Cancel means the process lives on. Neither a stop nor an approval may follow, and settle
    // gives a wrongly queued one time to show itself.
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Cancel);
    settle();
    EXPECT_TRUE(state->serviceState().isRunning());
    EXPECT_EQ(service->stopCalls(), 0);
    EXPECT_EQ(approved->count(), 0);
}

TEST_F(AppStateRecordingQuitTest, EndOfTheDesktopSessionIsNotHeldUpByOpenWindows)
{
    taskBarEntryShown = true;
    // The argument marks the end of the desktop session. It overrides the visible task bar entry,
    // which turns an ordinary quit into a mere closing of windows.
    EXPECT_EQ(delegate->applicationShouldTerminate(true), TerminateReply::Now);
    EXPECT_EQ(approved->count(), 1);
}

TEST_F(AppStateRecordingQuitTest, ExplicitQuitWithoutRecordingUnloadsAndQuitsAtOnce)
{
    delegate->explicitQuitRequested = true;
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    EXPECT_TRUE(launchServiceUnloaded());
    EXPECT_EQ(approved->count(), 1);
}

TEST_F(AppStateRecordingQuitTest, QuitWithoutTaskBarEntryAndNoRecordingLeavesTheServiceLoaded)
{
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    // This quit ends the process but sends no stop command; only the explicit flag of the previous
    // test adds that.
    EXPECT_FALSE(launchServiceUnloaded());
    EXPECT_EQ(approved->count(), 1);
}

TEST_F(AppStateRecordingQuitTest, ExplicitQuitWhileRecordingWaitsForTheSaveThenUnloads)
{
    startRecording(MeetingRecordingOwner::manual());
    // Holding the stop keeps the save unfinished, so the state between the quit request and its
    // approval can be examined.
    service->holdStops(true);
    delegate->explicitQuitRequested = true;
    // Later defers the decision: approval comes through the terminationApproved signal once the
    // save is done.
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    ASSERT_TRUE(waitUntil([&] { return service->heldStops() == 1; }));

    // A second quit meanwhile waits as well and starts nothing.
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    settle();
    EXPECT_EQ(service->stopCalls(), 1);
    EXPECT_EQ(approved->count(), 0);
    EXPECT_FALSE(launchServiceUnloaded());

    service->releaseStops();
    ASSERT_TRUE(waitUntil([&] { return approved->count() == 1; }));
    EXPECT_TRUE(launchServiceUnloaded());
    // The flag is cleared once the quit is through, so it cannot turn a later ordinary quit into
    // an explicit one.
    EXPECT_FALSE(delegate->explicitQuitRequested);
    EXPECT_FALSE(delegate->isSavingBeforeQuit());
    EXPECT_FALSE(service->hasActiveOrPendingSession());
}

TEST_F(AppStateRecordingQuitTest, ExplicitQuitWhoseSaveFailsKeepsRunningWithTheWarning)
{
    startRecording(MeetingRecordingOwner::manual());
    // The failure stays in force for the rest of the test, so the second quit meets it as well.
    service->setSaveFails(true);
    delegate->explicitQuitRequested = true;
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    // The end of saving is awaited here and not the approval, because after a failed save no
    // approval comes.
    ASSERT_TRUE(waitUntil([&] { return !delegate->isSavingBeforeQuit(); }));
    EXPECT_EQ(approved->count(), 0);
    EXPECT_FALSE(launchServiceUnloaded());
    // The request is used up by the failed attempt, which is why the second quit below has to set
    // the flag again.
    EXPECT_FALSE(delegate->explicitQuitRequested);
    EXPECT_TRUE(state->serviceState().isError());
    EXPECT_EQ(state->captureWarningText(), state->serviceState().errorMessage());

    // The user quits again and, saving still failing, chooses to quit anyway.
    presenter.answerAlert(1);
    delegate->explicitQuitRequested = true;
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    ASSERT_TRUE(waitUntil([&] { return approved->count() == 1; }));
    EXPECT_TRUE(launchServiceUnloaded());
    // One dialog over both quits: the first failure shows only the warning, and the question
    // whether to quit anyway comes with the second.
    EXPECT_EQ(presenter.calls().size(), 1);
}

TEST_F(AppStateRecordingQuitTest, TerminationSignalSavesTheRecordingFirstAndEndsEvenWhenSavingFails)
{
    struct Case
    {
        const char *name;
        bool recording;
        bool saveFails;
    };
    // Idle needs no save, recording waits for one, and in the last case the save fails but the
    // process must end all the same.
    for (const Case c : {Case{"idle", false, false}, Case{"recording", true, false}, Case{"save fails", true, true}}) {
        SCOPED_TRACE(c.name);
        // A fresh double for each case starts the stop count at zero. With a shared one the last
        // case would read two where one is expected.
        service = std::make_shared<FakeRecordingSessionService>();
        TearDown();
        SetUp();
        if (c.recording)
            startRecording(MeetingRecordingOwner::manual());
        service->setSaveFails(c.saveFails);
        // In the idle case there is nothing to hold, so approval must come without any release.
        service->holdStops(true);
        delegate->requestTermination();
        if (c.recording) {
            ASSERT_TRUE(waitUntil([&] { return service->heldStops() == 1; }));
            EXPECT_EQ(approved->count(), 0) << "the end waits for the save";
            service->releaseStops();
        }
        ASSERT_TRUE(waitUntil([&] { return approved->count() == 1; }));
        EXPECT_EQ(service->stopCalls(), c.recording ? 1 : 0);
        // No question may appear even when saving fails, since nobody may be there to answer it.
        // This is where a termination signal differs from an explicit quit.
        EXPECT_TRUE(presenter.calls().isEmpty());
    }
}
