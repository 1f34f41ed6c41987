#pragma once

#include "platform/SystemSessionEvents.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>

namespace orvella::os {

// The login manager's view of the session (systemd-logind over D-Bus): power-off and sleep,
// the session unlocked, and the application becoming active. A power-off waits while a
// delay is held: the service keeps one "delay" inhibitor lock at all times, because logind
// only waits for locks taken before it announces the power-off, and lets it go once the
// power-off is announced and no delay is held any more. The login manager's answers (the
// lock, this process's session) arrive later through the event loop; the constructor does not
// wait for them. Main thread.
class LogindSessionEvents final : public SystemSessionEvents
{
    Q_OBJECT
public:
    explicit LogindSessionEvents(QDBusConnection bus = QDBusConnection::systemBus(),
                                 QString service = QStringLiteral("org.freedesktop.login1"), QObject *parent = nullptr);
    ~LogindSessionEvents() override;

    std::unique_ptr<PowerOffDelay> delayPowerOff(const QString &why) override;

    // A power-off is waiting for this process.
    bool holdsPowerOffLock() const { return m_lock.isValid(); }
    // The lock was asked for and the login manager has not answered yet.
    bool awaitsLock() const { return m_lockRequested; }
    // The session's unlock is followed (once the login manager named this process's session).
    bool followsSessionUnlock() const { return m_followsUnlock; }
    int delaysHeld() const { return m_delaysHeld; }

private Q_SLOTS:
    void handlePrepareForShutdown(bool starting);
    void handlePrepareForSleep(bool starting);
    void handleUnlock();

private:
    class Delay;
    void askForSession();
    void takeLock();
    void releaseDelay();

    QDBusConnection m_bus;
    QString m_service;
    QDBusUnixFileDescriptor m_lock;
    int m_delaysHeld = 0;
    bool m_powerOffAnnounced = false;
    bool m_lockRequested = false;
    bool m_followsUnlock = false;
};

} // namespace orvella::os
