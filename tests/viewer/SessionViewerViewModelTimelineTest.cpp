/*
 * Checks the editing timeline of the viewer model: selecting by time or by transcript, moving
 * selection ends to the playhead, and deciding when edits and splits are allowed. Times in the
 * selection and playhead tests are those of the active timeline, which is the recording with the
 * excluded ranges taken out. The fixture loads a 50 s session without exclusions, so both
 * timelines agree until the last test stores some. That test announces the change and waits for
 * the model to rebuild its segments and samples.
 */
#include "ViewerFixture.h"

#include <QSignalSpy>

#include <limits>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Turns an optional range into text for failure messages, with "none" for no selection.
std::string show(const std::optional<ClosedTimeRange> &range)
{
    return range ? std::to_string(range->lower) + "..." + std::to_string(range->upper) : std::string("none");
}

// A 50 s session with audio and three segments: 2-4 s, 10-12 s and 30-35 s.
class SessionViewerTimelineTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        sessionId = addSession({spoken(1, 2, 2), spoken(2, 10, 2), spoken(3, 30, 5)}, 50, tone(50));
        model = makeModel(storedAudio());
        awaitTask(model->loadSessionById(sessionId));
        awaitTask(model->requestAudio());
        ASSERT_TRUE(model->hasAudio());
        ASSERT_DOUBLE_EQ(model->activeDuration(), 50);
    }

    QList<int> selectedIds() const
    {
        QList<int> ids(model->selection()->selectedIDs().begin(), model->selection()->selectedIDs().end());
        // Sorted, so the result can be compared with a list whatever order the selection hands its
        // identifiers out in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    QString sessionId;
    std::unique_ptr<SessionViewerViewModel> model;
};

} // namespace

TEST_F(SessionViewerTimelineTest, TimeRangeSelectionIsClampedAndSelectsOverlappingSegments)
{
    struct Case
    {
        ClosedTimeRange range;
        ClosedTimeRange selected;
        QList<int> segments;
    };
    // Ranges are clamped to 0-50 s, so 60-70 collapses to the empty range at 50, and the reversed
    // 20...8 becomes 20...20. Touching is not overlapping: 12-20 misses segment 2, which ends at
    // 12, while 11.9-20 takes it.
    for (const Case &c : {Case{{-5, 1000}, {0, 50}, {1, 2, 3}}, Case{{60, 70}, {50, 50}, {}}, Case{{12, 20}, {12, 20}, {}},
                          Case{{5, 10}, {5, 10}, {}}, Case{{11.9, 20}, {11.9, 20}, {2}}, Case{{3, 31}, {3, 31}, {1, 2, 3}},
                          Case{{20, 8}, {20, 20}, {}}}) {
        // A speaker is picked anew for each case, so the check that it has been cleared does not
        // pass merely because none was set.
        model->selectTimelineSpeaker(SpeakerTimelineIdentity::localUser());
        model->selectTimeRange(c.range);
        EXPECT_EQ(model->timeSelection(), c.selected) << c.range.lower << "..." << c.range.upper;
        EXPECT_EQ(selectedIds(), c.segments) << c.range.lower << "..." << c.range.upper;
        EXPECT_FALSE(model->selectedTimelineSpeaker()) << "a time selection replaces a speaker pick";
    }
    // Sets a known selection first, to show that a refused range leaves the old one in place and
    // does not clear it.
    model->selectTimeRange({2, 4});
    for (const ClosedTimeRange bad : {ClosedTimeRange{kNotANumber, 3}, ClosedTimeRange{1, kInfinity}}) {
        model->selectTimeRange(bad);
        EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{2, 4})) << "a range that is not finite is ignored";
    }
}

TEST_F(SessionViewerTimelineTest, TranscriptSelectionSetsTheTimeSelectionToItsSpan)
{
    QSignalSpy selectionChanges(model.get(), &SessionViewerViewModel::timeSelectionChanged);
    // The span runs from the start of segment 1 at 2 s to the end of segment 3 at 30 + 5 = 35 s.
    // Segment 2 lies inside it but is not added to the selected identifiers.
    model->selectTranscriptSegments({3, 1, 99});
    EXPECT_EQ(selectedIds(), (QList<int>{1, 3})) << "identifiers of no loaded segment are dropped";
    EXPECT_EQ(model->timeSelection(), (ClosedTimeRange{2, 35}));
    model->selectTranscriptSegments({1, 3});
    EXPECT_EQ(selectionChanges.count(), 1) << "an equal selection notifies nobody";
    // A set of unknown identifiers acts like an empty one: both clear the segments and the time
    // selection.
    for (const QSet<int> &none : {QSet<int>{}, QSet<int>{42}}) {
        model->selectTranscriptSegments(none);
        EXPECT_TRUE(model->selection()->isEmpty());
        EXPECT_FALSE(model->timeSelection());
    }
}

TEST_F(SessionViewerTimelineTest, SelectionEndsAtThePlayhead)
{
    struct Case
    {
        std::optional<ClosedTimeRange> before;
        bool setsStart;
        double playhead;
        ClosedTimeRange after;
    };
    // With no selection the missing end is taken from the timeline: an end at 7 gives 0-7 and a
    // start at 7 gives 7-50. A start moved past the old end pulls that end along, so 10-20 with a
    // start at 25 becomes 25-25, and an end at 5 gives 5-5 in the same way.
    for (const Case &c : {Case{std::nullopt, false, 7, {0, 7}}, Case{std::nullopt, true, 7, {7, 50}},
                          Case{ClosedTimeRange{10, 20}, true, 25, {25, 25}}, Case{ClosedTimeRange{10, 20}, false, 5, {5, 5}},
                          Case{ClosedTimeRange{10, 20}, true, 12, {12, 20}}, Case{ClosedTimeRange{10, 20}, false, 40, {10, 40}}}) {
        // The cases share one model, so each sets its own starting state; the empty transcript
        // selection removes the time selection left by the case before.
        if (c.before)
            model->selectTimeRange(*c.before);
        else
            model->selectTranscriptSegments({});
        model->seekPlayback(c.playhead);
        // Makes sure the seek arrived, since the selection end is taken from the engine's current
        // time.
        ASSERT_DOUBLE_EQ(model->playbackEngine()->currentTime(), c.playhead);
        if (c.setsStart)
            model->setSelectionStartAtPlayhead();
        else
            model->setSelectionEndAtPlayhead();
        EXPECT_EQ(model->timeSelection(), c.after) << show(c.before) << (c.setsStart ? " start at " : " end at ") << c.playhead;
    }
}

TEST_F(SessionViewerTimelineTest, OnlyAPartialNonEmptySelectionCanBeEdited)
{
    struct Case
    {
        ClosedTimeRange selection;
        bool valid;
        bool applicable;
    };
    // Selecting all of 0-50 s is valid but cannot be applied, since an edit needs a part that is
    // neither empty nor the whole timeline. The last case shows that a length of 0.001 s is
    // enough.
    for (const Case &c : {Case{{0, 50}, true, false}, Case{{0, 20}, true, true}, Case{{10, 50}, true, true},
                          Case{{20, 20}, false, false}, Case{{49.999, 50}, true, true}}) {
        model->selectTimeRange(c.selection);
        EXPECT_EQ(model->validTimelineSelection().has_value(), c.valid) << show(c.selection);
        EXPECT_EQ(model->canApplyTimelineSelectionMutation(), c.applicable) << show(c.selection);
    }
    model->selectTranscriptSegments({});
    EXPECT_FALSE(model->validTimelineSelection());
}

TEST_F(SessionViewerTimelineTest, SplitNeedsThePlayheadStrictlyInsideTheActiveTimeline)
{
    EXPECT_TRUE(model->canMutateTimeline());
    struct Case
    {
        double playhead;
        bool canSplit;
    };
    // At 0 s or 50 s one of the two parts would be empty, so both ends are excluded.
    for (const Case &c : {Case{0, false}, Case{0.001, true}, Case{25, true}, Case{50, false}}) {
        model->seekPlayback(c.playhead);
        EXPECT_EQ(model->canSplitAtPlayhead(), c.canSplit) << c.playhead;
    }
    // Ticks go to the handler directly, which lets the test report a time that is not a number, or
    // 60 s on a 50 s timeline.
    model->playbackEngine()->timeTickHandler(kNotANumber);
    EXPECT_FALSE(model->canSplitAtPlayhead()) << "a playhead that is not a number";
    model->playbackEngine()->timeTickHandler(60);
    EXPECT_FALSE(model->canSplitAtPlayhead());
}

TEST_F(SessionViewerTimelineTest, WordTimingDecidesWhetherTheTimelineCanBeEdited)
{
    struct Case
    {
        const char *name;
        // Entries are built by a function, so each case makes its own list when its turn comes.
        std::function<QList<TranscriptEntry>()> entries;
        bool withAudio;
        bool editable;
    };
    // An entry of white space without words has no speech to time, so it does not block editing.
    // The cases below show that such a session then needs audio to be editable.
    auto blank = [] {
        TranscriptEntry e = spoken(1, 1, 1, QStringLiteral("  \n"));
        e.words.clear();
        return QList<TranscriptEntry>{e};
    };
    auto withoutSource = [] {
        TranscriptEntry e = spoken(1, 1, 1);
        e.source.reset();
        e.words.clear();
        return QList<TranscriptEntry>{e};
    };
    // Leaves the first entry sound and changes only the second, so one bad word is shown to rule
    // out edits for the whole session. The change is captured by value because the inner function
    // runs later, in the loop.
    auto damaged = [](std::function<void(TranscriptEntry &)> change) {
        return [change] {
            QList<TranscriptEntry> entries{spoken(1, 1, 2, QStringLiteral("one two")), spoken(2, 5, 2, QStringLiteral("three four"))};
            change(entries[1]);
            return entries;
        };
    };
    const QList<Case> cases{
        {"complete", [] { return QList<TranscriptEntry>{spoken(1, 1, 2, QStringLiteral("one two"))}; }, false, true},
        {"only blank entries, with audio", blank, true, true},
        {"only blank entries, without audio", blank, false, false},
        {"only entries without a source, with audio", withoutSource, true, true},
        {"an empty word", damaged([](TranscriptEntry &e) { e.words[1].text = QStringLiteral(" "); }), true, false},
        {"a word ending after the recording", damaged([](TranscriptEntry &e) { e.words[1].end = 61; }), true, false},
        {"a word starting before the previous one", damaged([](TranscriptEntry &e) { e.words[1].start = 4.5; }), true, false},
        {"a word starting after it ends", damaged([](TranscriptEntry &e) { e.words[0].end = 4; }), true, false},
        {"a word time that is not a number", damaged([](TranscriptEntry &e) { e.words[0].start = kNotANumber; }), true, false},
        {"no words", damaged([](TranscriptEntry &e) { e.words.clear(); }), true, false},
    };
    // Raised before use, so the first session gets minute 721 and no two cases share one.
    int minute = 12 * 60;
    for (const Case &c : cases) {
        const QString id = addSession(c.entries(), 60, c.withAudio ? std::optional<QByteArray>(tone(2)) : std::nullopt, ++minute);
        const auto viewer = makeModel(storedAudio());
        awaitTask(viewer->loadSessionById(id));
        awaitTask(viewer->requestAudio());
        EXPECT_EQ(viewer->canMutateTimeline(), c.editable) << c.name;
        // The help text appears exactly when editing is not possible, so the user is told why.
        EXPECT_EQ(viewer->timelineMutationHelp().has_value(), !c.editable) << c.name;
        if (!c.editable) {
            EXPECT_EQ(viewer->timelineMutationHelp(),
                      QStringLiteral("This session can be selected and played, but it does not have complete word timing "
                                     "for timeline edits."));
        }
    }
}

TEST_F(SessionViewerTimelineTest, ActiveTimelineFollowsTheStoredExclusions)
{
    // The edits are written directly to storage, so the model learns of them only through the
    // notification on the next line.
    writeTimelineEdits(sessionId, R"({"version":1,"exclusionRanges":[[10,20]]})");
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), sessionId);
    ASSERT_TRUE(spinUntil([&] { return !model->sourceExclusionRanges().isEmpty(); }));
    EXPECT_DOUBLE_EQ(model->activeDuration(), 40);
    EXPECT_DOUBLE_EQ(model->sourceTime(9.5), 9.5);
    // The point where the cut begins maps to the moment after it: 10 becomes 20, and 12 becomes
    // 22. Times outside the 40 s active timeline are clamped first, so 80 counts as 40 and maps to
    // 50.
    EXPECT_DOUBLE_EQ(model->sourceTime(10), 20);
    EXPECT_DOUBLE_EQ(model->sourceTime(12), 22);
    EXPECT_DOUBLE_EQ(model->sourceTime(80), 50);
    EXPECT_DOUBLE_EQ(model->sourceTime(-3), 0);
    ASSERT_EQ(model->segments().size(), 2) << "the segment at 10-12 s is cut out";
    // Segment 3 starts at 30 s in the recording; the 10 s cut before it moves it to 20 s.
    EXPECT_DOUBLE_EQ(model->segments()[1].relativeTime, 20);
    EXPECT_EQ(model->pcmSamples().size(), 40 * kRate) << "the rebuilt active audio";
    // The active samples are separate storage, so cutting them leaves the full recording available
    // for the next change of exclusions.
    EXPECT_FALSE(model->pcmSamples().sharesStorageWith(model->sourcePCMSamples()));
    EXPECT_EQ(model->audioState(), SessionViewerViewModel::AudioState::ready());
    EXPECT_DOUBLE_EQ(model->timelineEnvelope().duration(), 40);
    // Active sample 10 s is source sample 20 s.
    EXPECT_EQ(model->pcmSamples()[10 * kRate + 5], model->sourcePCMSamples()[20 * kRate + 5]);

    // Exclusions that cover the whole recording leave nothing to play.
    writeTimelineEdits(sessionId, R"({"version":1,"exclusionRanges":[[0,50]]})");
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), sessionId);
    // The old exclusion list also has one entry, so the count alone would be true at once. Waiting
    // for a start of 0 makes sure the new range has arrived.
    ASSERT_TRUE(spinUntil([&] { return model->sourceExclusionRanges().size() == 1 && model->sourceExclusionRanges()[0].start == 0; }));
    EXPECT_TRUE(model->pcmSamples().isEmpty());
    // Having audio depends on the active samples: with the whole recording excluded, there is
    // nothing to play and the transport is switched off.
    EXPECT_FALSE(model->hasAudio());
    EXPECT_FALSE(model->canControlPlaybackTransport());
    EXPECT_DOUBLE_EQ(model->activeDuration(), 0);
}
