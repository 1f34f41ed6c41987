/*
 * Turns the login manager's D-Bus signals into session events and holds back a power-off while
 * delays are alive. The constructor subscribes to the signals first, then requests this process's
 * session and an inhibitor lock without blocking. The count of delays and the announced flag
 * together decide when the lock is dropped, whichever of the two changes last. A cancelled
 * power-off clears the flag and asks for a new lock, so that the next one can be delayed as well.
 */
#include "os/LogindSessionEvents.h"

#include "platform/Logger.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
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

// A scoped hold on the power-off: construction raises the owner's count and destruction lowers it.
// The QPointer turns null when the owner is destroyed first, so a delay that outlives it does
// nothing on its end.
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
    // The cast gives null for an application without a GUI, which has no activation to report.
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                emit applicationDidBecomeActive();
        });
    }
    // Returning here means that no lock is requested; delays are still counted but hold nothing
    // back.
    if (!m_bus.isConnected()) {
        sessionLog().notice(QStringLiteral("No login manager bus; power-off, sleep and unlock are not followed"));
        return;
    }
    // These slots are looked up by name at run time, so the text in SLOT() must match the
    // declarations in the header.
    m_bus.connect(m_service, kManagerPath, kManagerInterface, QStringLiteral("PrepareForShutdown"), this,
                  SLOT(handlePrepareForShutdown(bool)));
    m_bus.connect(m_service, kManagerPath, kManagerInterface, QStringLiteral("PrepareForSleep"), this,
                  SLOT(handlePrepareForSleep(bool)));

    // The login manager is asked without waiting for its answers: on a busy machine each
    // answer takes a while, and the first window does not need any of them.
    askForSession();
    takeLock();
}

LogindSessionEvents::~LogindSessionEvents() = default;

void LogindSessionEvents::askForSession()
{
    // The unlock signal comes from this process's own session object.
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, kManagerPath, kManagerInterface,
                                                       QStringLiteral("GetSessionByPID"));
    call << uint(::getpid());
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *answer) {
        answer->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> session = *answer;
        if (session.isError()) {
            sessionLog().notice(QStringLiteral("No login session for this process: %1").arg(session.error().message()));
            return;
        }
        // The session's object path is known only from this answer, so the unlock subscription
        // cannot be made in the constructor with the others.
        m_followsUnlock = m_bus.connect(m_service, session.value().path(), kSessionInterface, QStringLiteral("Unlock"),
                                        this, SLOT(handleUnlock()));
    });
}

void LogindSessionEvents::takeLock()
{
    // Keeps at most one lock held or on order, so repeated calls do nothing until the lock is
    // dropped or the request has been answered without one being kept.
    if (m_lock.isValid() || m_lockRequested)
        return;
    m_lockRequested = true;
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, kManagerPath, kManagerInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QCoreApplication::applicationName()
         << QStringLiteral("Saving the recording before the system powers off") << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *answer) {
        answer->deleteLater();
        // Cleared before the error check, so that a refused request can be repeated by a later
        // takeLock().
        m_lockRequested = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> lock = *answer;
        if (lock.isError()) {
            sessionLog().warning(QStringLiteral("Cannot delay power-off: %1").arg(lock.error().message()));
            return;
        }
        // A power-off announced while the lock was on its way, with nothing to save, goes on:
        // the lock is let go at once (its descriptor closes with the answer).
        if (m_powerOffAnnounced && m_delaysHeld == 0)
            return;
        // The copy shares the descriptor with the answer and keeps it open after the answer is
        // deleted.
        m_lock = lock.value();
    });
}

std::unique_ptr<SystemSessionEvents::PowerOffDelay> LogindSessionEvents::delayPowerOff(const QString &why)
{
    sessionLog().info(QStringLiteral("Power-off waits: %1").arg(why));
    return std::make_unique<Delay>(this);
}

void LogindSessionEvents::releaseDelay()
{
    // The count is lowered in every case, even without a power-off. With two delays held during
    // one, the first release leaves 1 and returns, and the second leaves 0 and drops the lock.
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
        // Does nothing if the old lock is still held, as when the cancellation arrives before the
        // last delay has ended.
        takeLock();
        return;
    }
    // Set before the signal, so that a listener which takes and ends its delay during the emit
    // already drops the lock through releaseDelay().
    m_powerOffAnnounced = true;
    // Directly connected listeners can call delayPowerOff() here; the count is read only after
    // they return, and the lock goes at once if none is holding a delay.
    emit systemWillPowerOff();
    if (m_delaysHeld == 0)
        m_lock = QDBusUnixFileDescriptor();
}

void LogindSessionEvents::handlePrepareForSleep(bool starting)
{
    // The signal comes with true before sleep and with false after it; only the waking is passed
    // on.
    if (!starting)
        emit systemDidWake();
}

void LogindSessionEvents::handleUnlock()
{
    emit sessionDidBecomeActive();
}

} // namespace orvella::os
