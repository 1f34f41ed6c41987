// The agent applications found by their desktop entries in a temporary applications folder and
// started through a recording process runner.
#include "support/FakeProcessRunner.h"

#include "agents/AgentApplications.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace orvella;

namespace {

// Writes desktop entry files into temporary folders and checks how AgentApplications reads them,
// picks one for an agent and starts its program. The first test goes from readEntry to
// commandLine, so a case covers both the parsing of Exec and the filling in of files. The second
// keeps one AgentApplications over two folders and adds entries step by step, so its checks depend
// on their order. Both agents are taken by position in allCases, so a new order there changes
// which agents the tests use.
const core::MCPSetupClient &claude() { return core::MCPSetupClient::allCases().at(1); }
const core::MCPSetupClient &cursor() { return core::MCPSetupClient::allCases().at(2); }

// Truncating lets the first test reuse one path for all its cases. The file is closed when the
// helper returns, so the content is written out before readEntry opens it. A failed open ends this
// helper alone; the calling test runs on.
void writeEntry(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

TEST(AgentApplicationsTest, ExecLinesBecomeArgumentListsWithTheirFieldCodesFilledIn)
{
    // The blank in the folder name tells the two forms apart: %u gives a URL with %20, while %f
    // gives the raw path as one argument.
    const QStringList files{QStringLiteral("/tmp/setup dir/listening-skill.md")};
    const struct
    {
        const char *name;
        QByteArray exec;
        QStringList files;
        std::optional<QStringList> expected; // none: the entry is refused
    } cases[] = {
        {"plain program", "claude", {}, QStringList{"claude"}},
        {"file list code without files", "/opt/Claude/claude %U", {}, QStringList{"/opt/Claude/claude"}},
        {"one URL", "/opt/Claude/claude %u", files, QStringList{"/opt/Claude/claude", "file:///tmp/setup%20dir/listening-skill.md"}},
        {"one file", "claude --open %f", files, QStringList{"claude", "--open", "/tmp/setup dir/listening-skill.md"}},
        {"no file code takes the files last", "cursor --new-window", files,
         QStringList{"cursor", "--new-window", "/tmp/setup dir/listening-skill.md"}},
        {"quoted program with a blank", "\"/opt/My Apps/claude\" --flag", {}, QStringList{"/opt/My Apps/claude", "--flag"}},
        {"escaped quote inside quotes", "claude \"say \\\"hi\\\"\"", {}, QStringList{"claude", "say \"hi\""}},
        {"a shell's characters stay one argument", "claude \"; rm -rf ~\" $(id)", {}, QStringList{"claude", "; rm -rf ~", "$(id)"}},
        {"percent sign and icon", "claude --ratio=50%% %i", {}, QStringList{"claude", "--ratio=50%", "--icon", "claude"}},
        {"deprecated codes are dropped", "claude %d%D --x", {}, QStringList{"claude", "--x"}},
        {"open quote", "claude \"unfinished", {}, std::nullopt},
        {"empty", "", {}, std::nullopt},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &c : cases) {
        const QString path = dir.filePath(QStringLiteral("entry.desktop"));
        // The Exec text goes in unescaped, so a case spells out exactly what the file holds. The
        // Icon line supplies the name that %i turns into the two arguments --icon and claude.
        writeEntry(path, "[Desktop Entry]\nType=Application\nName=Claude\nIcon=claude\nExec=" + c.exec + "\n");
        const auto entry = AgentApplications::readEntry(path);
        // Stopping here on a mismatch keeps the dereference of expected below valid: an entry that
        // was read implies an expected list.
        ASSERT_EQ(entry.has_value(), c.expected.has_value()) << c.name;
        if (entry) {
            EXPECT_EQ(AgentApplications::commandLine(*entry, c.files), *c.expected) << c.name;
        }
    }
}

TEST(AgentApplicationsTest, OnlyAnApplicationEntryOfTheAgentsOwnNameIsStarted)
{
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    auto runner = std::make_shared<FakeProcessRunner>();
    AgentApplications applications({first.path(), second.path()}, runner);

    // Nothing installed: no entry, no icon, nothing started.
    EXPECT_FALSE(applications.entryFor(claude()).has_value());
    EXPECT_TRUE(applications.icon(claude()).isNull());
    EXPECT_FALSE(applications.start(claude()));

    // A hidden entry and a link do not count; the next folder's entry does.
    writeEntry(first.filePath(claude().bundleIdentifier + QStringLiteral(".desktop")),
               "[Desktop Entry]\nType=Application\nExec=hidden-claude\nHidden=true\n");
    writeEntry(first.filePath(QStringLiteral("claude.desktop")), "[Desktop Entry]\nType=Link\nURL=https://example.invalid\n");
    // The second group has an Exec of its own; a reader that ran on past the first group could end
    // up with other as the program.
    writeEntry(second.filePath(QStringLiteral("claude.desktop")),
               "[Desktop Entry]\nType=Application\nName=Claude\nExec=/usr/bin/claude-desktop %U\n"
               "[Desktop Action New]\nExec=other\n");
    const auto entry = applications.entryFor(claude());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->exec, (QStringList{"/usr/bin/claude-desktop", "%U"}));
    ASSERT_TRUE(applications.start(claude(), {QStringLiteral("/tmp/skill.md")}));
    ASSERT_EQ(runner->detached.size(), 1);
    EXPECT_EQ(runner->detached.first().program, QStringLiteral("/usr/bin/claude-desktop"));
    EXPECT_EQ(runner->detached.first().arguments, QStringList{QStringLiteral("file:///tmp/skill.md")});

    // Cursor's Flatpak name is one of its entry's names; a program that cannot start is a no.
    writeEntry(first.filePath(QStringLiteral("com.cursor.Cursor.desktop")),
               "[Desktop Entry]\nType=Application\nExec=flatpak run com.cursor.Cursor\nIcon=" + first.filePath("cursor.png").toUtf8() + "\n");
    // Set only now, because the Claude start above had to succeed through the same runner.
    runner->failToStart = true;
    EXPECT_FALSE(applications.start(cursor()));
    // An icon file that is not there gives no icon.
    EXPECT_TRUE(applications.icon(cursor()).isNull());
}

} // namespace
