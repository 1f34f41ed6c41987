/*
 * Checks splitting a session at the playhead, together with undo, redo and the failures in
 * between. SplitStore passes calls on to the real session service, but can hold splits back or
 * make splits and record reads fail, so a test can act at a chosen moment. The model turns the
 * playhead into a time of the recording, calls the store, reloads the session and its audio, and
 * files a step with the undo manager. That work goes on after a call returns, so the tests wait
 * for settled() before they look at the result.
 */
#include "ViewerFixture.h"

#include "core/library/LibraryErrors.h"
#include "platform/UndoManager.h"

#include <chrono>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// The real store, whose splits and record reads the test can hold back or make fail.
class SplitStore : public SessionService
{
public:
    using SessionService::SessionService;

    // While true, splits wait inside splitSession. It has to be set back to false before a held
    // split is awaited, or the wait does not end.
    bool holdSplits = false;
    // Counts the splits that have entered the store and not yet passed the holding loop. A split
    // that is not held goes up and down at once.
    int heldSplits = 0;
    int failingSplits = 0;      // the next this many splits fail before anything is stored
    int failingRecordReads = 0; // the next this many record reads fail

    QCoro::Task<SessionSplitResult> splitSession(QString sessionId, double splitTime) override
    {
        using namespace std::chrono_literals;
        // Recorded before the hold and the planned failure, so the list holds each attempt that
        // reached the store, including failed ones.
        splitTimes.append(splitTime);
        ++heldSplits;
        while (holdSplits) {
            // Sleeping in short steps hands control back to the event loop, so the test can go on
            // while the split is held.
            auto sleeping = cancellableSleep(5ms, CancellationToken::none());
            co_await std::move(sleeping);
        }
        --heldSplits;
        // Fails ahead of the real call, so the stored session stays as it was. The counter drops
        // with each failure, and a later retry gets through.
        if (failingSplits > 0) {
            --failingSplits;
            throw SessionServiceError(QStringLiteral("The disk is full."));
        }
        auto splitting = SessionService::splitSession(sessionId, splitTime);
        co_return co_await std::move(splitting);
    }

    // Only reads made through this store can fail. The tests' own checks read through `service`
    // and are not affected.
    QCoro::Task<std::optional<LibrarySession>> loadSession(QString sessionId) override
    {
        if (failingRecordReads > 0) {
            --failingRecordReads;
            throw SessionServiceError(QStringLiteral("The library is busy."));
        }
        auto loading = SessionService::loadSession(sessionId);
        co_return co_await std::move(loading);
    }

    QList<double> splitTimes;
};

// A 60 s session with audio and four timed segments (2-4, 12-14, 30-35 and 50-54 s) of which
// 10-20 s is cut, open in a viewer model whose window has an undo manager.
class SessionViewerSplitTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        store = std::make_shared<SplitStore>(stores.sessionIndex, keys, nullptr, SessionServiceLocations{}, &notifications);
        // The callback captures the fixture, so TearDown has to remove the observer before the
        // fixture goes away.
        announcements = NotificationCenter::defaultCenter().addObserver(
            NotificationNames::sessionDataDidChange(), nullptr, [this](const Notification &notification) {
                // Counts only the posts that carry no object; a post that names a session is
                // passed over.
                if (!notification.object.isValid())
                    ++posts;
            });
        id = addSession({spoken(1, 2, 2, QStringLiteral("opening")), spoken(2, 12, 2, QStringLiteral("cut away")),
                         spoken(3, 30, 5, QStringLiteral("middle")), spoken(4, 50, 4, QStringLiteral("closing"))},
                        60, tone(60));
        // The cut is stored before the model loads the session, so the model starts with an active
        // timeline of 50 s (60 - 10).
        awaitTask(service->saveExclusionRanges({{10, 20}}, id));
        model = std::make_unique<SessionViewerViewModel>(store, nullptr, nullptr, nullptr, storedAudio(), memory, nullptr);
        model->setUndoManager(&undo);
        awaitTask(model->loadSessionById(id));
        awaitTask(model->requestAudio());
        ASSERT_TRUE(model->hasAudio());
    }

    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(announcements);
        model.reset();
        ViewerFixture::TearDown();
    }

    // Waits until the mutation is over, no split is held and the audio is no longer loading. The
    // last condition matters because a split or an undo changes the recording, which is then
    // loaded again.
    bool settled()
    {
        return spinUntil([this] {
            return !model->isTimelineMutationInProgress() && store->heldSplits == 0 && !model->audioState().isLoading();
        });
    }

    // Reads the stored transcript, which still holds entries inside a cut, unlike the model's
    // segments.
    QStringList texts(const QString &sessionId)
    {
        QStringList result;
        for (const auto &entry : awaitTask(service->loadTranscriptEntries(sessionId)))
            result.append(entry.text);
        return result;
    }

    int sessionCount() { return stores.sessionIndex->sessionCount(); }

    // The playhead at 20 s of the active timeline: 30 s of the recording, after the cut.
    void splitAtTwenty()
    {
        // Active 20 s lies after the cut of 10-20 s, so the 10 s removed are added back: the store
        // must get 30.
        model->seekPlayback(20);
        ASSERT_TRUE(model->canSplitAtPlayhead());
        awaitTask(model->splitAtPlayhead());
        ASSERT_TRUE(settled());
    }

    std::shared_ptr<SplitStore> store;
    // Declared before the model and so destroyed after it, since the model is given a plain
    // pointer to it.
    UndoManager undo;
    std::unique_ptr<SessionViewerViewModel> model;
    NotificationCenter::Token announcements = 0;
    int posts = 0;
    QString id;
};

} // namespace

TEST_F(SessionViewerSplitTest, SplitAtThePlayheadUndoesAndRedoesThroughTheStore)
{
    const QStringList all{QStringLiteral("opening"), QStringLiteral("cut away"), QStringLiteral("middle"),
                          QStringLiteral("closing")};
    splitAtTwenty();
    EXPECT_EQ(store->splitTimes, QList<double>{30}) << "the store gets the point of the recording";
    EXPECT_FALSE(model->timelineMutationError()) << model->timelineMutationError().value_or(QString()).toStdString();
    EXPECT_EQ(sessionCount(), 2);
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->id, id) << "the viewer stays on the part before";
    EXPECT_DOUBLE_EQ(model->session()->duration, 30);
    // "middle" starts exactly at the split point of 30 s and goes to the second part.
    EXPECT_EQ(texts(id), (QStringList{QStringLiteral("opening"), QStringLiteral("cut away")}));
    EXPECT_EQ(model->segments().size(), 1) << "the cut segment stays hidden";
    EXPECT_TRUE(model->hasAudio()) << "the shorter recording is loaded again";
    // The first part is 30 s long and still has its 10 s cut, which leaves 20 s of active audio.
    EXPECT_EQ(model->pcmSamples().size(), 20 * kRate);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(undo.undoMenuItemTitle(), QStringLiteral("Undo Split at Playhead"));

    undo.undo();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(texts(id), all);
    EXPECT_DOUBLE_EQ(model->session()->duration, 60);
    EXPECT_EQ(model->pcmSamples().size(), 50 * kRate);
    // Joining brings back the cut as well as the transcript, so the active audio is 60 - 10 = 50 s
    // again.
    EXPECT_EQ(model->sourceExclusionRanges(), (SessionExclusionRanges{{10, 20}}));
    EXPECT_EQ(undo.redoMenuItemTitle(), QStringLiteral("Redo Split at Playhead"));
    EXPECT_EQ(posts, 2);

    undo.redo();
    ASSERT_TRUE(settled());
    EXPECT_EQ(store->splitTimes, (QList<double>{30, 30})) << "the redo splits at the same point";
    EXPECT_EQ(sessionCount(), 2);
    // The redo moves the step from the redo side to the undo side; a second copy would show up as
    // a count of 2.
    EXPECT_EQ(undo.undoCount(), 1);
    EXPECT_EQ(undo.redoCount(), 0);
    EXPECT_EQ(posts, 3);

    // The step the redo filed names the new pair: its undo joins them.
    undo.undo();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(texts(id), all);
    EXPECT_FALSE(model->timelineMutationError());
}

TEST_F(SessionViewerSplitTest, ASplitWhoseRefreshFailsIsStillSavedUndoableAndAnnounced)
{
    // The split itself goes through and the record read after it fails once. The error must then
    // say that the split was saved, or the user might split again.
    store->failingRecordReads = 1;
    splitAtTwenty();
    EXPECT_EQ(sessionCount(), 2);
    ASSERT_TRUE(model->timelineMutationError());
    EXPECT_TRUE(model->timelineMutationError()->contains(QStringLiteral("The session was split.")))
        << model->timelineMutationError()->toStdString();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(undo.undoMenuItemTitle(), QStringLiteral("Undo Split at Playhead"));
    undo.undo();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sessionCount(), 1);
}

TEST_F(SessionViewerSplitTest, AFailedSplitOrRedoChangesNothingAndARedoIsOfferedAgainUnderRedo)
{
    store->failingSplits = 1;
    splitAtTwenty();
    EXPECT_EQ(model->timelineMutationError(), QStringLiteral("The disk is full."));
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(undo.undoCount(), 0);
    EXPECT_EQ(posts, 0);

    // Clears the first message, so that the same text further down can only come from the failed
    // redo.
    model->setTimelineMutationError(std::nullopt);
    splitAtTwenty();
    undo.undo();
    ASSERT_TRUE(settled());
    // A redo calls splitSession again, so this failure hits the redo and not the undo before it.
    store->failingSplits = 1;
    undo.redo();
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->timelineMutationError(), QStringLiteral("The disk is full."));
    EXPECT_EQ(undo.redoCount(), 1) << "offered again under Redo";
    EXPECT_EQ(undo.undoCount(), 0) << "not under Undo, where it would split";
    EXPECT_EQ(sessionCount(), 1);

    undo.redo();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sessionCount(), 2);
    EXPECT_EQ(undo.undoCount(), 1);
}

TEST_F(SessionViewerSplitTest, UndoPressedWhileASplitIsStoredDoesNothingAndKeepsItsStep)
{
    // Files an ordinary edit as the first undo step, so there is something an early undo could
    // wrongly take back.
    model->selectTimeRange({1, 3});
    awaitTask(model->removeSelection());
    ASSERT_EQ(undo.undoCount(), 1);
    store->holdSplits = true;
    model->seekPlayback(20);
    // The task is kept and not awaited, so the test can press undo and split again while the store
    // holds the split.
    auto splitting = model->splitAtPlayhead();
    ASSERT_TRUE(spinUntil([this] { return store->heldSplits == 1; }));
    EXPECT_FALSE(undo.canUndo());
    undo.undo();
    EXPECT_EQ(undo.undoCount(), 1) << "the edit's step stays";
    awaitTask(model->splitAtPlayhead()); // a second split while one is stored does nothing
    EXPECT_EQ(store->splitTimes.size(), 1);
    store->holdSplits = false;
    // Awaited only after the hold is released. The split then files its step on top of the edit's,
    // which makes two.
    awaitTask(std::move(splitting));
    ASSERT_TRUE(settled());
    EXPECT_EQ(undo.undoCount(), 2);
    EXPECT_EQ(undo.undoMenuItemTitle(), QStringLiteral("Undo Split at Playhead"));
}
