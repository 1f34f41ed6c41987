/*
 * Runs several guards in one test process against a temporary folder and checks who gets the lock,
 * how a later guard hands its files to the holder, and how the holder treats bad requests. A guard
 * derives its lock and socket paths from a folder and an identity string, and must acquire before
 * anyone can reach its socket. A request sent there comes out of the holder as the
 * activationRequested signal, with the file paths as its argument. Delivery needs a running event
 * loop, so the tests attach a QSignalSpy before sending and then wait on it.
 */
#include "os/SingleInstanceGuard.h"
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace orvella;
using orvella::os::SingleInstanceGuard;

namespace {

// The run folder is only named here, not created: a test either lets acquire() make it or prepares
// it first. The temporary folder around it is deleted with the fixture after each test.
struct GuardFixture : ::testing::Test
{
    QTemporaryDir dir;
    QString folder() const { return dir.path() + QStringLiteral("/run"); }
};

// Sends raw bytes to the guard's socket, as a misbehaving peer would.
void sendRaw(const QString &socketPath, const QByteArray &bytes)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // ASSERT_TRUE returns from this helper only, so after a failure here the calling test still
    // goes on.
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(bytes);
    // The socket is destroyed at the end of this function and no event loop runs in between, so
    // the bytes have to be written out here.
    ASSERT_TRUE(socket.waitForBytesWritten(2000));
    socket.disconnectFromServer();
}

} // namespace

TEST_F(GuardFixture, OnlyTheFirstGuardAcquiresAndItsFolderIsPrivate)
{
    SingleInstanceGuard first(folder(), QStringLiteral("com.orvella.app"));
    SingleInstanceGuard second(folder(), QStringLiteral("com.orvella.app"));
    // Another identity has its own lock in the same folder, so it can be acquired while the first
    // one is held.
    SingleInstanceGuard otherIdentity(folder(), QStringLiteral("com.orvella.app.qa"));

    EXPECT_TRUE(first.acquire());
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(otherIdentity.acquire());
    // Owner bits only; group and others get nothing.
    EXPECT_EQ(QFile::permissions(folder()) & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(GuardFixture, OwnFolderOpenToOthersIsMadePrivate)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Everyone outside the owner's group may read, write and enter, so acquire() has to take these
    // rights away from a folder that already exists.
    ASSERT_TRUE(QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                    | QFile::WriteOther | QFile::ExeOther));
    SingleInstanceGuard guard(folder(), QStringLiteral("com.orvella.app"));
    EXPECT_TRUE(guard.acquire());
    // Qt reports the current user's rights in a digit of their own, 0x0700, beside the owner's
    // 0x7000. A private folder thus reads 0x7700, and the mask 0x7077 leaves 0x7000 to compare.
    EXPECT_EQ(QFile::permissions(folder()) & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(QFile::exists(guard.lockFilePath()));
}

TEST_F(GuardFixture, FolderThatIsNotPrivatelyOursIsNeverUsed)
{
    const QString real = dir.path() + QStringLiteral("/real");
    ASSERT_TRUE(QDir().mkpath(real));
    // The link's target belongs to this user, so it is the link itself that makes the folder
    // unacceptable.
    ASSERT_TRUE(QFile::link(real, folder()));

    SingleInstanceGuard first(folder(), QStringLiteral("com.orvella.app"));
    SingleInstanceGuard second(folder(), QStringLiteral("com.orvella.app"));
    // Both run unguarded rather than trusting a lock or socket someone else could control.
    EXPECT_TRUE(first.acquire());
    EXPECT_TRUE(second.acquire());
    // QDir::System is needed for the listing to include sockets; without it a socket created
    // through the link would go unnoticed.
    EXPECT_TRUE(QDir(real).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty());

    // Only root may give a folder to another user, so this part runs only as root.
    if (::getuid() == 0) {
        const QString foreign = dir.path() + QStringLiteral("/foreign");
        ASSERT_TRUE(QDir().mkpath(foreign));
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        SingleInstanceGuard guard(foreign, QStringLiteral("com.orvella.app"));
        // A true result means that this launch may go on, not that a lock is held: no lock file
        // exists afterwards.
        EXPECT_TRUE(guard.acquire());
        EXPECT_FALSE(QFile::exists(guard.lockFilePath()));
    }
}

TEST_F(GuardFixture, LockIsFreeAgainWhenTheHolderIsGone)
{
    {
        // The inner scope destroys the first guard, and with it the lock, before the next one
        // tries.
        SingleInstanceGuard first(folder(), QStringLiteral("com.orvella.app"));
        ASSERT_TRUE(first.acquire());
    }
    SingleInstanceGuard next(folder(), QStringLiteral("com.orvella.app"));
    EXPECT_TRUE(next.acquire());
}

TEST_F(GuardFixture, LockLeftByADeadProcessIsTakenOver)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Both paths can be asked for before acquire(), which lets the test plant files exactly where
    // the guard will look.
    SingleInstanceGuard guard(folder(), QStringLiteral("com.orvella.app"));
    // QLockFile's own format: pid, application name, host name. No process has pid 2^22+1.
    QFile stale(guard.lockFilePath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    // QLockFile checks whether the pid is alive only if the host name is this machine's, so the
    // real name has to be written here.
    stale.write("4194305\norvella\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();
    // A socket file a crashed holder left behind.
    QFile leftover(guard.socketPath());
    // A Unix socket cannot be bound to a path that already exists, so acquire() has to clear this
    // file before it can listen.
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    EXPECT_TRUE(guard.acquire());
    QSignalSpy spy(&guard, &SingleInstanceGuarding::activationRequested);
    SingleInstanceGuard later(folder(), QStringLiteral("com.orvella.app"));
    // An empty list is still a request: the holder is activated without files.
    EXPECT_TRUE(later.forwardToRunningInstance({}));
    EXPECT_TRUE(spy.wait(2000));
}

TEST_F(GuardFixture, LaterLaunchForwardsItsFilesToTheHolder)
{
    SingleInstanceGuard holder(folder(), QStringLiteral("com.orvella.app"));
    ASSERT_TRUE(holder.acquire());
    QSignalSpy spy(&holder, &SingleInstanceGuarding::activationRequested);

    SingleInstanceGuard later(folder(), QStringLiteral("com.orvella.app"));
    ASSERT_FALSE(later.acquire());
    // The space, quotes and newline must survive the transfer; an unescaped newline would look
    // like the end of a request.
    const QStringList files{QStringLiteral("/tmp/a b.m4a"), QStringLiteral("/tmp/\"quoted\"\n.wav")};
    EXPECT_TRUE(later.forwardToRunningInstance(files));

    ASSERT_TRUE(spy.wait(2000));
    EXPECT_EQ(spy.at(0).at(0).toStringList(), files);
}

TEST_F(GuardFixture, ForwardingWithoutAHolderFailsWithinItsTimeout)
{
    SingleInstanceGuard later(folder(), QStringLiteral("com.orvella.app"));
    // The folder exists but nothing listens in it, so the failure comes from the absent holder and
    // not from an absent folder.
    ASSERT_TRUE(QDir().mkpath(folder()));
    EXPECT_FALSE(later.forwardToRunningInstance({QStringLiteral("/tmp/x.wav")}));
}

TEST_F(GuardFixture, MalformedRequestsAreDroppedAndOnlyTextPathsPassOn)
{
    SingleInstanceGuard holder(folder(), QStringLiteral("com.orvella.app"));
    ASSERT_TRUE(holder.acquire());
    QSignalSpy spy(&holder, &SingleInstanceGuarding::activationRequested);

    sendRaw(holder.socketPath(), "not json\n");
    // Valid JSON, but an array where an object with a "files" list is expected.
    sendRaw(holder.socketPath(), "[1,2,3]\n");
    // The number and the object are skipped while the text entry is kept, so this request still
    // yields one signal, with one path.
    sendRaw(holder.socketPath(), "{\"files\":[42,\"/tmp/ok.wav\",{\"x\":1}]}\n");

    ASSERT_TRUE(spy.wait(2000));
    // Keeps the event loop running a little longer, so that a late signal from one of the bad
    // requests would be counted too.
    QTest::qWait(200);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/ok.wav")});
}

TEST_F(GuardFixture, OversizedRequestIsNeverDelivered)
{
    SingleInstanceGuard holder(folder(), QStringLiteral("com.orvella.app"));
    ASSERT_TRUE(holder.acquire());
    QSignalSpy spy(&holder, &SingleInstanceGuarding::activationRequested);

    // Well-formed apart from its length: the path alone is 10 bytes over the limit, so only the
    // size can be the reason to drop it.
    QByteArray huge = "{\"files\":[\"" + QByteArray(SingleInstanceGuard::kMaxRequestBytes + 10, 'a') + "\"]}\n";
    QLocalSocket socket;
    socket.connectToServer(holder.socketPath());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(huge);
    socket.flush();
    EXPECT_FALSE(spy.wait(2500));
}

TEST_F(GuardFixture, LaterLaunchReachesTheHolderWhenTheRuntimeFolderIsTooDeepForASocket)
{
    // A socket address holds about a hundred bytes; this folder's socket path is longer.
    const QString deep = folder() + QLatin1Char('/') + QString(100, QLatin1Char('d'));
    // Only the folder part of the answer is used, so any socket name will do.
    const QString shortFolder = QFileInfo(AppRuntimeIdentity::socketPathIn(deep, QStringLiteral("x"))).absolutePath();
    {
        SingleInstanceGuard holder(deep, QStringLiteral("com.orvella.app"));
        ASSERT_TRUE(holder.acquire());
        QSignalSpy spy(&holder, &SingleInstanceGuarding::activationRequested);
        // The socket lives in the short folder the agent server uses, private to this user; the
        // lock stays in the runtime folder.
        EXPECT_EQ(QFileInfo(holder.socketPath()).absolutePath(), shortFolder);
        // The limit counts encoded bytes, which can be more than the characters in the QString.
        EXPECT_LE(QFile::encodeName(holder.socketPath()).size(), AppRuntimeIdentity::kMaximumSocketPathBytes);
        EXPECT_TRUE(AppRuntimeIdentity::privateSocketFolderProblem(shortFolder).isEmpty());
        EXPECT_TRUE(QFile::exists(deep + QStringLiteral("/com.orvella.app.lock")));

        SingleInstanceGuard later(deep, QStringLiteral("com.orvella.app"));
        ASSERT_FALSE(later.acquire());
        EXPECT_TRUE(later.forwardToRunningInstance({QStringLiteral("/tmp/a.wav")}));
        ASSERT_TRUE(spy.wait(2000));
        EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/a.wav")});
    }
    // Removed by hand, and only after the scope above has destroyed both guards, whose socket path
    // lies in it.
    QDir(shortFolder).removeRecursively();
}
