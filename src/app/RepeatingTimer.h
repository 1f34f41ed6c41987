#pragma once

#include <QObject>

#include <chrono>
#include <functional>

namespace orvella {

class Clock;

// A timer that fires every `interval` on the given clock until it is destroyed; destroying
// it is what invalidates it. Main thread.
class RepeatingTimer : public QObject
{
    Q_OBJECT
public:
    RepeatingTimer(Clock &clock, std::chrono::milliseconds interval, std::function<void()> tick, QObject *parent = nullptr);

    std::chrono::milliseconds interval() const { return m_interval; }

private:
    void arm();

    Clock &m_clock;
    std::chrono::milliseconds m_interval;
    std::function<void()> m_tick;
};

} // namespace orvella
