#pragma once

#include "platform/OrvellaError.h"

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <memory>

namespace orvella {

// Shared cancellation flag of one unit of asynchronous work. Copies observe the same flag.
// Work checks it at its suspension points; `checkCancellation()` throws CancellationError.
class CancellationToken
{
public:
    CancellationToken()
        : m_flag(std::make_shared<std::atomic<bool>>(false))
    {
    }

    bool isCancelled() const { return m_flag->load(std::memory_order_acquire); }
    void checkCancellation() const
    {
        if (isCancelled())
            throw CancellationError();
    }

    // A token that is never cancelled, for callers that cannot cancel.
    static CancellationToken none() { return CancellationToken(); }

private:
    friend class TaskHandle;
    std::shared_ptr<std::atomic<bool>> m_flag;
};

// Owner's side of a cancellable coroutine: start the work with `token()`, cancel it with
// `cancel()`. Cancelling is idempotent and safe from any thread. Destroying a handle does
// not cancel; owners that want that call `cancel()` first (as `reset()` does).
class TaskHandle
{
public:
    TaskHandle() = default;

    CancellationToken token() const { return m_token; }
    void cancel() { m_token.m_flag->store(true, std::memory_order_release); }
    bool isCancelled() const { return m_token.isCancelled(); }

    // Cancels the current work and returns a fresh handle's token for the next one:
    // "latest request wins".
    CancellationToken reset()
    {
        cancel();
        m_token = CancellationToken();
        return m_token;
    }

private:
    CancellationToken m_token;
};

// Sleeps on the current thread's event loop for `duration`, waking early when `token` is
// cancelled; throws CancellationError when cancelled (before or during the sleep).
QCoro::Task<> cancellableSleep(std::chrono::milliseconds duration, CancellationToken token);

} // namespace orvella
