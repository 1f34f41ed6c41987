/*
 * Checks how free-form names become path components, and how the planner turns a folder tree and a
 * list of sessions into directories and file names. The planner tests look only at the returned
 * plan, flattened to slash-joined paths and compared in order. Most of them share one constant
 * tree and session list, so a change to either shifts the expected results of several tests.
 */
#include "core/exporting/ExportPathComponent.h"
#include "core/exporting/FolderExportPlanner.h"

#include <gtest/gtest.h>

using namespace orvella::core;

TEST(ExportPathComponentTest, NamesBecomeOneSafeComponent)
{
    struct Case
    {
        QString name;
        QString expected;
    };
    // Leading dots go and slashes become dashes, so "../x" ends as "-x". A colon or backslash also
    // becomes a dash, other reserved marks an underscore, and control or direction characters a
    // space. Names with nothing usable left take the fallback. The literal is split after \x7f
    // because the hex escape would otherwise swallow the "de" of "del".
    const Case cases[] = {
        {QStringLiteral("Weekly sync"), QStringLiteral("Weekly sync")},
        {QStringLiteral("../x"), QStringLiteral("-x")},
        {QStringLiteral("a/b"), QStringLiteral("a-b")},
        {QStringLiteral("."), QStringLiteral("Fallback")},
        {QStringLiteral(".."), QStringLiteral("Fallback")},
        {QString(), QStringLiteral("Fallback")},
        {QStringLiteral("   "), QStringLiteral("Fallback")},
        {QStringLiteral(".hidden"), QStringLiteral("hidden")},
        {QStringLiteral("Q&A: plans? <draft> \"v2\" | a\\b *"), QStringLiteral("Q&A- plans_ _draft_ _v2_ _ a-b _")},
        {QStringLiteral("line\nbreak\ttab\u2028sep\x7f" "del"), QStringLiteral("line break tab sep del")},
        {QStringLiteral("evil\u202Egnp.exe"), QStringLiteral("evil gnp.exe")},
        {QStringLiteral("trailing dots..."), QStringLiteral("trailing dots")},
        {QStringLiteral("Cafe\u0301"), QStringLiteral("Café")}, // composed
        {QStringLiteral("Привет / мир"), QStringLiteral("Привет - мир")},
    };
    for (const auto &c : cases) {
        const QString safe = safePathComponent(c.name, QStringLiteral("Fallback"));
        EXPECT_EQ(safe, c.expected) << c.name.toStdString();
        // Holds the two functions to the same rules: whatever safePathComponent returns, the
        // fallback included, must pass the check.
        EXPECT_TRUE(isSafePathComponent(safe)) << safe.toStdString();
    }
}

TEST(ExportPathComponentTest, LongNamesAreCutBetweenCharactersWithinTheByteLimit)
{
    // 300 characters of two-byte letters, with a combining accent at the cut.
    const QString longName = QString(299, QChar(0x0436)) + QChar(0x0301);
    // The limit counts UTF-8 bytes, not characters. This letter takes two bytes, so 120 bytes hold
    // 60 of them.
    const QString safe = safePathComponent(longName, QStringLiteral("x"), 120);
    EXPECT_LE(safe.toUtf8().size(), 120);
    EXPECT_EQ(safe, QString(60, QChar(0x0436)));
    // A family emoji is one character of many code points: never cut inside it.
    const QString family = QStringLiteral("👨‍👩‍👧");
    // The five letters leave three of the eight bytes, while the joined emoji needs 18, so it is
    // dropped whole.
    EXPECT_EQ(safePathComponent(QString(5, QLatin1Char('a')) + family, QStringLiteral("x"), 8), QStringLiteral("aaaaa"));
}

TEST(ExportPathComponentTest, RecognisesUnsafeComponents)
{
    // A leading dot is refused even when the rest is an ordinary name, and 256 bytes are too long
    // for one component.
    for (const QString &bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                               QStringLiteral(".x"), QStringLiteral("a\nb"), QString(256, QLatin1Char('a'))})
        EXPECT_FALSE(isSafePathComponent(bad)) << bad.toStdString();
    // The number 1 adds nothing; from 2 on it goes before the extension. Without an extension the
    // same function numbers directories.
    EXPECT_EQ(numberedName(QStringLiteral("Notes"), 1, QStringLiteral("md")), QStringLiteral("Notes.md"));
    EXPECT_EQ(numberedName(QStringLiteral("Notes"), 3, QStringLiteral("md")), QStringLiteral("Notes 3.md"));
    EXPECT_EQ(numberedName(QStringLiteral("Notes"), 2), QStringLiteral("Notes 2"));
}

namespace {

// Leaving out the parent makes a top-level folder.
LibraryFolder plannedFolder(const char *id, const QString &name, std::optional<const char *> parent = std::nullopt)
{
    LibraryFolder f;
    f.id = QString::fromLatin1(id);
    f.name = name;
    if (parent)
        f.parentId = QString::fromLatin1(*parent);
    return f;
}

// All sessions made here start at the same minute, so their file names share the stamp
// 2025-03-03-0907 and differ only by title. Without a title the name starts with "Session-".
FolderExportSession session(const char *id, std::optional<const char *> folderId, std::optional<QString> title = {})
{
    FolderExportSession s;
    s.id = QString::fromLatin1(id);
    if (folderId)
        s.folderId = QString::fromLatin1(*folderId);
    s.title = std::move(title);
    s.startedAt = QDateTime(QDate(2025, 3, 3), QTime(9, 7), Qt::LocalTime);
    return s;
}

// "dir/dir/file" for each planned file.
QStringList filePaths(const FolderExportPlan &plan)
{
    QStringList out;
    for (const auto &file : plan.files)
        out.append((file.directory + QStringList{file.fileName}).join(QLatin1Char('/')));
    return out;
}

QStringList directoryPaths(const FolderExportPlan &plan)
{
    QStringList out;
    for (const auto &directory : plan.directories)
        out.append(directory.join(QLatin1Char('/')));
    return out;
}

// The order of the folders matters: siblings appear in the plan in this order, and of "Work" and
// "WORK" the later one gets the number.
const FolderTreeSnapshot kTree({plannedFolder("work", QStringLiteral("Work")), plannedFolder("q1", QStringLiteral("Q1"), "work"),
                                plannedFolder("jan", QStringLiteral("January"), "q1"), plannedFolder("home", QStringLiteral("Home")),
                                plannedFolder("work2", QStringLiteral("WORK")), plannedFolder("empty", QStringLiteral("Empty"), "work")});

// The order here is the order of the planned files, and it decides that s2 keeps the plain name
// while s6 is numbered.
const QList<FolderExportSession> kSessions{
    session("s1", "jan", QStringLiteral("Kick-off")),
    session("s2", "work"),
    session("s3", std::nullopt, QStringLiteral("Loose")),
    session("s4", "home", QStringLiteral("Q1")),
    session("s5", "gone"), // filed in a folder that no longer exists
    session("s6", "work"), // same minute, same name as s2
};

} // namespace

TEST(FolderExportPlannerTest, AFolderExportsItsSubtreeAsNestedDirectories)
{
    const auto plan = FolderExportPlanner::plan(kTree, kSessions, QStringLiteral("work"), ExportFormat::markdown);
    EXPECT_FALSE(plan.rootFolderMissing);
    // The exported folder gives the name of the export's own directory and is not listed among the
    // directories, whose paths are relative to it.
    EXPECT_EQ(plan.directoryName, QStringLiteral("Work"));
    // "Empty" is planned although no session is filed there. A parent comes before its children,
    // so the directories can be made in list order.
    EXPECT_EQ(directoryPaths(plan), (QStringList{"Q1", "Empty", "Q1/January"}));
    EXPECT_EQ(filePaths(plan), (QStringList{"Q1/January/Kick-off 2025-03-03-0907.md", "Session-2025-03-03-0907.md",
                                            "Session-2025-03-03-0907 2.md"}));
}

TEST(FolderExportPlannerTest, TheLibraryExportTakesEverySessionAndKeepsSiblingNamesApart)
{
    // With no root folder given, s5 is not lost with its missing folder: it goes to the top level
    // beside the loose s3. It has the same file name as s2 but another directory, so it needs no
    // number.
    const auto plan = FolderExportPlanner::plan(kTree, kSessions, std::nullopt, ExportFormat::csv);
    EXPECT_FALSE(plan.directoryName.isEmpty());
    // "Work" and "WORK" would be one folder on many file systems.
    EXPECT_EQ(directoryPaths(plan), (QStringList{"Work", "Work/Q1", "Work/Empty", "Work/Q1/January", "Home", "WORK 2"}));
    EXPECT_EQ(filePaths(plan), (QStringList{"Work/Q1/January/Kick-off 2025-03-03-0907.csv",
                                            "Work/Session-2025-03-03-0907.csv", "Loose 2025-03-03-0907.csv",
                                            "Home/Q1 2025-03-03-0907.csv", "Session-2025-03-03-0907.csv",
                                            "Work/Session-2025-03-03-0907 2.csv"}));
}

TEST(FolderExportPlannerTest, HostileFolderNamesStaySingleComponents)
{
    // Five folders nested in one chain, so each bad name has to yield exactly one level: the "/"
    // in "a/b" must not add one, nor "." or the empty name remove one.
    const FolderTreeSnapshot tree({plannedFolder("a", QStringLiteral("../x")), plannedFolder("b", QStringLiteral("a/b"), "a"),
                                   plannedFolder("c", QStringLiteral("."), "b"), plannedFolder("d", QString(), "c"),
                                   plannedFolder("e", QString(300, QLatin1Char('n')), "d")});
    const auto plan = FolderExportPlanner::plan(tree, {session("s", "e", QStringLiteral("../../etc/passwd"))},
                                                std::nullopt, ExportFormat::plainText);
    ASSERT_EQ(plan.directories.size(), 5);
    for (const auto &directory : plan.directories)
        for (const auto &component : directory)
            EXPECT_TRUE(isSafePathComponent(component)) << component.toStdString();
    ASSERT_EQ(plan.files.size(), 1);
    EXPECT_EQ(plan.files[0].directory.size(), 5);
    EXPECT_TRUE(isSafePathComponent(plan.files[0].fileName)) << plan.files[0].fileName.toStdString();
    // Only the leading dots are dropped. The second ".." stays, but between dashes it is plain
    // text and no longer a step up.
    EXPECT_EQ(plan.files[0].fileName, QStringLiteral("-..-etc-passwd 2025-03-03-0907.txt"));
}

TEST(FolderExportPlannerTest, AFolderThatIsGoneIsReportedInThePlan)
{
    // An unknown root comes back as a flag with no files, rather than as an export of the whole
    // library.
    const auto plan = FolderExportPlanner::plan(kTree, kSessions, QStringLiteral("nope"), ExportFormat::pdf);
    EXPECT_TRUE(plan.rootFolderMissing);
    EXPECT_TRUE(plan.files.isEmpty());
}
