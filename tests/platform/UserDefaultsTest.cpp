/*
 * Runs UserDefaults against real files in temporary folders and checks both what an instance
 * answers and what ends up on disk. Instances opened on the same path act as one store: a change
 * made through one can be read through another at once, while the file catches up on sync() or
 * when the last instance goes. The tests therefore read through the object for current values and
 * through storedLines() for the saved text, and call sync() or end a scope before looking at the
 * file. Further cases cover writing threads, a file rewritten from outside and a write that fails.
 */
#include "platform/UserDefaults.h"

#include "platform/Logger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <thread>
#include <vector>

using namespace orvella;

TEST(UserDefaultsTest, ValuesPersistAcrossInstancesWithTheirKeysVerbatim)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("defaults.ini"));
    {
        // The inner scope ends this instance before the path is opened again, so the values read
        // further down have to come from the file and not from state still held in memory.
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.contains(QStringLiteral("keyboardShortcutsMigration")));
        EXPECT_EQ(defaults.value(QStringLiteral("keyboardShortcutsMigration"), 0).toInt(), 0);
        defaults.setValue(QStringLiteral("keyboardShortcutsMigration"), 1);
        defaults.setValue(QStringLiteral("hasLaunchedBefore"), true);
        defaults.setValue(QStringLiteral("interface.language"), QStringLiteral("de"));
        defaults.setValue(QStringLiteral("toggleListening"), QStringLiteral("Ctrl+Alt+L"));
        defaults.remove(QStringLiteral("toggleListening"));
    }
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.filePath(), path);
    EXPECT_EQ(reopened.value(QStringLiteral("keyboardShortcutsMigration")).toInt(), 1);
    EXPECT_TRUE(reopened.boolValue(QStringLiteral("hasLaunchedBefore")));
    // A key that was never set gives false, or the second argument when one is passed.
    EXPECT_FALSE(reopened.boolValue(QStringLiteral("neverSet")));
    EXPECT_TRUE(reopened.boolValue(QStringLiteral("neverSet"), true));
    EXPECT_EQ(reopened.string(QStringLiteral("interface.language")), QStringLiteral("de"));
    EXPECT_FALSE(reopened.contains(QStringLiteral("toggleListening")));
}

TEST(UserDefaultsTest, StandardDefaultsLiveInTheTestLocationInTestMode)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // ASSERT leaves the test here if test mode is off, before standard() is called and could open
    // the settings of the real user.
    ASSERT_TRUE(QStandardPaths::isTestModeEnabled());
    EXPECT_TRUE(UserDefaults::standard().filePath().startsWith(location)) << UserDefaults::standard().filePath().toStdString();
    EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::standard());
}

namespace {

// The file's text as it is on disk, one "key=value" line per entry.
QStringList storedLines(const QString &path)
{
    QFile file(path);
    // A file that can't be opened gives an empty list, so a missing file looks like an empty one
    // and the callers' contains() checks fail on it.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

TEST(UserDefaultsTest, InstancesOverOneFileShareEveryChangeAtOnceAndTheFileEndsWithTheLast)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("defaults.ini"));
    UserDefaults writer(path);
    UserDefaults reader(path);
    for (int i = 0; i < 300; ++i) {
        writer.setValue(QStringLiteral("counter"), i);
        // The slash puts this key into a section: the file holds "entry=" below a [group] header,
        // which is why the check on the lines looks for "entry=" and not for the full key.
        writer.setValue(QStringLiteral("group/entry"), i);
        // No sync() comes before this read, so the reader must see the writer's change through
        // shared state.
        ASSERT_EQ(reader.value(QStringLiteral("counter")).toInt(), i);
    }
    writer.setValue(QStringLiteral("gone"), true);
    writer.remove(QStringLiteral("gone"));
    writer.remove(QStringLiteral("group"));
    EXPECT_FALSE(reader.contains(QStringLiteral("gone")));
    EXPECT_FALSE(reader.contains(QStringLiteral("group/entry"))) << "a removed key takes the keys below it";

    // The changes were made through the other instance; syncing either one has to write them. The
    // loop's last value is 299, so that is the one line expected for the counter.
    reader.sync();
    const QStringList lines = storedLines(path);
    EXPECT_TRUE(lines.contains(QStringLiteral("counter=299"))) << lines.join(QLatin1Char('|')).toStdString();
    for (const QString &line : lines) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("gone="))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("entry="))) << line.toStdString();
    }
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".lock")));
}

TEST(UserDefaultsTest, ChangesFromSeveralThreadsWhileTheMainThreadReadsAllReachTheFile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("defaults.ini"));
    // Four threads with 150 keys each make 600 different keys. No two threads write the same key,
    // so each of them must be present at the end.
    constexpr int kThreads = 4;
    constexpr int kKeys = 150;
    {
        UserDefaults defaults(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&defaults, t] {
                for (int i = 0; i < kKeys; ++i)
                    defaults.setValue(QStringLiteral("t%1_%2").arg(t).arg(i), i);
            });
        }
        int seen = 0;
        while (seen < kThreads * kKeys) {
            // Every pass counts again from zero. The keys are never removed, so the loop ends with
            // the first pass that sees all 600.
            seen = 0;
            for (int t = 0; t < kThreads; ++t)
                for (int i = 0; i < kKeys; ++i)
                    seen += defaults.contains(QStringLiteral("t%1_%2").arg(t).arg(i)) ? 1 : 0;
        }
        // The threads use a reference to defaults and must be joined before the scope destroys it;
        // destroying a std::thread that is still joinable would also end the program.
        for (std::thread &thread : threads)
            thread.join();
    } // the last instance over the file writes what is still pending as it goes

    const QStringList lines = storedLines(path);
    for (int t = 0; t < kThreads; ++t) {
        // arg() replaces every occurrence of a marker, so the second number fills both places: t =
        // 2 and i = 7 give "t2_7=7".
        for (int i = 0; i < kKeys; ++i)
            EXPECT_TRUE(lines.contains(QStringLiteral("t%1_%2=%2").arg(t).arg(i))) << t << ' ' << i;
    }
}

TEST(UserDefaultsTest, SyncShowsWhatAnotherProgramWroteWithoutLosingChangesOfItsOwn)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("defaults.ini"));
    UserDefaults defaults(path);
    defaults.setValue(QStringLiteral("mine"), QStringLiteral("a"));
    defaults.sync();

    // Another program rewrites the file: it keeps "mine" and adds "theirs".
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nmine=a\ntheirs=written elsewhere\n");
    }
    // This change is still pending when sync() meets the rewritten file, so the result has to join
    // "theirs" from disk with "later" from memory.
    defaults.setValue(QStringLiteral("later"), QStringLiteral("c"));
    defaults.sync();

    EXPECT_EQ(defaults.string(QStringLiteral("theirs")), QStringLiteral("written elsewhere"));
    EXPECT_EQ(defaults.string(QStringLiteral("mine")), QStringLiteral("a"));
    EXPECT_EQ(defaults.string(QStringLiteral("later")), QStringLiteral("c"));
    const QStringList lines = storedLines(path);
    EXPECT_TRUE(lines.contains(QStringLiteral("theirs=written elsewhere"))) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("later=c"))) << lines.join(QLatin1Char('|')).toStdString();
}

TEST(UserDefaultsTest, AFailedWriteIsLoggedKeepsTheValuesAndIsTriedAgainWithTheNextWrite)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A file where the folder should be: nothing can be written below it, also as root.
    const QString blocker = folder.filePath(QStringLiteral("settings"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString path = blocker + QStringLiteral("/defaults.ini");
    // Counts only error entries with this message start. The recorder is shared by the whole
    // process and may hold entries from earlier tests, so the test compares with a count taken
    // beforehand.
    const auto failures = [] {
        int count = 0;
        for (const DiagnosticsEntry &entry : DiagnosticsRecorder::shared().entries(QStringLiteral("UserDefaults")))
            count += entry.level == LogLevel::Error && entry.message.startsWith(QStringLiteral("Failed to save user defaults")) ? 1 : 0;
        return count;
    };
    const int before = failures();

    UserDefaults defaults(path);
    defaults.setValue(QStringLiteral("kept"), 7);
    defaults.sync();
    EXPECT_GT(failures(), before);
    EXPECT_EQ(defaults.value(QStringLiteral("kept")).toInt(), 7) << "the value stays after the failed write";

    // Replacing the blocking file with a folder of the same name makes the unchanged path
    // writable.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker));
    // Only "next" is set anew. Finding "kept=7" in the file as well shows that the value from the
    // failed write was still waiting to be saved.
    defaults.setValue(QStringLiteral("next"), 8);
    defaults.sync();
    const QStringList lines = storedLines(path);
    EXPECT_TRUE(lines.contains(QStringLiteral("kept=7"))) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("next=8"))) << lines.join(QLatin1Char('|')).toStdString();
}
