/*
 * Runs the audio retention rules against a temporary library: deletion by age, by total size and
 * on request, and the text form of byte counts. Sessions are dated back from a virtual clock and
 * get their audio through the session service, and the limit is stored in the configuration before
 * a coordinator runs. That coordinator shares the configuration, the session index and the
 * sessions folder with the fixture, so its work can be checked from outside. The returned number
 * of deletions is compared first, then the files and the index records.
 */
#include "core/config/ConfigurationManager.h"
#include "core/library/LibraryTestFixture.h"
#include "core/library/SessionIndex.h"
#include "core/retention/AudioRetentionCoordinator.h"
#include "core/retention/AudioStorageCalculator.h"
#include "support/VirtualClock.h"

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

class AudioRetentionCoordinatorTest : public test::LibraryFixture
{
protected:
    void SetUp() override
    {
        // This override hides the base SetUp, so the library has to be set up by an explicit call.
        LibraryFixture::SetUp();
        configuration = std::make_unique<ConfigurationManager>(
            ConfigurationManager::Options{dir.filePath(QStringLiteral("configuration.json")), {}});
    }

    void setLimit(const AudioRetentionPeriod &limit)
    {
        // The whole configuration is read, changed in one field and written back, which leaves the
        // other settings as they were.
        OrvellaConfiguration config = configuration->configuration();
        config.audioRetentionPeriod = limit;
        configuration->updateConfiguration(config);
    }

    // Builds a new coordinator for each call. With `withIndex` false it gets a null index, and the
    // policy is then expected to delete nothing.
    AudioRetentionCoordinator coordinator(bool withIndex = true)
    {
        return AudioRetentionCoordinator(*configuration, std::nullopt, withIndex ? stores.sessionIndex : nullptr,
                                         QDir(dir.path()).filePath(QStringLiteral("sessions")), clock);
    }

    // A stored session, `daysAgo` days old, keeping `kilobytes` of audio.
    QString sessionWithAudio(int daysAgo, int kilobytes)
    {
        // The extra 60 seconds put a session just past its whole number of days: with `daysAgo` 7
        // it starts at 11:59 on 3 March, one minute before a 7-day cutoff.
        const LibrarySession session = saveSession(clock.now().addDays(-daysAgo).addSecs(-60), QStringLiteral("s"));
        awaitTask(service->writeRetainedAudio(session.id, QByteArray(kilobytes * 1000, '\1')));
        return session.id;
    }

    bool hasAudioFile(const QString &id) const { return QFileInfo::exists(sessionFile(id, SessionService::audioFileName())); }

    // Every session keeps its record, key and transcript; only the audio is the policy's.
    void expectOnlyAudioChanged(const QStringList &ids, const QStringList &withoutAudio)
    {
        for (const QString &id : ids) {
            const auto record = awaitTask(service->loadSession(id));
            // A fatal assertion leaves this helper alone, not the calling test. It is needed
            // because `record` is dereferenced below.
            ASSERT_TRUE(record) << qPrintable(id);
            EXPECT_TRUE(stores.sessionIndex->wrappedKey(id).has_value());
            EXPECT_EQ(awaitTask(service->loadTranscriptEntries(id)).size(), 1);
            const bool gone = withoutAudio.contains(id);
            // File and record must agree: deleting the audio has to remove the file and also clear
            // the size in the index.
            EXPECT_EQ(hasAudioFile(id), !gone) << qPrintable(id);
            EXPECT_EQ(record->audioSize.has_value(), !gone) << qPrintable(id);
        }
    }

    VirtualClock clock{QDateTime(QDate(2026, 3, 10), QTime(12, 0))};
    std::unique_ptr<ConfigurationManager> configuration;
};

TEST_F(AudioRetentionCoordinatorTest, TimeLimitDeletesTheAudioOfSessionsOlderThanItsDays)
{
    const QStringList ids{sessionWithAudio(1, 10), sessionWithAudio(6, 10), sessionWithAudio(7, 10),
                          sessionWithAudio(8, 10), sessionWithAudio(90, 10)};
    setLimit(AudioRetentionPeriod::days(7));
    // The temporary coordinator lives until the end of the full expression, which covers the wait.
    // A task kept for a later statement would outlive it.
    EXPECT_EQ(awaitTask(coordinator().applyRetentionPolicy()), 3);
    expectOnlyAudioChanged(ids, {ids[2], ids[3], ids[4]});
}

// The newest audio is kept while the files fit: five files of about 300 KB under a 1 MB limit
// keep the three newest; once one does not fit, every older one goes too.
TEST_F(AudioRetentionCoordinatorTest, SizeLimitKeepsTheNewestAudioWithinTheLimit)
{
    // The first three take about 900 KB and the fourth would make 1200 KB. The 50 KB file would
    // still fit in the remaining 100 KB, yet it goes, because the walk from newest to oldest does
    // not resume after a miss.
    const QStringList ids{sessionWithAudio(1, 300), sessionWithAudio(2, 300), sessionWithAudio(3, 300),
                          sessionWithAudio(4, 300), sessionWithAudio(5, 50)};
    setLimit(AudioRetentionPeriod::megabytes(1));
    EXPECT_EQ(awaitTask(coordinator().applyRetentionPolicy()), 2);
    expectOnlyAudioChanged(ids, {ids[3], ids[4]});
    const auto storage = AudioStorageCalculator{AudioFileManager(), QDir(dir.path()).filePath(QStringLiteral("sessions"))}
                             .calculateStorageInfo();
    EXPECT_LE(storage.totalBytes, 1000 * 1000);
    EXPECT_EQ(storage.fileCount, 3);
}

TEST_F(AudioRetentionCoordinatorTest, NoLimitOrNoIndexDeletesNothing)
{
    const QStringList ids{sessionWithAudio(400, 10), sessionWithAudio(2, 10)};
    setLimit(AudioRetentionPeriod::unlimited());
    EXPECT_EQ(awaitTask(coordinator().applyRetentionPolicy()), 0);
    // Both sessions are older than one day, so here it is the null index, not their age, that
    // prevents deletion.
    setLimit(AudioRetentionPeriod::days(1));
    EXPECT_EQ(awaitTask(coordinator(false).applyRetentionPolicy()), 0);
    expectOnlyAudioChanged(ids, {});
}

TEST_F(AudioRetentionCoordinatorTest, TheRecordingInProgressKeepsItsAudio)
{
    // A session that is created but not finished counts as the recording in progress. At 30 days
    // it is well past the 7-day limit set below.
    const QString recording = awaitTask(service->createSession(clock.now().addDays(-30)));
    awaitTask(service->writeRetainedAudio(recording, QByteArray(950 * 1000, '\1')));
    const QStringList ids{sessionWithAudio(40, 100), sessionWithAudio(1, 100)};

    setLimit(AudioRetentionPeriod::days(7));
    EXPECT_EQ(awaitTask(coordinator().applyRetentionPolicy()), 1);
    EXPECT_TRUE(hasAudioFile(recording));
    // Its audio counts against a size limit, so newer audio that no longer fits beside it goes.
    setLimit(AudioRetentionPeriod::megabytes(1));
    // The recording's 950 KB and the other 100 KB make 1050 KB, over the limit of 1000 KB, so the
    // one-day-old audio goes although it is the newest.
    EXPECT_EQ(awaitTask(coordinator().applyRetentionPolicy()), 1);
    EXPECT_TRUE(hasAudioFile(recording));
    EXPECT_FALSE(hasAudioFile(ids[1]));

    // The recording's audio is the last one left, so zero deletions shows that the exemption also
    // holds for a request to delete everything.
    EXPECT_EQ(awaitTask(coordinator().deleteAllAudio()), 0);
    EXPECT_TRUE(hasAudioFile(recording));
}

TEST_F(AudioRetentionCoordinatorTest, DeleteAllRemovesEveryAudioFileWithProgress)
{
    QStringList ids;
    for (int i = 0; i < 40; ++i)
        ids.append(sessionWithAudio(i, 5));
    // Audio in a session folder the index does not know is retained audio too.
    const QString orphan = QDir(dir.path()).filePath(QStringLiteral("sessions/20200101-090000"));
    ASSERT_TRUE(QDir().mkpath(orphan));
    QFile orphanAudio(QDir(orphan).filePath(SessionService::audioFileName()));
    ASSERT_TRUE(orphanAudio.open(QIODevice::WriteOnly));
    orphanAudio.write("sealed");
    orphanAudio.close();

    QList<double> progress;
    // 40 indexed sessions and the orphan folder make 41.
    EXPECT_EQ(awaitTask(coordinator().deleteAllAudio([&](double value) { progress.append(value); })), 41);

    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first(), 0.0);
    EXPECT_EQ(progress.last(), 1.0);
    // Equal neighbours pass this check, so progress may repeat a value but not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.size(), 3);
    expectOnlyAudioChanged(ids, ids);
    const auto storage = AudioStorageCalculator{AudioFileManager(), QDir(dir.path()).filePath(QStringLiteral("sessions"))}
                             .calculateStorageInfo();
    EXPECT_EQ(storage.totalBytes, 0);
    EXPECT_EQ(storage.formattedSize, QStringLiteral("0 KB"));
}

TEST(AudioStorageCalculator, FormatsByteCountsAsFileManagersDo)
{
    // Units are decimal. Kilobytes are rounded to whole numbers, larger units to one decimal:
    // 12,345 gives 12 KB and 3,450,000 gives 3.5 MB. Zero is shown in KB, while 999 is still shown
    // in bytes.
    struct Case { qint64 bytes; const char *text; };
    for (auto c : {Case{0, "0 KB"}, Case{999, "999 bytes"}, Case{1000, "1 KB"}, Case{12'345, "12 KB"},
                   Case{3'450'000, "3.5 MB"}, Case{2'000'000'000, "2.0 GB"}})
        EXPECT_EQ(AudioStorageCalculator::formatByteCount(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}
