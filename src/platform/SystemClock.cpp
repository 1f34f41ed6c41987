/*
 * Backs the Clock interface with real time: one shared instance reads the local date and time,
 * sleeps through cancellableSleep and hands callbacks to single-shot Qt timers.
 */
#include "platform/SystemClock.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace orvella {

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

QCoro::Task<> SystemClock::sleep(std::chrono::milliseconds duration, CancellationToken token)
{
    co_await cancellableSleep(duration, std::move(token));
}

void SystemClock::schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback)
{
    // A negative delay, say -5 ms, becomes 0, so an overdue callback still waits for the event
    // loop instead of running inside this call.
    const auto interval = std::max(delay, std::chrono::milliseconds(0));
    if (context) {
        // Qt drops the call itself when the context dies before the timer fires.
        QTimer::singleShot(interval, context, std::move(callback));
    } else {
        // With no context to cancel it, whatever the callback captures must stay valid until the
        // timer fires.
        QTimer::singleShot(interval, std::move(callback));
    }
}

} // namespace orvella
