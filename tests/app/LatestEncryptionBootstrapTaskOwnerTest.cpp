// The bootstrap owner on its own: which attempt's outcome counts, what each attempt runs, and
// what waiting for the latest attempt answers.
#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/library/KeyProviding.h"
#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTest>

using namespace orvella;
using orvella::test::awaitTask;
using Decision = core::FreshRecoveryBootstrapDecision;

namespace {

// A point an operation stops at until the test opens it.
class Gate : public QObject
{
    Q_OBJECT
public:
    // The arrival is counted before any waiting, so a test can poll the count to learn that an
    // operation has reached this point.
    QCoro::Task<> pass()
    {
        ++arrivals;
        // The flag covers a gate opened before anyone arrives: a signal emitted with no waiter is
        // not kept, and a later arrival would wait forever.
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
    // Opens the gate for good. The flag is set before the signal, so code resumed by the signal
    // already finds the gate open.
    void open()
    {
        isOpen = true;
        emit opened();
    }
    int arrivals = 0;
    bool isOpen = false;
Q_SIGNALS:
    void opened();
};

// One attempt's operations, recording what ran and with which outcome.
struct Attempt
{
    Decision decision = Decision::libraryReady;
    std::function<void()> probeFailure;   // throws when set
    // Not owned; the gate must outlive a probe that waits at it.
    Gate *probeGate = nullptr;            // the probe waits here when set
    QStringList steps;
    std::optional<QString> failure;
    CancellationToken initializeToken;

    // Hands the owner its four operations: probe, opening, applying the decision, and failure.
    // They capture this attempt by address, so it must stay in place until they have ended.
    QCoro::Task<> request(LatestEncryptionBootstrapTaskOwner &owner)
    {
        return owner.request(
            [this]() -> QCoro::Task<Decision> {
                steps << QStringLiteral("probe");
                // The step is recorded before the wait, so a probe held at the gate still shows up
                // in the list.
                if (probeGate)
                    co_await probeGate->pass();
                if (probeFailure)
                    probeFailure();
                co_return decision;
            },
            [this](CancellationToken token) -> QCoro::Task<> {
                steps << QStringLiteral("initialize");
                initializeToken = token;
                co_return;
            },
            [this](Decision applied, CancellationToken) -> QCoro::Task<> {
                // Records the decision's numeric value, so a ready library gives "apply 2".
                steps << QStringLiteral("apply %1").arg(int(applied));
                co_return;
            },
            [this](std::exception_ptr error, CancellationToken) -> QCoro::Task<> {
                steps << QStringLiteral("failure");
                failure = LatestEncryptionBootstrapTaskOwner::describe(error);
                co_return;
            });
    }
};

// Runs the event loop until no attempt is pending, and returns false after five seconds. A
// superseded operation may still be suspended when this returns true.
bool settles(const LatestEncryptionBootstrapTaskOwner &owner)
{
    return QTest::qWaitFor([&] { return !owner.hasPendingAttempt(); }, 5000);
}

} // namespace

TEST(LatestEncryptionBootstrapTaskOwnerTest, EachDecisionRunsTheOpeningOnlyWhenTheLibraryIsReady)
{
    struct Case
    {
        Decision decision;
        QStringList steps;
        bool initialized;
    };
    // The number after "apply" is the decision's enum value. The three decisions that do not open
    // the library go straight from the probe to applying.
    const Case cases[] = {
        {Decision::libraryReady, {"probe", "initialize", "apply 2"}, true},
        {Decision::encryptionMigrationRequired, {"probe", "apply 0"}, false},
        {Decision::masterKeyWaitRequired, {"probe", "apply 1"}, false},
        {Decision::encryptionSetupRequired, {"probe", "apply 3"}, false},
    };
    for (const Case &c : cases) {
        LatestEncryptionBootstrapTaskOwner owner;
        QSignalSpy initialized(&owner, &LatestEncryptionBootstrapTaskOwner::isInitializedChanged);
        Attempt attempt{c.decision};
        attempt.request(owner);
        // The attempt begins only after the requester has returned.
        EXPECT_TRUE(attempt.steps.isEmpty());
        ASSERT_TRUE(settles(owner));
        EXPECT_EQ(attempt.steps, c.steps) << int(c.decision);
        EXPECT_EQ(owner.isInitialized(), c.initialized) << int(c.decision);
        // The signal marks a change of state: one for the step from false to true, none where the
        // library stays closed.
        EXPECT_EQ(initialized.count(), c.initialized ? 1 : 0);
        EXPECT_FALSE(owner.failureDescription());
    }
}

TEST(LatestEncryptionBootstrapTaskOwnerTest, TheLatestRequestWinsAndTheSupersededAttemptIsCancelled)
{
    LatestEncryptionBootstrapTaskOwner owner;
    Gate firstProbe;
    Attempt first{Decision::libraryReady};
    first.probeGate = &firstProbe;
    Attempt second{Decision::masterKeyWaitRequired};
    Attempt third{Decision::encryptionMigrationRequired};

    first.request(owner);
    // The first probe must be under way before the next request, so that a running attempt is
    // superseded and not one that has yet to start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstProbe.arrivals == 1; }, 5000));
    second.request(owner);
    third.request(owner); // supersedes the second before it has begun
    ASSERT_TRUE(settles(owner));
    // The stale probe is released only after the third attempt has settled. The short wait gives
    // its late answer a chance to cause further steps, which the checks below would catch.
    firstProbe.open();
    QTest::qWait(50);

    EXPECT_EQ(first.steps, QStringList{"probe"}); // its answer came too late to count
    EXPECT_TRUE(second.steps.isEmpty());
    EXPECT_EQ(third.steps, (QStringList{"probe", "apply 0"}));
    EXPECT_FALSE(owner.isInitialized());
}

TEST(LatestEncryptionBootstrapTaskOwnerTest, AnAttemptSupersededDuringItsOpeningSeesItsTokenCancelled)
{
    LatestEncryptionBootstrapTaskOwner owner;
    Gate opening;
    CancellationToken firstToken;
    QStringList applied;
    // The flag is captured by value because it is a parameter of this closure, which returns
    // before the operations run. The other captures are locals of the test and live long enough.
    auto request = [&](bool waitInOpening) {
        owner.request([]() -> QCoro::Task<Decision> { co_return Decision::libraryReady; },
                      [&, waitInOpening](CancellationToken token) -> QCoro::Task<> {
                          if (waitInOpening) {
                              firstToken = token;
                              co_await opening.pass();
                          }
                          // For the first attempt this throws once the gate opens, because its
                          // token was cancelled meanwhile. The second attempt's token is still
                          // valid, so it goes on to be applied.
                          token.checkCancellation();
                      },
                      [&, waitInOpening](Decision, CancellationToken) -> QCoro::Task<> {
                          applied << (waitInOpening ? "first" : "second");
                          co_return;
                      },
                      [](std::exception_ptr, CancellationToken) -> QCoro::Task<> { co_return; });
    };
    request(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opening.arrivals == 1; }, 5000));
    EXPECT_FALSE(firstToken.isCancelled());
    request(false);
    // The new request cancels the old token before it returns; no turn of the event loop lies
    // between.
    EXPECT_TRUE(firstToken.isCancelled());
    opening.open();
    ASSERT_TRUE(settles(owner));
    // Leaves time for the first opening to resume and end, so a wrongly applied "first" would show
    // in the list.
    QTest::qWait(20);
    EXPECT_EQ(applied, QStringList{"second"});
    EXPECT_TRUE(owner.isInitialized());
}

TEST(LatestEncryptionBootstrapTaskOwnerTest, AFailureIsReportedUntilAnAttemptSucceeds)
{
    LatestEncryptionBootstrapTaskOwner owner;
    QSignalSpy descriptions(&owner, &LatestEncryptionBootstrapTaskOwner::failureDescriptionChanged);
    Attempt locked{Decision::libraryReady};
    // Thrown from inside the probe coroutine, so the error reaches the owner when it awaits the
    // probe. The opening is then skipped and the failure step runs.
    locked.probeFailure = [] { throw core::LockedKeychainError(QStringLiteral("The keyring is locked.")); };
    locked.request(owner);
    ASSERT_TRUE(settles(owner));
    EXPECT_EQ(locked.steps, (QStringList{"probe", "failure"}));
    EXPECT_EQ(locked.failure, QStringLiteral("The keyring is locked."));
    EXPECT_EQ(owner.failureDescription(), QStringLiteral("The keyring is locked."));
    EXPECT_FALSE(owner.isInitialized());
    EXPECT_THROW(owner.requireInitialized(), LibraryInitializationError);

    Attempt ready{Decision::libraryReady};
    ready.request(owner);
    ASSERT_TRUE(settles(owner));
    EXPECT_FALSE(owner.failureDescription());
    EXPECT_TRUE(owner.isInitialized());
    EXPECT_NO_THROW(owner.requireInitialized());
    // One change set the text when the first attempt failed, and one cleared it when the second
    // succeeded.
    EXPECT_EQ(descriptions.count(), 2);
}

TEST(LatestEncryptionBootstrapTaskOwnerTest, AnAttemptEndsWithItsOwnerWhereverItWaits)
{
    // What an attempt holds (here the captures of its steps) is let go as its owner goes, with
    // no further turn of the event loop: nothing of it stays suspended. A step still running
    // then keeps only its own function until it ends, and touches nothing of the owner.
    for (const bool inProbe : {false, true}) {
        SCOPED_TRACE(inProbe ? "waiting in its probe" : "waiting for its start");
        // The use count shows which closures are still alive: one for this variable and one more
        // for each copy captured by an operation.
        auto held = std::make_shared<int>(0);
        Gate probeGate;
        QStringList steps;
        auto owner = std::make_unique<LatestEncryptionBootstrapTaskOwner>();
        owner->request(
            [held, &probeGate, &steps, inProbe]() -> QCoro::Task<Decision> {
                steps << QStringLiteral("probe");
                if (inProbe)
                    co_await probeGate.pass();
                steps << QStringLiteral("probe ended");
                co_return Decision::libraryReady;
            },
            [held, &steps](CancellationToken) -> QCoro::Task<> {
                steps << QStringLiteral("initialize");
                co_return;
            },
            [held, &steps](Decision, CancellationToken) -> QCoro::Task<> {
                steps << QStringLiteral("apply");
                co_return;
            },
            [held, &steps](std::exception_ptr, CancellationToken) -> QCoro::Task<> {
                steps << QStringLiteral("failure");
                co_return;
            });
        // Only the probe case may run the event loop. In the other case a turn would start the
        // attempt, which is meant to be still waiting for its start.
        if (inProbe) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return probeGate.arrivals == 1; }, 5000));
        }
        EXPECT_GT(held.use_count(), 2);

        owner.reset();
        // Before the start, only the test's own reference is left. During the probe there are two:
        // the test's and the one captured by the probe function still running.
        EXPECT_EQ(held.use_count(), inProbe ? 2 : 1) << "the attempt ended at once; only a running probe holds its own function";
        // The probe resumes without an owner, records its end and releases its capture, which
        // brings the count down to 1. No later step follows its answer.
        probeGate.open();
        QTest::qWait(20);
        EXPECT_EQ(held.use_count(), 1);
        EXPECT_EQ(steps, inProbe ? (QStringList{"probe", "probe ended"}) : QStringList{}) << "nothing ran after the probe";
    }
}

TEST(LatestEncryptionBootstrapTaskOwnerTest, AwaitingTheLatestAttemptAnswersItsOutcome)
{
    // A failed attempt: the retry hook runs once and the attempt's error is thrown.
    {
        LatestEncryptionBootstrapTaskOwner owner;
        Attempt locked;
        locked.probeFailure = [] { throw core::LockedKeychainError(QStringLiteral("locked")); };
        locked.request(owner);
        int retries = 0;
        // The wait begins before the event loop has turned, so the attempt is still pending when
        // it is awaited.
        EXPECT_THROW(awaitTask(owner.awaitLatestInitialized([&] { ++retries; })), core::LockedKeychainError);
        EXPECT_EQ(retries, 1);
    }
    // An attempt that stopped at the encryption windows: not open, no retry.
    {
        LatestEncryptionBootstrapTaskOwner owner;
        Attempt migration{Decision::encryptionMigrationRequired};
        migration.request(owner);
        int retries = 0;
        // This attempt ended without an error of its own, so the waiter gets the general
        // initialization error and the retry hook is left alone.
        EXPECT_THROW(awaitTask(owner.awaitLatestInitialized([&] { ++retries; })), LibraryInitializationError);
        EXPECT_EQ(retries, 0);
    }
    // A waiter that arrives while an attempt is superseded waits for the newest one.
    {
        LatestEncryptionBootstrapTaskOwner owner;
        Gate probe;
        // This decision would leave the library closed and make the waiter throw. Ending without
        // an error therefore shows that the waiter followed the newer attempt.
        Attempt slow{Decision::masterKeyWaitRequired};
        slow.probeGate = &probe;
        slow.request(owner);
        bool done = false;
        std::exception_ptr error;
        // A named closure: the coroutine reads its captures for as long as it runs.
        auto wait = [&]() -> QCoro::Task<> {
            try {
                auto waiting = owner.awaitLatestInitialized();
                co_await waiting;
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        // The coroutine runs at once up to its first suspension, so it is already waiting when the
        // newer request is made. Its task is kept in a variable while the test goes on.
        auto waiter = wait();
        ASSERT_TRUE(QTest::qWaitFor([&] { return probe.arrivals == 1; }, 5000));
        Attempt ready{Decision::libraryReady};
        ready.request(owner);
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
        EXPECT_FALSE(error);
        EXPECT_TRUE(owner.isInitialized());
        // The old probe is opened only after the waiter has finished, which shows that the waiter
        // did not depend on it. Its late answer must not be applied.
        probe.open();
        QTest::qWait(20);
        EXPECT_EQ(slow.steps, QStringList{"probe"});
    }
}

#include "LatestEncryptionBootstrapTaskOwnerTest.moc"
