#pragma once

#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QDateTime>

#include <chrono>
#include <functional>

class QObject;

namespace orvella {

// The source of time for logic that waits or measures (crash-loop windows, demotion delays,
// retries). Production code uses `Clock::system()`; tests inject a virtual clock so that they
// advance time deterministically instead of sleeping.
class Clock
{
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;

    // Suspends the calling coroutine for `duration`; throws CancellationError when `token` is
    // cancelled before or during the wait.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration, CancellationToken token = CancellationToken::none()) = 0;

    // Calls `callback` once after `delay` on `context`'s thread. The call is dropped when
    // `context` is destroyed first; without a context it always runs (on the calling thread).
    virtual void schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback) = 0;

    // The process-wide wall clock.
    static Clock &system();
};

} // namespace orvella
