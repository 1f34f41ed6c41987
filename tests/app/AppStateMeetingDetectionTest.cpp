/*
 * Checks to the second when meeting detection starts and stops a recording. A test arms
 * applications in the configuration, create() builds the detection over a host that notes its
 * calls and keeps the owner, and during() sets the held locks and moves a virtual clock one second
 * at a time. After each step settle() waits for the read, so a call such as "start
 * us.zoom.xos:m1@2" carries an exact time. A meeting must be seen for two seconds before it is
 * recorded and missed for three before its recording ends.
 */
#include "app/AppStateMeetingDetection.h"

#include "core/config/ConfigurationManager.h"
#include "platform/Logger.h"
#include "platform/PowerAssertions.h"
#include "support/AwaitTask.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QVariantMap>

using namespace orvella;
using core::MeetingContext;

namespace {

const QDateTime kDetectionStart(QDate(2026, 4, 1), QTime(14, 0));

// The inhibitors of the moment, as a test sets them second by second.
class RecordedSnapshots final : public PowerAssertionSnapshotReading
{
public:
    void hold(QList<std::pair<qint32, QVariantMap>> locks)
    {
        // The mutex lets a test replace the snapshot while a read may be running on another
        // thread; `reads` and `failing` are atomic for the same reason.
        QMutexLocker lock(&m_mutex);
        m_snapshot = {};
        for (const auto &[pid, entry] : locks)
            m_snapshot.processes.append({pid, QVariantList{entry}});
    }
    PowerAssertionSnapshot readSnapshot(CancellationToken token) override
    {
        token.checkCancellation();
        QMutexLocker lock(&m_mutex);
        // Counted ahead of the staged failure, so failed reads are included.
        ++reads;
        if (failing)
            throw ProcessPowerAssertionReadError::missingSnapshot();
        return m_snapshot;
    }
    std::atomic<int> reads = 0;
    std::atomic<bool> failing = false;

private:
    QMutex m_mutex;
    PowerAssertionSnapshot m_snapshot;
};

// Knows two processes. Any other pid, such as the 300 used below, has no identity, so nothing it
// holds can be attributed to an application.
class FixedIdentities final : public ProcessCodeIdentityReading
{
public:
    std::optional<ProcessIdentity> identity(qint32 pid) override
    {
        if (pid == 100)
            return ProcessIdentity{QStringLiteral("us.zoom.xos"), QStringLiteral("BJ4HAAB9B3")};
        if (pid == 200)
            return ProcessIdentity{QStringLiteral("com.microsoft.teams2"), QStringLiteral("UBF8T346G9")};
        return std::nullopt;
    }
};

// The id ends up as the second half of the meeting's identifier: zoomCall("m1") held by pid 100 is
// reported as us.zoom.xos:m1.
QVariantMap zoomCall(const char *id)
{
    return {{"AssertType", "zoom"}, {"AssertName", "Zoom meeting in progress"}, {"GlobalUniqueID", id}};
}
QVariantMap teamsCall(const char *id)
{
    return {{"AssertType", "Microsoft Teams"}, {"AssertName", "Microsoft Teams Call in progress"}, {"GlobalUniqueID", id}};
}

class MeetingDetectionFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{dir.filePath(QStringLiteral("configuration.json")), {}});
    }

    // Changes the configuration only. After create(), a test must also call
    // applyMeetingDetectionEligibility() or refreshMeetingDetectionObservation() for the change to
    // take effect.
    void arm(QStringList apps) { configuration->setValue(apps, QStringLiteral("general.meetingAutoRecordApps")); }

    void create()
    {
        AppStateMeetingDetection::Host host;
        host.currentMeetingRecordingOwner = [this] { return owner; };
        host.startSessionForMeetingDetector = [this](MeetingContext context) -> QCoro::Task<bool> {
            // Noted before the owner is checked, so a start that gets refused shows up in `calls`
            // as well.
            calls.append(QStringLiteral("start %1@%2").arg(context.identifier).arg(seconds()));
            if (!owner.isNone())
                co_return false;
            owner = MeetingRecordingOwner::detector(context);
            co_return true;
        };
        host.stopSessionForMeetingDetector = [this](MeetingContext context) -> QCoro::Task<> {
            calls.append(QStringLiteral("stop %1@%2").arg(context.identifier).arg(seconds()));
            // Ownership is given up only if this meeting holds it, so a late stop cannot end a
            // manual recording or another meeting's.
            if (owner == MeetingRecordingOwner::detector(context))
                owner = MeetingRecordingOwner::none();
            co_return;
        };
        host.lifecycleDidChange = [this](MeetingAutomationLifecycle *lifecycle) { currentLifecycle = lifecycle; };
        detection = std::make_unique<AppStateMeetingDetection>(
            host, *configuration,
            AppStateMeetingDetection::configuredApplicationsReader(*configuration, snapshots, identities), &clock);
        detection->configurePassiveMeetingDetection();
        settle();
    }

    qint64 seconds() const { return kDetectionStart.secsTo(clock.now()); }

    // Lets the read of this second and its observation finish.
    void settle()
    {
        // This limit is in real time: the clock is virtual, but the reads really run. The loop
        // body comes first so that a read due now can begin before the monitor is asked about it,
        // and the monitor is null after shutdown.
        QDeadlineTimer deadline(10000);
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        } while (detection->meetingAssertionMonitor() && detection->meetingAssertionMonitor()->isReadInFlight()
                 && !deadline.hasExpired());
        // One more pass delivers what was queued as the read finished.
        QCoreApplication::processEvents();
    }
    // Holds `locks` for the next `count` seconds.
    void during(int count, QList<std::pair<qint32, QVariantMap>> locks)
    {
        // Set before the clock moves, so the read of the first second already sees the new locks.
        snapshots->hold(locks);
        for (int i = 0; i < count; ++i) {
            clock.advance(std::chrono::milliseconds(1000));
            settle();
        }
    }

    QTemporaryDir dir;
    VirtualClock clock{kDetectionStart};
    std::unique_ptr<core::ConfigurationManager> configuration;
    std::shared_ptr<RecordedSnapshots> snapshots = std::make_shared<RecordedSnapshots>();
    std::shared_ptr<FixedIdentities> identities = std::make_shared<FixedIdentities>();
    MeetingRecordingOwner owner;
    QStringList calls;
    MeetingAutomationLifecycle *currentLifecycle = nullptr;
    // Declared last and therefore destroyed first, while the clock, the configuration and the
    // members its host callbacks use still exist.
    std::unique_ptr<AppStateMeetingDetection> detection;
};

} // namespace

TEST_F(MeetingDetectionFixture, ConfirmedMeetingIsRecordedFromTwoSecondsUntilThreeSecondsAfterItEnds)
{
    arm({QStringLiteral("zoom")});
    snapshots->hold({{100, zoomCall("m1")}});
    create(); // the first read happens at once, at 0 s
    EXPECT_GE(snapshots->reads.load(), 2);
    during(2, {{100, zoomCall("m1")}});
    EXPECT_EQ(calls, QStringList{"start us.zoom.xos:m1@2"});
    ASSERT_EQ(currentLifecycle, detection->meetingAutomationLifecycle());
    during(3, {{100, zoomCall("m1")}});
    during(3, {});
    // Missed at 6, 7 and 8 s, which makes only two seconds since the first miss, so the recording
    // goes on.
    EXPECT_EQ(calls.size(), 1);
    during(1, {}); // gone at 6, 7, 8 and 9: three seconds after it was first missed
    EXPECT_EQ(calls, (QStringList{"start us.zoom.xos:m1@2", "stop us.zoom.xos:m1@9"}));
}

TEST_F(MeetingDetectionFixture, MeetingTheUserStoppedIsNotRecordedAgainWhileItContinues)
{
    arm({QStringLiteral("zoom")});
    snapshots->hold({{100, zoomCall("m1")}});
    create();
    during(2, {{100, zoomCall("m1")}});
    ASSERT_EQ(calls.size(), 1);
    // The user stops it; the application state tells the lifecycle.
    owner = MeetingRecordingOwner::none();
    // The suppression covers this one meeting and not the whole application, so m1 stays quiet for
    // 20 seconds while m2 can still be recorded.
    currentLifecycle->recordingDidStopExplicitly(MeetingContext{QStringLiteral("us.zoom.xos:m1")});
    during(20, {{100, zoomCall("m1")}});
    EXPECT_EQ(calls.size(), 1);
    // A new call of the same application is a new meeting.
    during(2, {{100, zoomCall("m2")}});
    // The clock stands at 24 s. m2 was first seen at 23, so its two seconds are complete at 25.
    EXPECT_EQ(calls.size(), 1);
    during(1, {{100, zoomCall("m2")}});
    EXPECT_EQ(calls.last(), QStringLiteral("start us.zoom.xos:m2@25"));
}

TEST_F(MeetingDetectionFixture, SwitchingMeetingsNeedsItsOwnTwoSeconds)
{
    arm({QStringLiteral("zoom"), QStringLiteral("teams")});
    snapshots->hold({{100, zoomCall("m1")}});
    create();
    during(4, {{100, zoomCall("m1")}});
    during(1, {{200, teamsCall("t1")}});
    during(1, {{200, teamsCall("t1")}});
    EXPECT_EQ(calls, QStringList{"start us.zoom.xos:m1@2"});
    during(1, {{200, teamsCall("t1")}});
    // t1 is first seen at 5 s and confirmed at 7. The switch happens then, without waiting for
    // m1's three seconds of absence, which would end at 8. The stop has to come first, since the
    // host refuses a start while a recording has an owner.
    EXPECT_EQ(calls, (QStringList{"start us.zoom.xos:m1@2", "stop us.zoom.xos:m1@7", "start com.microsoft.teams2:t1@7"}));
}

TEST_F(MeetingDetectionFixture, UnsupportedOrUnprovenHoldersAreIgnored)
{
    arm({QStringLiteral("teams")});
    // A Zoom call while only Teams is armed, and a Teams text held by an unknown process.
    snapshots->hold({{100, zoomCall("m1")}, {300, teamsCall("t9")}});
    create();
    // Five seconds is well beyond the two that confirm a meeting, so an empty list cannot just
    // mean that confirmation is pending.
    during(5, {{100, zoomCall("m1")}, {300, teamsCall("t9")}});
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(MeetingDetectionFixture, DisarmingStopsTheDetectorsRecordingButNotTheUsers)
{
    arm({QStringLiteral("zoom")});
    snapshots->hold({{100, zoomCall("m1")}});
    create();
    during(2, {{100, zoomCall("m1")}});
    ASSERT_EQ(owner, MeetingRecordingOwner::detector(MeetingContext{QStringLiteral("us.zoom.xos:m1")}));

    arm({});
    test::awaitTask(detection->applyMeetingDetectionEligibility());
    EXPECT_FALSE(detection->meetingAssertionMonitor()->isRunning());
    // The clock has not moved since 2 s: disarming ends the recording at once, without the
    // three-second grace.
    EXPECT_EQ(calls.last(), QStringLiteral("stop us.zoom.xos:m1@2"));
    const int reads = snapshots->reads;
    during(5, {{100, zoomCall("m1")}});
    EXPECT_EQ(snapshots->reads.load(), reads);

    // Armed again with a manual recording under way: nothing is started or stopped.
    owner = MeetingRecordingOwner::manual();
    arm({QStringLiteral("zoom")});
    test::awaitTask(detection->applyMeetingDetectionEligibility());
    during(5, {{100, zoomCall("m1")}});
    arm({});
    test::awaitTask(detection->applyMeetingDetectionEligibility());
    // These are the start and stop from the first half. Since refused starts are noted too, the
    // detector did not even try while the manual recording ran.
    EXPECT_EQ(calls.size(), 2);
    EXPECT_EQ(owner, MeetingRecordingOwner::manual());
}

TEST_F(MeetingDetectionFixture, ApplicationRemovedFromTheListEndsItsRecordingAfterTheGrace)
{
    arm({QStringLiteral("zoom"), QStringLiteral("teams")});
    snapshots->hold({{100, zoomCall("m1")}});
    create();
    during(2, {{100, zoomCall("m1")}});
    auto *lifecycle = detection->meetingAutomationLifecycle();
    arm({QStringLiteral("teams")});
    test::awaitTask(detection->applyMeetingDetectionEligibility());
    EXPECT_EQ(detection->meetingAutomationLifecycle(), lifecycle); // still armed: nothing restarts
    during(3, {{100, zoomCall("m1")}});
    EXPECT_EQ(calls.size(), 1);
    during(1, {{100, zoomCall("m1")}});
    // Zoom left the list at 2 s, so its call counts as missed from the read at 3, although the
    // lock is still held, and three seconds later is 6.
    EXPECT_EQ(calls.last(), QStringLiteral("stop us.zoom.xos:m1@6"));
}

TEST_F(MeetingDetectionFixture, DisarmedAtLaunchReadsNothingAndShutdownEndsSampling)
{
    create();
    during(3, {{100, zoomCall("m1")}});
    // The lock was held for three seconds, yet with no application armed not one snapshot was
    // read.
    EXPECT_EQ(snapshots->reads.load(), 0);
    EXPECT_FALSE(detection->meetingAssertionMonitor()->isRunning());

    arm({QStringLiteral("zoom")});
    detection->refreshMeetingDetectionObservation();
    settle();
    EXPECT_GT(snapshots->reads.load(), 0);
    detection->shutdownMeetingDetection();
    EXPECT_EQ(detection->meetingAssertionMonitor(), nullptr);
    // Zoom is still armed, but a refresh after shutdown must not bring sampling back.
    detection->refreshMeetingDetectionObservation();
    const int reads = snapshots->reads;
    during(3, {{100, zoomCall("m1")}});
    EXPECT_EQ(snapshots->reads.load(), reads);
}

TEST_F(MeetingDetectionFixture, FailedReadsAreLoggedWithTheirReasonAndEndTheMeetingFromTheSecondOn)
{
    arm({QStringLiteral("zoom")});
    snapshots->hold({{100, zoomCall("m1")}});
    create();
    during(4, {{100, zoomCall("m1")}});
    ASSERT_EQ(calls.size(), 1);
    // The recorder is shared by the whole process, so entries from earlier tests would spoil the
    // count below.
    DiagnosticsRecorder::shared().clear();
    snapshots->failing = true;
    during(1, {{100, zoomCall("m1")}}); // one failure reports nothing
    during(3, {{100, zoomCall("m1")}}); // later ones report no meeting: missed from 6 on
    EXPECT_EQ(calls.size(), 1);
    during(1, {{100, zoomCall("m1")}});
    // The failure at 5 s is passed over, those from 6 s on count as misses, and 6 plus three gives
    // 9.
    EXPECT_EQ(calls.last(), QStringLiteral("stop us.zoom.xos:m1@9"));
    const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("MeetingAssertionMonitor"));
    // One entry for each failed read from 5 to 9 s, including the first, which had no effect on
    // the meeting.
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries.first().message, QStringLiteral("Meeting assertion read failed: ListInhibitors returned no snapshot"));

    // Stopping during a read is no failure.
    snapshots->failing = false;
    detection->meetingAssertionMonitor()->stop();
    settle();
    EXPECT_EQ(DiagnosticsRecorder::shared().entries(QStringLiteral("MeetingAssertionMonitor")).size(), 5);
}
