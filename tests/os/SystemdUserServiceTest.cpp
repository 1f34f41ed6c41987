/*
 * Checks how the service writes, replaces and removes its systemd user unit, and which systemctl
 * commands it issues along the way. The unit file is real, in a temporary configuration folder,
 * while a fake runner records the commands and returns prepared answers, so no real manager is
 * touched. Whether the unit counts as loaded depends on both: the file must hold the current text,
 * and the manager must report it as loaded. The tests clear the recorded calls between steps so
 * that each list of commands stands for one step.
 */
#include "os/SystemdUserService.h"
#include "support/FakeProcessRunner.h"

#include <gtest/gtest.h>

#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace orvella;
using orvella::os::SystemdUserService;

namespace {

const QString kUnit = QStringLiteral("com.orvella.app.service");
// These full command lines serve twice: as the key under which the fake runner gets its answer,
// and as the entry expected from commands().
const QString kShowLoadState = QStringLiteral("systemctl --user show --property=LoadState --value com.orvella.app.service");
const QString kShowMainPid = QStringLiteral("systemctl --user show --property=MainPID --value com.orvella.app.service");
// Handed to the service as its own process id, so that tests can let the manager's answer match it
// or not.
constexpr qint64 kThisProcess = 4242;

struct SystemdFixture : ::testing::Test
{
    QTemporaryDir configHome;
    FakeProcessRunner runner;
    // Members are initialized in the order they are declared, so configHome and runner must stay
    // above the service that is built from them. The space in the program path makes quoting
    // visible in the unit text.
    SystemdUserService service{runner, QStringLiteral("com.orvella.app"), QStringLiteral("/opt/Orvella Apps/bin/orvella"),
                               configHome.path(), kThisProcess};

    QString unitPath() const { return configHome.path() + QStringLiteral("/systemd/user/com.orvella.app.service"); }
    // Creates the folders as well, since opening a QFile does not. Earlier content is overwritten.
    void writeUnit(const QByteArray &text) const
    {
        QDir().mkpath(QFileInfo(unitPath()).absolutePath());
        QFile file(unitPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A missing file and an empty one both give an empty array.
    QByteArray unitText() const
    {
        QFile file(unitPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Arguments are joined with single spaces, so the result does not show where an argument that
    // itself contains a space begins or ends.
    QStringList commands() const
    {
        QStringList lines;
        for (const auto &call : runner.calls)
            lines << (QStringList{call.program} + call.arguments).join(QLatin1Char(' '));
        return lines;
    }
};

// The exact text load() must write for the fixture's program path; any difference makes the stored
// unit count as another definition. PartOf lets the unit stop with the graphical session, but does
// not start it with the session.
const QByteArray kCurrentUnit = "[Unit]\n"
                                "Description=com.orvella.app\n"
                                "PartOf=graphical-session.target\n"
                                "After=graphical-session.target\n\n"
                                "[Service]\n"
                                "ExecStart=\"/opt/Orvella Apps/bin/orvella\"\n"
                                "Restart=on-failure\n";
// What an earlier version wrote and enabled with the graphical session.
const QByteArray kEnabledUnit = kCurrentUnit + "\n[Install]\nWantedBy=graphical-session.target\n";

} // namespace

TEST_F(SystemdFixture, LoadWritesAUnitThatNothingStartsAtLoginAndReloadsTheManager)
{
    ASSERT_TRUE(configHome.isValid());
    EXPECT_FALSE(service.isLoaded()) << "no unit file yet";
    EXPECT_TRUE(runner.calls.isEmpty()) << "a missing file needs no question to the manager";

    EXPECT_TRUE(service.load());
    EXPECT_EQ(unitText(), kCurrentUnit) << "no [Install] section: the unit cannot be enabled";
    EXPECT_EQ(commands(), QStringList{QStringLiteral("systemctl --user daemon-reload")});

    runner.calls.clear();
    // The answer ends in a newline, as systemctl prints it, so the service must not compare it
    // unstripped.
    runner.setResult(kShowLoadState, 0, "loaded\n");
    EXPECT_TRUE(service.isLoaded());
    EXPECT_EQ(commands(), QStringList{kShowLoadState});
    // The file is still the right one here; only the manager's answer has changed, and that alone
    // turns the result to false.
    runner.setResult(kShowLoadState, 0, "not-found\n");
    EXPECT_FALSE(service.isLoaded()) << "written but not read by the manager yet";
    EXPECT_EQ(service.startCommand(), (QStringList{"systemctl", "--user", "start", kUnit}));
}

TEST_F(SystemdFixture, AnEarlierEnabledUnitIsDisabledAndReplaced)
{
    struct Case
    {
        QByteArray stored;
        int isEnabledExit;
        QStringList commands;
    };
    const QString isEnabled = QStringLiteral("systemctl --user is-enabled --quiet ") + kUnit;
    // is-enabled answers through its exit code, 0 for enabled, and it is asked only when the
    // stored unit has an [Install] section. The third case has none, so its exit code of 0 plays
    // no part and only the reload remains.
    for (const Case &c : {Case{kEnabledUnit, 0, {isEnabled, "systemctl --user disable " + kUnit, "systemctl --user daemon-reload"}},
                          Case{kEnabledUnit, 1, {isEnabled, "systemctl --user daemon-reload"}},
                          Case{"[Service]\nExecStart=/old/place/orvella\n", 0, {"systemctl --user daemon-reload"}}}) {
        runner.calls.clear();
        writeUnit(c.stored);
        runner.setResult(kShowLoadState, 0, "loaded\n");
        // The manager says "loaded", but the text differs. The calls were cleared before this
        // line, so the lists compared below also show that isLoaded() asked the manager nothing
        // here.
        EXPECT_FALSE(service.isLoaded()) << "another definition than this program's";
        runner.setResult(isEnabled, c.isEnabledExit);
        EXPECT_TRUE(service.load());
        EXPECT_EQ(commands(), c.commands) << c.stored.toStdString();
        EXPECT_EQ(unitText(), kCurrentUnit);
    }
}

// Launch at Login turned off removes the unit (disabling one an earlier version enabled) and has
// the manager read the change; with no unit there is nothing to do and nothing is asked.
TEST_F(SystemdFixture, RemoveDeletesTheUnitAndReloadsTheManager)
{
    struct Case
    {
        const char *name;
        // No value means no unit file at all, which is not the same as an empty one.
        std::optional<QByteArray> stored;
        int isEnabledExit;
        bool removed;
        QStringList commands;
    };
    const QString isEnabled = QStringLiteral("systemctl --user is-enabled --quiet ") + kUnit;
    const QString reload = QStringLiteral("systemctl --user daemon-reload");
    // The current unit cannot be enabled, so it is deleted without asking. For an enabled one the
    // link is taken away by disable, which is called before the reload.
    for (const Case &c : {Case{"no unit", std::nullopt, 0, false, {}},
                          Case{"this program's unit", kCurrentUnit, 0, true, {reload}},
                          Case{"an earlier enabled unit", kEnabledUnit, 0, true, {isEnabled, "systemctl --user disable " + kUnit, reload}},
                          Case{"an earlier unit no longer enabled", kEnabledUnit, 1, true, {isEnabled, reload}}}) {
        SCOPED_TRACE(c.name);
        runner.calls.clear();
        // load() is not called here, so a file left by an earlier case would otherwise turn "no
        // unit" into a removal.
        QFile::remove(unitPath());
        if (c.stored)
            writeUnit(*c.stored);
        runner.setResult(isEnabled, c.isEnabledExit);
        EXPECT_EQ(service.remove(), c.removed);
        EXPECT_FALSE(QFileInfo::exists(unitPath()));
        EXPECT_EQ(commands(), c.commands);
    }
}

TEST_F(SystemdFixture, UnloadStopsOnlyTheUnitThatRunsThisProcess)
{
    struct Case
    {
        const char *what;
        int showExit;
        QByteArray mainPid;
        // Both the value unload() returns and whether a stop command follows the question.
        bool stops;
    };
    // Only 4242 equals the process id given to the service. A main pid of 0 is systemd's answer
    // for a unit without a running process, and a failed command counts as no match.
    for (const Case &c : {Case{"the unit runs this process", 0, "4242\n", true},
                          Case{"the unit runs another process", 0, "777\n", false},
                          Case{"the unit is not running", 0, "0\n", false},
                          Case{"the manager does not answer", 1, "", false}}) {
        SCOPED_TRACE(c.what);
        runner.calls.clear();
        runner.setResult(kShowMainPid, c.showExit, c.mainPid);
        EXPECT_EQ(service.unload(), c.stops);
        QStringList expected{kShowMainPid};
        if (c.stops)
            expected << QStringLiteral("systemctl --user stop --no-block ") + kUnit; // never waits on its own end
        EXPECT_EQ(commands(), expected);
    }
}

TEST_F(SystemdFixture, ControlToolThatCannotStartIsAnError)
{
    // Without a matching file isLoaded() would return false before asking the manager, and the
    // tool that cannot start would never be noticed.
    writeUnit(kCurrentUnit);
    runner.failToStart = true;
    EXPECT_THROW(service.isLoaded(), OrvellaError);
    EXPECT_THROW(service.load(), OrvellaError);
    EXPECT_THROW(service.unload(), OrvellaError);
}

TEST(SystemdUserService, UnwritableConfigHomeFailsBeforeAnySystemctlCall)
{
    QTemporaryDir dir;
    // A file in the folder's place blocks even root, whom missing write permission would not stop.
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
    // For ExecStart systemd takes an absolute path or a bare file name, and "bin/orvella" is
    // neither.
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
    // Inside the quotes, a quote and a backslash get a backslash in front, while % and $ are
    // doubled because systemd would expand them as specifiers and variables. Spaces and UTF-8
    // characters pass unchanged.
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
    // A newline would end the ExecStart line, and the rest of the path would be read as a setting
    // of its own, here ExecStartPre.
    for (const char *path : {"/opt/a\nExecStartPre=/bin/evil", "/opt/a\rb", "/opt/a\tb"})
        EXPECT_THROW(os::quoteSystemdExecArgument(QString::fromUtf8(path)), OrvellaError) << path;
}
