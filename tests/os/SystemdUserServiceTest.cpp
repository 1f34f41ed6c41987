#include "os/SystemdUserService.h"
#include "support/FakeProcessRunner.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace orvella;
using orvella::os::SystemdUserService;

namespace {

struct SystemdFixture : ::testing::Test
{
    QTemporaryDir configHome;
    FakeProcessRunner runner;
    SystemdUserService service{runner, QStringLiteral("com.orvella.app"),
                               QStringLiteral("/opt/Orvella Apps/bin/orvella"), configHome.path()};

    QStringList argumentsOf(int index) const { return runner.calls.at(index).arguments; }
};

} // namespace

TEST_F(SystemdFixture, ControlsTheUnitWithFixedSystemctlArguments)
{
    ASSERT_TRUE(configHome.isValid());
    runner.setResult(QStringLiteral("systemctl --user is-enabled --quiet com.orvella.app.service"), 1);
    EXPECT_FALSE(service.isLoaded());

    EXPECT_TRUE(service.load());
    service.unload();

    ASSERT_EQ(runner.calls.size(), 4);
    for (const auto &call : runner.calls)
        EXPECT_EQ(call.program, QStringLiteral("systemctl"));
    EXPECT_EQ(argumentsOf(0), (QStringList{"--user", "is-enabled", "--quiet", "com.orvella.app.service"}));
    EXPECT_EQ(argumentsOf(1), (QStringList{"--user", "daemon-reload"}));
    EXPECT_EQ(argumentsOf(2), (QStringList{"--user", "enable", "com.orvella.app.service"}));
    EXPECT_EQ(argumentsOf(3), (QStringList{"--user", "disable", "com.orvella.app.service"}));
}

TEST_F(SystemdFixture, EnabledUnitCountsAsLoadedAndFailedEnableAsNotLoaded)
{
    EXPECT_TRUE(service.isLoaded());
    runner.setResult(QStringLiteral("systemctl --user enable com.orvella.app.service"), 1);
    EXPECT_FALSE(service.load());
}

TEST_F(SystemdFixture, LoadWritesTheUnitFileUnderTheConfigHome)
{
    ASSERT_TRUE(service.load());
    QFile unit(configHome.path() + QStringLiteral("/systemd/user/com.orvella.app.service"));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(unit.readAll());
    EXPECT_EQ(text, QStringLiteral("[Unit]\n"
                                   "Description=com.orvella.app\n"
                                   "PartOf=graphical-session.target\n"
                                   "After=graphical-session.target\n\n"
                                   "[Service]\n"
                                   "ExecStart=\"/opt/Orvella Apps/bin/orvella\"\n"
                                   "Restart=on-failure\n\n"
                                   "[Install]\n"
                                   "WantedBy=graphical-session.target\n"));
}

TEST_F(SystemdFixture, ControlToolThatCannotStartIsAnError)
{
    runner.failToStart = true;
    EXPECT_THROW(service.isLoaded(), OrvellaError);
    EXPECT_THROW(service.load(), OrvellaError);
    EXPECT_THROW(service.unload(), OrvellaError);
}

TEST(SystemdUserService, UnwritableConfigHomeFailsBeforeAnySystemctlCall)
{
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FakeProcessRunner runner;
    // A regular file where the folder would be.
    SystemdUserService service{runner, QStringLiteral("com.orvella.app"), QStringLiteral("/usr/bin/orvella"),
                               dir.path() + QStringLiteral("/file")};
    EXPECT_THROW(service.load(), OrvellaError);
    EXPECT_TRUE(runner.calls.isEmpty());
}

TEST(SystemdUserService, RelativeExecutablePathIsRefused)
{
    QTemporaryDir dir;
    FakeProcessRunner runner;
    SystemdUserService service{runner, QStringLiteral("com.orvella.app"), QStringLiteral("bin/orvella"), dir.path()};
    EXPECT_THROW(service.load(), OrvellaError);
    EXPECT_TRUE(runner.calls.isEmpty());
}

TEST(SystemdExecQuoting, EscapesWhatSystemdWouldInterpret)
{
    struct Case
    {
        const char *path;
        const char *quoted;
    };
    for (const auto &c : {Case{"/usr/bin/orvella", R"("/usr/bin/orvella")"},
                          Case{"/opt/My Apps/orvella", R"("/opt/My Apps/orvella")"},
                          Case{R"(/opt/a"b/orvella)", R"("/opt/a\"b/orvella")"},
                          Case{R"(/opt/a\b/orvella)", R"("/opt/a\\b/orvella")"},
                          Case{"/opt/100%/orvella", R"("/opt/100%%/orvella")"},
                          Case{"/opt/$HOME/orvella", R"("/opt/$$HOME/orvella")"},
                          Case{"/opt/caf\xc3\xa9/orvella", "\"/opt/caf\xc3\xa9/orvella\""}}) {
        EXPECT_EQ(os::quoteSystemdExecArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.quoted)) << c.path;
    }
}

TEST(SystemdExecQuoting, ControlCharactersAreRefused)
{
    for (const char *path : {"/opt/a\nExecStartPre=/bin/evil", "/opt/a\rb", "/opt/a\tb"})
        EXPECT_THROW(os::quoteSystemdExecArgument(QString::fromUtf8(path)), OrvellaError) << path;
}
