// The menu's import progress: which batch is displayed, the counts of the whole run, the label,
// and what a batch's result hands on.
#include "app/ImportProgressTracker.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace orvella;
using core::AudioImportPhase;
using core::AudioImportProgressSnapshot;

namespace {

// Feeds progress snapshots and batch results into a tracker and checks what it then displays,
// counts, announces and hands on. Each test builds its own notification center with a tracker over
// it, so no state passes between tests. Snapshots take effect within the call, so those tests read
// the tracker straight afterwards. Results are passed on through a coroutine hook, so that test
// lets the event loop turn before it looks at what was offered.
void settle()
{
    // Handling one event can post another, so several passes are made. No pass blocks when the
    // queue is empty.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// Each instance draws two fresh random ids, so its batches cannot be mistaken for each other. The
// builder is static because it needs only the id it is given.
struct Batches
{
    QUuid a = QUuid::createUuid();
    QUuid b = QUuid::createUuid();

    // Sets these five fields and leaves the rest of the snapshot at its defaults. Without a file
    // argument the snapshot names no file.
    static AudioImportProgressSnapshot snapshot(QUuid id, int processed, int total, AudioImportPhase phase,
                                                std::optional<QUrl> file = std::nullopt)
    {
        AudioImportProgressSnapshot s;
        s.batchId = id;
        s.processedCount = processed;
        s.totalCount = total;
        s.phase = phase;
        s.fileUrl = std::move(file);
        return s;
    }
};

TEST(ImportProgressTracker, TheLabelCountsTheWholeRunAndNamesTheDisplayedFile)
{
    struct Case
    {
        const char *name;
        std::optional<QUrl> file;
        QString label;
    };
    // A folder URL ending in a slash has an empty file name, so the label must drop the separator
    // as well and read the same as with no file at all.
    const QList<Case> cases{
        {"with a file", QUrl::fromLocalFile(QStringLiteral("/home/u/b.m4a")), QStringLiteral("4/5 - b.m4a")},
        {"without a file", std::nullopt, QStringLiteral("4/5")},
        {"a URL without a last component", QUrl(QStringLiteral("file:///home/u/")), QStringLiteral("4/5")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NotificationCenter center;
        ImportProgressTracker tracker(nullptr, &center);
        Batches ids;
        // Before the first snapshot there is nothing to count, so the label is a fixed text
        // without numbers.
        EXPECT_EQ(tracker.importProgressLabel(), QStringLiteral("Importing audio"));
        tracker.handleImportProgressSnapshot(Batches::snapshot(ids.a, 2, 3, AudioImportPhase::processing), true);
        tracker.handleImportProgressSnapshot(Batches::snapshot(ids.b, 0, 2, AudioImportPhase::queued), true);
        // The finished batch keeps counting while the other one is unfinished: 3 of 3 here and 1
        // of 2 from the next snapshot give 4 of 5. Each snapshot replaces its batch's earlier
        // counts; adding them up would count files twice.
        tracker.handleImportProgressSnapshot(Batches::snapshot(ids.a, 3, 3, AudioImportPhase::completed), true);
        tracker.handleImportProgressSnapshot(Batches::snapshot(ids.b, 1, 2, AudioImportPhase::processing, c.file), true);
        EXPECT_EQ(tracker.aggregatedImportProgressCounts(), qMakePair(4, 5));
        EXPECT_EQ(tracker.importProgressLabel(), c.label);
    }
}

TEST(ImportProgressTracker, TheProcessingBatchIsDisplayedAndFinishedBatchesAreForgottenWhenAllAreDone)
{
    NotificationCenter center;
    ImportProgressTracker tracker(nullptr, &center);
    int changes = 0;
    QObject::connect(&tracker, &ImportProgressTracker::importProgressChanged, [&] { ++changes; });
    Batches ids;
    tracker.handleImportProgressSnapshot(Batches::snapshot(ids.a, 0, 2, AudioImportPhase::queued), true);
    // The second batch arrives later but is already processing, so it is displayed ahead of the
    // queued first one.
    tracker.handleImportProgressSnapshot(Batches::snapshot(ids.b, 0, 4, AudioImportPhase::processing), true);
    ASSERT_TRUE(tracker.importProgressSnapshot());
    EXPECT_EQ(tracker.importProgressSnapshot()->batchId, ids.b);

    // A second snapshot of the same batch keeps its place and still announces a change.
    const int before = changes;
    tracker.handleImportProgressSnapshot(Batches::snapshot(ids.a, 1, 2, AudioImportPhase::queued), true);
    // The order is that of first arrival. It does not change with which batch is displayed.
    EXPECT_EQ(tracker.importBatchDisplayOrder(), (QList<QUuid>{ids.a, ids.b}));
    EXPECT_EQ(tracker.importProgressSnapshot()->batchId, ids.b);
    EXPECT_EQ(changes, before + 1);

    // With this batch finished, the queued one takes over the display. The totals keep both: 1 + 4
    // processed of 2 + 4.
    tracker.handleImportProgressSnapshot(Batches::snapshot(ids.b, 4, 4, AudioImportPhase::completed), true);
    EXPECT_EQ(tracker.importProgressSnapshot()->batchId, ids.a);
    EXPECT_EQ(tracker.aggregatedImportProgressCounts(), qMakePair(5, 6));

    // Cancelling ends a batch just as completing does. No unfinished batch is left, so both are
    // dropped and the totals fall to 0 of 0 instead of staying at 6 of 6.
    tracker.handleImportProgressSnapshot(Batches::snapshot(ids.a, 2, 2, AudioImportPhase::cancelled), true);
    EXPECT_FALSE(tracker.importProgressSnapshot());
    EXPECT_FALSE(tracker.hasUnfinishedImports());
    EXPECT_EQ(tracker.aggregatedImportProgressCounts(), qMakePair(0, 0));
}

TEST(ImportProgressTracker, AResultAnnouncesTheChangeAndOffersEachImportedSessionInOrder)
{
    NotificationCenter center;
    int posts = 0;
    QObject observer;
    center.addObserver(NotificationNames::sessionDataDidChange(), &observer, [&](const Notification &) { ++posts; });
    ImportProgressTracker tracker(nullptr, &center);
    QStringList offered;
    QStringList inFlight;
    // The hook refuses the middle session, to show what a refusal changes. The id is taken by
    // value, so it lives in the coroutine's own frame.
    tracker.offerForRefinement = [&](QString sessionId, double) -> QCoro::Task<bool> {
        offered << sessionId;
        co_return sessionId != QStringLiteral("20240101-100001");
    };
    tracker.rememberInFlight = [&](const QString &sessionId) { inFlight << sessionId; };

    core::AudioImportBatchResult empty;
    empty.batchId = QUuid::createUuid();
    tracker.handleImportBatchResult(empty);
    settle();
    // A result without any success still announces a change, but offers nothing.
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(offered.isEmpty());

    core::AudioImportBatchResult result;
    result.batchId = QUuid::createUuid();
    for (const char *id : {"20240101-100000", "20240101-100001", "20240101-100002"}) {
        core::AudioImportSuccess success;
        success.sessionId = QString::fromLatin1(id);
        success.duration = 12;
        result.successes << success;
    }
    tracker.handleImportBatchResult(result);
    settle();
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(offered, (QStringList{"20240101-100000", "20240101-100001", "20240101-100002"}));
    // Only accepted sessions are remembered as in flight. The refusal of the second does not keep
    // the third from being offered.
    EXPECT_EQ(inFlight, (QStringList{"20240101-100000", "20240101-100002"}));
}

} // namespace
