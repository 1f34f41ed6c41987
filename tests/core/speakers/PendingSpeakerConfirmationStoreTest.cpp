/*
 * Tests the store that keeps speaker bundles for each session between the background pass that
 * produces them and the request that needs them. A session can have a kept bundle, a mark for a
 * pass in flight and a tombstone, and `decision` turns these and the caller's pending flag into
 * one answer. Storing, discarding and tombstoning all end the pass, which clears the mark and
 * releases coroutines waiting for it. A tombstone is final: what arrives for that session later is
 * dropped.
 */
#include "core/speakers/PendingSpeakerConfirmationStore.h"

#include "support/AwaitTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <functional>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Makes a small bundle with one speaker. The label lets a test tell two bundles of the same
// session apart.
SessionSpeakerBundle bundleFor(const QString &sessionId, const QString &label = QStringLiteral("S1"))
{
    SessionSpeakerBundle bundle;
    bundle.sessionId = sessionId;
    SpeakerSessionData data;
    data.speakerId = label;
    data.embedding = {1, 0};
    bundle.speakerData.append(data);
    return bundle;
}

const QString kSession = QStringLiteral("20240301-101500");

// Waits for the session's pass, then raises the flag. Its arguments live in the coroutine.
QCoro::Task<> waitThenFlag(PendingSpeakerConfirmationStore *store, QString sessionId, bool *flag)
{
    // The store and the flag are plain pointers, so both must stay alive until the task has ended.
    co_await store->waitForBackgroundPass(sessionId);
    *flag = true;
}

} // namespace

TEST(PendingSpeakerConfirmationStoreTest, DecisionTable)
{
    using Decision = PendingSpeakerConfirmationStore::Decision;
    // Declared before the table because the lambdas capture it by reference.
    const SessionSpeakerBundle bundle = bundleFor(kSession);
    // `arrange` brings an empty store into the state under test, and `isPending` is what the
    // caller knows about the session, not something the store records.
    struct Case
    {
        const char *what;
        std::function<void(PendingSpeakerConfirmationStore &)> arrange;
        bool isPending;
        Decision expected;
    };
    const QList<Case> cases = {
        {"nothing kept, not pending", [](auto &) {}, false, Decision::noBundle()},
        {"nothing kept, pending (the stored analysis is loaded)", [](auto &) {}, true, Decision::noBundle()},
        {"bundle kept, pending", [&](auto &s) { s.store(bundle); }, true, Decision::present(bundle)},
        {"bundle kept, no longer pending", [&](auto &s) { s.store(bundle); }, false, Decision::noBundle()},
        {"pass in flight", [](auto &s) { s.rememberInFlight(kSession); }, true, Decision::backgroundPassInFlight()},
        {"pass in flight over a kept bundle",
         [&](auto &s) {
             // The mark comes after the bundle here, so the kept bundle is out of date and the
             // answer is to wait for the new pass.
             s.store(bundle);
             s.rememberInFlight(kSession);
         },
         true, Decision::backgroundPassInFlight()},
        {"the pass stored its bundle",
         [&](auto &s) {
             // The same two calls in the opposite order give the other answer, because storing a
             // bundle clears the mark.
             s.rememberInFlight(kSession);
             s.store(bundle);
         },
         true, Decision::present(bundle)},
        {"discarded",
         [&](auto &s) {
             s.store(bundle);
             s.rememberInFlight(kSession);
             // Must drop both the bundle and the mark; if either were left, the answer would not
             // be `noBundle`.
             s.discard(kSession);
         },
         true, Decision::noBundle()},
        {"all discarded",
         [&](auto &s) {
             s.store(bundle);
             s.rememberInFlight(kSession);
             s.discardAll();
         },
         true, Decision::noBundle()},
        {"tombstoned", [&](auto &s) { s.tombstone(kSession); }, true, Decision::sessionDeleted()},
        {"a late bundle and mark after the tombstone are ignored",
         [&](auto &s) {
             // A pass can finish after its session was deleted. Its result must not bring data for
             // that session back.
             s.store(bundle);
             s.tombstone(kSession);
             s.store(bundle);
             s.rememberInFlight(kSession);
         },
         true, Decision::sessionDeleted()},
        {"the tombstone outlives discardAll",
         [&](auto &s) {
             // Clearing the store must not forget deletions, or the bundle stored afterwards would
             // be accepted.
             s.tombstone(kSession);
             s.discardAll();
             s.store(bundle);
         },
         true, Decision::sessionDeleted()},
        {"another session's state does not count",
         [](auto &s) {
             // Three other sessions each hold a different kind of state, so a lookup that ignores
             // the session id would give another answer.
             s.store(bundleFor(QStringLiteral("20240302-101500")));
             s.rememberInFlight(QStringLiteral("20240303-101500"));
             s.tombstone(QStringLiteral("20240304-101500"));
         },
         true, Decision::noBundle()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own store, because a tombstone cannot be cleared and would spoil the
        // cases after it.
        PendingSpeakerConfirmationStore store;
        c.arrange(store);
        EXPECT_EQ(store.decision(kSession, c.isPending), c.expected);
    }
}

TEST(PendingSpeakerConfirmationStoreTest, KeepsTheNewestBundleAndNothingForATombstonedSession)
{
    PendingSpeakerConfirmationStore store;
    store.store(bundleFor(kSession, QStringLiteral("first")));
    store.store(bundleFor(kSession, QStringLiteral("refined")));
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(store.storedBundle(kSession));
    EXPECT_EQ(store.storedBundle(kSession)->speakerData.at(0).speakerId, QStringLiteral("refined"));
    // The tombstone also removes the bundle that is already kept, not just later ones.
    store.tombstone(kSession);
    EXPECT_FALSE(store.storedBundle(kSession));
    EXPECT_TRUE(store.isTombstoned(kSession));
    store.rememberInFlight(kSession);
    EXPECT_FALSE(store.isInFlight(kSession));
}

// Each way a pass ends releases the request that waits for it; a waiter that is never released
// fails the test after its guard instead of hanging it.
TEST(PendingSpeakerConfirmationStoreTest, AWaiterReturnsWhenThePassEndsAnyWay)
{
    // The four calls that end a pass. A new way to end one belongs in this list, since a waiter
    // that is not released would stay suspended.
    const QList<std::pair<const char *, std::function<void(PendingSpeakerConfirmationStore &)>>> endings = {
        {"store", [](auto &s) { s.store(bundleFor(kSession)); }},
        {"discard", [](auto &s) { s.discard(kSession); }},
        {"discardAll", [](auto &s) { s.discardAll(); }},
        {"tombstone", [](auto &s) { s.tombstone(kSession); }},
    };
    for (const auto &[what, end] : endings) {
        SCOPED_TRACE(what);
        PendingSpeakerConfirmationStore store;
        store.rememberInFlight(kSession);
        // A second pass stays in flight when the first ends through store, discard or tombstone,
        // so the release has to go by session and not wait until the store is idle.
        store.rememberInFlight(QStringLiteral("20240302-101500"));
        bool returned = false;
        auto waiting = waitThenFlag(&store, kSession, &returned);
        // A second waiter of the same session returns too.
        bool secondReturned = false;
        auto second = waitThenFlag(&store, kSession, &secondReturned);
        // Gives a waiter that was resumed too early the chance to raise its flag before the check.
        QCoreApplication::processEvents();
        EXPECT_FALSE(returned) << "returned while the pass was in flight";

        // The pass ends on another thread, as a background job's does.
        std::unique_ptr<QThread> ender(QThread::create([&] { end(store); }));
        ender->start();
        // Blocks until the ending call has completed, so the mark is already cleared when the loop
        // below starts to count its guard time.
        ender->wait();

        QElapsedTimer guard;
        guard.start();
        // Both flags are required, which catches a store that remembers one waiter for a session
        // and loses the other.
        while (!(returned && secondReturned) && guard.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(returned);
        EXPECT_TRUE(secondReturned);
        EXPECT_FALSE(store.isInFlight(kSession));
        // The tasks point to the local store and flags, so they are finished before the loop body
        // ends and destroys these.
        awaitTask(std::move(waiting));
        awaitTask(std::move(second));
    }
}

TEST(PendingSpeakerConfirmationStoreTest, WaitingForASessionWithoutAPassReturnsAtOnce)
{
    PendingSpeakerConfirmationStore store;
    // A pass of another session must not make this one wait.
    store.rememberInFlight(QStringLiteral("20240302-101500"));
    bool returned = false;
    auto waiting = waitThenFlag(&store, kSession, &returned);
    // No events are processed before this check, so the coroutine must have run to its end inside
    // the call, without suspending.
    EXPECT_TRUE(returned);
    awaitTask(std::move(waiting));
}
