// Previews of speech in the review: what is played, one preview at a time, and previews that
// are stopped, replaced or orphaned while their audio is still being read.
#include "core/playback/AudioPlaybackEngine.h"
#include "core/speakers/AudioSegmentExtractor.h"
#include "speakers/EnginePreviewPlayer.h"
#include "speakers/SegmentPreviewAudio.h"
#include "speakers/SpeakerAttributionFixture.h"

#include <QThreadPool>

#include <vector>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// `seconds` of a rising ramp, so every cut has its own samples.
QByteArray ramp(double seconds)
{
    // The length is seconds times 16000 floats, so ramp(30) holds 480000 samples, or 1920000
    // bytes.
    std::vector<float> samples(size_t(seconds * 16000));
    // The value climbs from -0.5 to just under 0.5 and starts again every 16000 samples: sample
    // 8000 is 0.0 and sample 16000 is -0.5 again.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i % 16000) / 16000.0f - 0.5f;
    // This constructor copies the bytes, so the result stays valid once the vector is gone.
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
}

class SpeakerAttributionPreviewTest : public SpeakerAttributionFixture
{
protected:
    // The provider is set before a test body runs. A test can then switch its flags, or reset it,
    // before it makes a model.
    SpeakerAttributionPreviewTest() { provider = std::make_shared<MemoryAudioPlaybackProvider>(ramp(30)); }

    std::unique_ptr<SpeakerAttributionViewModel> previewModel(Options options = {})
    {
        // The unassigned piece runs from 25 to 26.5 s, inside the thirty seconds of ramp, so its
        // cut is a full 1.5 s long.
        return makeModel(bundleOf({detected(QStringLiteral("S1"), {1, 0, 0}, 10, 0), detected(QStringLiteral("S2"), {0, 1, 0}, 10, 12)},
                                  {unassigned(25, 26.5)}),
                         options);
    }
    // Lets the work already finished on the thread pool reach the main thread.
    static void settle()
    {
        // The order matters: the pool has to be idle first, so that its results are queued when
        // the event rounds start. Several rounds are run because handling one event may post
        // another. Without this, a check that nothing plays could pass just because a result had
        // not arrived yet.
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
};

TEST_F(SpeakerAttributionPreviewTest, APreviewPlaysTheSegmentsWAVDataUntilItEnds)
{
    auto model = previewModel();
    const SpeakerSegment segment = model->unassignedSegments().first();
    QSignalSpy playing(model.get(), &SpeakerAttributionViewModel::isPlayingChanged);
    bool ended = false;
    // The lambda captures nothing and gets its values as parameters, because a coroutine keeps its
    // parameters in its own frame while captures would die with this temporary lambda. The task
    // starts at once and runs to its first suspension, so the state can be checked right after it.
    auto watching = [](SpeakerAttributionViewModel *m, SpeakerSegment s, bool *done) -> QCoro::Task<> {
        co_await m->playSegment(s);
        *done = true;
    }(model.get(), segment, &ended);
    EXPECT_TRUE(model->isPlaying());
    EXPECT_EQ(model->playingSegmentId(), segment.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !players.players().isEmpty(); }, 60000));
    EXPECT_EQ(provider->lastSessionId, reviewSessionId());
    // The expected bytes come from the same cut and conversion applied by hand, so this checks the
    // right segment was chosen and reached the player unchanged. The next check pins the size by
    // itself: a 44-byte header and 24000 two-byte samples make 48044 bytes.
    const QByteArray expected = SegmentPreviewAudio::createNormalizedWAVData(AudioSegmentExtractor::extractSegment(segment, ramp(30)));
    EXPECT_EQ(players.players().first()->wav, expected);
    EXPECT_EQ(expected.size(), 44 + 2 * 24000) << "1.5 s";

    // The playSegment() task stays suspended while the player plays, so `ended` turns true only
    // after this.
    players.finishLatest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 60000));
    EXPECT_FALSE(model->isPlaying());
    EXPECT_FALSE((model->playingSegmentId()).has_value());
    EXPECT_TRUE(players.players().first()->destroyed);
    // One change when the preview starts and one when it ends.
    EXPECT_EQ(playing.size(), 2);
}

TEST_F(SpeakerAttributionPreviewTest, PreviewsNeedRetainedAudioAndAProvider)
{
    for (auto options : {Options{.retention = false}}) {
        auto model = previewModel(options);
        awaitTask(model->playSegment(model->unassignedSegments().first()));
        EXPECT_FALSE(model->isPlaying());
        // Without retention the preview ends before the audio is even asked for.
        EXPECT_EQ(provider->reads.load(), 0);
    }
    provider.reset();
    auto model = previewModel();
    awaitTask(model->playSegment(model->unassignedSegments().first()));
    EXPECT_FALSE(model->isPlaying());
    EXPECT_TRUE(players.players().isEmpty());
}

TEST_F(SpeakerAttributionPreviewTest, ASecondPreviewStopsTheFirstAndAFailedReadEndsIdle)
{
    auto model = previewModel();
    const SpeakerSegment first = model->session().speakers.at(0).segments.first();
    const SpeakerSegment second = model->session().speakers.at(1).segments.first();
    // The task is kept and not awaited, since it would not end before its preview does.
    auto one = model->playSegment(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return players.players().size() == 1; }, 60000));
    auto two = model->playSegment(second);
    // No events are processed between the second call and these checks, so the first player has to
    // be stopped inside playSegment() itself, before the second read returns.
    EXPECT_TRUE(players.players().first()->stopped) << "stopped at once";
    EXPECT_TRUE(players.players().first()->destroyed);
    EXPECT_EQ(model->playingSegmentId(), second.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return players.players().size() == 2; }, 60000));
    // The first preview's task may still have to wind up. Giving it the chance here shows that its
    // ending does not clear the state that now belongs to the second.
    settle();
    EXPECT_TRUE(model->isPlaying());
    EXPECT_EQ(model->playingSegmentId(), second.id);
    EXPECT_FALSE(players.players().last()->stopped);

    provider->fail = true;
    bool ended = false;
    auto watching = [](SpeakerAttributionViewModel *m, SpeakerSegment s, bool *done) -> QCoro::Task<> {
        co_await m->playSegment(s);
        *done = true;
    }(model.get(), first, &ended);
    // The playing preview is stopped although its replacement will fail to read. No third player
    // is made, so the count stays at 2 below.
    EXPECT_TRUE(players.players().last()->stopped);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 60000));
    EXPECT_FALSE(model->isPlaying());
    EXPECT_FALSE((model->playingSegmentId()).has_value());
    EXPECT_EQ(players.players().size(), 2);
}

TEST_F(SpeakerAttributionPreviewTest, AStoppedOrReplacedPreviewNeverPlays)
{
    auto model = previewModel();
    const SpeakerSegment first = model->session().speakers.at(0).segments.first();
    const SpeakerSegment second = model->session().speakers.at(1).segments.first();

    // Stopped while its read is held: the read is cancelled and nothing plays.
    provider->hold = true;
    auto stopped = model->playSegment(first);
    // Waiting for the held read makes sure the stop lands in the middle of reading and not before
    // it began.
    ASSERT_TRUE(provider->waitUntilHeld());
    model->stopPlayback();
    EXPECT_FALSE(model->isPlaying());
    settle();
    EXPECT_TRUE(players.players().isEmpty());
    EXPECT_FALSE(model->isPlaying());
    EXPECT_EQ(provider->reads.load(), 1);

    // A read that ignores cancellation finishes after a newer preview started: only the newer
    // one plays, and the older one leaves its state alone.
    provider->ignoreCancellation = true;
    auto older = model->playSegment(first);
    ASSERT_TRUE(provider->waitUntilHeld());
    auto newer = model->playSegment(second);
    // The release comes after the newer preview has started, so the older read delivers its audio
    // when it is no longer the current one.
    provider->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !players.players().isEmpty(); }, 60000));
    settle();
    ASSERT_EQ(players.players().size(), 1);
    const QByteArray secondWAV =
        SegmentPreviewAudio::createNormalizedWAVData(AudioSegmentExtractor::extractSegment(second, ramp(30)));
    // One player alone does not tell whose audio won, so its bytes are compared with the second
    // segment's.
    EXPECT_EQ(players.players().first()->wav, secondWAV);
    EXPECT_TRUE(model->isPlaying());
    EXPECT_EQ(model->playingSegmentId(), second.id);
}

TEST_F(SpeakerAttributionPreviewTest, DestroyingTheModelStopsItsPreview)
{
    // While playing: the player stops.
    auto model = previewModel();
    auto playing = model->playSegment(model->unassignedSegments().first());
    ASSERT_TRUE(QTest::qWaitFor([&] { return players.players().size() == 1; }, 60000));
    // The preview's task is still unfinished here. The model's destruction has to stop the player,
    // and the settle() below lets leftover work run without a model.
    model.reset();
    EXPECT_TRUE(players.players().first()->stopped);
    EXPECT_TRUE(players.players().first()->destroyed);
    settle();

    // While its read is held: the read is cancelled and nothing plays later.
    provider->hold = true;
    model = previewModel();
    auto reading = model->playSegment(model->unassignedSegments().first());
    ASSERT_TRUE(provider->waitUntilHeld());
    model.reset();
    settle();
    // Players and reads are counted over both halves: the first gave one player and one read, the
    // second adds a read but no player.
    EXPECT_EQ(players.players().size(), 1);
    EXPECT_EQ(provider->reads.load(), 2);
}

// The application's player: the engine receives the preview's samples.
TEST_F(SpeakerAttributionPreviewTest, TheEnginePlayerLoadsTheWAVSamples)
{
    const QByteArray wav = SegmentPreviewAudio::createNormalizedWAVData(ramp(0.5));
    EnginePreviewPlayer player;
    player.play(wav);
    EXPECT_NEAR(player.engine().duration(), 0.5, 1e-6);
    player.stop();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_THROW(player.play(QByteArray("not a wav")), AudioPlaybackError);

    // A model made without players plays through the engine: a player is made, plays (when the
    // system has an output) and is released at the end.
    SessionSpeakerAttribution session;
    session.sessionId = reviewSessionId();
    SpeakerAttributionViewModel model(session, std::nullopt, nullptr, nullptr, provider, true);
    QSignalSpy made(&model, &SpeakerAttributionViewModel::audioPlayerChanged);
    // The segment lasts 0.2 s, so waiting for real playback to end stays short.
    awaitTask(model.playSegment(SpeakerSegment{QUuid::createUuid(), 1, 1.2, QString()}));
    // One signal for the player being made and one for its release.
    EXPECT_EQ(made.size(), 2);
    EXPECT_FALSE(model.isPlaying());
    EXPECT_EQ(provider->reads.load(), 1);
}

} // namespace
