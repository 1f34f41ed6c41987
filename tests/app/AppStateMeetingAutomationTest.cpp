// Meeting detection and the global shortcuts attached to a real application state.
#include "AppStateRecordingFixture.h"

#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateMeetingDetection.h"
#include "platform/UserDefaults.h"
#include "support/FakeGlobalShortcutBackend.h"

using namespace orvella;
using namespace orvella::test;
using core::MeetingContext;

namespace {

// Joins meeting detection to the fixture's application state through a scripted reader: a test
// sets `meetings` to what the next read should find, and `reads` counts how often detection asked.
class AppStateMeetingAutomationTest : public AppStateRecordingFixture
{
protected:
    void attach()
    {
        auto read = [this](CancellationToken) -> QCoro::Task<QList<MeetingContext>> {
            ++reads;
            QList<MeetingContext> current = meetings;
            co_return current;
        };
        // Arming and `meetings` have to be set before this call, because an armed detector reads
        // as soon as it is attached.
        detection = AppStateMeetingDetection::attach(*state, *configuration, &clock, read);
        settle();
    }
    void seconds(int count)
    {
        // Single steps let the read due in one second finish before the next begins, which one
        // jump over the whole span would not do.
        for (int i = 0; i < count; ++i) {
            clock.advance(std::chrono::milliseconds(1000));
            settle();
        }
    }

    QList<MeetingContext> meetings;
    int reads = 0;
    AppStateMeetingDetection *detection = nullptr;
    const MeetingContext call{QStringLiteral("us.zoom.xos:call-1")};
};

} // namespace

TEST_F(AppStateMeetingAutomationTest, DetectorRecordsTheMeetingAndAUserStopIsRespected)
{
    armMeetingDetection(true);
    meetings = {call};
    attach();
    EXPECT_EQ(reads, 1); // armed at construction: the first read at once
    seconds(2);
    // The meeting was there at 0 s and still is two seconds later, which confirms it; the start
    // itself is asynchronous, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return state->meetingRecordingOwner() == MeetingRecordingOwner::detector(call); }));
    EXPECT_TRUE(state->serviceState().isRunning());

    // The user stops it; the meeting goes on and is not recorded again.
    state->pauseSession();
    ASSERT_TRUE(waitUntil([&] { return !state->serviceState().isRunning() && state->meetingRecordingOwner().isNone(); }));
    // Suppression is tied to this very call, and it is what keeps the next ten seconds from
    // starting a second recording.
    EXPECT_EQ(detection->meetingAutomationLifecycle()->suppressedContext(), call);
    seconds(10);
    EXPECT_TRUE(state->meetingRecordingOwner().isNone());
    EXPECT_FALSE(state->serviceState().isRunning());
}

TEST_F(AppStateMeetingAutomationTest, DisarmingEndsTheDetectorsRecording)
{
    armMeetingDetection(true);
    meetings = {call};
    attach();
    seconds(2);
    ASSERT_TRUE(waitUntil([&] { return state->meetingRecordingOwner() == MeetingRecordingOwner::detector(call); }));
    armMeetingDetection(false); // the configuration's change reaches detection by itself
    ASSERT_TRUE(waitUntil([&] { return !state->serviceState().isRunning(); }));
    EXPECT_FALSE(detection->meetingAssertionMonitor()->isRunning());
    // Taken once the monitor has stopped, so any increase in the next three seconds would be a
    // read made while disarmed.
    const int before = reads;
    seconds(3);
    EXPECT_EQ(reads, before);
}

TEST_F(AppStateMeetingAutomationTest, ShortcutsDriveTheApplicationState)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.ini")));
    auto backend = std::make_shared<FakeGlobalShortcutBackend>();
    KeyboardShortcuts shortcuts(backend, defaults);
    attachKeyboardShortcuts(*state, shortcuts, defaults, center);
    const auto ctrlAlt = Qt::ControlModifier | Qt::AltModifier;

    backend->release(QKeyCombination(ctrlAlt, Qt::Key_R));
    // The stop is released only after the session runs, so each shortcut meets a settled state.
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }));
    // A session started by shortcut counts as the user's own, not as the detector's.
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());

    backend->release(QKeyCombination(ctrlAlt, Qt::Key_S));
    ASSERT_TRUE(waitUntil([&] { return !state->serviceState().isRunning(); }));

    backend->release(QKeyCombination(ctrlAlt, Qt::Key_L));
    EXPECT_TRUE(waitUntil([&] { return state->shouldOpenLibrary(); }));
}
