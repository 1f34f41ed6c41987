/*
 * Drives a viewer model's timeline edits against an on-disk session store and checks what is
 * stored, shown, announced and left on the undo stack. An edit passes from the model through a
 * store that can delay or fail the save, then through an audio builder that can be held on its
 * worker thread, and only then reaches the screen and the undo manager. Tests stop an edit at one
 * of these gates, do something else, release it and wait for the model to settle. Stored ranges
 * are read back through the fixture's own service, so a check never relies on what the model
 * remembers.
 */
#include "ViewerFixture.h"

#include "core/library/LibraryErrors.h"
#include "platform/UndoManager.h"

#include <QAction>
#include <QCoroFuture>
#include <QFileInfo>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Turns ranges into text for failure messages. No ranges gives "[ ]", so an empty result still
// shows up in the test output.
std::string show(const SessionExclusionRanges &ranges)
{
    std::string text = "[";
    for (const auto &range : ranges)
        text += " " + std::to_string(range.start) + "..." + std::to_string(range.end);
    return text + " ]";
}

// The real store, whose range saves the test can hold back or make fail.
class RangeStore : public SessionService
{
public:
    using SessionService::SessionService;

    // Read again on each turn of the wait loop, so clearing it releases a save that is already
    // waiting.
    bool holdSaves = false;
    // When set, only this session's saves are held.
    QString holdOnly;
    // Counts the matching saves that have entered but not yet passed the gate. It drops back to
    // zero before the write itself, so zero alone does not mean that the ranges are on disk.
    int heldSaves = 0;
    int failingSaves = 0; // the next this many saves fail before anything is written

    // The gate is a loop of short awaited sleeps, not a blocking wait, so the event loop keeps
    // running and the test can act while the save hangs. The arguments are taken by value because
    // they must outlive these suspensions.
    QCoro::Task<SessionSpeakerPresentationSnapshot> saveExclusionRanges(SessionExclusionRanges ranges, QString sessionId) override
    {
        using namespace std::chrono_literals;
        // Decided once on entry. Changing holdOnly later affects later saves, not one that is
        // already waiting.
        const bool held = holdOnly.isEmpty() || holdOnly == sessionId;
        if (held)
            ++heldSaves;
        while (holdSaves && held) {
            // The sleep gets a token that is never cancelled, so a viewer that moves on cannot cut
            // the wait short. Only clearing holdSaves ends it.
            auto sleeping = cancellableSleep(5ms, CancellationToken::none());
            co_await std::move(sleeping);
        }
        if (held)
            --heldSaves;
        // Checked after the gate and before the base class is called, so a failing save leaves the
        // stored ranges as they were. It applies to any session, whatever holdOnly says.
        if (failingSaves > 0) {
            --failingSaves;
            throw SessionServiceError(QStringLiteral("The disk is full."));
        }
        auto saving = SessionService::saveExclusionRanges(ranges, sessionId);
        co_return co_await std::move(saving);
    }
};

// The audio builder of the model, run on a worker thread, which a test can hold before it starts
// building. It notes whether it ran on the main thread and whether it was told to stop. A
// stubborn builder keeps waiting when told to stop and then hands back silence, as a worker that
// finishes anyway would: the model must not publish that.
struct HeldAudioBuilder
{
    // The flags and counters are atomic because the test sets and reads them on its own thread
    // while a worker uses them.
    std::atomic<bool> holding{false};
    std::atomic<bool> stubborn{false};
    // Builds now stuck in the hold loop. A test waits for 1 to know that the worker has really
    // started before it interferes.
    std::atomic<int> waiting{0};
    // Goes up at most once per build, however long that build lingers after its cancellation.
    std::atomic<int> toldToStop{0};
    std::atomic<bool> ranOnMainThread{false};
    // Taken when the builder is constructed, so the builder must be created on the test's main
    // thread for the comparison in the worker to mean anything.
    Qt::HANDLE mainThread = QThread::currentThreadId();

    // Gives silence as long as the built active audio. For 60 s with 10-20 s removed that is 50 s
    // of zeros, so only a comparison of the samples, not of their length, can tell it from the
    // right result. The exclusions are left empty because the length is already the shortened one.
    static SessionViewerViewModel::MaterializedAudio silent(const SessionViewerViewModel::MaterializedAudio &built)
    {
        QByteArray zeros(built.activeSamples.size() * qsizetype(sizeof(float)), '\0');
        return SessionViewerViewModel::materializeAudio(zeros, {}, CancellationToken::none());
    }

    // Runs the build on a worker and awaits its future. The shared pointer is copied into the
    // worker's function, so the flags stay alive even if the model that asked for the audio is
    // destroyed during the build.
    static QCoro::Task<SessionViewerViewModel::MaterializedAudio> build(std::shared_ptr<HeldAudioBuilder> builder, QByteArray pcm,
                                                                        SessionExclusionRanges ranges, CancellationToken token)
    {
        using Audio = std::optional<SessionViewerViewModel::MaterializedAudio>;
        QFuture<Audio> future = QtConcurrent::run([builder, pcm = std::move(pcm), ranges, token]() -> Audio {
            if (QThread::currentThreadId() == builder->mainThread)
                builder->ranOnMainThread = true;
            // Remembers that this build has already counted its cancellation, so the check after
            // the loop does not count it again.
            bool stopped = false;
            if (builder->holding) {
                ++builder->waiting;
                // An obedient builder leaves as soon as its token is cancelled. A stubborn one
                // stays until holding is cleared, which lets a test see the cancellation arrive
                // while the result is still to come.
                while (builder->holding && (builder->stubborn || !token.isCancelled())) {
                    if (token.isCancelled() && !stopped) {
                        stopped = true;
                        ++builder->toldToStop;
                    }
                    QThread::msleep(1);
                }
                --builder->waiting;
            }
            // Covers the obedient builder, whose loop ends on cancellation before its body can
            // count it, and a build that was never held.
            if (token.isCancelled() && !stopped)
                ++builder->toldToStop;
            // Built with a token that is never cancelled, so the work always runs to its end.
            // Whether the result is handed over is decided afterwards.
            auto built = SessionViewerViewModel::materializeAudio(pcm, ranges, CancellationToken::none());
            // Must come before the token check, otherwise a cancelled stubborn build would return
            // nothing and the late result would never reach the model.
            if (builder->stubborn)
                return silent(built);
            if (token.isCancelled())
                return std::nullopt;
            return built;
        });
        Audio audio = co_await future;
        // The worker reports cancellation as an empty optional, and it becomes an exception here,
        // in the coroutine that the model awaits.
        if (!audio)
            throw CancellationError();
        co_return std::move(*audio);
    }

    // The returned function holds its own shared pointer, so the caller passes the same pointer
    // the test keeps. The model and the test then work on one set of flags.
    SessionViewerViewModel::AudioMaterializer materializer(std::shared_ptr<HeldAudioBuilder> self)
    {
        return [self](QByteArray pcm, SessionExclusionRanges ranges, CancellationToken token) {
            return build(self, std::move(pcm), std::move(ranges), std::move(token));
        };
    }
};

// The samples of `pcm` (16 kHz) without the stretch from `from` to `to` seconds.
QByteArray without(const QByteArray &pcm, int from, int to)
{
    // At four bytes a sample this is 64000 bytes a second. Cutting 10-20 s keeps the first 640000
    // bytes and everything from byte 1280000 on, so 60 s become 50 s.
    const qsizetype bytesPerSecond = 16000 * qsizetype(sizeof(float));
    return pcm.left(from * bytesPerSecond) + pcm.mid(to * bytesPerSecond);
}

QByteArray bytesOf(const SampleBuffer &samples)
{
    // This constructor copies the bytes, so the result stays valid after the model replaces its
    // samples.
    return QByteArray(reinterpret_cast<const char *>(samples.data()), samples.size() * qsizetype(sizeof(float)));
}

// A 60 s session with audio and four timed segments (2-4, 12-14, 30-35 and 50-54 s), open in
// a viewer model whose window has an undo manager.
class SessionViewerEditsTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        // Comes first because the store below is built from the fixture's index and keys.
        ViewerFixture::SetUp();
        store = std::make_shared<RangeStore>(stores.sessionIndex, keys, nullptr, SessionServiceLocations{}, &notifications);
        // Counts only announcements without an object. A test can therefore post the same
        // notification for one session id without disturbing the count.
        announcements = NotificationCenter::defaultCenter().addObserver(
            NotificationNames::sessionDataDidChange(), nullptr, [this](const Notification &notification) {
                if (!notification.object.isValid())
                    ++posts;
            });
    }

    void TearDown() override
    {
        // The observer captures this fixture, so it is removed before anything is taken down. The
        // model goes next, while the fixture's services still exist.
        NotificationCenter::defaultCenter().removeObserver(announcements);
        model.reset();
        ViewerFixture::TearDown();
    }

    // Initial ranges are written through the fixture's service, not through the store under test,
    // so they are neither held nor made to fail.
    QString addEditableSession(int minuteOfDay, const SessionExclusionRanges &ranges = {})
    {
        const QString id = addSession({spoken(1, 2, 2), spoken(2, 12, 2), spoken(3, 30, 5), spoken(4, 50, 4)}, 60, tone(60),
                                      minuteOfDay);
        if (!ranges.isEmpty())
            awaitTask(service->saveExclusionRanges(ranges, id));
        return id;
    }

    // Replaces the current model with a fresh one, loads the session and then asks for its audio,
    // because the edits need both. The function returns void since the ASSERT macros require it.
    void open(const QString &id, bool withUndo = true)
    {
        model = std::make_unique<SessionViewerViewModel>(store, nullptr, nullptr, nullptr, storedAudio(), memory, nullptr);
        if (withUndo)
            model->setUndoManager(&undo);
        awaitTask(model->loadSessionById(id));
        awaitTask(model->requestAudio());
        ASSERT_TRUE(model->hasAudio());
        ASSERT_TRUE(model->canMutateTimeline());
    }

    SessionExclusionRanges stored(const QString &id) { return awaitTask(service->fetchSpeakerPresentationSnapshot(id)).exclusionRanges; }

    bool settled()
    {
        // Both conditions matter. A model that was cleaned up or shows another session may report
        // no change in progress while its old save is still waiting at the gate. The model must
        // exist when this is called.
        return spinUntil([this] { return !model->isTimelineMutationInProgress() && store->heldSaves == 0; });
    }

    void runUndo()
    {
        // Undo only starts the change and returns, so the outcome can be checked only after the
        // store and the model have settled.
        undo.undo();
        ASSERT_TRUE(settled());
    }
    void runRedo()
    {
        undo.redo();
        ASSERT_TRUE(settled());
    }

    std::shared_ptr<RangeStore> store;
    UndoManager undo;
    std::unique_ptr<SessionViewerViewModel> model;
    NotificationCenter::Token announcements = 0;
    // Announcements seen since the test began. Tests compare it with an earlier value, so that one
    // stored change must add exactly one.
    int posts = 0;
};

// Named after what is removed, while the model's playhead methods are named after what is kept.
// Removing after the playhead therefore calls keepBeforePlayhead.
enum class Edit { removeSelection, trimToSelection, removeAfterPlayhead, removeBeforePlayhead };

QCoro::Task<> perform(SessionViewerViewModel &model, Edit edit)
{
    switch (edit) {
    case Edit::removeSelection:
        return model.removeSelection();
    case Edit::trimToSelection:
        return model.trimToSelection();
    case Edit::removeAfterPlayhead:
        return model.keepBeforePlayhead();
    case Edit::removeBeforePlayhead:
        // Leaves the switch for the return at the end, so the function returns a task on every
        // path.
        break;
    }
    return model.keepAfterPlayhead();
}

} // namespace

TEST_F(SessionViewerEditsTest, EachEditStoresItsRangesAndUndoesAndRedoesThroughTheStore)
{
    struct Case
    {
        const char *what;
        // Exclusions are in seconds of the recording, while the selection and both playhead values
        // are in seconds of the active timeline, which skips the excluded parts.
        SessionExclusionRanges initial;
        Edit edit;
        std::optional<ClosedTimeRange> selection;
        double playhead;
        SessionExclusionRanges expected;
        QString actionName;
        double playheadAfter;
    };
    // In "remove across an exclusion" 10-20 is already gone, so active 8-12 is recording 8-10 plus
    // 20-22. Joined with the old range that gives 8-22. Active playhead 30 was recording 40, and
    // with 14 s now removed before it, it lands on 26.
    const Case cases[] = {
        {"remove 10-20", {}, Edit::removeSelection, ClosedTimeRange{10, 20}, 15, {{10, 20}}, "Remove Selection", 15},
        {"remove before an exclusion", {{10, 20}}, Edit::removeSelection, ClosedTimeRange{5, 8}, 1, {{5, 8}, {10, 20}},
         "Remove Selection", 1},
        {"remove across an exclusion", {{10, 20}}, Edit::removeSelection, ClosedTimeRange{8, 12}, 30, {{8, 22}},
         "Remove Selection", 26},
        {"trim to 10-20", {}, Edit::trimToSelection, ClosedTimeRange{10, 20}, 15, {{0, 10}, {20, 60}}, "Trim to Selection", 5},
        {"trim to a selection from the start", {}, Edit::trimToSelection, ClosedTimeRange{0, 20}, 5, {{20, 60}},
         "Trim to Selection", 5},
        {"remove after the playhead", {}, Edit::removeAfterPlayhead, std::nullopt, 30, {{30, 60}}, "Remove After Playhead", 30},
        {"remove before the playhead", {}, Edit::removeBeforePlayhead, std::nullopt, 30, {{0, 30}}, "Remove Before Playhead", 0},
    };
    int minute = 8 * 60;
    QStringList ids;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The minute goes up for each case, so every session has its own start and all of them can
        // be read again after the library is reopened.
        const QString id = addEditableSession(++minute, c.initial);
        ids.append(id);
        open(id);
        const int postsBefore = posts;
        model->seekPlayback(c.playhead);
        if (c.selection)
            model->selectTimeRange(*c.selection);
        awaitTask(perform(*model, c.edit));

        EXPECT_EQ(stored(id), c.expected) << show(stored(id));
        EXPECT_EQ(model->sourceExclusionRanges(), c.expected);
        EXPECT_FALSE(model->timelineMutationError()) << model->timelineMutationError().value_or(QString()).toStdString();
        EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), c.playheadAfter);
        EXPECT_FALSE(model->timeSelection()) << "the selection belonged to the old timeline";
        EXPECT_EQ(posts, postsBefore + 1);
        EXPECT_EQ(undo.undoMenuItemTitle(), QStringLiteral("Undo ") + c.actionName);
        // One step in every round, because the cleanup at the end of the previous round emptied
        // the shared undo manager.
        EXPECT_EQ(undo.undoCount(), 1);

        runUndo();
        EXPECT_EQ(stored(id), c.initial) << show(stored(id));
        EXPECT_EQ(model->sourceExclusionRanges(), c.initial);
        EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), c.playhead) << "undo puts the playhead back";
        EXPECT_EQ(undo.redoMenuItemTitle(), QStringLiteral("Redo ") + c.actionName);
        EXPECT_EQ(posts, postsBefore + 2);

        runRedo();
        EXPECT_EQ(stored(id), c.expected) << show(stored(id));
        EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), c.playheadAfter);
        EXPECT_EQ(undo.undoCount(), 1);
        EXPECT_EQ(undo.redoCount(), 0);
        EXPECT_EQ(posts, postsBefore + 3);
        model->cleanup();
        EXPECT_EQ(undo.undoCount(), 0) << "a cleaned-up viewer's steps leave the undo manager";
    }

    // What was stored outlives the library being closed and opened again.
    model.reset();
    // The model shares ownership of the store, so both must be let go before the library is
    // closed.
    store.reset();
    closeLibrary();
    openLibrary();
    for (qsizetype i = 0; i < ids.size(); ++i)
        EXPECT_EQ(stored(ids.at(i)), cases[i].expected) << cases[i].what;
}

TEST_F(SessionViewerEditsTest, EditsThatWouldRemoveEverythingOrCannotRunStoreNothing)
{
    const QString id = addEditableSession(9 * 60);
    open(id);
    model->selectTimeRange({0, model->activeDuration()});
    EXPECT_FALSE(model->canApplyTimelineSelectionMutation());
    awaitTask(model->removeSelection());
    EXPECT_EQ(model->timelineMutationError(), QStringLiteral("A session must keep some audio or transcript content."));
    // Cleared so that the check at the end proves the following attempts raise no message of their
    // own.
    model->setTimelineMutationError(std::nullopt);

    // A collapsed selection and a playhead at either end are no edit at all.
    model->selectTimeRange({20, 20});
    awaitTask(model->removeSelection());
    // At 0 keeping what is before would leave nothing and keeping what is after would change
    // nothing; at 60 it is the other way round. All four must pass silently.
    for (const double playhead : {0.0, 60.0}) {
        model->seekPlayback(playhead);
        awaitTask(model->keepBeforePlayhead());
        awaitTask(model->keepAfterPlayhead());
    }
    // The absent timeline file shows that no attempt got as far as saving ranges.
    EXPECT_FALSE(QFileInfo::exists(sessionFile(id, SessionService::timelineFileName())));
    EXPECT_FALSE(model->timelineMutationError());
    EXPECT_EQ(undo.undoCount(), 0);
    EXPECT_EQ(posts, 0);
}

TEST_F(SessionViewerEditsTest, UndoWhileAChangeIsStoredDoesNothingAndKeepsItsStep)
{
    const QString id = addEditableSession(9 * 60);
    open(id);
    model->selectTimeRange({10, 20});
    awaitTask(model->removeSelection());
    ASSERT_EQ(undo.undoCount(), 1);

    store->holdSaves = true;
    model->selectTimeRange({30, 40});
    // Not awaited, since the save cannot finish until the test clears holdSaves further down.
    auto second = model->removeSelection();
    ASSERT_TRUE(spinUntil([&] { return store->heldSaves == 1; }));
    EXPECT_TRUE(model->isTimelineMutationInProgress());
    EXPECT_FALSE(model->canSplitAtPlayhead());
    EXPECT_FALSE(undo.undoAction()->isEnabled());
    undo.undo();
    EXPECT_EQ(undo.undoCount(), 1) << "the step stays on its stack";
    EXPECT_EQ(store->heldSaves, 1) << "and nothing else was stored";

    // A further edit while one is stored is dropped without a message.
    model->seekPlayback(5);
    auto third = model->keepBeforePlayhead();
    store->holdSaves = false;
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->timelineMutationError());
    // The second selection was 30-40 on a timeline that had already lost 10 s, so it is stored as
    // 40-50. Nothing from the third edit appears, which would have cut everything after 5.
    EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}, {40, 50}}));
    EXPECT_EQ(undo.undoCount(), 2);
    EXPECT_TRUE(undo.undoAction()->isEnabled());

    runUndo();
    runUndo();
    EXPECT_TRUE(stored(id).isEmpty());
    EXPECT_EQ(undo.redoCount(), 2);
}

TEST_F(SessionViewerEditsTest, AnEditInAnotherViewerOfTheWindowKeepsItsStepWhileAChangeIsStored)
{
    const QString first = addEditableSession(9 * 60);
    const QString second = addEditableSession(10 * 60);
    open(first);
    store->holdSaves = true;
    // Only the first session's saves wait, so the other viewer can finish its edit through the
    // same store.
    store->holdOnly = first;
    model->selectTimeRange({10, 20});
    auto held = model->removeSelection();
    ASSERT_TRUE(spinUntil([&] { return store->heldSaves == 1; }));

    // The window shows another session meanwhile, whose edit ends before the first one.
    SessionViewerViewModel other(store, nullptr, nullptr, nullptr, storedAudio(), memory, nullptr);
    other.setUndoManager(&undo);
    awaitTask(other.loadSessionById(second));
    awaitTask(other.requestAudio());
    other.selectTimeRange({30, 40});
    awaitTask(other.removeSelection());
    EXPECT_EQ(undo.undoCount(), 1) << "the other viewer's edit is undoable";
    EXPECT_EQ(stored(second), (SessionExclusionRanges{{30, 40}}));

    store->holdSaves = false;
    ASSERT_TRUE(settled());
    EXPECT_EQ(stored(first), (SessionExclusionRanges{{10, 20}}));
    // Steps are stacked in the order in which the edits finish, not in which they began. The held
    // edit of the first session is therefore on top and is undone first.
    ASSERT_EQ(undo.undoCount(), 2);

    // Both are taken back, the later one first.
    runUndo();
    EXPECT_TRUE(stored(first).isEmpty());
    undo.undo();
    // The helper for settling watches only the fixture's model, so the other viewer needs its own
    // wait.
    ASSERT_TRUE(spinUntil([&] { return !other.isTimelineMutationInProgress() && undo.redoCount() == 2; }));
    EXPECT_TRUE(stored(second).isEmpty());
}

TEST_F(SessionViewerEditsTest, AFailedUndoOrRedoIsOfferedAgainWhereItWas)
{
    const QString id = addEditableSession(9 * 60);
    open(id);
    model->selectTimeRange({10, 20});
    awaitTask(model->removeSelection());
    const int postsAfterEdit = posts;

    // Only one save fails, so the same undo can be repeated right after and must then succeed.
    store->failingSaves = 1;
    runUndo();
    EXPECT_EQ(model->timelineMutationError(), QStringLiteral("The disk is full."));
    EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}}));
    EXPECT_EQ(undo.undoCount(), 1);
    EXPECT_EQ(undo.redoCount(), 0);
    EXPECT_EQ(posts, postsAfterEdit) << "nothing was stored, nothing is announced";

    runUndo();
    EXPECT_TRUE(stored(id).isEmpty());
    ASSERT_EQ(undo.redoCount(), 1);

    store->failingSaves = 1;
    runRedo();
    EXPECT_TRUE(stored(id).isEmpty());
    EXPECT_EQ(undo.redoCount(), 1) << "a failed redo stays under Redo";
    EXPECT_EQ(undo.undoCount(), 0) << "and is not offered under Undo";

    runRedo();
    EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}}));
    EXPECT_EQ(undo.undoMenuItemTitle(), QStringLiteral("Undo Remove Selection"));
}

TEST_F(SessionViewerEditsTest, ASessionBeingRecordedIsNotEdited)
{
    const QString id = addEditableSession(9 * 60);
    LibrarySession record = *awaitTask(service->loadSession(id));
    record.isActive = true;
    // Saved before the viewer opens the session, together with the transcript entries it already
    // has. Opening still finds the timeline editable, so the refusal comes when the edit is run.
    awaitTask(service->saveSession(record, awaitTask(service->loadTranscriptEntries(id))));
    open(id);
    model->selectTimeRange({10, 20});
    awaitTask(model->removeSelection());
    ASSERT_TRUE(model->timelineMutationError());
    EXPECT_TRUE(model->timelineMutationError()->contains(QStringLiteral("still being recorded")));
    EXPECT_FALSE(model->isTimelineMutationInProgress());
    EXPECT_EQ(undo.undoCount(), 0);
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(QFileInfo::exists(sessionFile(id, SessionService::timelineFileName())));
}

TEST_F(SessionViewerEditsTest, AChangeStoredAfterTheViewerMovedOnIsAnnouncedButNotUndoable)
{
    const QString id = addEditableSession(9 * 60);
    const QString other = addEditableSession(10 * 60);
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "cleaned up" : "another session loaded");
        open(id);
        store->holdSaves = true;
        model->selectTimeRange({10, 20});
        auto editing = model->removeSelection();
        ASSERT_TRUE(spinUntil([&] { return store->heldSaves == 1; }));
        // Taken while the save is held, so the one further announcement awaited below must come
        // from that save being completed.
        const int postsBefore = posts;
        if (closes)
            model->cleanup();
        else
            awaitTask(model->loadSessionById(other));
        store->holdSaves = false;
        ASSERT_TRUE(spinUntil([&] { return store->heldSaves == 0 && posts == postsBefore + 1; }));
        ASSERT_TRUE(settled());
        EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}})) << "the store made the change";
        EXPECT_EQ(undo.undoCount(), 0) << "the viewer that moved on registers nothing";
        EXPECT_FALSE(model->timelineMutationError());
        EXPECT_TRUE(model->sourceExclusionRanges().isEmpty()) << "nothing was published into the viewer";
        // The change stays stored, so it is cleared for the next round, which opens the same
        // session and expects to start from an uncut timeline.
        awaitTask(service->saveExclusionRanges({}, id));
    }
}

TEST_F(SessionViewerEditsTest, UndoNeverReachesADestroyedViewerAndEditsWorkWithoutAnUndoManager)
{
    const QString id = addEditableSession(9 * 60);
    open(id);
    model->selectTimeRange({10, 20});
    awaitTask(model->removeSelection());
    ASSERT_EQ(undo.undoCount(), 1);
    model.reset();
    EXPECT_EQ(undo.undoCount(), 0);
    EXPECT_FALSE(undo.undoAction()->isEnabled());

    open(id, false);
    const int postsBefore = posts;
    model->selectTimeRange({30, 40});
    awaitTask(model->removeSelection());
    // The edit without an undo manager adds to the one already stored. Active 30-40 lies behind
    // the removed 10-20 and so becomes 40-50 of the recording.
    EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}, {40, 50}}));
    EXPECT_EQ(posts, postsBefore + 1);
    EXPECT_EQ(undo.undoCount(), 0);
}

TEST_F(SessionViewerEditsTest, TheNewTimelinesAudioIsBuiltOffTheMainThreadWhileTheViewerKeepsAnswering)
{
    const QString id = addEditableSession(9 * 60);
    open(id);
    auto builder = std::make_shared<HeldAudioBuilder>();
    // Installed after the session is open, so the builder is held for the edit's audio and not for
    // the first load.
    model->setAudioMaterializer(builder->materializer(builder));
    builder->holding = true;
    model->seekPlayback(35);
    model->selectTimeRange({10, 20});
    const int postsBefore = posts;
    auto editing = model->removeSelection();

    // Stored, and the audio for the new timeline is being built: the event loop runs meanwhile
    // (this wait spins it) and the viewer still shows the old timeline, whole.
    ASSERT_TRUE(spinUntil([&] { return builder->waiting == 1; }));
    // The ranges are on disk before the audio is ready, although the viewer does not show them
    // yet.
    EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}}));
    EXPECT_FALSE(builder->ranOnMainThread);
    EXPECT_TRUE(model->isTimelineMutationInProgress());
    EXPECT_FALSE(undo.undoAction()->isEnabled());
    EXPECT_TRUE(model->sourceExclusionRanges().isEmpty());
    EXPECT_EQ(model->pcmSamples().size(), 60 * kRate);
    // A skip made now counts for the playhead on the new timeline.
    model->seekPlayback(40);

    builder->holding = false;
    ASSERT_TRUE(settled());
    EXPECT_EQ(builder->toldToStop, 0);
    EXPECT_EQ(model->sourceExclusionRanges(), (SessionExclusionRanges{{10, 20}}));
    EXPECT_EQ(bytesOf(model->pcmSamples()), without(tone(60), 10, 20)) << "the active audio is the recording without 10-20 s";
    EXPECT_DOUBLE_EQ(model->playbackEngine()->duration(), 50);
    EXPECT_DOUBLE_EQ(model->timelineEnvelope().duration(), 50);
    // The skip to 40 wins over the earlier 35: recording second 40 less the 10 s removed before it
    // gives 30. Keeping the old position would have given 25.
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 30);
    EXPECT_EQ(undo.undoCount(), 1);
    EXPECT_EQ(posts, postsBefore + 1);

    // Undo builds the old timeline's audio the same way.
    builder->holding = true;
    undo.undo();
    ASSERT_TRUE(spinUntil([&] { return builder->waiting == 1; }));
    // Undo follows the same order as the edit: the store is changed first, and the audio is still
    // being built at this point.
    EXPECT_TRUE(stored(id).isEmpty());
    builder->holding = false;
    ASSERT_TRUE(settled());
    EXPECT_EQ(bytesOf(model->pcmSamples()), tone(60));
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 40);
    EXPECT_FALSE(builder->ranOnMainThread);
}

TEST_F(SessionViewerEditsTest, ASupersededAudioBuildIsToldToStopAndNeverPublished)
{
    enum class Supersession { cleanup, anotherSession, newerSnapshot, destroyed };
    const struct
    {
        const char *what;
        Supersession how;
    } cases[] = {
        {"the viewer is cleaned up", Supersession::cleanup},
        {"another session is loaded", Supersession::anotherSession},
        {"a newer snapshot of the session is read", Supersession::newerSnapshot},
        {"the viewer is destroyed", Supersession::destroyed},
    };
    const QString other = addEditableSession(8 * 60);
    int minute = 9 * 60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round gets a fresh session, because the edit stays stored whatever happens to the
        // viewer.
        const QString id = addEditableSession(++minute);
        open(id);
        auto builder = std::make_shared<HeldAudioBuilder>();
        builder->holding = true;
        // The builder ignores the stop request and delivers silence late, which is the result that
        // must not show up in the viewer.
        builder->stubborn = true;
        model->setAudioMaterializer(builder->materializer(builder));
        model->selectTimeRange({10, 20});
        const int postsBefore = posts;
        auto editing = model->removeSelection();
        ASSERT_TRUE(spinUntil([&] { return builder->waiting == 1; }));

        switch (c.how) {
        case Supersession::cleanup:
            model->cleanup();
            break;
        case Supersession::anotherSession:
            awaitTask(model->loadSessionById(other));
            break;
        case Supersession::newerSnapshot:
            // Carries the session id as its object, so the test's own counter skips it and the
            // count below still measures the edit's announcement.
            NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), id);
            break;
        case Supersession::destroyed:
            model.reset();
            break;
        }
        // Checked while the builder is still held, so the cancellation is seen to come from the
        // supersession and not from the build ending.
        ASSERT_TRUE(spinUntil([&] { return builder->toldToStop == 1; })) << "the build is cancelled";
        builder->holding = false;
        ASSERT_TRUE(spinUntil([&] { return builder->waiting == 0 && posts == postsBefore + 1; }));
        // In the destroyed case there is no model left to ask, and the wait above has to be
        // enough.
        if (model) {
            ASSERT_TRUE(settled());
        }
        EXPECT_EQ(stored(id), (SessionExclusionRanges{{10, 20}})) << "the store made the change";

        switch (c.how) {
        case Supersession::cleanup:
            EXPECT_TRUE(model->sourceExclusionRanges().isEmpty());
            EXPECT_TRUE(model->pcmSamples().isEmpty());
            EXPECT_EQ(undo.undoCount(), 0);
            break;
        case Supersession::anotherSession:
            EXPECT_EQ(model->session()->id, other);
            EXPECT_TRUE(model->sourceExclusionRanges().isEmpty());
            // No audio was requested for the other session, so any samples here would have come
            // from the superseded build.
            EXPECT_TRUE(model->pcmSamples().isEmpty());
            EXPECT_EQ(undo.undoCount(), 0);
            break;
        case Supersession::newerSnapshot:
            // The newer snapshot published the new timeline with audio built from the recording,
            // not the late worker's silence; the edit is still one undoable step.
            EXPECT_EQ(model->sourceExclusionRanges(), (SessionExclusionRanges{{10, 20}}));
            EXPECT_EQ(bytesOf(model->pcmSamples()), without(tone(60), 10, 20));
            EXPECT_EQ(undo.undoCount(), 1);
            break;
        case Supersession::destroyed:
            EXPECT_EQ(undo.undoCount(), 0);
            break;
        }
        if (model)
            model->cleanup();
        model.reset();
    }
}
