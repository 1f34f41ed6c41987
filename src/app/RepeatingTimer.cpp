#include "app/RepeatingTimer.h"

#include "platform/Clock.h"

#include <QPointer>

namespace orvella {

RepeatingTimer::RepeatingTimer(Clock &clock, std::chrono::milliseconds interval, std::function<void()> tick, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
    , m_interval(interval)
    , m_tick(std::move(tick))
{
    arm();
}

void RepeatingTimer::arm()
{
    // The timer itself is the context: once it is destroyed, its pending tick is dropped.
    m_clock.schedule(m_interval, this, [this] {
        QPointer<RepeatingTimer> self(this);
        m_tick();
        if (self)
            arm();
    });
}

} // namespace orvella
