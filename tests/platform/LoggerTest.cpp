/*
 * Sends messages through Logger objects and reads them back from DiagnosticsRecorder::shared(),
 * checking level, text, subsystem and category. Tests that use this shared recorder clear it first
 * and then read by a category name of their own, so entries logged under other categories do not
 * disturb the counts. The capacity limit is checked on a local recorder instead, which keeps the
 * shared one out of it. The last test has several threads write while another reads.
 */
#include "platform/AppRuntimeIdentity.h"
#include "platform/Logger.h"

#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <thread>

using namespace orvella;

TEST(LoggerTest, EveryLevelReachesTheRecorderWithSubsystemAndCategory)
{
    DiagnosticsRecorder::shared().clear();
    const Logger logger(QStringLiteral("com.example.test"), QStringLiteral("LoggerTest.levels"));
    logger.debug(QStringLiteral("d"));
    logger.info(QStringLiteral("i"));
    logger.notice(QStringLiteral("n"));
    logger.warning(QStringLiteral("w %1 %s")); // placeholders are text, never formats
    logger.error(QStringLiteral("e"));
    logger.fault(QStringLiteral("f"));

    const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("LoggerTest.levels"));
    // Must stop the test on a mismatch: the loop below uses the entry index for both expected
    // lists, so a seventh entry would read past their ends.
    ASSERT_EQ(entries.size(), 6);
    const QList<LogLevel> levels{LogLevel::Debug, LogLevel::Info, LogLevel::Notice, LogLevel::Warning, LogLevel::Error, LogLevel::Fault};
    const QStringList messages{"d", "i", "n", "w %1 %s", "e", "f"};
    for (int i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].level, levels[i]);
        EXPECT_EQ(entries[i].message, messages[i]);
        EXPECT_EQ(entries[i].subsystem, QStringLiteral("com.example.test"));
        EXPECT_EQ(entries[i].category, QStringLiteral("LoggerTest.levels"));
        EXPECT_TRUE(entries[i].timestamp.isValid());
    }
    // The Qt category name is the subsystem and the category joined by a dot.
    EXPECT_EQ(QString::fromLatin1(logger.loggingCategory().categoryName()), QStringLiteral("com.example.test.LoggerTest.levels"));
    EXPECT_EQ(logLevelName(LogLevel::Notice), QStringLiteral("notice"));
}

TEST(LoggerTest, CategoryOnlyLoggerUsesTheBuildIdentitySubsystem)
{
    DiagnosticsRecorder::shared().clear();
    Logger(QStringLiteral("LoggerTest.identity")).info(QStringLiteral("hello"));
    const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("LoggerTest.identity"));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().subsystem, AppRuntimeIdentity::current().loggerSubsystem);
}

TEST(LoggerTest, RecorderKeepsOnlyTheMostRecentEntriesInOrder)
{
    DiagnosticsRecorder recorder(3);
    EXPECT_EQ(recorder.capacity(), 3);
    // With room for three, entries 0 and 1 are pushed out and 2, 3 and 4 stay. Of these, 2 and 4
    // carry the category "even", hence the count of two further down.
    for (int i = 0; i < 5; ++i)
        recorder.record({QDateTime::currentDateTimeUtc(), LogLevel::Info, "s", i % 2 ? "odd" : "even", QString::number(i)});
    QStringList kept;
    for (const auto &entry : recorder.entries())
        kept << entry.message;
    EXPECT_EQ(kept, (QStringList{"2", "3", "4"}));
    EXPECT_EQ(recorder.entries(QStringLiteral("even")).size(), 2);
    recorder.clear();
    EXPECT_TRUE(recorder.entries().isEmpty());
    EXPECT_EQ(DiagnosticsRecorder(0).capacity(), 1); // never unbounded or empty
}

TEST(LoggerTest, ConcurrentLoggingLosesAndCorruptsNothing)
{
    DiagnosticsRecorder::shared().clear();
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::atomic<bool> stop{false};
    // A reader runs alongside, as a support report would.
    std::thread reader([&] {
        // Keeps reading until the writers are finished, so that look-ups overlap with recording.
        while (!stop.load())
            (void)DiagnosticsRecorder::shared().entries(QStringLiteral("LoggerTest.threads"));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            // Each thread makes its own loggers of one shared category name.
            for (int i = 0; i < perThread; ++i)
                Logger(QStringLiteral("com.example.test"), QStringLiteral("LoggerTest.threads"))
                    .info(QStringLiteral("%1:%2").arg(t).arg(i));
        });
    }
    // The writers are joined before the flag is set, so the reader stays active up to the last
    // write. Both joins are required, as destroying a std::thread that is still joinable ends the
    // process.
    for (auto &writer : writers)
        writer.join();
    stop = true;
    reader.join();

    const auto entries = DiagnosticsRecorder::shared().entries(QStringLiteral("LoggerTest.threads"));
    // Expects 4 * 500 = 2000 entries, which also requires the shared recorder to have room for at
    // least that many.
    ASSERT_EQ(entries.size(), threads * perThread);
    QSet<QString> unique;
    for (const auto &entry : entries)
        unique.insert(entry.message);
    // Each text is a distinct "thread:index" pair, so 2000 different texts mean that no entry was
    // recorded twice in place of another.
    EXPECT_EQ(unique.size(), threads * perThread);
}
