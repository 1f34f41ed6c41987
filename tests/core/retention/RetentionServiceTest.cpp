/*
 * Tests the deletion of whole sessions by age: the forecast of what a new period would remove,
 * single cleanup passes, the paged read of the index and the periodic schedule. The fixture joins
 * a retention service to the real index and session store through two callbacks, one that reads a
 * page of records and one that deletes a list of ids. Both callbacks also note their calls, so a
 * test can see how often the index was read and which ids were handed over. The period comes from
 * a fixture member through a function, and time comes from a virtual clock, so ages are exact.
 */
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryTestFixture.h"
#include "core/library/SessionIndex.h"
#include "core/retention/RetentionService.h"
#include "support/IndexStatements.h"
#include "support/VirtualClock.h"

#include <QElapsedTimer>


using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using namespace std::chrono_literals;

namespace {

// Builds a record in memory for the forecast, which needs no index. Without `audio` the session
// counts as having none, which is different from a size of zero.
SessionRecord record(const QString &id, const QDateTime &start, qint64 transcript, std::optional<qint64> audio = {},
                     bool active = false)
{
    SessionRecord r;
    r.id = id;
    r.startedAt = start;
    r.transcriptSize = transcript;
    r.audioSize = audio;
    r.isActive = active;
    return r;
}

} // namespace

TEST(RetentionImpact, CountsWhatTheNewPeriodDeletesAndTheCurrentOneKeeps)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
    // The sizes are chosen so that different sets of sessions give different totals. The last
    // record is the oldest but active, and no case counts it.
    const QList<SessionRecord> records{
        record(QStringLiteral("20260310-115000"), now.addSecs(-10 * 60), 100),           // 10 min old
        record(QStringLiteral("20260310-100000"), now.addSecs(-2 * 3600), 200, 1000),    // 2 h
        record(QStringLiteral("20260309-120000"), now.addDays(-1), 300),                 // 1 day
        record(QStringLiteral("20260301-120000"), now.addDays(-9), 400, 4000),           // 9 days
        record(QStringLiteral("20260201-120000"), now.addDays(-37), 500, std::nullopt, true), // recording
    };
    // `bytes` is transcript plus audio, so the two-hour session counts 200 + 1000 = 1200. Going
    // from keeping everything to 60 minutes removes three sessions: 1200 + 300 + 4400 = 5900
    // bytes. There is no cutoff when the next period keeps everything.
    struct Case { RetentionPeriod current; RetentionPeriod next; int count; qint64 bytes; std::optional<QDateTime> cutoff; };
    const RetentionPeriod keepAll = RetentionPeriod::keepForever();
    // In the fifth case the current period is 1439 minutes, so the sessions of 1440 minutes and of
    // nine days are due anyway and the two-hour one is left to count. The last case lengthens the
    // period: nothing more is deleted, but the cutoff is still reported.
    for (const Case &c : {
             Case{keepAll, keepAll, 0, 0, std::nullopt},
             Case{keepAll, RetentionPeriod::count(5), 4, 100 + 1200 + 300 + 4400, now.addSecs(-5 * 60)},
             Case{keepAll, RetentionPeriod::count(60), 3, 1200 + 300 + 4400, now.addSecs(-3600)},
             Case{keepAll, RetentionPeriod::count(7 * 24 * 60), 1, 4400, now.addDays(-7)},
             // What the current period removes anyway is not counted against the change.
             Case{RetentionPeriod::count(24 * 60 - 1), RetentionPeriod::count(60), 1, 1200, now.addSecs(-3600)},
             Case{RetentionPeriod::count(60), RetentionPeriod::count(7 * 24 * 60), 0, 0, now.addDays(-7)},
         }) {
        const RetentionImpact impact = calculateRetentionImpact(c.current, c.next, records, now);
        // A period that keeps everything has no minutes and appears as -1 in a failure message.
        EXPECT_EQ(impact.fileCount, c.count) << c.next.minutes.value_or(-1);
        EXPECT_EQ(impact.totalBytes, c.bytes) << c.next.minutes.value_or(-1);
        EXPECT_EQ(impact.cutoffDate, c.cutoff) << c.next.minutes.value_or(-1);
        EXPECT_EQ(impact.sessionIds.size(), c.count);
    }
}

class RetentionServiceTest : public test::LibraryFixture
{
protected:
    // The callbacks hold `this`, so the service must not outlive the fixture. The long default
    // interval does not matter to tests that call runCleanup themselves.
    std::unique_ptr<RetentionService> makeService(std::chrono::milliseconds interval = 1h)
    {
        auto retention = std::make_unique<RetentionService>([this] { return period; }, clock, interval);
        auto index = stores.sessionIndex;
        auto store = service;
        // The provider asks a function for the index instead of holding the index itself, which
        // lets that function answer with null for a closed library.
        auto provider = RetentionService::sessionIndexRecordsProvider([index] { return index; });
        retention->configureV2SessionCleanup(
            [this, provider](int limit, int offset) -> QCoro::Task<QList<SessionRecord>> {
                // Counts pages read, not passes: a large library raises it several times in one
                // pass.
                ++listings;
                // Captures belong to the lambda object and not to the coroutine frame, so they are
                // used before the suspension. The inner task is a local and therefore lives in the
                // frame.
                auto read = provider(limit, offset);
                co_return co_await std::move(read);
            },
            [this, store](QStringList ids) -> QCoro::Task<QList<SessionDeletionResult>> {
                // Recorded before the ids become a set, which would lose their order and hide
                // duplicates.
                deleteCalls.append(ids);
                auto remove = store->deleteSessions(QSet<QString>(ids.begin(), ids.end()));
                co_return co_await std::move(remove);
            });
        return retention;
    }

    // Reads the index without a page limit and sorts the ids, so comparisons do not depend on the
    // listing order. The recording in progress is included.
    QStringList storedIds() const
    {
        QStringList ids;
        for (const SessionRecord &r : readSessionRecords(*stores.sessionIndex, std::numeric_limits<int>::max(), 0))
            ids.append(r.id);
        ids.sort();
        return ids;
    }

    VirtualClock clock{QDateTime(QDate(2026, 3, 10), QTime(12, 0))};
    RetentionPeriod period = RetentionPeriod::count(60);
    int listings = 0;
    QList<QStringList> deleteCalls;
};

// Exactly the sessions started before the cutoff go, keys first, through the library; the
// recording in progress and every newer session stay as they were.
TEST_F(RetentionServiceTest, DeletesExactlyTheSessionsPastTheirPeriod)
{
    const QDateTime now = clock.now();
    const LibrarySession fresh = saveSession(now.addSecs(-30 * 60), QStringLiteral("fresh"));
    // A start equal to the cutoff is kept: with a period of 60 minutes this session stays, and the
    // one of 61 minutes goes.
    const LibrarySession edge = saveSession(now.addSecs(-60 * 60), QStringLiteral("exactly at the cutoff"));
    const LibrarySession old = saveSession(now.addSecs(-61 * 60), QStringLiteral("old"));
    const LibrarySession ancient = saveSession(now.addDays(-400), QStringLiteral("ancient"));
    // Gives one expired session an audio file, so that removing its folder has more than the basic
    // files to clear.
    awaitTask(service->writeRetainedAudio(ancient.id, QByteArray(4000, '\0')));
    // Two days is far past the 60-minute period, so its active state is what saves this session.
    const QString recording = awaitTask(service->createSession(now.addDays(-2)));
    // The lambda is called on the spot because the snapshot must be taken before the cleanup. The
    // database and its side files are left out, since deleting rows changes them legitimately, and
    // so are the files of the two sessions that will go.
    const auto keptFiles = [&] {
        auto files = snapshotFiles();
        files.removeIf([&](auto it) { return it.key().contains(old.id) || it.key().contains(ancient.id)
                                             || it.key().endsWith(QStringLiteral(".db")) || it.key().contains(QStringLiteral(".db-")); });
        return files;
    }();

    auto retention = makeService();
    awaitTask(retention->runCleanup());

    QStringList expected{fresh.id, edge.id, recording};
    expected.sort();
    EXPECT_EQ(storedIds(), expected);
    EXPECT_EQ(retention->lastReport().deleted, 2);
    EXPECT_EQ(retention->lastReport().failed, 0);
    for (const QString &id : {old.id, ancient.id}) {
        // The wrapped key must be gone as well as the folder; without the key, any copy of the
        // sealed files could not be opened through the index.
        EXPECT_EQ(stores.sessionIndex->wrappedKey(id), std::nullopt) << "key shredded";
        EXPECT_FALSE(QFileInfo::exists(sessionFolder(id)));
    }
    auto after = snapshotFiles();
    for (auto it = keptFiles.cbegin(); it != keptFiles.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << qPrintable(it.key());
    // Identical files are not enough: the surviving session must also still open with its key.
    EXPECT_EQ(awaitTask(service->loadTranscriptEntries(fresh.id)).size(), 1);
}

// Retention's own read of the index gives, page by page, the records the library's listing
// gives: the same sessions in the same order, damaged rows left out but keeping their place,
// the same start instants, sizes and recording flag.
TEST_F(RetentionServiceTest, ItsPagesHoldTheListingsRecordsWithoutTheDamagedRows)
{
    const QDateTime now = clock.now();
    QStringList ids;
    // Session i starts i + 1 hours and i seconds ago, so a higher i means an older session and no
    // two starts are equal.
    for (int i = 0; i < 9; ++i)
        ids.append(saveSession(now.addSecs(-qint64(i + 1) * 3600 - i), QStringLiteral("session %1").arg(i),
                               QStringLiteral("hello there"), {QStringLiteral("Ann")}).id);
    awaitTask(service->writeRetainedAudio(ids.at(4), QByteArray(4000, '\0')));
    // At 48 hours it is older than the nine sessions above, which puts it last in a newest-first
    // listing.
    const QString recording = awaitTask(service->createSession(now.addDays(-2)));
    // Edits the rows directly to get states that saving would not produce: a cut-off JSON list, an
    // object in place of a list, a start that is no date and an invalid id. Foreign keys are off
    // so that the id can change without regard to rows that refer to it.
    test::executeOnIndex(dir.path(), keys->deriveKey(SessionIndex::keyContext()),
                         "PRAGMA foreign_keys = OFF; "
                         "UPDATE sessions SET speaker_labels = '[\"Ann\"' WHERE id = '" + ids.at(1).toUtf8() + "'; "
                         "UPDATE sessions SET speaker_labels = '{}' WHERE id = '" + ids.at(2).toUtf8() + "'; "
                         "UPDATE sessions SET started_at = 'soon' WHERE id = '" + ids.at(5).toUtf8() + "'; "
                         "UPDATE sessions SET id = 'not an identifier' WHERE id = '" + ids.at(7).toUtf8() + "';");
    auto provider = RetentionService::sessionIndexRecordsProvider([index = stores.sessionIndex] { return index; });
    // Turns the records into text so that a mismatch prints all compared fields. A missing audio
    // size becomes a dash and cannot be confused with zero.
    const auto describe = [](const QList<SessionRecord> &records) {
        QStringList lines;
        for (const SessionRecord &r : records)
            lines.append(QStringLiteral("%1 %2 %3 %4 %5")
                             .arg(r.id, QString::number(r.startedAt.toMSecsSinceEpoch()), QString::number(r.transcriptSize),
                                  r.audioSize ? QString::number(*r.audioSize) : QStringLiteral("-"),
                                  r.isActive ? QStringLiteral("recording") : QStringLiteral("saved")));
        return lines.join(QLatin1Char('\n')).toStdString();
    };
    struct Case { int limit; int offset; int expected; };
    // Four of the ten rows are damaged, which leaves 6. The offset counts damaged rows too: from
    // offset 8 the last two are still found. The limit counts readable records alone, so a page is
    // filled past a damaged row; otherwise these pages could not all have their expected sizes.
    for (const Case &c : {Case{1000, 0, 6}, Case{2, 0, 2}, Case{2, 1, 2}, Case{3, 2, 3}, Case{1, 5, 1}, Case{4, 8, 2},
                          Case{5, 10, 0}}) {
        const QList<SessionRecord> read = awaitTask(provider(c.limit, c.offset));
        const QList<SessionRecord> listed = readSessionRecords(*stores.sessionIndex, c.limit, c.offset);
        // The size is checked on its own, since the two readers could also agree on a wrong page.
        EXPECT_EQ(read.size(), c.expected) << c.limit << " from " << c.offset;
        EXPECT_EQ(describe(read), describe(listed)) << c.limit << " from " << c.offset;
    }
    const QList<SessionRecord> all = awaitTask(provider(1000, 0));
    ASSERT_FALSE(all.isEmpty());
    EXPECT_EQ(all.first().id, ids.at(0));
    EXPECT_EQ(all.last().id, recording);
    EXPECT_TRUE(all.last().isActive);
}

TEST_F(RetentionServiceTest, KeepForeverAndAClosedLibraryDeleteNothing)
{
    const LibrarySession old = saveSession(clock.now().addDays(-400), QStringLiteral("old"));
    period = RetentionPeriod::keepForever();
    auto retention = makeService();
    awaitTask(retention->runCleanup());
    // With nothing to delete, the pass must not even read the index.
    EXPECT_EQ(listings, 0);

    period = RetentionPeriod::count(5);
    // This service gets no cleanup callbacks. The session is 400 days old and the period 5
    // minutes, so it survives because nothing is configured to delete it.
    RetentionService unconfigured([this] { return period; }, clock);
    awaitTask(unconfigured.runCleanup());
    EXPECT_EQ(storedIds(), QStringList{old.id});

    auto closed = RetentionService::sessionIndexRecordsProvider([] { return std::shared_ptr<SessionIndex>(); });
    EXPECT_TRUE(awaitTask(closed(1000, 0)).isEmpty());
}

// A library in memory-backed storage where the system has one: every record is its own
// committed transaction, and ten thousand of them on a disk would take half a minute.
class LargeLibraryRetentionTest : public RetentionServiceTest
{
protected:
    // Replaces the base SetUp instead of extending it and opens the library itself under the
    // chosen root. `dir` is not redirected, so paths built from it do not lead to a library in
    // memory.
    void SetUp() override
    {
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            memoryDir = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/orvella-retention-XXXXXX"));
        // A fatal failure here makes the framework skip the test body. No memory folder is a valid
        // state: the library then goes to `dir`.
        ASSERT_TRUE(!memoryDir || memoryDir->isValid());
        const QString root = memoryDir ? memoryDir->path() : dir.path();
        stores = awaitTask(core::LibraryStartup::open(root, keys, memory));
        service = std::make_shared<core::SessionService>(stores.sessionIndex, keys, nullptr, core::SessionServiceLocations{},
                                                         &notifications);
    }

    std::unique_ptr<QTemporaryDir> memoryDir;
};

// More sessions than one listing holds: the oldest, expired ones sit past the first 10,000
// records of the newest-first listing and are still found.
TEST_F(LargeLibraryRetentionTest, CoversTheWholeLibraryBeyondTenThousandSessions)
{
    constexpr int total = 10'050;
    constexpr int expired = 30;
    SessionIndex &index = *stores.sessionIndex;
    const QByteArray master = keys->libraryMasterKey();
    const QDateTime now = clock.now();
    QStringList expectedDeleted;
    for (int i = 0; i < total; ++i) {
        // Session i started i + 1 minutes ago: the last `expired` of them are past a period
        // of (total - expired) minutes.
        SessionRecord r;
        r.startedAt = now.addSecs(-qint64(i + 1) * 60);
        // The id has a resolution of one second and the starts lie a minute apart, so the ids do
        // not collide.
        r.id = r.startedAt.toString(QStringLiteral("yyyyMMdd-HHmmss"));
        r.transcriptSize = 10;
        // Rows go straight into the index with no session folder or files, so the deletion must
        // also succeed for a session that has nothing on disk.
        index.upsertSession(r, EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), master, r.id));
        // Session 10,019 is exactly 10,020 minutes old, sits on the cutoff and stays. Session
        // 10,020 is the first to go.
        if (i >= total - expired)
            expectedDeleted.append(r.id);
    }
    period = RetentionPeriod::count(total - expired);

    auto retention = makeService();
    awaitTask(retention->runCleanup());

    // Kept sessions count as examined too, so this shows that the pass reached the end of the
    // listing.
    EXPECT_EQ(retention->lastReport().examined, total);
    EXPECT_EQ(retention->lastReport().deleted, expired);
    QStringList deleted;
    // The pass may split its deletions over several calls. Joining them as lists keeps a repeated
    // id visible.
    for (const QStringList &call : deleteCalls)
        deleted += call;
    deleted.sort();
    expectedDeleted.sort();
    EXPECT_EQ(deleted, expectedDeleted);
    EXPECT_EQ(index.sessionCount(), total - expired);
    // The division gives the full pages and the added one the partial page. It is a lower bound,
    // so further reads are allowed.
    EXPECT_GE(listings, total / RetentionService::recordPageSize + 1);
}

TEST_F(RetentionServiceTest, PeriodicCleanupRunsNowAndOnEveryIntervalUntilStopped)
{
    const QDateTime now = clock.now();
    saveSession(now.addSecs(-10 * 60), QStringLiteral("young"));
    auto retention = makeService(1h);
    int passes = 0;
    QObject::connect(retention.get(), &RetentionService::cleanupFinished, [&] { ++passes; });
    // Runs the event loop until enough passes have finished. After five seconds it gives up, so a
    // missing pass fails the next expectation instead of hanging the test.
    auto waitForPasses = [&](int count) {
        QElapsedTimer wait;
        wait.start();
        while (passes < count && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    retention->startPeriodicCleanup();
    retention->startPeriodicCleanup(); // already running: no second schedule
    waitForPasses(1);
    EXPECT_EQ(passes, 1);
    // At 10 minutes the session is well inside the 60-minute period, so the first pass keeps it.
    EXPECT_EQ(storedIds().size(), 1);

    // Within the hour the session passes its period; the next tick deletes it.
    clock.advance(1h);
    // The session is now 10 + 60 = 70 minutes old.
    waitForPasses(2);
    EXPECT_EQ(passes, 2);
    EXPECT_TRUE(storedIds().isEmpty());
    // One session fits in one page, so two passes make two reads. A second schedule from the
    // repeated start would raise the number.
    EXPECT_EQ(listings, 2);

    retention->stopPeriodicCleanup();
    // Three hours would be enough for three more ticks, so unchanged counts show that the schedule
    // has ended.
    clock.advance(3h);
    QCoreApplication::processEvents();
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(listings, 2);
}
