// The login manager's session events against a stand-in login manager on the test session
// bus: the power-off waits for a save, sleep and unlock reach the application.
#include "support/TestSession.h"
#include "os/LogindSessionEvents.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

using namespace orvella;

namespace {

// One name per test process: ctest runs the tests of this file side by side on one bus.
const QString kService = QStringLiteral("org.orvella.test.login1.p%1").arg(QCoreApplication::applicationPid());

// Hands out the write end of a pipe as the inhibitor lock and keeps the read end, so the
// test sees the lock released when every copy of the write end is closed.
class FakeLogindManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogindManager() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }

    QStringList inhibitCalls() const
    {
        QMutexLocker lock(&mutex);
        return calls;
    }

    // From now on each answer waits for a `letAnswer()`: a login manager slow to answer.
    void holdAnswers() { held = true; }
    void letAnswer(int answers) { gate.release(answers); }

    // The newest lock is still held by someone.
    bool lockHeld() const
    {
        QMutexLocker lock(&mutex);
        if (readEnds.empty())
            return false;
        char byte;
        const ssize_t n = ::read(readEnds.back(), &byte, 1);
        return n < 0 && errno == EAGAIN;
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &, const QString &, const QString &mode)
    {
        waitForTurn();
        QMutexLocker guard(&mutex);
        calls << what + QLatin1Char(':') + mode;
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK) != 0)
            return {};
        readEnds.push_back(fds[0]);
        QDBusUnixFileDescriptor lock(fds[1]); // a duplicate travels to the caller
        ::close(fds[1]);
        return lock;
    }
    QDBusObjectPath GetSessionByPID(uint)
    {
        waitForTurn();
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_31"));
    }

private:
    void waitForTurn()
    {
        if (held)
            gate.acquire();
    }

    std::atomic<bool> held{false};
    QSemaphore gate;
    // The manager answers on its own thread while the caller blocks on the main one.
    mutable QMutex mutex;
    QStringList calls;
    std::vector<int> readEnds;
};

class LogindSessionEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            ORVELLA_MISSING_SERVICE() << "needs the test session's D-Bus";
        serverBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-login1")));
        manager.moveToThread(&managerThread);
        managerThread.start();
        ASSERT_TRUE(serverBus->registerService(kService));
        ASSERT_TRUE(serverBus->registerObject(QStringLiteral("/org/freedesktop/login1"), &manager, QDBusConnection::ExportAllSlots));
    }
    void TearDown() override
    {
        // A manager still holding answers back lets them go, so that its thread can end.
        manager.letAnswer(16);
        managerThread.quit();
        managerThread.wait();
        if (!serverBus)
            return;
        serverBus->unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        serverBus->unregisterService(kService);
        serverBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
    }

    void emitSignal(const QString &path, const QString &interface, const QString &name, const QVariantList &arguments = {})
    {
        QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
        message.setArguments(arguments);
        serverBus->send(message);
    }

    static bool waitUntil(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(3000);
        while (!condition() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }

    QThread managerThread;
    FakeLogindManager manager;
    std::unique_ptr<QDBusConnection> serverBus;
};

} // namespace

TEST_F(LogindSessionEventsTest, PowerOffWaitsUntilTheLastSaveLetsGo)
{
    os::LogindSessionEvents events(QDBusConnection::sessionBus(), kService);
    ASSERT_TRUE(waitUntil([&] { return events.holdsPowerOffLock(); }));
    EXPECT_EQ(manager.inhibitCalls(), QStringList{QStringLiteral("shutdown:delay")});
    EXPECT_TRUE(manager.lockHeld());

    std::unique_ptr<SystemSessionEvents::PowerOffDelay> save;
    QObject::connect(&events, &SystemSessionEvents::systemWillPowerOff, &events,
                     [&] { save = events.delayPowerOff(QStringLiteral("saving")); });
    emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForShutdown"), {true});
    ASSERT_TRUE(waitUntil([&] { return save != nullptr; }));
    EXPECT_TRUE(manager.lockHeld()) << "the power-off waits for the save";

    save.reset();
    EXPECT_FALSE(events.holdsPowerOffLock());
    EXPECT_FALSE(manager.lockHeld());

    // A cancelled power-off arms the lock again.
    emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForShutdown"), {false});
    ASSERT_TRUE(waitUntil([&] { return events.holdsPowerOffLock(); }));
    EXPECT_EQ(manager.inhibitCalls().size(), 2);
    EXPECT_TRUE(manager.lockHeld());
}

TEST_F(LogindSessionEventsTest, PowerOffWithNothingToSaveGoesOnAtOnce)
{
    os::LogindSessionEvents events(QDBusConnection::sessionBus(), kService);
    ASSERT_TRUE(waitUntil([&] { return events.holdsPowerOffLock(); }));
    QSignalSpy powerOff(&events, &SystemSessionEvents::systemWillPowerOff);
    emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForShutdown"), {true});
    ASSERT_TRUE(waitUntil([&] { return powerOff.count() == 1; }));
    EXPECT_FALSE(events.holdsPowerOffLock());
    EXPECT_FALSE(manager.lockHeld());
}

TEST_F(LogindSessionEventsTest, WakeAndUnlockReachTheApplication)
{
    os::LogindSessionEvents events(QDBusConnection::sessionBus(), kService);
    QSignalSpy wake(&events, &SystemSessionEvents::systemDidWake);
    QSignalSpy unlock(&events, &SystemSessionEvents::sessionDidBecomeActive);
    // The session's unlock is followed once the login manager has named the session.
    ASSERT_TRUE(waitUntil([&] { return events.followsSessionUnlock(); }));

    emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForSleep"), {true});
    emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
               QStringLiteral("PrepareForSleep"), {false});
    ASSERT_TRUE(waitUntil([&] { return wake.count() == 1; }));

    // Another session's unlock is not ours.
    emitSignal(QStringLiteral("/org/freedesktop/login1/session/_99"), QStringLiteral("org.freedesktop.login1.Session"),
               QStringLiteral("Unlock"));
    emitSignal(QStringLiteral("/org/freedesktop/login1/session/_31"), QStringLiteral("org.freedesktop.login1.Session"),
               QStringLiteral("Unlock"));
    ASSERT_TRUE(waitUntil([&] { return unlock.count() >= 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(unlock.count(), 1);
    EXPECT_EQ(wake.count(), 1);
}

// The login manager answers on its own time: the application starts without waiting for it,
// and takes the lock and follows the session once the answers come.
TEST_F(LogindSessionEventsTest, SlowAnswersDoNotHoldUpTheStartAndCountWhenTheyCome)
{
    manager.holdAnswers();
    os::LogindSessionEvents events(QDBusConnection::sessionBus(), kService);
    EXPECT_FALSE(events.holdsPowerOffLock());
    EXPECT_FALSE(events.followsSessionUnlock());

    manager.letAnswer(2);
    ASSERT_TRUE(waitUntil([&] { return events.holdsPowerOffLock() && events.followsSessionUnlock(); }));
    EXPECT_EQ(manager.inhibitCalls(), QStringList{QStringLiteral("shutdown:delay")});
    EXPECT_TRUE(manager.lockHeld());

    QSignalSpy unlock(&events, &SystemSessionEvents::sessionDidBecomeActive);
    emitSignal(QStringLiteral("/org/freedesktop/login1/session/_31"), QStringLiteral("org.freedesktop.login1.Session"),
               QStringLiteral("Unlock"));
    EXPECT_TRUE(waitUntil([&] { return unlock.count() == 1; }));
}

// A power-off announced while the lock is still on its way, with nothing to save, is not held
// up by the lock that arrives afterwards; one announced while a save runs waits for it.
TEST_F(LogindSessionEventsTest, LockArrivingAfterThePowerOffWasAnnounced)
{
    for (const bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "a save runs" : "nothing to save");
        manager.holdAnswers();
        os::LogindSessionEvents events(QDBusConnection::sessionBus(), kService);
        std::unique_ptr<SystemSessionEvents::PowerOffDelay> save;
        if (saving)
            save = events.delayPowerOff(QStringLiteral("saving"));
        QSignalSpy powerOff(&events, &SystemSessionEvents::systemWillPowerOff);
        emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                   QStringLiteral("PrepareForShutdown"), {true});
        ASSERT_TRUE(waitUntil([&] { return powerOff.count() == 1; }));

        ASSERT_TRUE(events.awaitsLock());
        manager.letAnswer(2);
        ASSERT_TRUE(waitUntil([&] { return !events.awaitsLock(); }));
        EXPECT_EQ(events.holdsPowerOffLock(), saving);
        if (saving) {
            EXPECT_TRUE(manager.lockHeld());
        } else {
            // The answer's copy of the lock goes with the answer, which the bus's own thread
            // may still hold a moment.
            EXPECT_TRUE(waitUntil([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return !manager.lockHeld();
            }));
        }

        save.reset();
        EXPECT_FALSE(events.holdsPowerOffLock());
        // Let go at once; the manager sees the lock's last copy close once the bus's thread and
        // the deferred deletions have dropped theirs.
        EXPECT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !manager.lockHeld();
        }));
    }
}

#include "LogindSessionEventsTest.moc"
