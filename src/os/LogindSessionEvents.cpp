#include "os/LogindSessionEvents.h"

#include "platform/Logger.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QPointer>

#include <unistd.h>

namespace orvella::os {

namespace {
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

Logger &sessionLog()
{
    static Logger log{"SessionEvents"};
    return log;
}
} // namespace

class LogindSessionEvents::Delay final : public PowerOffDelay
{
public:
    explicit Delay(LogindSessionEvents *owner)
        : m_owner(owner)
    {
        ++owner->m_delaysHeld;
    }
    ~Delay() override
    {
        if (m_owner)
            m_owner->releaseDelay();
    }

private:
    QPointer<LogindSessionEvents> m_owner;
};

LogindSessionEvents::LogindSessionEvents(QDBusConnection bus, QString service, QObject *parent)
    : SystemSessionEvents(parent)
    , m_bus(std::move(bus))
    , m_service(std::move(service))
{
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                emit applicationDidBecomeActive();
        });
    }
    if (!m_bus.isConnected()) {
        sessionLog().notice(QStringLiteral("No login manager bus; power-off, sleep and unlock are not followed"));
        return;
    }
    m_bus.connect(m_service, kManagerPath, kManagerInterface, QStringLiteral("PrepareForShutdown"), this,
                  SLOT(handlePrepareForShutdown(bool)));
    m_bus.connect(m_service, kManagerPath, kManagerInterface, QStringLiteral("PrepareForSleep"), this,
                  SLOT(handlePrepareForSleep(bool)));

    // The unlock signal comes from this process's own session object.
    QDBusInterface manager(m_service, kManagerPath, kManagerInterface, m_bus);
    const QDBusReply<QDBusObjectPath> session = manager.call(QStringLiteral("GetSessionByPID"), uint(::getpid()));
    if (session.isValid()) {
        m_bus.connect(m_service, session.value().path(), kSessionInterface, QStringLiteral("Unlock"), this,
                      SLOT(handleUnlock()));
    } else {
        sessionLog().notice(QStringLiteral("No login session for this process: %1").arg(session.error().message()));
    }
    takeLock();
}

LogindSessionEvents::~LogindSessionEvents() = default;

void LogindSessionEvents::takeLock()
{
    if (m_lock.isValid())
        return;
    QDBusInterface manager(m_service, kManagerPath, kManagerInterface, m_bus);
    const QDBusReply<QDBusUnixFileDescriptor> lock =
        manager.call(QStringLiteral("Inhibit"), QStringLiteral("shutdown"), QCoreApplication::applicationName(),
                     QStringLiteral("Saving the recording before the system powers off"), QStringLiteral("delay"));
    if (lock.isValid())
        m_lock = lock.value();
    else
        sessionLog().warning(QStringLiteral("Cannot delay power-off: %1").arg(lock.error().message()));
}

std::unique_ptr<SystemSessionEvents::PowerOffDelay> LogindSessionEvents::delayPowerOff(const QString &why)
{
    sessionLog().info(QStringLiteral("Power-off waits: %1").arg(why));
    return std::make_unique<Delay>(this);
}

void LogindSessionEvents::releaseDelay()
{
    if (--m_delaysHeld > 0 || !m_powerOffAnnounced)
        return;
    // Closing the lock's descriptor lets the power-off go on.
    m_lock = QDBusUnixFileDescriptor();
}

void LogindSessionEvents::handlePrepareForShutdown(bool starting)
{
    if (!starting) {
        // A cancelled power-off: wait for the next one as before.
        m_powerOffAnnounced = false;
        takeLock();
        return;
    }
    m_powerOffAnnounced = true;
    emit systemWillPowerOff();
    if (m_delaysHeld == 0)
        m_lock = QDBusUnixFileDescriptor();
}

void LogindSessionEvents::handlePrepareForSleep(bool starting)
{
    if (!starting)
        emit systemDidWake();
}

void LogindSessionEvents::handleUnlock()
{
    emit sessionDidBecomeActive();
}

} // namespace orvella::os
