#pragma once

#include "platform/Clock.h"

namespace orvella {

// Wall-clock time and Qt timers on the event loop of the calling thread.
class SystemClock final : public Clock
{
public:
    QDateTime now() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds duration, CancellationToken token) override;
    void schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback) override;
};

} // namespace orvella
