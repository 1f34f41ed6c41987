// The permissions window driven offscreen: rows and "Done" per permission status, the two
// grant sequences on a virtual clock, and the return to the tray.
#include "menubar/PermissionsView.h"

#include "platform/ActivationPolicy.h"
#include "support/FakePermissionManager.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

using namespace orvella;
using namespace std::chrono_literals;
using orvella::test::FakePermissionManager;

namespace {

// Builds the window over a permission double and a virtual clock, so the waits in the grant
// sequences pass only when a test advances the clock. Tests change the status through report() and
// then read the widgets, the policy and the double's counters.
class PermissionsViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        permissions.setStatus(status);
        auto check = permissions.checkPermissions(); // the manager has reported its status once
        // The check above belongs to the setup, so the counter restarts here and the tests count
        // only what follows.
        permissions.checks = 0;
        view = std::make_unique<PermissionsView>(&permissions, &policy, clock, [this] { ++doneCalls; });
        view->show();
    }

    // Changes what the manager reports and lets the window see it, as a check does.
    void report(int newStatus)
    {
        // Setting the status only changes what the next check finds, so a check has to follow, and
        // then an event pass for the window to redraw. Each call therefore adds one to
        // permissions.checks, which the tests that count checks have to allow for.
        permissions.setStatus(newStatus);
        auto check = permissions.checkPermissions();
        QCoreApplication::processEvents();
    }

    QPushButton *button(const char *name) const { return view->findChild<QPushButton *>(QLatin1String(name)); }
    QLabel *check(const char *name) const { return view->findChild<QLabel *>(QLatin1String(name)); }

    // The status each test starts from; in the table of the first test, 3 shows both permissions
    // as missing.
    int status = 3;
    FakePermissionManager permissions;
    ActivationPolicyState policy{ActivationPolicy::Accessory};
    VirtualClock clock;
    int doneCalls = 0;
    // Declared last so that it is destroyed first, while the permissions, policy and clock it was
    // given still exist.
    std::unique_ptr<PermissionsView> view;
};

} // namespace

TEST_F(PermissionsViewTest, RowsAndDoneFollowEachStatus)
{
    struct Case
    {
        int status;
        bool microphone;
        bool screenRecording;
    };
    // Status 0 has both permissions, 1 lacks only the microphone and 2 lacks only screen
    // recording. 3, 4 and 5 look the same to the user: both rows offer their button. Each row
    // shows either its button or its check mark, never both, and "Done" is enabled for 0 alone.
    for (const Case &c : {Case{0, true, true}, Case{1, false, true}, Case{2, true, false}, Case{3, false, false},
                          Case{4, false, false}, Case{5, false, false}}) {
        report(c.status);
        EXPECT_EQ(button("microphoneGrant")->isVisible(), !c.microphone) << c.status;
        EXPECT_EQ(check("microphoneGrantCheck")->isVisible(), c.microphone) << c.status;
        EXPECT_EQ(button("systemAudioGrant")->isVisible(), !c.screenRecording) << c.status;
        EXPECT_EQ(check("systemAudioGrantCheck")->isVisible(), c.screenRecording) << c.status;
        EXPECT_EQ(button("done")->isEnabled(), c.status == 0) << c.status;
        EXPECT_EQ(button("done")->accessibleDescription(),
                  c.status == 0 ? QStringLiteral("Closes permissions window") : QStringLiteral("Grant all permissions to continue"))
            << c.status;
    }
    EXPECT_EQ(check("microphoneGrantCheck")->accessibleName(), QStringLiteral("Permission granted"));
    EXPECT_EQ(button("microphoneGrant")->accessibleDescription(), QStringLiteral("Opens system dialog to grant this permission"));
    EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("permissions-title"))->text(), QStringLiteral("Permissions Required"));
    EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("permissions-explanation"))->text(),
              QStringLiteral("Orvella needs your permission to access the microphone and record system audio for transcription."));
    EXPECT_EQ(view->findChild<QLabel *>(QStringLiteral("permissions-icon"))->accessibleName(), QStringLiteral("Microphone setup"));
    EXPECT_GE(view->width(), 420);
}

TEST_F(PermissionsViewTest, GrantingTheLastPermissionEnablesDoneFocusesItAndReturnsToTheTray)
{
    // Only the microphone is missing, so granting it completes the set.
    report(1);
    permissions.microphoneRequestGrants = true;
    button("microphoneGrant")->click();
    EXPECT_EQ(policy.policy(), ActivationPolicy::Regular) << "the application comes forward first";
    EXPECT_EQ(permissions.microphoneRequests, 0) << "the request waits 0.8 seconds";
    clock.advance(800ms);
    EXPECT_EQ(permissions.microphoneRequests, 1);
    EXPECT_EQ(permissions.checks, 1) << "only the test's own check so far";
    // The second wait of the sequence: one second after the request the permissions are checked
    // again, which raises the count from 1 to 2. The event pass after it lets the window take in
    // the result before "Done" is examined.
    clock.advance(1000ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(permissions.checks, 2);
    EXPECT_TRUE(button("done")->isEnabled());
    EXPECT_TRUE(button("done")->hasFocus());
    // A granted request leaves nothing to do in the settings, so they must not open.
    EXPECT_EQ(permissions.settingsOpenings, 0);
    EXPECT_EQ(policy.policy(), ActivationPolicy::Accessory);
}

TEST_F(PermissionsViewTest, RefusedMicrophoneOpensSettingsOnlyWhenItIsTheOneMissing)
{
    struct Case
    {
        int status;
        int settingsOpenings;
    };
    // After a refusal the settings open only for status 1, where the microphone is the single
    // thing missing. With 3 or 5 screen recording is missing too, and the count stays 0.
    for (const Case &c : {Case{1, 1}, Case{3, 0}, Case{5, 0}}) {
        report(c.status);
        // All cases share one window and one double, so the counter has to restart or the opening
        // from the first case would be counted again.
        permissions.settingsOpenings = 0;
        permissions.microphoneRequestGrants = false;
        button("microphoneGrant")->click();
        // The two waits are advanced one after the other, as the sequence has them: the request
        // comes after 800 ms and the follow-up after another 1000 ms.
        clock.advance(800ms);
        clock.advance(1000ms);
        QCoreApplication::processEvents();
        EXPECT_EQ(permissions.settingsOpenings, c.settingsOpenings) << c.status;
        EXPECT_EQ(policy.policy(), ActivationPolicy::Regular) << "still missing: stays in front " << c.status;
    }
}

TEST_F(PermissionsViewTest, ScreenRecordingGrantAlwaysOpensSettingsThenChecks)
{
    report(2);
    button("systemAudioGrant")->click();
    clock.advance(800ms);
    EXPECT_EQ(permissions.screenRecordingRequests, 1);
    // The settings open along with the request, whatever its outcome, whereas the microphone
    // sequence opens them only after a refusal.
    EXPECT_EQ(permissions.settingsOpenings, 1);
    // Taken after the first wait, so that the comparison below isolates the one check made at the
    // end of the second; report() has already added its own.
    const int checks = permissions.checks;
    permissions.setStatus(0); // the user connected an output device meanwhile
    clock.advance(1000ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(permissions.checks, checks + 1);
    EXPECT_TRUE(button("done")->isEnabled());
    EXPECT_EQ(policy.policy(), ActivationPolicy::Accessory);
}

TEST_F(PermissionsViewTest, DoneReturnsToTheTrayBeforeClosing)
{
    report(0);
    // Raised by hand so that the return to Accessory can be observed.
    policy.setPolicy(ActivationPolicy::Regular);
    ActivationPolicy policyWhenDone = ActivationPolicy::Regular;
    // The callback records the policy at the moment it runs. If it ran before the return to the
    // tray, or not at all, the recorded value would still be Regular. This window is created after
    // report(0), so it has to enable "Done" from the known status at once: click() does nothing on
    // a disabled button.
    PermissionsView other(&permissions, &policy, clock, [&] { policyWhenDone = policy.policy(); });
    other.findChild<QPushButton *>(QStringLiteral("done"))->click();
    EXPECT_EQ(policyWhenDone, ActivationPolicy::Accessory);
}

TEST_F(PermissionsViewTest, SequenceOutlivingItsWindowStillChecks)
{
    report(1);
    button("microphoneGrant")->click();
    // Destroys the window while the first wait is still pending. The sequence must go on without
    // touching it, and the two counts below show that both the request and the opening of the
    // settings still happened.
    view.reset();
    clock.advance(800ms);
    clock.advance(1000ms);
    EXPECT_EQ(permissions.microphoneRequests, 1);
    EXPECT_EQ(permissions.settingsOpenings, 1);
}
