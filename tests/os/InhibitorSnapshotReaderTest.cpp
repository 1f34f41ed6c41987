/*
 * Runs InhibitorSnapshotReader against fake login and session managers exported on the session
 * bus. A test fills the fakes' public fields, calls read() and looks up the resulting locks by
 * process with entryOf(). The reader works on a pool thread and blocks on its D-Bus calls, while
 * the main thread keeps its event loop turning to answer them. For that reason the fakes are
 * changed only between reads. The bus names differ for each test, so the reader is told them
 * through its options.
 */
#include "support/TestSession.h"
#include "os/meeting/InhibitorSnapshotReader.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QFuture>
#include <QVariantMap>
#include <QtConcurrent>

#include <unistd.h>

using namespace orvella;
using namespace orvella::os;

// One lock as it travels on the bus: four strings and two unsigned numbers, signature (ssssuu).
// The tests fill it by position, so reordering the fields would silently swap their meaning.
struct FakeInhibitor
{
    QString what, who, why, mode;
    uint uid = 0, pid = 0;
};
Q_DECLARE_METATYPE(FakeInhibitor)

QDBusArgument &operator<<(QDBusArgument &argument, const FakeInhibitor &inhibitor)
{
    // The structure markers bundle the six values into one element. Without them a list of locks
    // would be sent as loose values and its signature would not be a(ssssuu).
    argument.beginStructure();
    argument << inhibitor.what << inhibitor.who << inhibitor.why << inhibitor.mode << inhibitor.uid << inhibitor.pid;
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, FakeInhibitor &inhibitor)
{
    // Must read in the order the other operator writes. D-Bus type registration needs both
    // directions, even though the fakes only send.
    argument.beginStructure();
    argument >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> inhibitor.uid >> inhibitor.pid;
    argument.endStructure();
    return argument;
}

// The login manager's inhibitor list, served on the test session's bus.
class FakeLoginManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QList<FakeInhibitor> inhibitors;
public slots:
    // Qt exports a slot under its own name, so the spelling, capital included, is the D-Bus method
    // name. The list is read at call time, so a test may fill it after registration.
    QList<FakeInhibitor> ListInhibitors() { return inhibitors; }
};

// Hands out object paths only. What a lock says has to be fetched from the object at each path.
class FakeSessionManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")
public:
    QList<QDBusObjectPath> paths;
public slots:
    QList<QDBusObjectPath> GetInhibitors() { return paths; }
};

class FakeSessionInhibitor : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager.Inhibitor")
public:
    QString appId, reason;
    // An empty path is not valid in D-Bus, so the default is the root. No client object is served
    // there, so a lock that keeps this value leads to no process.
    QDBusObjectPath client{QStringLiteral("/")};
public slots:
    QString GetAppId() { return appId; }
    QString GetReason() { return reason; }
    QDBusObjectPath GetClientId() { return client; }
};

// The last step from a session lock to its process: the lock names a client path, and the client
// there gives the process number.
class FakeSessionClient : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager.Client")
public:
    uint pid = 0;
public slots:
    uint GetUnixProcessId() { return pid; }
};

namespace {

// Serves the fakes on a connection of their own, under names private to this test.
class InhibitorBusFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The struct and its list are separate types to Qt, and both must be registered before the
        // object whose slot returns them is called.
        qDBusRegisterMetaType<FakeInhibitor>();
        qDBusRegisterMetaType<QList<FakeInhibitor>>();
        if (!QDBusConnection::sessionBus().isConnected())
            ORVELLA_MISSING_SERVICE() << "no session bus";
        // Process number and counter keep parallel runs and successive tests apart. In process
        // 1234 the second test serves org.orvella.test.login1234_2.
        const auto suffix = QString::number(::getpid()) + QLatin1Char('_') + QString::number(++counter);
        loginService = QStringLiteral("org.orvella.test.login") + suffix;
        sessionService = QStringLiteral("org.orvella.test.session") + suffix;
        // A connection separate from the shared sessionBus() that the reader uses. The service
        // name also serves as the connection's name, which TearDown needs to close it.
        server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, loginService));
        ASSERT_TRUE(server->registerService(loginService));
        ASSERT_TRUE(server->registerObject(QStringLiteral("/org/freedesktop/login1"), &login, QDBusConnection::ExportAllSlots));
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp ended early, and the connection may not exist then.
        // Releasing the session name does no harm in tests that never took it.
        if (server) {
            server->unregisterService(loginService);
            server->unregisterService(sessionService);
            QDBusConnection::disconnectFromBus(loginService);
        }
    }

    // Called from the test and not from SetUp, so that a read without a session manager can come
    // first. A failed ASSERT leaves only this helper, and the test body carries on.
    void serveSessionManager()
    {
        ASSERT_TRUE(server->registerService(sessionService));
        ASSERT_TRUE(server->registerObject(QStringLiteral("/org/gnome/SessionManager"), &session, QDBusConnection::ExportAllSlots));
        inhibitorA.appId = QStringLiteral("Microsoft Teams");
        inhibitorA.reason = QStringLiteral("Microsoft Teams Call in progress");
        inhibitorA.client = QDBusObjectPath(QStringLiteral("/org/gnome/SessionManager/Client7"));
        // Completes the chain for the first lock: Inhibitor3 names Client7, and Client7 reports
        // process 4242. The second lock gets no client.
        client.pid = 4242;
        inhibitorB.appId = QStringLiteral("Videos");
        inhibitorB.reason = QStringLiteral("Playing a video");
        ASSERT_TRUE(server->registerObject(QStringLiteral("/org/gnome/SessionManager/Inhibitor3"), &inhibitorA, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server->registerObject(QStringLiteral("/org/gnome/SessionManager/Inhibitor4"), &inhibitorB, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server->registerObject(QStringLiteral("/org/gnome/SessionManager/Client7"), &client, QDBusConnection::ExportAllSlots));
        // The third path has no object behind it, so asking it for details fails. The read has to
        // leave that lock out and keep the others.
        session.paths = {QDBusObjectPath(QStringLiteral("/org/gnome/SessionManager/Inhibitor3")),
                         QDBusObjectPath(QStringLiteral("/org/gnome/SessionManager/Inhibitor4")),
                         QDBusObjectPath(QStringLiteral("/org/gnome/SessionManager/Inhibitor9"))}; // gone meanwhile
    }

    // Both buses are the session bus because the fake login manager lives there too. Without a
    // session manager bus only the login locks are read.
    InhibitorSnapshotReader::Options options(bool withSessionManager)
    {
        InhibitorSnapshotReader::Options o;
        o.loginBus = QDBusConnection::sessionBus();
        o.loginService = loginService;
        o.sessionManagerBus = withSessionManager ? std::optional(QDBusConnection::sessionBus()) : std::nullopt;
        o.sessionManagerService = sessionService;
        return o;
    }

    // Reads as production does, off the main thread, while the fakes are served here.
    PowerAssertionSnapshot read(InhibitorSnapshotReader::Options o)
    {
        // The options are copied into the task. Exceptions are carried out by hand, because
        // QtConcurrent passes on only those derived from QException and would replace others,
        // hiding the type a test wants to catch.
        auto future = QtConcurrent::run([o] {
            std::pair<PowerAssertionSnapshot, std::exception_ptr> outcome;
            try {
                InhibitorSnapshotReader reader(o);
                outcome.first = reader.readSnapshot(CancellationToken::none());
            } catch (...) {
                outcome.second = std::current_exception();
            }
            return outcome;
        });
        // The fakes' slots run inside processEvents(), so blocking here would leave the reader
        // without an answer. After 15 seconds the loop gives up, but result() still waits for the
        // task to end.
        QDeadlineTimer deadline(15000);
        while (!future.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const auto outcome = future.result();
        // Thrown again on the test's own thread, where the caller can catch it by type.
        if (outcome.second)
            std::rethrow_exception(outcome.second);
        return outcome.first;
    }

    static inline int counter = 0;
    QString loginService, sessionService;
    std::unique_ptr<QDBusConnection> server;
    FakeLoginManager login;
    FakeSessionManager session;
    FakeSessionInhibitor inhibitorA, inhibitorB;
    FakeSessionClient client;
};

// Compares keys as numbers and returns the lock at the index for the first match. An unknown
// process or an index past the end gives an empty map, so the test fails on a comparison instead
// of crashing.
QVariantMap entryOf(const PowerAssertionSnapshot &snapshot, qint64 pid, int index)
{
    for (const auto &[key, value] : snapshot.processes)
        if (key.toLongLong() == pid)
            return value.toList().value(index).toMap();
    return {};
}

} // namespace

TEST_F(InhibitorBusFixture, LoginManagerLocksBecomeAssertionsOfTheirProcesses)
{
    // The test's own process is certain to be running, so its start time can be looked up for the
    // identifier.
    const uint self = uint(::getpid());
    login.inhibitors = {{"sleep", "GNOME Shell", "GNOME needs to lock the screen", "delay", 1000, 1},
                        {"idle", "zoom", "Zoom meeting in progress", "block", 1000, self},
                        {"idle:sleep", "zoom", "Uploading", "block", 1000, self}};
    const auto snapshot = read(options(false));
    // Three locks from two processes: those of the same process share one entry, and entries
    // follow the order of first appearance.
    ASSERT_EQ(snapshot.processes.size(), 2);
    EXPECT_EQ(snapshot.processes.at(0).first.toLongLong(), 1);
    EXPECT_EQ(snapshot.processes.at(1).first.toLongLong(), qint64(self));
    const auto first = entryOf(snapshot, self, 0);
    EXPECT_EQ(first.value("AssertType").toString(), QStringLiteral("zoom"));
    EXPECT_EQ(first.value("AssertName").toString(), QStringLiteral("Zoom meeting in progress"));
    // The parts are joined by colons: login1, the process, its start time, what is locked and the
    // mode. The start time is therefore part 2 when counting from 0.
    const auto id = first.value("GlobalUniqueID").toString();
    EXPECT_TRUE(id.startsWith(QStringLiteral("login1:%1:").arg(self))) << id.toStdString();
    EXPECT_TRUE(id.endsWith(QStringLiteral(":idle:block"))) << id.toStdString();
    // The start time makes the identifier; a second read of the same lock gives the same one.
    EXPECT_NE(id.split(QLatin1Char(':')).at(2), QString());
    EXPECT_EQ(entryOf(read(options(false)), self, 0), first);
    // Same process and same start time, yet idle and idle:sleep must remain two locks.
    EXPECT_NE(entryOf(snapshot, self, 1).value("GlobalUniqueID"), first.value("GlobalUniqueID"));
}

TEST_F(InhibitorBusFixture, SessionManagerLocksAreAddedWhereTheDesktopHasThem)
{
    // The session manager is asked for in the options but not yet served, so its absence must not
    // fail the read.
    login.inhibitors = {{"idle", "zoom", "Zoom meeting in progress", "block", 1000, 77}};
    // No session manager on the bus: only the login manager's locks.
    EXPECT_EQ(read(options(true)).processes.size(), 1);

    serveSessionManager();
    const auto snapshot = read(options(true));
    // Processes 77, 4242 and 0: one login lock and the two session locks that exist. The vanished
    // Inhibitor9 adds nothing.
    ASSERT_EQ(snapshot.processes.size(), 3);
    const auto teams = entryOf(snapshot, 4242, 0);
    EXPECT_EQ(teams.value("AssertType").toString(), QStringLiteral("Microsoft Teams"));
    EXPECT_EQ(teams.value("AssertName").toString(), QStringLiteral("Microsoft Teams Call in progress"));
    // The object path identifies a session lock, with no start time involved.
    EXPECT_EQ(teams.value("GlobalUniqueID").toString(), QStringLiteral("gnome-session:/org/gnome/SessionManager/Inhibitor3"));
    // A lock whose process cannot be told stays under process 0, which nothing identifies.
    EXPECT_EQ(entryOf(snapshot, 0, 0).value("AssertType").toString(), QStringLiteral("Videos"));
}

// Unlike the session manager, the login manager is required, so its absence makes the whole read
// throw.
TEST_F(InhibitorBusFixture, MissingLoginManagerFailsTheRead)
{
    auto o = options(false);
    o.loginService = QStringLiteral("org.orvella.test.nobody");
    try {
        read(o);
        // Reached only if nothing was thrown. An exception of another type passes the handler and
        // gtest reports it as a failure.
        ADD_FAILURE() << "a read without the login manager succeeded";
    } catch (const ProcessPowerAssertionReadError &error) {
        EXPECT_EQ(error.errorCase(), ProcessPowerAssertionReadError::Case::nativeReadFailed);
        // Only the start of the text is compared, which leaves the status itself open.
        EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("ListInhibitors failed with status ")));
    }
}

#include "InhibitorSnapshotReaderTest.moc"
