#pragma once

#include "platform/TaskHandle.h"

#include <QCoroTask>

#include <functional>

namespace orvella::core {

// The order of a recording start, shared by every way of starting: the library must be open,
// the key must be held, the security layer ready, then the stream starts and the caller's
// state follows. Runs on the caller's (main) thread.
class RecordingSessionStart
{
public:
    using Step = std::function<QCoro::Task<>()>;

    // Runs the steps in this order and stops at the first failure, which is thrown unchanged.
    // `token` is checked before each step and before `applyPostStartState`: a start cancelled
    // meanwhile throws CancellationError and applies no state (a stream that did start is
    // left for the stop that cancelled it).
    static QCoro::Task<> perform(Step awaitBootstrap, Step requirePossession, Step initializeSecurity,
                                 Step startStream, std::function<void()> applyPostStartState,
                                 CancellationToken token = CancellationToken::none());
};

// The order of a recording stop: a pending locked-keychain recovery is cancelled, every
// pending start is cancelled and awaited (so that a stream it opened is seen), then the
// service is stopped while it reports a session to stop.
class RecordingSessionStop
{
public:
    // `hasActiveOrPendingService` is asked before each call of `stopService`, at most
    // `maximumStopAttempts` times; a stop that leaves the session pending (a failed save)
    // makes the caller's question answer false, which ends the loop.
    static constexpr int maximumStopAttempts = 2;

    static QCoro::Task<> perform(class RecordingSessionStartTaskOwner *startTaskOwner,
                                 std::function<void()> cancelRecoveryIntent,
                                 std::function<bool()> hasPendingRecoveryIntent,
                                 std::function<bool()> hasActiveOrPendingService,
                                 std::function<QCoro::Task<>()> stopService);
};

} // namespace orvella::core
