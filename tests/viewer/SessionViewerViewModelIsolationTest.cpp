/*
 * Checks how the viewer silences everyone but one speaker: first the plain sample arithmetic, then
 * the asynchronous swap of the playback mix around it. The fixture opens a session with audio and
 * installs build() as the model's mix builder. Toggling isolation therefore runs through build(),
 * which can wait at a gate, throw, or call the model's own preparePlaybackMix and record the
 * result. The tests compare those recorded buffers with the state the model publishes. A test that
 * holds a build keeps the toggle's task and spins on the state instead of awaiting it, since the
 * task cannot end before the gate opens.
 */
#include "ViewerFixture.h"

#include "support/TestGate.h"

#include <limits>

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Counting starts at 1, so no input sample is zero and a zero in a result can only mean silence.
// Index i holds i + 1: numbered(10) holds 1 to 10 at indices 0 to 9.
SampleBuffer numbered(int count)
{
    QList<float> values;
    for (int i = 1; i <= count; ++i)
        values.append(float(i));
    return SampleBuffer::fromSamples(std::span<const float>(values.constData(), size_t(values.size())));
}

// A copy as a list, so that EXPECT_EQ compares length and values with what kept() returns.
QList<float> valuesOf(const SampleBuffer &buffer) { return QList<float>(buffer.data(), buffer.data() + buffer.size()); }

// Samples 1...10 with the given indices kept, every other one silent.
QList<float> kept(std::initializer_list<int> indices)
{
    // Ten values to match numbered(10), so indices must lie in 0 to 9. kept({2, 3}) gives 3 and 4
    // at those indices and zero elsewhere.
    QList<float> values(10, 0.0f);
    for (int index : indices)
        values[index] = float(index + 1);
    return values;
}

} // namespace

TEST(SessionViewerIsolationSamplesTest, KeepsSamplesFromTheCeilingOfEachStartUpToTheCeilingOfItsEnd)
{
    const SampleBuffer samples = numbered(10);
    struct Case
    {
        const char *what;
        QList<TimeInterval> ranges;
        double rate;
        QList<float> expected;
    };
    // At rate 4 the samples lie 0.25 s apart. The range 0.3-1.1 s gives 1.2 and 4.4, rounded up to
    // 2 and 5, and the end is exclusive, so indices 2 to 4 stay. A finite bound outside the buffer
    // is clamped, but a range with an infinite or NaN bound is dropped whole: {0, kInf} keeps
    // nothing, while {2, 100} keeps 8 and 9. A rate that is not positive and finite silences the
    // whole buffer.
    const Case cases[] = {
        {"starts between sample instants", {{0.3, 1.1}}, 4, kept({2, 3, 4})},
        {"bounds on sample instants", {{0.5, 1.0}}, 4, kept({2, 3})},
        {"starts at or before zero", {{-1, 0.5}}, 4, kept({0, 1})},
        {"ends past the buffer", {{2, 100}}, 4, kept({8, 9})},
        {"starts past the buffer", {{5, 6}}, 4, kept({})},
        {"empty range", {{1, 1}}, 4, kept({})},
        {"reversed range", {{2, 1}}, 4, kept({})},
        {"bound not a number", {{kNaN, 1}, {0, kNaN}}, 4, kept({})},
        {"infinite bound", {{0, kInf}, {-kInf, 1}}, 4, kept({})},
        {"overlapping ranges", {{0, 1}, {0.5, 1.5}}, 4, kept({0, 1, 2, 3, 4, 5})},
        {"several ranges in any order", {{2, 2.25}, {0, 0.25}}, 4, kept({0, 8})},
        {"rate zero", {{0, 100}}, 0, kept({})},
        {"negative rate", {{0, 100}}, -16000, kept({})},
        {"infinite rate", {{0, 100}}, kInf, kept({})},
        {"rate not a number", {{0, 100}}, kNaN, kept({})},
    };
    for (const Case &c : cases) {
        // The result has the length of the input even when nothing is kept, because kept({}) is
        // ten zeros and not an empty list.
        const SampleBuffer mix = SessionViewerViewModel::isolatedSamples(samples, c.ranges, c.rate);
        EXPECT_EQ(valuesOf(mix), c.expected) << c.what;
    }

    // A token cancelled before the call must end both functions with an exception, not with a
    // partial mix. The second call passes no ranges, so the request for the full mix has to look
    // at the token too.
    TaskHandle cancelled;
    cancelled.cancel();
    EXPECT_THROW(SessionViewerViewModel::isolatedSamples(samples, {{0, 1}}, 4, cancelled.token()), CancellationError);
    EXPECT_THROW(SessionViewerViewModel::preparePlaybackMix(samples, std::nullopt, cancelled.token()), CancellationError);
}

namespace {

// A 20 s session where S1 speaks 2-6 s and S2 10-14 s, with its audio loaded, and a mix builder
// that the test can hold back, fail, and read.
class SessionViewerIsolationTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        // The second and third arguments of spoken() are start and length in seconds: 2 and 4 give
        // 2-6 s, 10 and 4 give 10-14 s. That leaves 6-10 s without speech, which the tests use as
        // a silent spot.
        sessionId = addSession({spoken(1, 2, 4, QStringLiteral("first speaker talks"), QStringLiteral("S1")),
                                spoken(2, 10, 4, QStringLiteral("second speaker answers"), QStringLiteral("S2"))},
                               20, tone(20));
        model = makeModel(storedAudio());
        // Set before anything is loaded, so that no mix can be built past the counters and the
        // gate.
        model->setPlaybackMixMaterializer([this](SampleBuffer samples, std::optional<QList<TimeInterval>> ranges,
                                                 CancellationToken token) { return build(samples, ranges, token); });
        awaitTask(model->loadSessionById(sessionId));
        // Reading the audio does not go through the builder by itself: the first test still finds
        // builds at 0 after this.
        awaitTask(model->requestAudio());
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
        // loaded audio.
        ASSERT_TRUE(model->hasAudio());
    }

    // The parameters are taken by value because the coroutine can be suspended at the gate after
    // the caller's own arguments are gone. The order of the steps matters: count, wait, check for
    // cancellation, fail, build, record.
    QCoro::Task<AudioPlaybackEngine::PreparedAudio> build(SampleBuffer samples, std::optional<QList<TimeInterval>> ranges,
                                                          CancellationToken token)
    {
        // Counted before the wait, so held, cancelled and failing builds are included.
        ++builds;
        if (holdBuilds) {
            auto waiting = gate.pass();
            co_await std::move(waiting);
        }
        // Checked after the gate, so a build superseded while it waited stops here. It neither
        // uses up a planned failure nor records a mix.
        token.checkCancellation();
        // Counts down, so a value of 1 fails the next build and lets the one after it, such as a
        // retry, succeed.
        if (failingBuilds > 0) {
            --failingBuilds;
            throw OrvellaError(QStringLiteral("no memory for the mix"));
        }
        AudioPlaybackEngine::PreparedAudio prepared = SessionViewerViewModel::preparePlaybackMix(samples, ranges, token);
        // Reached by successful builds only: published counts finished mixes, builds counts
        // started ones.
        published.append(prepared.samples());
        co_return prepared;
    }

    SpeakerTimelineIdentity laneOf(const QString &label) const
    {
        // The timeline is returned by value: it is kept for the loop, which walks a list it holds.
        const auto timeline = model->speakerTimeline();
        for (const auto &lane : timeline.lanes()) {
            if (lane.identity == SpeakerTimelineIdentity::sessionLabel(label))
                return lane.identity;
        }
        // ADD_FAILURE is used because the ASSERT macros need a function returning void. The test
        // is marked as failed and goes on with an identity that stands for no speaker.
        ADD_FAILURE() << "no lane for " << label.toStdString();
        return SpeakerTimelineIdentity::unassigned();
    }

    // Whether the mix keeps a second of audio: the tone marks every second by its level.
    static bool audibleAt(const SampleBuffer &mix, double second)
    {
        // Looks at half a second from the given time: 3 examines 3-3.5 s, and one non-zero sample
        // is enough. A time past the end reads nothing and counts as silent, so a false result
        // means something only when the mix is long enough.
        const qsizetype from = qsizetype(second * kRate);
        for (qsizetype i = from; i < from + kRate / 2 && i < mix.size(); ++i) {
            if (mix[i] != 0.0f)
                return true;
        }
        return false;
    }

    QString sessionId;
    std::unique_ptr<SessionViewerViewModel> model;
    // Starts closed. Its arrivals count tells a test that a build has really reached the wait.
    orvella::test::TestGate gate{false};
    // Read once as a build starts. Clearing it does not release a build already waiting;
    // gate.open() does.
    bool holdBuilds = false;
    int failingBuilds = 0;
    int builds = 0;
    // The finished mixes in the order they were built, so last() is the newest.
    QList<SampleBuffer> published;
};

} // namespace

TEST_F(SessionViewerIsolationTest, IsolatingASpeakerPlaysOnlyTheirSpeechAndRestoringReleasesTheMix)
{
    // Nothing to isolate: no speaker picked, or a picked speaker without a lane.
    awaitTask(model->toggleSpeakerIsolation());
    model->selectTimelineSpeaker(SpeakerTimelineIdentity::sessionLabel(QStringLiteral("nobody")));
    awaitTask(model->toggleSpeakerIsolation());
    EXPECT_EQ(builds, 0);
    EXPECT_FALSE(model->isolatedTimelineSpeaker());

    const SpeakerTimelineIdentity first = laneOf(QStringLiteral("S1"));
    model->selectTimelineSpeaker(first);
    // 7.5 s lies in neither speaker's speech. The position has to survive both the switch to the
    // isolated mix and the switch back.
    model->seekPlayback(7.5);
    holdBuilds = true;
    // The task is kept, not awaited: the build stays held until gate.open(), and the checks in
    // between look at the model in mid-transition.
    auto isolating = model->toggleSpeakerIsolation();
    ASSERT_TRUE(spinUntil([&] { return gate.arrivals == 1; }));
    EXPECT_TRUE(model->isPlaybackMixTransitioning());
    EXPECT_FALSE(model->canControlPlaybackTransport());
    ASSERT_EQ(model->libraryActivities().size(), 1);
    EXPECT_EQ(model->libraryActivities().first().label, QStringLiteral("Updating speaker playback…"));
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !model->isPlaybackMixTransitioning(); }));

    EXPECT_EQ(model->isolatedTimelineSpeaker(), first);
    ASSERT_EQ(published.size(), 1);
    const SampleBuffer mix = published.first();
    EXPECT_EQ(mix.size(), model->pcmSamples().size()) << "the timeline keeps its length";
    // 3 s is inside S1's 2-6 s, 11 s inside S2's 10-14 s, and 8 s in the pause between them.
    EXPECT_TRUE(audibleAt(mix, 3));
    EXPECT_FALSE(audibleAt(mix, 11)) << "the other speaker is silent";
    EXPECT_FALSE(audibleAt(mix, 8));
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 7.5);
    EXPECT_FALSE(model->playbackEngine()->isPlaying());
    EXPECT_TRUE(model->canControlPlaybackTransport());

    // Toggling again restores everyone, whichever speaker is picked now; the full mix is the
    // active samples themselves.
    holdBuilds = false;
    model->selectTimelineSpeaker(laneOf(QStringLiteral("S2")));
    awaitTask(model->toggleSpeakerIsolation());
    EXPECT_FALSE(model->isolatedTimelineSpeaker());
    ASSERT_EQ(published.size(), 2);
    // Equal data pointers show that both buffers share one storage; comparing values would not
    // tell a copy apart.
    EXPECT_EQ(published.last().data(), model->pcmSamples().data()) << "no second full-length buffer";
    EXPECT_DOUBLE_EQ(model->playbackEngine()->currentTime(), 7.5);
}

TEST_F(SessionViewerIsolationTest, ANewerRequestSupersedesAMixStillBeingBuilt)
{
    holdBuilds = true;
    model->selectTimelineSpeaker(laneOf(QStringLiteral("S1")));
    auto firstRequest = model->toggleSpeakerIsolation();
    // Waits until the first build has arrived, so that the second request meets a build in
    // progress and not one yet to start.
    ASSERT_TRUE(spinUntil([&] { return gate.arrivals == 1; }));
    const SpeakerTimelineIdentity second = laneOf(QStringLiteral("S2"));
    model->selectTimelineSpeaker(second);
    // S1's mix is still pending, so no isolation is in force yet and this toggle asks for S2
    // instead of restoring everyone.
    auto secondRequest = model->toggleSpeakerIsolation();
    ASSERT_TRUE(spinUntil([&] { return gate.arrivals == 2; }));

    // Both builds go on from here. The first one throws at its cancellation check, which leaves a
    // single recorded mix.
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !model->isPlaybackMixTransitioning(); }));
    EXPECT_EQ(model->isolatedTimelineSpeaker(), second);
    ASSERT_EQ(published.size(), 1) << "the first build was cancelled";
    EXPECT_TRUE(audibleAt(published.first(), 11));
    EXPECT_FALSE(audibleAt(published.first(), 3));
    // Being superseded is not a failure, so the cancellation must not show up as an error.
    EXPECT_FALSE(model->playbackMixError());
}

TEST_F(SessionViewerIsolationTest, AFailedMixCanBeDismissedUnlessAFullMixIsOwed)
{
    model->selectTimelineSpeaker(laneOf(QStringLiteral("S1")));
    failingBuilds = 1;
    // The exception thrown in build() ends as a message and a remembered request. The isolation is
    // not applied and the previous mix remains playable, which is why the transport stays free and
    // the error can be dismissed.
    awaitTask(model->toggleSpeakerIsolation());
    EXPECT_EQ(model->playbackMixError(), QStringLiteral("Couldn’t update speaker playback. Try again."));
    ASSERT_TRUE(model->failedPlaybackMixRequest());
    EXPECT_FALSE(model->isolatedTimelineSpeaker());
    EXPECT_TRUE(model->canControlPlaybackTransport());
    model->dismissPlaybackMixError();
    EXPECT_FALSE(model->playbackMixError());
    EXPECT_FALSE(model->failedPlaybackMixRequest());

    // Isolated, then the session's audio is published again: the isolation is rebuilt and must
    // succeed before the transport is free again.
    awaitTask(model->toggleSpeakerIsolation());
    ASSERT_TRUE(model->isolatedTimelineSpeaker());
    // Set after the isolation has succeeded, so the failure hits the rebuild that the new audio
    // causes.
    failingBuilds = 1;
    // 21 s instead of the 20 s stored in SetUp, so the retained audio really differs. The post
    // that follows carries the session's identifier and makes the model look again.
    awaitTask(service->writeRetainedAudio(sessionId, tone(21)));
    NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), sessionId);
    ASSERT_TRUE(spinUntil([&] { return model->playbackMixError().has_value(); }));
    EXPECT_TRUE(model->requiresPlaybackMixRetry());
    EXPECT_FALSE(model->canControlPlaybackTransport());
    model->dismissPlaybackMixError();
    EXPECT_TRUE(model->playbackMixError()) << "a full mix is owed: only Retry";
    EXPECT_FALSE(model->canControlPlaybackTransport());

    // The planned failure is used up by now, so the retry succeeds. It brings back S1's isolation
    // along with the new audio, with no further toggle.
    awaitTask(model->retryPlaybackMixTransition());
    EXPECT_FALSE(model->playbackMixError());
    EXPECT_FALSE(model->requiresPlaybackMixRetry());
    EXPECT_TRUE(model->canControlPlaybackTransport());
    EXPECT_EQ(model->isolatedTimelineSpeaker(), laneOf(QStringLiteral("S1")));
    EXPECT_TRUE(audibleAt(published.last(), 3));
    EXPECT_FALSE(audibleAt(published.last(), 11));
}

TEST_F(SessionViewerIsolationTest, AfterTheAudioIsReadAgainPlaybackGoesOnAsItWas)
{
    struct Case
    {
        const char *what;
        bool isolated;
        bool playing;
    };
    // The rows share one model, so each starts in the state the last one left, and the toggles
    // below act only on a difference. Isolation is switched on in the first row, kept in the
    // second, switched off in the third and left off in the fourth.
    const Case cases[] = {
        {"one speaker, playing", true, true},
        {"one speaker, paused", true, false},
        {"everyone, playing", false, true},
        {"everyone, paused", false, false},
    };
    // Each row stores a longer tone, 21 to 24 s, so each write changes the audio.
    int length = 21;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SpeakerTimelineIdentity first = laneOf(QStringLiteral("S1"));
        model->selectTimelineSpeaker(first);
        if (c.isolated != model->isolatedTimelineSpeaker().has_value())
            awaitTask(model->toggleSpeakerIsolation());
        ASSERT_EQ(model->isolatedTimelineSpeaker().has_value(), c.isolated);
        model->seekPlayback(3);
        if (c.playing != model->playbackEngine()->isPlaying())
            model->togglePlayback();
        ASSERT_EQ(model->playbackEngine()->isPlaying(), c.playing);
        // Taken before the write, as the wait below recognises the new audio by a revision that
        // differs from this one.
        const std::optional<QString> revisionBefore = model->loadedAudioRevision();

        // The stored audio changes under the open viewer: it is read again.
        awaitTask(service->writeRetainedAudio(sessionId, tone(length++)));
        NotificationCenter::defaultCenter().post(NotificationNames::sessionDataDidChange(), sessionId);
        // The state is already ready and not transitioning before the reload begins, so the
        // changed revision is what proves it took place. The other two conditions wait out the
        // rest of the reading and the swap of the mix.
        ASSERT_TRUE(spinUntil([&] {
            return model->loadedAudioRevision() != revisionBefore && model->audioState() == AudioState::ready()
                   && !model->isPlaybackMixTransitioning();
        }));

        EXPECT_EQ(model->isolatedTimelineSpeaker().has_value(), c.isolated);
        EXPECT_TRUE(model->canControlPlaybackTransport());
        EXPECT_EQ(model->playbackEngine()->isPlaying(), c.playing);
        // Pauses at the end of a row so that playback does not run on into the next one.
        if (model->playbackEngine()->isPlaying())
            model->togglePlayback();
    }
}
