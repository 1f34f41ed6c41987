// The login item as an XDG autostart entry: what it starts (the service manager's job when it
// is installed, else the program), how its Exec line is quoted, and which programs count as a
// build folder's.
#include "os/LoginItemManager.h"
#include "platform/OrvellaError.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <utility>

using namespace orvella;
using orvella::os::LoginItemManager;

namespace {

// A job that is installed or not, as the test says.
class StubLaunchService : public LaunchServiceControlling
{
public:
    // The tests set this directly, so an installed or missing job needs no systemd.
    bool loaded = false;
    bool isLoaded() override { return loaded; }
    bool load() override { return loaded = true; }
    // Answers whether there was a job to remove: the first call after a load gives true and clears
    // the flag, a second gives false.
    bool remove() override { return std::exchange(loaded, false); }
    bool unload() override { return false; }
    // The words end up in the entry's Exec line joined by single spaces. None of them needs
    // quoting, so they appear there as they stand.
    QStringList startCommand() const override { return {"systemctl", "--user", "start", "com.orvella.app.service"}; }
};

struct LoginItemFixture : ::testing::Test
{
    // Must stay declared above `item`: members are built in declaration order, and `item` takes
    // this folder's path and the job in its initializer. The folder is also removed last, after
    // the manager is gone.
    QTemporaryDir configHome;
    std::shared_ptr<StubLaunchService> job = std::make_shared<StubLaunchService>();
    // The space in the program's path is deliberate: it makes the Exec line need quotes when the
    // program is started directly.
    LoginItemManager item{configHome.path(), QStringLiteral("com.orvella.app"), QStringLiteral("Orvella"),
                          QStringLiteral("/opt/Orvella Apps/bin/orvella"), job};

    // A missing or unreadable entry reads as empty, so it shows up as a mismatch in the comparison
    // and not as a separate failure.
    QByteArray entry() const
    {
        QFile file(item.entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

TEST_F(LoginItemFixture, EntryStartsTheProgramThroughTheJobWhenItIsInstalled)
{
    ASSERT_TRUE(configHome.isValid());
    EXPECT_EQ(item.entryPath(), configHome.path() + QStringLiteral("/autostart/com.orvella.app.desktop"));
    EXPECT_FALSE(item.isEnabled());

    struct Case
    {
        bool jobInstalled;
        const char *exec;
    };
    // The job's case comes first and the entry is not removed in between, so the second pass also
    // shows that enabling again replaces an existing entry: the systemctl line has to give way to
    // the quoted program path.
    for (const Case &c : {Case{true, "Exec=systemctl --user start com.orvella.app.service\n"},
                          Case{false, "Exec=\"/opt/Orvella Apps/bin/orvella\"\n"}}) {
        job->loaded = c.jobInstalled;
        item.setEnabled(true);
        EXPECT_TRUE(item.isEnabled());
        // Compares the whole file byte for byte, so a new key, another order or a missing last
        // newline fails here and the expected text has to change with the writer.
        EXPECT_EQ(entry(), QByteArray("[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Orvella\n")
                               + c.exec
                               + "Icon=com.orvella.app\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n");
    }

    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(item.entryPath()));
    EXPECT_NO_THROW(item.setEnabled(false)) << "removing what is not there is no failure";
}

TEST_F(LoginItemFixture, AnEntryTheDesktopSwitchedOffIsNotEnabled)
{
    // The line is added to a complete entry that already says X-GNOME-Autostart-enabled=true. In
    // the second case the key therefore stands there twice, true and then false, and the later
    // false has to count.
    for (const char *line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        item.setEnabled(true);
        QFile file(item.entryPath());
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(QByteArray(line) + '\n');
        // Closing writes out the buffered line; before that `isEnabled()` could still read the
        // entry without it.
        file.close();
        EXPECT_FALSE(item.isEnabled()) << line;
        item.setEnabled(true);
        EXPECT_TRUE(item.isEnabled()) << "turning it on again writes the entry anew";
    }
}

TEST_F(LoginItemFixture, AFolderThatCannotBeWrittenIsAnError)
{
    // With a plain file named autostart in the way, the folder can neither be created nor entered,
    // whatever rights the test runs with. Taking away write permission would not stop a test run
    // as root.
    QFile blocker(configHome.path() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder would be
    blocker.close();
    EXPECT_THROW(item.setEnabled(true), OrvellaError);
    LoginItemManager relative{configHome.path(), QStringLiteral("com.orvella.app"), QStringLiteral("Orvella"),
                              QStringLiteral("bin/orvella"), nullptr};
    EXPECT_THROW(relative.setEnabled(true), OrvellaError);
}

TEST(DesktopExecQuoting, ReadsBackVerbatim)
{
    struct Case
    {
        const char *argument;
        const char *written;
    };
    // Two layers of escaping apply inside quotes. The quoting puts a backslash before a quote, a
    // dollar or a backslash, and the desktop file's string format then doubles each backslash. So
    // a"b becomes a\"b and then a\\"b, and a single backslash becomes two and then four. A percent
    // sign is doubled because it starts a field code, and that alone calls for no quotes. A space
    // or a semicolon calls for quotes but no escape.
    for (const Case &c : {Case{"/usr/bin/orvella", "/usr/bin/orvella"},
                          Case{"/opt/My Apps/orvella", R"("/opt/My Apps/orvella")"},
                          Case{R"(/opt/a"b/orvella)", R"("/opt/a\\"b/orvella")"},
                          Case{R"(/opt/a\b/orvella)", R"("/opt/a\\\\b/orvella")"},
                          Case{"/opt/$HOME/orvella", R"("/opt/\\$HOME/orvella")"},
                          Case{"/opt/100%/orvella", "/opt/100%%/orvella"},
                          Case{"/opt/a;rm/orvella", R"("/opt/a;rm/orvella")"},
                          Case{"", R"("")"}}) {
        EXPECT_EQ(os::desktopExecArgument(QString::fromUtf8(c.argument)), QString::fromUtf8(c.written)) << c.argument;
    }
    // A line break would end the Exec line and let the rest of the path pass as a key of its own,
    // so such an argument is refused and not escaped. A tab is refused in the same way.
    for (const char *argument : {"/opt/a\nExec=/bin/evil", "/opt/a\tb"})
        EXPECT_THROW(os::desktopExecArgument(QString::fromUtf8(argument)), OrvellaError) << argument;
}

TEST(BuildTree, AProgramBelowACMakeCacheIsABuildFoldersProgram)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("build/src")));
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("usr/bin")));
    // The cache file stays empty: its presence marks the build folder, not what it says.
    QFile cache(root.filePath(QStringLiteral("build/CMakeCache.txt")));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.close();
    // None of the programs exists, so the answer comes from the path and the folders above it. The
    // marker is one folder up in the first case and beside the program in the second. The third
    // program has the build folder only as a neighbour of its own parents, which must not count.
    EXPECT_TRUE(os::runsFromBuildTree(root.filePath(QStringLiteral("build/src/orvella"))));
    EXPECT_TRUE(os::runsFromBuildTree(root.filePath(QStringLiteral("build/orvella"))));
    EXPECT_FALSE(os::runsFromBuildTree(root.filePath(QStringLiteral("usr/bin/orvella"))));
}
