/*
 * Pins down the two runtime flavours, production and QA, and the rules for where a local socket
 * may live. The flavour tests compare what the two static factories return, field by field and
 * through the notification names built from a prefix, and look at the instance a process in test
 * mode gets. The socket tests call two static helpers: one turns a runtime folder and a socket
 * name into a path that fits a socket address, the other inspects a folder on disk and answers
 * with a refusal text, empty when the folder is acceptable.
 */
#include "platform/AppRuntimeIdentity.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

using namespace orvella;

TEST(AppRuntimeIdentityTest, ProductionAndQaDifferInEveryNameThatCouldCollide)
{
    const auto production = AppRuntimeIdentity::production();
    const auto qa = AppRuntimeIdentity::qa();
    // Pairs a label with a pointer to a field, so one loop can read the same field from both
    // flavours and name it when a check fails. A new field that must differ is covered only once
    // it is added to the list below.
    struct Member
    {
        const char *name;
        QString AppRuntimeIdentity::*member;
    };
    for (const auto &m : {Member{"productName", &AppRuntimeIdentity::productName},
                          Member{"bundleIdentifier", &AppRuntimeIdentity::bundleIdentifier},
                          Member{"loggerSubsystem", &AppRuntimeIdentity::loggerSubsystem},
                          Member{"notificationPrefix", &AppRuntimeIdentity::notificationPrefix},
                          Member{"launchServiceName", &AppRuntimeIdentity::launchServiceName},
                          Member{"masterKeychainService", &AppRuntimeIdentity::masterKeychainService},
                          Member{"biometricKeychainService", &AppRuntimeIdentity::biometricKeychainService},
                          Member{"appPrivateKeychainGroup", &AppRuntimeIdentity::appPrivateKeychainGroup},
                          Member{"mcpShimIdentifier", &AppRuntimeIdentity::mcpShimIdentifier},
                          Member{"mcpKeychainService", &AppRuntimeIdentity::mcpKeychainService},
                          Member{"mcpSocketName", &AppRuntimeIdentity::mcpSocketName},
                          Member{"urlScheme", &AppRuntimeIdentity::urlScheme}}) {
        // Emptiness is checked on each side because an empty value in one flavour and a filled one
        // in the other would still count as different.
        EXPECT_FALSE((production.*m.member).isEmpty()) << m.name;
        EXPECT_FALSE((qa.*m.member).isEmpty()) << m.name;
        EXPECT_NE(production.*m.member, qa.*m.member) << m.name;
    }
    // The two keychain services of one flavour must not collide with each other either.
    EXPECT_NE(production.masterKeychainService, production.biometricKeychainService);
    EXPECT_NE(qa.masterKeychainService, qa.biometricKeychainService);

    EXPECT_FALSE(production.isQA());
    EXPECT_TRUE(qa.isQA());
    EXPECT_TRUE(production.allowsProductionLoginItem);
    EXPECT_FALSE(qa.allowsProductionLoginItem);
}

TEST(AppRuntimeIdentityTest, NotificationNamesCarryTheFlavourPrefix)
{
    const auto production = AppRuntimeIdentity::production();
    const auto qa = AppRuntimeIdentity::qa();
    EXPECT_EQ(production.notificationName(QStringLiteral("startListening")),
              production.notificationPrefix + QStringLiteral(".startListening"));
    EXPECT_NE(production.notificationName(QStringLiteral("updaterWillRestart")),
              qa.notificationName(QStringLiteral("updaterWillRestart")));
}

TEST(AppRuntimeIdentityTest, TestProcessesNeverAllowTheLaunchService)
{
    // The check below is about a process in test mode, so a run started without this variable
    // stops here instead of failing later with a misleading flag.
    ASSERT_TRUE(qEnvironmentVariableIsSet("ORVELLA_TEST_MODE"));
    EXPECT_FALSE(AppRuntimeIdentity::current().allowsProductionLoginItem);
    // Comparing addresses shows that repeated calls hand out one shared object, not equal copies.
    EXPECT_EQ(&AppRuntimeIdentity::current(), &AppRuntimeIdentity::current());
}

TEST(AppRuntimeIdentityTest, ASocketPathTooLongForASocketAddressMovesToAShortFolderNamedAfterTheRuntimeFolder)
{
    const QString name = QStringLiteral("com.orvella.app.mcp.socket");
    const QString shortRuntime = QStringLiteral("/run/user/1000");
    // 14 characters of "/home/someone/" and 100 more, then a slash and the 26 characters of the
    // name, make 141 bytes, more than a Unix socket address can hold. The short folder gives 14 +
    // 1 + 26 = 41.
    const QString longRuntime = QStringLiteral("/home/someone/") + QString(100, QLatin1Char('x'));
    const QString otherLongRuntime = QStringLiteral("/home/someone/") + QString(100, QLatin1Char('y'));
    EXPECT_EQ(AppRuntimeIdentity::socketPathIn(shortRuntime, name), shortRuntime + QStringLiteral("/") + name);

    const QString moved = AppRuntimeIdentity::socketPathIn(longRuntime, name);
    // The user id keeps the folders of users who share /tmp apart: for user 1000 the path starts
    // with /tmp/orvella-1000-.
    EXPECT_TRUE(moved.startsWith(QStringLiteral("/tmp/orvella-%1-").arg(::getuid()))) << moved.toStdString();
    EXPECT_TRUE(moved.endsWith(QStringLiteral("/") + name));
    // The limit counts bytes of the encoded file name, not QString characters, because a socket
    // address stores bytes.
    EXPECT_LE(QFile::encodeName(moved).size(), AppRuntimeIdentity::kMaximumSocketPathBytes);
    // The same folder gives the same place (the shim finds the server); another folder another.
    EXPECT_EQ(AppRuntimeIdentity::socketPathIn(longRuntime, name), moved);
    EXPECT_NE(AppRuntimeIdentity::socketPathIn(otherLongRuntime, name), moved);

    // A path of exactly the limit stays where it is; one byte more moves.
    const QString base = QStringLiteral("/r/");
    // What remains of the limit after 3 bytes for "/r/", 1 for the slash before the name, and the
    // name itself. With a limit of 107, for example, that is 107 - 3 - 1 - 26 = 77 letters. All
    // characters are ASCII, so letters and bytes agree.
    const QString fits = base + QString(AppRuntimeIdentity::kMaximumSocketPathBytes - 3 - 1 - name.size(), QLatin1Char('f'));
    EXPECT_EQ(QFile::encodeName(fits + QStringLiteral("/") + name).size(), AppRuntimeIdentity::kMaximumSocketPathBytes);
    EXPECT_EQ(AppRuntimeIdentity::socketPathIn(fits, name), fits + QStringLiteral("/") + name);
    EXPECT_NE(AppRuntimeIdentity::socketPathIn(fits + QStringLiteral("f"), name), fits + QStringLiteral("f/") + name);
}

TEST(AppRuntimeIdentityTest, OnlyAFolderOfThisUsersOwnClosedToOthersMayHoldTheSocket)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString own = dir.filePath(QStringLiteral("own"));
    const QString open = dir.filePath(QStringLiteral("open"));
    const QString link = dir.filePath(QStringLiteral("link"));
    const QString file = dir.filePath(QStringLiteral("file"));
    ASSERT_TRUE(QDir().mkpath(own) && QDir().mkpath(open));
    // Set explicitly because mkpath follows the umask, which commonly lets others read a new
    // folder.
    ASSERT_TRUE(QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Group rights to read and enter, without write, are already enough for a refusal.
    ASSERT_TRUE(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    // The target is the very folder that is accepted under its own path, so the refusal must come
    // from the link itself: the check may not follow it.
    ASSERT_TRUE(QFile::link(own, link));
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    const struct
    {
        const char *name;
        QString folder;
        QString problem; // a word of the refusal, empty when accepted
    } cases[] = {
        {"own private folder", own, QString()},
        {"readable by the group", open, QStringLiteral("open to other users")},
        {"a link to a private folder", link, QStringLiteral("does not belong")},
        {"a file", file, QStringLiteral("does not belong")},
        {"missing", dir.filePath(QStringLiteral("missing")), QStringLiteral("does not exist")},
    };
    for (const auto &c : cases) {
        const QString problem = AppRuntimeIdentity::privateSocketFolderProblem(c.folder);
        // Every string contains the empty string, so contains() would pass for an accepted folder
        // whatever came back. Acceptance needs a check of its own.
        if (c.problem.isEmpty()) {
            EXPECT_TRUE(problem.isEmpty()) << c.name << ": " << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.contains(c.problem)) << c.name << ": " << problem.toStdString();
        }
    }
}
