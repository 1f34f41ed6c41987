// A user's start that fails on a locked keyring: bounded retries one second apart, and a
// retry at once when the user is back.
#include "AppStateRecordingFixture.h"

#include "core/keys/KeyErrors.h"

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

using AppStateRecordingRecoveryTest = AppStateRecordingFixture;

namespace {
// This is the text for the user; an agent refused for the same cause gets a different one that
// names its own command.
const QString kUnlockText = QStringLiteral(
    "Orvella couldn't start because keyring access is unavailable while the system is locked. Unlock this computer and try again.");
}

TEST_F(AppStateRecordingRecoveryTest, LockedKeyringIsRetriedThreeTimesOneSecondApartThenGivesUp)
{
    // Three failures are enough for the whole limit, because the first start counts as an attempt:
    // the bootstrap runs at 0, 1 and 2 seconds and then no more.
    for (int i = 0; i < 3; ++i)
        bootstrapFailures.push_back(lockedKeychain());
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->pendingLockedStartRecovery(); }));
    EXPECT_EQ(bootstrapCalls, 1);
    EXPECT_TRUE(state->hasLockedStartRecoveryTask());
    // The user's claim is kept while the recovery waits, both as the pending owner and as the
    // current one.
    EXPECT_EQ(state->pendingMeetingRecordingOwner(), MeetingRecordingOwner::manual());
    EXPECT_EQ(state->currentMeetingRecordingOwner(), MeetingRecordingOwner::manual());
    EXPECT_FALSE(state->serviceState().isError()) << "no message while attempts are left";

    // Another start meanwhile is refused; the recovery holds the reservation.
    EXPECT_FALSE(state->reserveMeetingRecordingStart(MeetingRecordingOwner::mcp()));

    // The clock goes to one millisecond before the retry and then onto it, which pins the spacing
    // at a full second.
    clock.advance(999ms);
    settle();
    EXPECT_EQ(bootstrapCalls, 1);
    clock.advance(1ms);
    // The call count alone is not enough here. The next retry must already be waiting before the
    // clock moves again, or the following 999 ms would not count towards it.
    ASSERT_TRUE(waitUntil([&] { return bootstrapCalls == 2 && state->hasLockedStartRecoveryTask(); }));

    clock.advance(999ms);
    settle();
    EXPECT_EQ(bootstrapCalls, 2);
    clock.advance(1ms);
    // The error state appears only with the third failure. Until then the user sees no message.
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    EXPECT_EQ(bootstrapCalls, 3);
    EXPECT_EQ(state->serviceState().errorMessage(), kUnlockText);
    EXPECT_FALSE(state->pendingLockedStartRecovery());
    EXPECT_FALSE(state->hasLockedStartRecoveryTask());
    // Giving up also drops the reservation, so a later start by any owner is not blocked by a
    // recovery that has ended.
    EXPECT_FALSE(state->pendingMeetingRecordingOwner().has_value());
    ASSERT_TRUE(waitUntil([&] { return notifications->count<NotificationEvent::LockedKeychain>() == 1; }));

    // Ten seconds would be room for many more retries, so an unchanged count proves that the
    // recovery is over and not just slower.
    clock.advance(10s);
    settle();
    EXPECT_EQ(bootstrapCalls, 3);
    EXPECT_EQ(service->startCalls(), 0);
}

TEST_F(AppStateRecordingRecoveryTest, UnlockDuringTheWaitLetsTheRetryOwnTheRecordingQuietly)
{
    // Only one failure is queued, so the second bootstrap succeeds, as it would after an unlock.
    bootstrapFailures.push_back(lockedKeychain());
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->pendingLockedStartRecovery(); }));

    // A wake while the retry waits adds no attempt.
    emit events->systemDidWake();
    settle();
    EXPECT_EQ(bootstrapCalls, 1);

    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return state->meetingRecordingOwner() == MeetingRecordingOwner::manual(); }));
    EXPECT_EQ(bootstrapCalls, 2);
    EXPECT_TRUE(state->serviceState().isRunning());
    EXPECT_TRUE(state->hasSessionTimer());
    EXPECT_FALSE(state->pendingLockedStartRecovery());
    // A plain user start announces ListeningStarted, but this one began on a retry and must stay
    // silent. Settling first gives a stray notification time to arrive.
    settle();
    EXPECT_EQ(notifications->count<NotificationEvent::ListeningStarted>(), 0);
    EXPECT_EQ(notifications->count<NotificationEvent::NewSession>(), 0);
}

TEST_F(AppStateRecordingRecoveryTest, SessionActivationOrWakeRetriesAtOnceWhenNoRetryWaits)
{
    struct Case
    {
        const char *name;
        // Qt signals are ordinary member functions, so the signal to emit can be kept in the table
        // as a member pointer and called on the fixture's events object.
        void (SystemSessionEvents::*event)();
    };
    for (const Case c : {Case{"session active", &SystemSessionEvents::sessionDidBecomeActive},
                         Case{"wake", &SystemSessionEvents::systemDidWake},
                         Case{"application active", &SystemSessionEvents::applicationDidBecomeActive}}) {
        SCOPED_TRACE(c.name);
        // SetUp and TearDown are called by hand to give each case a new state. The fixture object
        // itself stays the same, so the engine double and the bootstrap counter have to be renewed
        // explicitly.
        service = std::make_shared<FakeRecordingSessionService>();
        TearDown();
        SetUp();
        bootstrapCalls = 0;
        // First start locked; the retry is cancelled, which leaves the recovery pending
        // without a retry waiting.
        bootstrapFailures = {lockedKeychain(), std::make_exception_ptr(CancellationError())};
        state->startSession(false);
        ASSERT_TRUE(waitUntil([&] { return state->pendingLockedStartRecovery(); }));
        clock.advance(1s);
        // The wait is for the retry task to be gone, not just for the second attempt: the event
        // may only start a new attempt when no retry is waiting.
        ASSERT_TRUE(waitUntil([&] { return bootstrapCalls == 2 && !state->hasLockedStartRecoveryTask(); }));
        EXPECT_TRUE(state->pendingLockedStartRecovery());

        ((*events).*c.event)();
        ASSERT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }));
        // The three calls are the locked start, the cancelled retry and the one caused by the
        // event. The clock has not moved since the second, so no timer can have made the third.
        EXPECT_EQ(bootstrapCalls, 3);
        EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
        EXPECT_FALSE(state->pendingLockedStartRecovery());
    }
}

TEST_F(AppStateRecordingRecoveryTest, StopDuringTheRecoveryCancelsItAndDropsTheReservation)
{
    bootstrapFailures.push_back(lockedKeychain());
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->pendingLockedStartRecovery(); }));

    state->pauseSession();
    // The stop is asynchronous, and the request count falling back to zero marks its end. The
    // checks after it would be too early otherwise.
    ASSERT_TRUE(waitUntil([&] { return state->recordingStopRequestCount() == 0; }));
    EXPECT_FALSE(state->pendingLockedStartRecovery());
    EXPECT_FALSE(state->hasLockedStartRecoveryTask());
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());

    // Five seconds pass the time at which the retry was due, so a count still at one shows that
    // the waiting task was really cancelled.
    clock.advance(5s);
    settle();
    EXPECT_EQ(bootstrapCalls, 1);
    EXPECT_FALSE(state->serviceState().isError());
}

TEST_F(AppStateRecordingRecoveryTest, OtherFailureOfARetryEndsTheRecoveryWithItsMessage)
{
    // The first failure opens the recovery, and the second, which is not about the lock, must
    // close it although another attempt would have been left.
    bootstrapFailures = {lockedKeychain(), std::make_exception_ptr(OrvellaError(QStringLiteral("The library is damaged.")))};
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->pendingLockedStartRecovery(); }));
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    // The retry's own message is shown, not the unlock text, which would send the user after the
    // wrong cause.
    EXPECT_EQ(state->serviceState().errorMessage(), QStringLiteral("The library is damaged."));
    EXPECT_FALSE(state->pendingLockedStartRecovery());
    EXPECT_FALSE(state->pendingMeetingRecordingOwner().has_value());
}

TEST_F(AppStateRecordingRecoveryTest, LockedFailureIsToldByTypeOrCause)
{
    // The outer message says nothing about a lock, so a chained error can be recognised only by
    // looking at its cause.
    auto chained = [](std::shared_ptr<const OrvellaError> cause) {
        return std::make_exception_ptr(OrvellaError(QStringLiteral("Could not open the library."), std::move(cause)));
    };
    struct Case
    {
        const char *name;
        std::exception_ptr error;
        bool locked;
    };
    // Type and cause decide before the text does. The status text alone counts as locked, yet the
    // same text with a BiometricSecurityError as its cause does not, and a missing master key is
    // not a lock either, so neither would be retried.
    const Case cases[] = {
        {"locked keyring", lockedKeychain(), true},
        {"locked keyring as cause",
         chained(std::make_shared<core::LockedKeychainError>(QStringLiteral("locked"))), true},
        {"status text only", std::make_exception_ptr(OrvellaError(QStringLiteral("Keychain error -25308"))), true},
        {"security manager's other error wins over the text",
         std::make_exception_ptr(OrvellaError(
             QStringLiteral("Keychain error -25308"),
             std::make_shared<core::BiometricSecurityError>(core::BiometricSecurityError::Case::invalidMasterKey,
                                                            QStringLiteral("bad key")))),
         false},
        {"missing master key", std::make_exception_ptr(core::MasterKeyMissingError(QStringLiteral("missing"))), false},
        {"ordinary", std::make_exception_ptr(OrvellaError(QStringLiteral("No microphone"))), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppState::isLockedStateStartFailure(c.error), c.locked) << c.name;
}
