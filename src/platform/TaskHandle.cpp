#include "platform/TaskHandle.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QTimer>

namespace orvella {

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
        auto elapsed = qCoro(&timer, &QTimer::timeout);
        co_await std::move(elapsed);
        token.checkCancellation();
    }
}

} // namespace orvella
