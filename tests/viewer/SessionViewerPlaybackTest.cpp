/*
 * Plays a stored tone through the real audio engine and checks that the highlighted transcript
 * entry keeps up with the playhead, both running forward and after a seek back. The session has to
 * be loaded before its audio is requested, and playback starts only once the audio state is ready.
 * Timing depends on the sound output, so the checks wait for a position instead of counting on an
 * exact moment.
 */
#include "support/TestSession.h"
#include "ViewerFixture.h"

using namespace orvella;
using namespace orvella::core;
using orvella::test::awaitTask;

namespace {

// Plays through the real engine into the sound server's output (the test session's null sink).
class SessionViewerPlaybackTest : public orvella::test::ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        if (!AudioPlaybackEngine::hasOutputDevice())
            ORVELLA_MISSING_SERVICE() << "no audio output (the test session's sound server provides one)";
    }
};

} // namespace

TEST_F(SessionViewerPlaybackTest, TheTranscriptFollowsPlaybackAndASeekBack)
{
    QList<TranscriptEntry> entries;
    // Entry n starts at (n - 1) * 2 s and lasts 1.5 s, so entry 3 covers 4 to 5.5 s and a 0.5 s
    // gap follows each entry.
    for (int i = 0; i < 10; ++i)
        entries.append(spoken(i + 1, i * 2.0, 1.5, QStringLiteral("line %1").arg(i + 1)));
    const QString id = addSession(entries, 20, tone(20));
    const auto model = makeModel(storedAudio());
    awaitTask(model->loadSessionById(id));
    awaitTask(model->requestAudio());
    ASSERT_EQ(model->audioState(), SessionViewerViewModel::AudioState::ready());

    QList<int> highlighted;
    QObject::connect(model.get(), &SessionViewerViewModel::activeSegmentIdChanged, [&] {
        // The id is optional; an empty one is left out, so the order check below compares entry
        // ids only.
        if (model->activeSegmentId())
            highlighted.append(*model->activeSegmentId());
    });
    model->playFrom(0);
    ASSERT_TRUE(model->playbackEngine()->isPlaying());
    // A sound server may take a second or two before it starts to play.
    ASSERT_TRUE(spinUntil([&] { return model->activeSegmentId().value_or(0) >= 3; }, 20000))
        << "engine at " << model->playbackEngine()->currentTime() << " s";
    EXPECT_TRUE(std::is_sorted(highlighted.begin(), highlighted.end())) << "ticks move the highlight forward";
    EXPECT_GE(highlighted.size(), 2);

    const quint64 revision = model->playbackPositionRevision();
    // 0.5 s lies inside entry 1, which covers 0 to 1.5 s.
    model->seekPlayback(0.5);
    EXPECT_EQ(model->activeSegmentId(), 1) << "the seek back moved the highlight back at once";
    EXPECT_EQ(model->playbackPositionRevision(), revision + 1);
    EXPECT_TRUE(model->playbackEngine()->isPlaying());
    ASSERT_TRUE(spinUntil([&] { return model->playbackEngine()->currentTime() > 0.9; }, 20000));
    EXPECT_LE(model->activeSegmentId().value_or(0), 2) << "playing on from the new place";

    model->togglePlayback();
    EXPECT_FALSE(model->playbackEngine()->isPlaying());
    model->cleanup();
    EXPECT_FALSE(model->hasAudio());
    EXPECT_DOUBLE_EQ(model->playbackEngine()->duration(), 0) << "the engine lets go of the audio";
}
