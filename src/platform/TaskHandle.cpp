#include "platform/TaskHandle.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <coroutine>

namespace orvella {

namespace {

// Resumes the awaiting coroutine when the timer fires. The slot is a plain functor that takes
// none of the signal's arguments: QTimer::timeout carries a private tag that must not be bound.
class TimerElapsed
{
public:
    explicit TimerElapsed(QTimer &timer) : m_timer(timer) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        m_connection = QObject::connect(&m_timer, &QTimer::timeout, [this, awaiting]() {
            QObject::disconnect(m_connection);
            awaiting.resume();
        });
    }
    void await_resume() const noexcept {}

private:
    QTimer &m_timer;
    QMetaObject::Connection m_connection;
};

} // namespace

QCoro::Task<> cancellableSleep(std::chrono::milliseconds duration, CancellationToken token)
{
    // The flag is plain shared state, so it is polled in short slices rather than signalled;
    // 20 ms keeps cancellation prompt without busy waiting.
    constexpr std::chrono::milliseconds slice{20};
    token.checkCancellation();
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        // remainingTime() is -1 for an endless deadline; a timer cannot take that.
        const auto remaining = deadline.isForever() ? slice : std::chrono::milliseconds(deadline.remainingTime());
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(std::min(remaining, slice));
        co_await TimerElapsed(timer);
        token.checkCancellation();
    }
}

} // namespace orvella
