// The speaker timeline driven for real under the offscreen platform over a real encrypted
// library: its lanes and rows, the pointer gesture with synthetic events (drags, clicks, double
// clicks by the events' own time stamps, short bursts), the lanes' accessibility actions, the
// header's isolation and audio controls, and the veil, needle and band in pixels.
#include "ViewerFixture.h"
#include "support/SymbolShapes.h"
#include "support/TestSession.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "core/timeline/SpeakerTimelineLayout.h"
#include "viewer/SpeakerTimelineView.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTest>

#include <stdexcept>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;
using orvella::test::informationShape;
using orvella::test::isBlankShape;
using orvella::test::symbolShape;

namespace {

class SpeakerTimelineViewTest : public orvella::test::ViewerFixture
{
protected:
    void TearDown() override
    {
        timeline.reset();
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ViewerFixture::TearDown();
    }

    // A 100-second session: S1 speaks a 0.2-second burst at 10 s and from 20 to 40 s, S2 from
    // 50 to 70 s; `extraSpeakers` more speakers follow, one second each.
    QString addTalk(bool withAudio, int extraSpeakers = 0)
    {
        QList<TranscriptEntry> entries{spoken(1, 10, 0.2, QStringLiteral("yes"), QStringLiteral("S1")),
                                       spoken(2, 20, 20, QStringLiteral("the budget is settled"), QStringLiteral("S1")),
                                       spoken(3, 50, 20, QStringLiteral("then we agree"), QStringLiteral("S2"))};
        for (int i = 0; i < extraSpeakers; ++i)
            entries.append(spoken(4 + i, 80 + i * 2, 1, QStringLiteral("right"), QStringLiteral("S%1").arg(3 + i)));
        return addSession(entries, 100, withAudio ? std::optional<QByteArray>(tone(100)) : std::nullopt);
    }

    // The timeline 688 points wide: its rows are 664 wide, their tracks 500 (5 points a second
    // over the whole session).
    void open(const QString &id, std::shared_ptr<const AudioPlaybackProviding> provider = nullptr, double detailHeight = 600)
    {
        model = makeModel(provider ? provider : storedAudio());
        model->setAudioMaterializer([](QByteArray pcm, SessionExclusionRanges exclusions,
                                       CancellationToken token) -> QCoro::Task<SessionViewerViewModel::MaterializedAudio> {
            co_return SessionViewerViewModel::materializeAudio(std::move(pcm), exclusions, token);
        });
        awaitTask(model->loadSessionById(id));
        awaitTask(model->requestAudio());
        timeline = std::make_unique<HistoricalSpeakerTimelineView>(model.get(), detailHeight);
        timeline->resize(688, 400);
        timeline->show();
        settle();
    }

    void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    template<typename T = QWidget> T *find(const QString &name) const { return timeline->findChild<T *>(name); }
    SpeakerTimelineTrack *lane(int index) const { return timeline->laneTracks().value(index); }
    double playhead() const { return model->playbackEngine()->currentTime(); }

    static void send(QWidget *target, QEvent::Type type, QPointF position, ulong timestamp)
    {
        const bool move = type == QEvent::MouseMove;
        const bool release = type == QEvent::MouseButtonRelease;
        QMouseEvent event(type, position, target->mapToGlobal(position), move ? Qt::NoButton : Qt::LeftButton,
                          release ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        event.setTimestamp(timestamp);
        QApplication::sendEvent(target, &event);
    }
    static void click(QWidget *target, QPointF position, ulong timestamp)
    {
        send(target, QEvent::MouseButtonPress, position, timestamp);
        send(target, QEvent::MouseButtonRelease, position, timestamp + 40);
    }

    std::unique_ptr<SessionViewerViewModel> model;
    std::unique_ptr<HistoricalSpeakerTimelineView> timeline;
};

} // namespace

TEST_F(SpeakerTimelineViewTest, LanesRulerAndControlsOfTheWholeSession)
{
    open(addTalk(true));
    ASSERT_EQ(timeline->laneTracks().size(), 2);
    EXPECT_EQ(lane(0)->width(), 500);
    EXPECT_EQ(timeline->retainedAudioTrack()->width(), 500) << "the retained-audio row takes the lanes' width";
    EXPECT_EQ(*timeline->canvasWidth(), 500);
    EXPECT_EQ(find(QStringLiteral("timeline-clip-stack"))->height(), 60 + 2 * 24 + 3);
    EXPECT_FALSE(find(QStringLiteral("timeline-empty"))->isVisible());
    EXPECT_EQ(find<QLabel>(QStringLiteral("timeline-visible-range"))->text(), QStringLiteral("0:00 to 1:40"));

    // Zoom controls of the whole session, then of a zoomed window.
    struct Expect
    {
        bool panEarlier, zoomOut, zoomIn, panLater;
    };
    auto enabled = [&] {
        return Expect{find(QStringLiteral("timeline-pan-earlier"))->isEnabled(), find(QStringLiteral("timeline-zoom-out"))->isEnabled(),
                      find(QStringLiteral("timeline-zoom-in"))->isEnabled(), find(QStringLiteral("timeline-pan-later"))->isEnabled()};
    };
    Expect whole = enabled();
    EXPECT_FALSE(whole.panEarlier);
    EXPECT_FALSE(whole.zoomOut);
    EXPECT_TRUE(whole.zoomIn);
    EXPECT_FALSE(whole.panLater);
    auto *zoomIn = find<QToolButton>(QStringLiteral("timeline-zoom-in"));
    EXPECT_EQ(zoomIn->size(), QSize(28, 22));
    EXPECT_EQ(zoomIn->accessibleName(), QStringLiteral("Zoom In"));
    EXPECT_EQ(zoomIn->toolButtonStyle(), Qt::ToolButtonIconOnly);

    model->seekPlayback(30);
    QTest::mouseClick(zoomIn, Qt::LeftButton);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{0, 60, 100}, true}));
    EXPECT_EQ(find<QLabel>(QStringLiteral("timeline-visible-range"))->text(), QStringLiteral("0:00 to 1:00"));
    Expect zoomed = enabled();
    EXPECT_FALSE(zoomed.panEarlier);
    EXPECT_TRUE(zoomed.zoomOut);
    EXPECT_TRUE(zoomed.panLater);
    QTest::mouseClick(find<QToolButton>(QStringLiteral("timeline-pan-later")), Qt::LeftButton);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{40, 100, 100}, false}));
    QTest::mouseClick(find<QToolButton>(QStringLiteral("timeline-zoom-out")), Qt::LeftButton);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{0, 100, 100}, false}));

    // The visible range over the accessibility bus.
    QAccessibleInterface *range = QAccessible::queryAccessibleInterface(find(QStringLiteral("timeline-visible-range")));
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->text(QAccessible::Name), QStringLiteral("Visible time range"));
    EXPECT_EQ(range->text(QAccessible::Value), QStringLiteral("0:00 to 1:40"));
    EXPECT_EQ(range->text(QAccessible::Description), QStringLiteral("0:00 to 1:40"));
}

TEST_F(SpeakerTimelineViewTest, LanesPastTheVisibleCountScrollAndEveryRowKeepsTheirWidth)
{
    // Four lanes; a third of 243 points holds three rows.
    open(addTalk(true, 2), nullptr, 243);
    ASSERT_EQ(timeline->laneTracks().size(), 4);
    EXPECT_EQ(timeline->visibleLaneCount(), 3);
    auto *lanes = find<QScrollArea>(QStringLiteral("timeline-lanes"));
    EXPECT_EQ(lanes->height(), 78);
    EXPECT_EQ(find(QStringLiteral("timeline-clip-stack"))->height(), 138);
    EXPECT_EQ(lanes->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The scroll bar narrows the lanes; the ruler's row, the retained audio and the playhead
    // take the same width so their times line up.
    const int track = lane(0)->width();
    EXPECT_LT(track, 500);
    EXPECT_EQ(timeline->retainedAudioTrack()->width(), track);
    EXPECT_EQ(timeline->playheadClock()->width(), track + 164);
    EXPECT_EQ(find(QStringLiteral("timeline-ruler"))->width(), track + 164);

    // Three lanes in three rows: no scrolling, same heights.
    timeline.reset();
    model.reset();
    open(addTalk(true, 1), nullptr, 243);
    EXPECT_EQ(find<QScrollArea>(QStringLiteral("timeline-lanes"))->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(find(QStringLiteral("timeline-clip-stack"))->height(), 138);
    EXPECT_EQ(lane(0)->width(), 500);
}

TEST_F(SpeakerTimelineViewTest, LaneRowsAreBuiltAsTheyScrollIntoViewAndShowTheTimelineAsItIsThen)
{
    // Nine lanes; a third of 243 points holds three rows. Built: those three and the next one.
    open(addTalk(true, 7), nullptr, 243);
    const QList<SpeakerTimelineLane> lanes = model->speakerTimeline().lanes();
    ASSERT_EQ(lanes.size(), 9);
    auto builtLanes = [&] {
        QList<qsizetype> indices;
        for (SpeakerTimelineTrack *track : timeline->laneTracks())
            indices.append(lanes.indexOf(track->lane()));
        return indices;
    };
    auto nameButton = [&](qsizetype index) -> SpeakerTimelineLaneButton * {
        for (SpeakerTimelineTrack *track : timeline->laneTracks()) {
            if (lanes.indexOf(track->lane()) == index)
                return track->parentWidget()->findChild<SpeakerTimelineLaneButton *>();
        }
        return nullptr;
    };
    EXPECT_EQ(builtLanes(), (QList<qsizetype>{0, 1, 2, 3}));

    // While the last lane is out of view, the window moves, a range and its speaker are selected.
    timeline->setNavigation({{50, 100, 100}, false});
    model->selectTimeRange({60, 70});
    model->selectTimelineSpeaker(lanes.last().identity);
    settle();

    QScrollBar *bar = find<QScrollArea>(QStringLiteral("timeline-lanes"))->verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    EXPECT_EQ(builtLanes(), (QList<qsizetype>{5, 6, 7, 8})) << "rows gone from view are dropped";
    SpeakerTimelineTrack *last = timeline->laneTracks().last();
    const QString name = model->timelineSpeakerName(lanes.last().identity);
    EXPECT_EQ(last->speakerName(), name);
    EXPECT_EQ(last->viewport(), timeline->drawnViewport());
    EXPECT_EQ(last->selection(), (ClosedTimeRange{60, 70}));
    EXPECT_EQ(last->width(), *timeline->canvasWidth());
    EXPECT_TRUE(nameButton(8)->isSelected());
    EXPECT_EQ(nameButton(8)->title(), SpeakerTimelineLabel(name).text());
    // Drawn in the window shown: the lane's one second of speech sits where that window puts it.
    const SpeakerTimelineActivity turn = lanes.last().intervals.first();
    const QImage image = last->grab().toImage();
    const int x = int(last->width() * ((turn.start + turn.end) / 2 - 50) / 50);
    EXPECT_EQ(image.pixelColor(x, last->height() / 2), lanes.last().color.color());

    // Tab walks the lanes in order, each next one scrolled in and built before it is reached.
    bar->setValue(0);
    settle();
    timeline->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(timeline.get()));
    nameButton(0)->setFocus();
    for (qsizetype i = 1; i < lanes.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        ASSERT_NE(nameButton(i), nullptr) << "lane " << i << " not built when Tab reached it";
        EXPECT_EQ(QApplication::focusWidget(), nameButton(i)) << "lane " << i;
    }
}

TEST_F(SpeakerTimelineViewTest, LanesOutOfViewAreReadAndRunOverAccessibilityLikeBuiltOnes)
{
    // Nine lanes, three in view: rows 0-3 are built, 4-8 are not.
    open(addTalk(true, 7), nullptr, 243);
    const QList<SpeakerTimelineLane> lanes = model->speakerTimeline().lanes();
    ASSERT_EQ(lanes.size(), 9);
    QAccessibleInterface *area = QAccessible::queryAccessibleInterface(find(QStringLiteral("timeline-lane-rows")));
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->childCount(), 9) << "every lane, built or not";
    const QStringList trackActions{QStringLiteral("Select Speaker"), QStringLiteral("Set Selection Start"),
                                   QStringLiteral("Set Selection End")};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        QAccessibleInterface *row = area->child(i);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->object(), timeline->laneRow(i));
        EXPECT_EQ(row->object() != nullptr, i <= 3);
        EXPECT_EQ(row->parent(), area);
        EXPECT_EQ(area->indexOfChild(row), i);
        ASSERT_EQ(row->childCount(), 2);
        QAccessibleInterface *button = row->child(0);
        QAccessibleInterface *track = row->child(1);
        ASSERT_TRUE(button && track);
        EXPECT_EQ(button->parent(), row);
        EXPECT_EQ(row->indexOfChild(track), 1);
        const QString name = model->timelineSpeakerName(lanes.at(i).identity);
        EXPECT_EQ(button->role(), QAccessible::Button);
        EXPECT_EQ(button->text(QAccessible::Name), SpeakerTimelineLabel(name).text());
        EXPECT_EQ(button->text(QAccessible::Help), SpeakerTimelineLabel(name).text());
        EXPECT_EQ(button->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        EXPECT_TRUE(button->state().selectable);
        EXPECT_EQ(track->role(), QAccessible::Chart);
        EXPECT_EQ(track->text(QAccessible::Name), name + QStringLiteral(" activity timeline"));
        const QString spoken = i < 2 ? QStringLiteral("0:20") : QStringLiteral("0:01");
        EXPECT_EQ(track->text(QAccessible::Value), spoken);
        EXPECT_EQ(track->text(QAccessible::Description), spoken);
        EXPECT_EQ(track->actionInterface()->actionNames(), trackActions);
        EXPECT_EQ(track->rect().width(), *timeline->canvasWidth()) << "every row takes the lanes' width";
        if (i > 3) {
            EXPECT_TRUE(row->state().offscreen);
            EXPECT_TRUE(track->state().offscreen);
            EXPECT_GT(track->rect().top(), area->child(3)->child(1)->rect().top());
        }
    }

    // "Select Speaker" on the last lane, not built: the lane is selected and scrolled into view.
    QWidget *viewport = find<QScrollArea>(QStringLiteral("timeline-lanes"))->viewport();
    auto inView = [&](int index) {
        QWidget *row = timeline->laneRow(index);
        return row && viewport->rect().contains(QRect(row->mapTo(viewport, QPoint(0, 0)), row->size()));
    };
    QAccessibleInterface *lastTrack = area->child(8)->child(1);
    lastTrack->actionInterface()->doAction(QStringLiteral("Select Speaker"));
    settle();
    EXPECT_EQ(model->selectedTimelineSpeaker(), lanes.at(8).identity);
    EXPECT_TRUE(inView(8));
    EXPECT_EQ(area->child(8)->object(), timeline->laneRow(8));
    EXPECT_TRUE(area->child(8)->child(0)->state().selected);

    // The first lane's name, pressed while its row is gone, selects that lane and brings it back.
    ASSERT_EQ(timeline->laneRow(0), nullptr);
    QAccessibleInterface *firstButton = area->child(0)->child(0);
    EXPECT_FALSE(firstButton->state().selected);
    EXPECT_TRUE(firstButton->state().offscreen);
    firstButton->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(model->selectedTimelineSpeaker(), lanes.at(0).identity);
    EXPECT_TRUE(inView(0));

    // The selection bounds from a lane out of view run at the playhead; the element a screen
    // reader holds keeps working once the row it stood for is built.
    ASSERT_EQ(timeline->laneRow(8), nullptr);
    QAccessibleActionInterface *unbuilt = area->child(8)->child(1)->actionInterface();
    model->seekPlayback(30);
    unbuilt->doAction(QStringLiteral("Set Selection Start"));
    settle();
    ASSERT_NE(timeline->laneRow(8), nullptr);
    model->seekPlayback(45);
    unbuilt->doAction(QStringLiteral("Set Selection End"));
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{30, 45}));
}

TEST_F(SpeakerTimelineViewTest, DragSelectsFromTheAnchorAndShortMovesAreClicksThatSeek)
{
    open(addTalk(true));
    SpeakerTimelineTrack *track = lane(1);
    ASSERT_NE(track, nullptr);

    // Press at 20 s, drag to 50 s, then back past the anchor to 10 s.
    send(track, QEvent::MouseButtonPress, {100, 12}, 1000);
    send(track, QEvent::MouseMove, {250, 12}, 1010);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{20, 50}));
    send(track, QEvent::MouseMove, {50, 12}, 1020);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{10, 20}));
    send(track, QEvent::MouseButtonRelease, {50, 12}, 1030);
    EXPECT_FALSE(timeline->dragStartTime().has_value());
    EXPECT_EQ(playhead(), 0) << "a drag never seeks";

    // On the retained audio, 2 points of movement is a click where it ends.
    SpeakerTimelineTrack *retained = timeline->retainedAudioTrack();
    send(retained, QEvent::MouseButtonPress, {100, 20}, 5000);
    send(retained, QEvent::MouseMove, {102, 20}, 5010);
    send(retained, QEvent::MouseButtonRelease, {102, 20}, 5020);
    EXPECT_NEAR(playhead(), 20.4, 1e-6);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{10, 20})) << "a click selects nothing";

    // 60 points down and 1 across is a click too.
    send(track, QEvent::MouseButtonPress, {300, 0}, 9000);
    send(track, QEvent::MouseMove, {301, 60}, 9010);
    send(track, QEvent::MouseButtonRelease, {301, 60}, 9020);
    EXPECT_NEAR(playhead(), 60.2, 1e-6);

    // A drag out and back within 3 points: the range made while moving stays, and it seeks.
    send(track, QEvent::MouseButtonPress, {200, 12}, 13000);
    send(track, QEvent::MouseMove, {240, 12}, 13010);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{40, 48}));
    send(track, QEvent::MouseMove, {201, 12}, 13020);
    send(track, QEvent::MouseButtonRelease, {201, 12}, 13030);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{40, 48}));
    EXPECT_NEAR(playhead(), 40.2, 1e-6);

    // Beyond the track's edges: the window's start and end.
    send(track, QEvent::MouseButtonPress, {100, 12}, 17000);
    send(track, QEvent::MouseMove, {-80, 12}, 17010);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{0, 20}));
    send(track, QEvent::MouseMove, {900, 12}, 17020);
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{20, 100}));
    send(track, QEvent::MouseButtonRelease, {900, 12}, 17030);
}

TEST_F(SpeakerTimelineViewTest, ClicksOnAShortBurstSeekToItsMiddleOnLanesOnly)
{
    open(addTalk(true));
    // S1's 0.2-second burst at 10 s is 1 point wide at x = 50.5; 5 points off still hits it.
    click(lane(0), {55.5, 12}, 1000);
    EXPECT_NEAR(playhead(), 10.1, 1e-6);
    // The retained-audio row never uses the burst test.
    click(timeline->retainedAudioTrack(), {55.5, 20}, 5000);
    EXPECT_NEAR(playhead(), 11.1, 1e-6);
}

TEST_F(SpeakerTimelineViewTest, DoubleClicksAreToldByTheEventsOwnTimeStampsAcrossTracks)
{
    open(addTalk(true));
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();

    // Too slow: two seeks, no zoom.
    click(lane(0), {250, 12}, 10000);
    click(lane(1), {250, 12}, ulong(10000 + interval + 100));
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{0, 100, 100}, false}));

    // A later event with an earlier time stamp is no double click either.
    click(lane(1), {250, 12}, 9000);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{0, 100, 100}, false}));

    // Two clicks on different tracks within the interval: seeks, then a minute around the time.
    click(lane(0), {100, 12}, 20000);
    EXPECT_NEAR(playhead(), 20, 1e-6);
    click(timeline->retainedAudioTrack(), {250, 20}, ulong(20000 + interval / 2));
    EXPECT_NEAR(playhead(), 50, 1e-6);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{20, 80, 100}, true}));

    // Zoomed in, a double click only seeks (at the window's middle, so following keeps it).
    click(lane(0), {250, 12}, 30000);
    click(lane(0), {250, 12}, ulong(30000 + interval / 2));
    EXPECT_NEAR(playhead(), 50, 1e-6);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{20, 80, 100}, true}));
    // A click elsewhere seeks there, and following centres the window on it.
    click(lane(0), {100, 12}, 40000);
    EXPECT_NEAR(playhead(), 32, 1e-6);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{2, 62, 100}, true}));
    model->seekPlayback(60);
    EXPECT_EQ(timeline->navigation(), (SpeakerTimelineNavigation{{30, 90, 100}, true}));
}

TEST_F(SpeakerTimelineViewTest, LaneActionsRunOverAccessibility)
{
    open(addTalk(true));
    SpeakerTimelineTrack *track = lane(0);
    QAccessibleInterface *lane = QAccessible::queryAccessibleInterface(track);
    ASSERT_NE(lane, nullptr);
    const QString name = model->timelineSpeakerName(track->lane().identity);
    EXPECT_EQ(lane->text(QAccessible::Name), name + QStringLiteral(" activity timeline"));
    EXPECT_EQ(lane->text(QAccessible::Value), QStringLiteral("0:20")) << "20.2 seconds of speech";
    EXPECT_EQ(lane->text(QAccessible::Description), QStringLiteral("0:20"));
    QAccessibleActionInterface *actions = lane->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(),
              (QStringList{QStringLiteral("Select Speaker"), QStringLiteral("Set Selection Start"), QStringLiteral("Set Selection End")}));

    actions->doAction(QStringLiteral("Select Speaker"));
    EXPECT_EQ(model->selectedTimelineSpeaker(), track->lane().identity);
    auto *button = timeline->findChildren<SpeakerTimelineLaneButton *>().value(0);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isSelected());
    EXPECT_EQ(button->accessibleName(), core::SpeakerTimelineLabel(name).text());
    QAccessibleInterface *nameButton = QAccessible::queryAccessibleInterface(button);
    EXPECT_EQ(nameButton->role(), QAccessible::Button);
    EXPECT_TRUE(nameButton->state().selected);
    // Pressing the selected lane's name keeps it selected.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(model->selectedTimelineSpeaker(), track->lane().identity);
    EXPECT_TRUE(button->isSelected());

    model->seekPlayback(30);
    actions->doAction(QStringLiteral("Set Selection Start"));
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{30, 100}));
    model->seekPlayback(45);
    actions->doAction(QStringLiteral("Set Selection End"));
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{30, 45}));
    EXPECT_FALSE(model->selectedTimelineSpeaker()) << "a time selection ends the speaker's";
    EXPECT_FALSE(button->isSelected());
    EXPECT_FALSE(nameButton->state().selected);
    // The other lane's name, pressed over the bus, selects that lane.
    auto *other = timeline->findChildren<SpeakerTimelineLaneButton *>().value(1);
    QAccessible::queryAccessibleInterface(other)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(model->selectedTimelineSpeaker(), timeline->laneTracks().value(1)->lane().identity);
}

TEST_F(SpeakerTimelineViewTest, LaneNamesAreShownAsTheyAreWithPlainTooltips)
{
    const QString id = addSession({spoken(1, 10, 5, QStringLiteral("hello"), QStringLiteral("<b>R&D</b>"))}, 100, tone(100));
    open(id);
    auto *button = timeline->findChildren<SpeakerTimelineLaneButton *>().value(0);
    ASSERT_NE(button, nullptr);
    const QString name = model->timelineSpeakerName(lane(0)->lane().identity);
    ASSERT_TRUE(name.contains(QStringLiteral("R&D")));
    EXPECT_EQ(button->title(), name);
    EXPECT_EQ(button->text(), QString(name).replace(QStringLiteral("&"), QStringLiteral("&&"))) << "no mnemonic";
    EXPECT_TRUE(button->toolTip().contains(name.toHtmlEscaped())) << button->toolTip().toStdString();
    EXPECT_FALSE(button->toolTip().contains(QStringLiteral("<b>"))) << "markup in a name is shown, not applied";
}

TEST_F(SpeakerTimelineViewTest, IsolationButtonFollowsTheSelectedAndIsolatedSpeaker)
{
    open(addTalk(true));
    auto *isolation = find<QToolButton>(QStringLiteral("timeline-isolation"));
    ASSERT_NE(isolation, nullptr);
    EXPECT_FALSE(isolation->isVisible()) << "nothing selected, nothing isolated";
    model->selectTimelineSpeaker(lane(0)->lane().identity);
    ASSERT_TRUE(isolation->isVisible());
    EXPECT_EQ(isolation->text(), QStringLiteral("Isolate Speaker"));
    EXPECT_TRUE(isolation->isEnabled());
    QTest::mouseClick(isolation, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return model->isolatedTimelineSpeaker().has_value() && !model->isPlaybackMixTransitioning(); }));
    EXPECT_EQ(isolation->text(), QStringLiteral("Play All Speakers"));
    // The selection cleared, the isolation stays and can be ended.
    model->selectTimeRange({1, 2});
    EXPECT_TRUE(isolation->isVisible());
    QTest::mouseClick(isolation, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !model->isolatedTimelineSpeaker() && !model->isPlaybackMixTransitioning(); }));
    EXPECT_FALSE(isolation->isVisible());
}

TEST_F(SpeakerTimelineViewTest, AudioStatesShowALabelOrRetry)
{
    // No audio kept: the label, no action.
    open(addTalk(false));
    auto *label = find<QLabel>(QStringLiteral("timeline-audio-state"));
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("Audio not retained"));
    EXPECT_FALSE(find(QStringLiteral("timeline-audio-retry"))->isVisible());
    // Lanes without audio still show the timeline.
    EXPECT_TRUE(find(QStringLiteral("timeline-clip-stack"))->isVisible());
    timeline.reset();
    model.reset();

    // A failed retrieval offers Retry, which fetches again.
    auto provider = std::make_shared<orvella::test::ScriptedAudioPlaybackProvider>(storedAudio());
    provider->failWith = [] { throw std::runtime_error("disk went away"); };
    open(addTalk(true), provider);
    ASSERT_EQ(model->audioState().kind(), SessionViewerViewModel::AudioState::Kind::failed);
    auto *retry = find<QPushButton>(QStringLiteral("timeline-audio-retry"));
    ASSERT_TRUE(retry->isVisible());
    EXPECT_FALSE(find(QStringLiteral("timeline-audio-state"))->isVisible());
    provider->failWith = nullptr;
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return model->audioState().isReady(); }));
    EXPECT_FALSE(retry->isVisible());
}

TEST_F(SpeakerTimelineViewTest, NoLanesAndNoAudioShowNoSpeakerTiming)
{
    open(addSession({}, 0));
    EXPECT_TRUE(find(QStringLiteral("timeline-empty"))->isVisible());
    EXPECT_GE(find(QStringLiteral("timeline-empty"))->height(), 48);
    EXPECT_FALSE(find(QStringLiteral("timeline-clip-stack"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("timeline-zoom-controls"))->isVisible()) << "no duration, no zoom";
    EXPECT_TRUE(find(QStringLiteral("timeline-title"))->isVisible());
}

TEST_F(SpeakerTimelineViewTest, VeilNeedleAndBandInPixels)
{
    open(addTalk(true));
    SpeakerTimelinePlayheadClock *clock = timeline->playheadClock();
    ASSERT_EQ(clock->width(), 664);
    model->seekPlayback(50);
    ASSERT_EQ(clock->shownTime(), 50);
    // A tick repaints only the needle's places and the veil's moved edge.
    EXPECT_LT(clock->lastDirtyRegion().boundingRect().width(), 300);

    auto render = [&](bool dark) {
        QPalette palette = clock->palette();
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
        clock->setPalette(palette);
        QImage image(clock->size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        clock->render(&image);
        return image;
    };
    for (const auto &[dark, alpha] : {std::pair{false, 0.16}, std::pair{true, 0.42}}) {
        const QImage image = render(dark);
        const QColor veil = image.pixelColor(300, 80);
        EXPECT_NEAR(veil.red(), 255 * (1 - alpha), 1.5) << (dark ? "dark" : "light");
        EXPECT_EQ(image.pixelColor(500, 80), QColor(Qt::white)) << "nothing past the playhead";
        EXPECT_EQ(image.pixelColor(300, 10), QColor(Qt::white)) << "the veil starts below the ruler";
        const QColor needle = image.pixelColor(410, 60);
        EXPECT_EQ(needle.red(), 255);
        EXPECT_NEAR(needle.green(), 59, 1);
        EXPECT_NEAR(needle.blue(), 48, 1);
    }

    // A selection of 40...40.05 s is a band 1 point wide around x = 200.125.
    SpeakerTimelineTrack *track = lane(0);
    const QImage before = track->grab().toImage();
    model->selectTimeRange({40, 40.05});
    settle();
    const QImage after = track->grab().toImage();
    EXPECT_NE(after.pixel(200, 2), before.pixel(200, 2)) << "the band's pixel";
    EXPECT_EQ(after.pixel(198, 2), before.pixel(198, 2));
    EXPECT_EQ(after.pixel(202, 2), before.pixel(202, 2));
}

TEST_F(SpeakerTimelineViewTest, LanesAreDrawnOnceForAWindowAndAgainWhenItMoves)
{
    open(addTalk(true));
    SpeakerTimelineTrack *track = lane(0);
    (void)track->grab();
    const int drawn = track->contentRenderCount();
    // Ticks and selections reuse the drawing.
    model->seekPlayback(30);
    model->selectTimeRange({10, 20});
    (void)track->grab();
    EXPECT_EQ(track->contentRenderCount(), drawn);
    // A new window draws anew.
    timeline->setNavigation({{0, 50, 100}, false});
    (void)track->grab();
    EXPECT_EQ(track->contentRenderCount(), drawn + 1);
}

TEST_F(SpeakerTimelineViewTest, SpeechDenserThanTheTrackIsDrawnAsOneStretch)
{
    // S1 speaks sixty bursts of 0.1 s, one every 0.15 s from 20 s (at 5 points a second: bars
    // of one point, each over the one before), then from 60 to 80 s in one turn.
    QList<TranscriptEntry> entries;
    for (int i = 0; i < 60; ++i)
        entries.append(spoken(i + 1, 20 + 0.15 * i, 0.1, QStringLiteral("yes"), QStringLiteral("S1")));
    entries.append(spoken(61, 60, 20, QStringLiteral("and so we go on"), QStringLiteral("S1")));
    open(addSession(entries, 100, tone(100)));
    SpeakerTimelineTrack *track = lane(0);
    ASSERT_EQ(track->lane().intervals.size(), 61);
    const std::optional<QRectF> turn = speakertimeline::activityBar({60, 80}, track->viewport(), QSizeF(track->size()));
    ASSERT_TRUE(turn);
    const QImage image = track->grab().toImage();
    // Inside the bursts (24 s) the stretch looks as the long turn does (70 s): its colour, and
    // its highlight along the top drawn once, not once a burst.
    const int dense = int(track->width() * 24 / 100);
    const int inTurn = int(track->width() * 70 / 100);
    for (const int y : {int(turn->top()), int(turn->center().y())}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(image.pixelColor(dense, y), image.pixelColor(inTurn, y));
    }
    // Between the bursts and the turn the track shows no speech.
    EXPECT_NE(image.pixelColor(int(track->width() * 45 / 100), int(turn->center().y())), image.pixelColor(inTurn, int(turn->center().y())));
}

TEST_F(SpeakerTimelineViewTest, ZoomAndPanButtonsShowSymbolsOfTheirOwn)
{
    open(addTalk(true));
    // Icon-only buttons: each symbol is all they show, so it must be there and say which.
    const char *names[] = {"timeline-pan-earlier", "timeline-zoom-out", "timeline-zoom-in", "timeline-pan-later"};
    QList<QImage> shapes;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        auto *button = find<QToolButton>(QLatin1String(name));
        ASSERT_NE(button, nullptr);
        const QImage shape = symbolShape(button->icon(), button->iconSize().height());
        ASSERT_FALSE(shape.isNull());
        EXPECT_FALSE(isBlankShape(shape));
        EXPECT_NE(shape, informationShape(shape.height()));
        for (const QImage &other : shapes)
            EXPECT_NE(shape, other);
        shapes.append(shape);
    }
}
