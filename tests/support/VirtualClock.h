#pragma once

#include "platform/Clock.h"

#include <QPointer>

#include <coroutine>
#include <vector>

namespace orvella {

// A clock that only moves when the test says so. `advance()` moves time forward and runs
// every timer and sleeper that falls due, in due order (ties in scheduling order), each with
// `now()` set to its due time; work scheduled by a callback within the advanced span runs in
// the same call. Sleepers whose token was cancelled wake (and throw) at the next advance.
class VirtualClock final : public Clock
{
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
    // Time ends with the clock: every sleeper still waiting wakes and throws CancellationError,
    // so that its coroutine finishes with the test instead of staying suspended (its frame
    // would leak). Timers still waiting are dropped.
    ~VirtualClock() override;
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    QDateTime now() const override { return m_now; }
    QCoro::Task<> sleep(std::chrono::milliseconds duration, CancellationToken token) override;
    void schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback) override;

    void advance(std::chrono::milliseconds duration);
    void setNow(const QDateTime &now) { m_now = now; }

    // Timers and sleepers still waiting.
    int pendingCount() const { return int(m_pending.size()); }
    // Those of them that would still run: sleepers, and timers whose context (if any) lives.
    int waitingCount() const;

private:
    struct Pending
    {
        QDateTime due;
        quint64 sequence;
        bool hasContext;
        QPointer<QObject> context;
        std::function<void()> callback;
        // Sleepers only: woken early when cancelled.
        std::optional<CancellationToken> token;
    };

    struct SleepAwaiter
    {
        VirtualClock *clock;
        std::chrono::milliseconds duration;
        CancellationToken token;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };

    void add(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback,
             std::optional<CancellationToken> token);

    QDateTime m_now;
    quint64 m_sequence = 0;
    std::vector<Pending> m_pending;
    bool m_ending = false;
};

} // namespace orvella
