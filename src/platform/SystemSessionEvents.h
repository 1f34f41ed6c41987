#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace orvella {

// What the desktop session tells the application: it became active, the system woke, the
// user's session became active again (unlocked), and the system is about to power off. The
// application may hold off the power-off while it saves. Main thread.
class SystemSessionEvents : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Held while the application finishes work the power-off must wait for; releasing it
    // (destroying it) lets the power-off go on.
    class PowerOffDelay
    {
    public:
        virtual ~PowerOffDelay() = default;
    };
    // Null when the system offers no such delay.
    virtual std::unique_ptr<PowerOffDelay> delayPowerOff(const QString &why) = 0;

Q_SIGNALS:
    void applicationDidBecomeActive();
    void systemDidWake();
    void sessionDidBecomeActive();
    void systemWillPowerOff();
};

} // namespace orvella
