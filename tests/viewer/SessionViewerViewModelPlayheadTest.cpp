/*
 * Checks how playback times become the highlighted segment and the set of speaking segments in the
 * viewer model. The fixture loads six segments and calls the playback engine's two handlers
 * directly, so no audio has to play: a tick carries a time into the model, and a jump resets the
 * reading time to 0. Between jumps the reading time only moves forward, so a test that goes back
 * in time has to jump first. The speaking set follows the latest finite tick instead.
 */
#include "ViewerFixture.h"

#include <QSignalSpy>

#include <limits>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

ViewerSegment segmentAt(int id, double start, double duration)
{
    ViewerSegment segment;
    segment.id = id;
    segment.relativeTime = start;
    segment.duration = duration;
    return segment;
}

// Segments: 1 at 2-5 s, 2 at 4-6 s, 3 and 4 both from 8 s (4 is the larger identifier, listed
// first), 5 of no length at 12 s, 6 at 15-20 s.
class SessionViewerPlayheadTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        const QString id = addSession({spoken(1, 2, 3), spoken(2, 4, 2), spoken(4, 8, 1), spoken(3, 8, 2), spoken(5, 12, 0),
                                       spoken(6, 15, 5)});
        model = makeModel(storedAudio());
        awaitTask(model->loadSessionById(id));
        // A count of six shows that loading keeps segment 5, which has no length.
        ASSERT_EQ(model->segments().size(), 6);
    }

    void tick(double time) { model->playbackEngine()->timeTickHandler(time); }
    void jump() { model->playbackEngine()->positionResetHandler(); }

    std::unique_ptr<SessionViewerViewModel> model;
};

} // namespace

TEST(SessionViewerActiveSegmentTest, LatestStartAtOrBeforeTheTimeTiesToTheLargerIdentifier)
{
    const QList<ViewerSegment> segments{segmentAt(1, 2, 3), segmentAt(7, 8, 1), segmentAt(3, 8, 2), segmentAt(5, 12, 0),
                                        segmentAt(5, 12, 4)};
    struct Case
    {
        double time;
        std::optional<int> active;
    };
    // A segment's length plays no part here: at 7.9 s segment 1 is still active although it ended
    // at 5 s. At 8 s segments 7 and 3 start together and the larger identifier, 7, wins.
    for (const Case &c : {Case{0, std::nullopt}, Case{2, 1}, Case{7.9, 1}, Case{8, 7}, Case{11, 7}, Case{12, 5}, Case{100, 5},
                          Case{std::numeric_limits<double>::quiet_NaN(), std::nullopt}})
        EXPECT_EQ(SessionViewerViewModel::activeSegmentId(segments, c.time), c.active) << c.time;
    EXPECT_EQ(SessionViewerViewModel::activeSegmentId({}, 5), std::nullopt);
}

TEST_F(SessionViewerPlayheadTest, TicksMoveTheHighlightAndTheSpeakingSegments)
{
    // A segment speaks from its start up to, but not including, its end: at 5 s segment 1 (2-5 s)
    // is silent and only segment 2 speaks. Segment 5 is highlighted at 12 s, but having no length
    // it does not enter the speaking set.
    struct Case
    {
        double time;
        std::optional<int> active;
        QSet<int> speaking;
    };
    // Each tick comes after a jump, so the reading time is the tick's own.
    for (const Case &c : {Case{1, std::nullopt, {}}, Case{2, 1, {1}}, Case{4.5, 2, {1, 2}}, Case{5, 2, {2}},
                          Case{6.5, 2, {}}, Case{8, 4, {3, 4}}, Case{9, 4, {3}}, Case{12, 5, {}}, Case{16, 6, {6}},
                          Case{20, 6, {}}}) {
        jump();
        tick(c.time);
        EXPECT_EQ(model->activeSegmentId(), c.active) << c.time;
        EXPECT_EQ(model->speakingSegmentIDs(), c.speaking) << c.time;
    }
}

TEST_F(SessionViewerPlayheadTest, TheHighlightNeverRunsBackWithoutAJump)
{
    // The spies are connected after SetUp, so changes made while loading are not counted.
    QSignalSpy activeChanges(model.get(), &SessionViewerViewModel::activeSegmentIdChanged);
    QSignalSpy speakingChanges(model.get(), &SessionViewerViewModel::speakingSegmentIDsChanged);
    tick(16);
    tick(16.5);
    EXPECT_EQ(activeChanges.count(), 1) << "ticks inside one segment notify nobody";
    EXPECT_EQ(speakingChanges.count(), 1);

    tick(4.5);
    EXPECT_EQ(model->activeSegmentId(), 6) << "an earlier tick keeps the furthest position";
    EXPECT_EQ(model->speakingSegmentIDs(), (QSet<int>{1, 2})) << "the speaking set follows the latest tick";
    EXPECT_DOUBLE_EQ(model->readingTime(), 16.5);

    const quint64 revision = model->playbackPositionRevision();
    jump();
    EXPECT_EQ(model->playbackPositionRevision(), revision + 1);
    EXPECT_EQ(model->readingTime(), 0);
    EXPECT_EQ(model->activeSegmentId(), 6) << "a jump alone does not move the highlight";
    // The jump put the reading time back to 0, so 4.5 s is now the furthest position and the
    // highlight can go from 6 back to 2.
    tick(4.5);
    EXPECT_EQ(model->activeSegmentId(), 2);

    const QSet<int> speaking = model->speakingSegmentIDs();
    tick(std::numeric_limits<double>::quiet_NaN());
    // Infinity lies after the last start, so taken as a time it would highlight segment 6.
    tick(std::numeric_limits<double>::infinity());
    EXPECT_EQ(model->activeSegmentId(), 2) << "a time that is not finite changes nothing";
    EXPECT_EQ(model->speakingSegmentIDs(), speaking);
    EXPECT_DOUBLE_EQ(model->readingTime(), 4.5);
}

TEST_F(SessionViewerPlayheadTest, ANewLoadStartsFollowingAfresh)
{
    // Leaves a reading time of 16 s and, with the next line, auto-scroll switched off, so the load
    // has something to reset.
    tick(16);
    model->setAutoScrollEnabled(false);
    const QString other = addSession({spoken(1, 0, 1)}, 10, std::nullopt, 14 * 60);
    awaitTask(model->loadSessionById(other));
    EXPECT_TRUE(model->autoScrollEnabled());
    EXPECT_EQ(model->readingTime(), 0);
    EXPECT_EQ(model->activeSegmentId(), 1) << "the new segments are looked up at once, at the engine's time";
    // At a leftover 16 s segment 1 would still be highlighted but silent, since it ends at 1 s.
    // The speaking set is what shows that the lookup used a time near 0.
    EXPECT_EQ(model->speakingSegmentIDs(), (QSet<int>{1}));
}
