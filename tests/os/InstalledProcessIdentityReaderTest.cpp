/*
 * Starts real processes from a temporary tree and asks InstalledProcessIdentityReader whose they
 * are. The same program lies in a vendor folder and in a user folder under the same file name, so
 * location, ownership and permissions decide the answer and not the name. run() starts a copy,
 * reader() builds a reader that knows the vendor folder, and TearDown ends the processes before
 * the tree is deleted. One test feeds the answers into the meeting detection, and a last one
 * checks the path rule on system paths without the fixture.
 */
#include "support/TestSession.h"
#include "os/meeting/InstalledProcessIdentityReader.h"

#include "core/meetings/ProcessPowerAssertionReader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvella;
using namespace orvella::os;

namespace {

// reader() registers the vendor folder under this same pair, so an accepted process must return
// both parts unchanged.
const ProcessIdentity kZoom{QStringLiteral("us.zoom.xos"), QStringLiteral("BJ4HAAB9B3")};

// A vendor folder and a folder elsewhere in a private temporary tree, each with a copy of a
// harmless program that the tests run as "the vendor's" and as an impostor.
class IdentityFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        vendorRoot = dir.filePath(QStringLiteral("opt/zoom"));
        ASSERT_TRUE(QDir().mkpath(vendorRoot));
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("home/user/bin"))));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), vendorRoot + QStringLiteral("/zoom")));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), dir.filePath(QStringLiteral("home/user/bin/zoom"))));
        // Sets every folder from the root of the tree down to 0755, whatever the umask was. A
        // folder left writable for the group would make the reader refuse the genuine program too.
        for (const auto &path : {dir.path(), dir.filePath("opt"), vendorRoot, dir.filePath("home"), dir.filePath("home/user"),
                                 dir.filePath("home/user/bin")})
            ::chmod(QFile::encodeName(path).constData(), 0755);
    }
    void TearDown() override
    {
        // The processes would otherwise sleep on after the test. Waiting after kill() lets each
        // one be reaped before its object is deleted.
        for (auto *process : processes) {
            process->kill();
            process->waitForFinished(2000);
            delete process;
        }
    }

    // The argument keeps the copy alive for 30 seconds, long enough to be examined. If the start
    // fails, EXPECT only records it and the returned number is 0.
    qint64 run(const QString &program)
    {
        auto *process = new QProcess;
        processes.append(process);
        process->start(program, {QStringLiteral("30")});
        EXPECT_TRUE(process->waitForStarted(5000));
        return process->processId();
    }

    // Uses the real /proc but keeps the other folders inside the temporary tree. The accepted
    // owner is the user running the tests, because the copied files belong to that user and not to
    // root.
    InstalledProcessIdentityReader reader()
    {
        return InstalledProcessIdentityReader({{{kZoom.bundleIdentifier, kZoom.teamIdentifier, {vendorRoot}, {}}},
                                               QStringLiteral("/proc"), dir.filePath(QStringLiteral("flatpak")), ::geteuid()});
    }

    QTemporaryDir dir;
    QString vendorRoot;
    QList<QProcess *> processes;
};

} // namespace

TEST_F(IdentityFixture, VendorInstallationIsTheOnlyAcceptedOrigin)
{
    auto identities = reader();
    const auto genuine = run(vendorRoot + QStringLiteral("/zoom"));
    const auto copy = run(dir.filePath(QStringLiteral("home/user/bin/zoom")));
    EXPECT_EQ(identities.identity(qint32(genuine)), kZoom);
    EXPECT_EQ(identities.identity(qint32(copy)), std::nullopt);
    // Zero, a negative number and 2147483632, which lies above the highest process number Linux
    // hands out, give no identity and no error.
    for (qint32 pid : {0, -1, 0x7ffffff0})
        EXPECT_EQ(identities.identity(pid), std::nullopt) << pid;
}

TEST_F(IdentityFixture, FolderOthersMayWriteIsRefused)
{
    // One reader serves the whole test, so the refusals below also show that an earlier acceptance
    // is not remembered.
    auto identities = reader();
    const auto genuine = run(vendorRoot + QStringLiteral("/zoom"));
    ASSERT_EQ(identities.identity(qint32(genuine)), kZoom);
    ::chmod(QFile::encodeName(vendorRoot).constData(), 0775);
    // 0775 lets the group write to the folder, which is enough to refuse a process that was
    // accepted a moment ago.
    EXPECT_EQ(identities.identity(qint32(genuine)), std::nullopt);
    ::chmod(QFile::encodeName(vendorRoot).constData(), 0755);
    ::chmod(QFile::encodeName(vendorRoot + QStringLiteral("/zoom")).constData(), 0757);
    // The folder is back at 0755, so only the program file, now writable for others, can cause
    // this refusal.
    EXPECT_EQ(identities.identity(qint32(genuine)), std::nullopt);
}

TEST_F(IdentityFixture, FileOfAnotherOwnerIsRefused)
{
    // Once past this point the tests run as root, so the owner the reader accepts is 0 and a file
    // given to 65534 no longer matches.
    if (::geteuid() != 0)
        ORVELLA_SKIP_NOT_APPLICABLE() << "changing a file's owner needs the administrator";
    const auto program = vendorRoot + QStringLiteral("/zoom");
    ASSERT_EQ(::chown(QFile::encodeName(program).constData(), 65534, 65534), 0);
    auto identities = reader();
    EXPECT_EQ(identities.identity(qint32(run(program))), std::nullopt);
}

TEST_F(IdentityFixture, ProcessCopyingAVendorsLockTextIsNotAMeeting)
{
    const auto genuine = qint32(run(vendorRoot + QStringLiteral("/zoom")));
    const auto impostor = qint32(run(dir.filePath(QStringLiteral("home/user/bin/zoom"))));
    const QVariantMap lock{{QStringLiteral("AssertType"), QStringLiteral("zoom")},
                           {QStringLiteral("AssertName"), QStringLiteral("Zoom meeting in progress")}};
    // Both processes hold word for word the same lock. Only the identifier differs, which lets the
    // result show whose lock was taken.
    auto withId = [&](const QString &id) {
        auto copy = lock;
        copy.insert(QStringLiteral("GlobalUniqueID"), id);
        return copy;
    };
    PowerAssertionSnapshot snapshot;
    // The impostor comes first, so simply taking the first matching text would give the wrong
    // lock.
    snapshot.processes = {{impostor, QVariantList{withId(QStringLiteral("fake"))}},
                          {genuine, QVariantList{withId(QStringLiteral("real"))}}};
    auto identities = reader();
    const auto contexts = core::ProcessPowerAssertionReader::readContexts(
        [&](CancellationToken) { return snapshot; }, [&](qint32 pid) { return identities.identity(pid); },
        core::MeetingAssertionMatcher::matches({QStringLiteral("zoom")}));
    ASSERT_EQ(contexts.size(), 1);
    // The identifier joins the vendor's bundle identifier and the lock's own, and "real" shows
    // that the genuine process was chosen.
    EXPECT_EQ(contexts.first().identifier, QStringLiteral("us.zoom.xos:real"));
}

TEST(AdministratorControlledPathTest, RootAndStickyFoldersOnly)
{
    // The path is spelled with /usr/bin because /bin is itself a symbolic link on many systems.
    EXPECT_TRUE(isAdministratorControlledPath(QStringLiteral("/usr/bin/env"), 0));
    // A symbolic link on the way is not followed: its target could be anywhere.
    EXPECT_FALSE(isAdministratorControlledPath(QStringLiteral("/proc/self/exe"), 0));
    // A relative path depends on the working directory and is refused, and so is a path that does
    // not exist.
    EXPECT_FALSE(isAdministratorControlledPath(QStringLiteral("relative/path"), 0));
    EXPECT_FALSE(isAdministratorControlledPath(QStringLiteral("/does/not/exist"), 0));
}
