#include "core/recording/RecordingPipeline.h"
#include "core/speakers/VoiceFrames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace orvella::core;

namespace {

struct Push
{
    AudioSource source;
    qint64 first;
    std::vector<float> samples;
};

std::vector<float> mixAll(bool microphone, bool systemAudio, const std::vector<Push> &pushes, bool flush,
                          qint64 *buffered = nullptr)
{
    std::vector<float> out;
    RetainedAudioMixer mixer(microphone, systemAudio,
                             [&](std::span<const float> mixed) { out.insert(out.end(), mixed.begin(), mixed.end()); });
    for (const auto &push : pushes)
        mixer.push(push.source, push.first, push.samples);
    if (flush)
        mixer.flush();
    if (buffered)
        *buffered = mixer.bufferedSamples();
    EXPECT_EQ(mixer.mixedSamples(), qint64(out.size()));
    return out;
}

constexpr auto mic = AudioSource::microphone;
constexpr auto sys = AudioSource::systemAudio;

} // namespace

TEST(RetainedAudioMixerTest, PlacesEachSourceByItsCapturePosition)
{
    struct Case
    {
        const char *name;
        bool microphone;
        bool systemAudio;
        std::vector<Push> pushes;
        bool flush;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"both sources add sample by sample", true, true,
         {{mic, 0, {0.1f, 0.2f, 0.3f}}, {sys, 0, {0.01f, 0.02f, 0.03f}}}, false, {0.11f, 0.22f, 0.33f}},
        {"the mix waits for the slower source", true, true,
         {{mic, 0, {0.1f, 0.2f, 0.3f}}, {sys, 0, {0.5f}}}, false, {0.6f}},
        {"flush pads the shorter source with silence", true, true,
         {{mic, 0, {0.1f, 0.2f, 0.3f}}, {sys, 0, {0.5f}}}, true, {0.6f, 0.2f, 0.3f}},
        {"a gap in one source is silence", true, false,
         {{mic, 0, {0.1f}}, {mic, 3, {0.4f}}}, false, {0.1f, 0.0f, 0.0f, 0.4f}},
        {"a repeated stretch is dropped", true, false,
         {{mic, 0, {0.1f, 0.2f}}, {mic, 1, {0.9f, 0.3f}}}, false, {0.1f, 0.2f, 0.3f}},
        {"an inactive source is ignored", true, false,
         {{sys, 0, {0.9f, 0.9f}}, {mic, 0, {0.1f}}}, false, {0.1f}},
        {"the sum is clipped to full scale", true, true,
         {{mic, 0, {0.8f, -0.8f}}, {sys, 0, {0.8f, -0.8f}}}, false, {1.0f, -1.0f}},
    };
    for (const auto &c : cases) {
        const std::vector<float> out = mixAll(c.microphone, c.systemAudio, c.pushes, c.flush);
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-6) << c.name << " sample " << i;
    }
}

TEST(RetainedAudioMixerTest, SourceThatStopsDeliveringDoesNotHoldTheMixBack)
{
    // The system audio delivers one block and then falls silent (a lost device); the
    // microphone goes on for ten seconds.
    const qint64 tenSeconds = 10 * kCaptureSampleRate;
    std::vector<Push> pushes = {{sys, 0, std::vector<float>(1600, 0.5f)}};
    for (qint64 first = 0; first < tenSeconds; first += 1600)
        pushes.push_back({mic, first, std::vector<float>(1600, 0.25f)});
    qint64 buffered = 0;
    const std::vector<float> out = mixAll(true, true, pushes, false, &buffered);
    EXPECT_GE(qint64(out.size()), tenSeconds - RetainedAudioMixer::maximumLagSamples);
    EXPECT_LE(buffered, RetainedAudioMixer::maximumLagSamples) << "memory stays bounded";
    EXPECT_NEAR(out.front(), 0.75f, 1e-6);
    EXPECT_NEAR(out.back(), 0.25f, 1e-6);

    // When the lost source comes back, its audio lands at its own position, not at the
    // point where it stopped.
    std::vector<float> late;
    RetainedAudioMixer mixer(true, true, [&](std::span<const float> m) { late.insert(late.end(), m.begin(), m.end()); });
    mixer.push(mic, 0, std::vector<float>(size_t(3 * kCaptureSampleRate), 0.0f));
    mixer.push(sys, 3 * kCaptureSampleRate, std::vector<float>(10, 0.5f));
    mixer.flush();
    ASSERT_EQ(qint64(late.size()), 3 * kCaptureSampleRate + 10);
    EXPECT_NEAR(late[size_t(3 * kCaptureSampleRate)], 0.5f, 1e-6);
    EXPECT_NEAR(late[size_t(3 * kCaptureSampleRate) - 1], 0.0f, 1e-6);
}

TEST(RecordingPipelineTest, SourceThatPausesDeliveringKeepsItsPlaceOnTheTimeLine)
{
    std::vector<SpeechSegment> segments;
    RecordingPipeline pipeline(VoiceActivitySettings{}, true, true, nullptr,
                               [&](SpeechSegment segment) { segments.push_back(std::move(segment)); });
    const qint64 half = kCaptureSampleRate / 2;
    std::vector<float> loud(static_cast<size_t>(half), 0.0f);
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i / 20) % 2 ? 0.4f : -0.4f;
    const std::vector<float> quiet(size_t(half), 0.0f);

    struct Block
    {
        AudioSource source;
        qint64 first;         // delivered samples before this block
        qint64 arrival;       // the recording's clock when it arrived
        const std::vector<float> *samples;
    };
    // The microphone speaks at once; the system audio delivers nothing for four seconds and
    // then speaks: its utterance belongs at four seconds, not at zero.
    const std::vector<Block> blocks = {
        {AudioSource::microphone, 0, half, &loud},
        {AudioSource::microphone, half, 2 * half, &quiet},
        {AudioSource::microphone, 2 * half, 3 * half, &quiet},
        {AudioSource::systemAudio, 0, 9 * half, &loud},
        {AudioSource::systemAudio, half, 10 * half, &quiet},
        {AudioSource::systemAudio, 2 * half, 11 * half, &quiet},
        // Within the tolerance: ordinary latency is no pause.
        {AudioSource::microphone, 3 * half, 4 * half + RecordingPipeline::pauseToleranceSamples / 2, &quiet},
    };
    for (const auto &block : blocks)
        pipeline.push(block.source, block.first, *block.samples, block.arrival);
    pipeline.flush(12 * half);

    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].source, AudioSource::microphone);
    EXPECT_NEAR(segments[0].startSeconds, 0.0, 0.25);
    EXPECT_EQ(segments[1].source, AudioSource::systemAudio);
    EXPECT_NEAR(segments[1].startSeconds, 4.0, 0.25);
    EXPECT_DOUBLE_EQ(pipeline.capturedSeconds(), 6.0);
}

TEST(RecordingPipelineTest, AudioDeliveredLateInABurstIsNoPause)
{
    // On a busy machine the capture falls behind and then delivers what was recorded meanwhile
    // at once: that audio is contiguous and must not get silence put into it.
    struct Case
    {
        const char *name;
        qint64 stallSamples; // how late the first delayed block arrives
    };
    const qint64 block = kCaptureSampleRate / 10;
    for (const Case &c : {Case{"just past the tolerance", RecordingPipeline::pauseToleranceSamples + block},
                          Case{"longer than the confirmation time", RecordingPipeline::pauseConfirmationSamples + 3 * block}}) {
        SCOPED_TRACE(c.name);
        std::vector<SpeechSegment> segments;
        RecordingPipeline pipeline(VoiceActivitySettings{}, true, false, nullptr,
                                   [&](SpeechSegment segment) { segments.push_back(std::move(segment)); });
        // Two seconds of speech in blocks of 0.1 s, then a second of quiet. From the sixth block
        // on the blocks arrive late, all together, until they have caught up.
        std::vector<float> loud(static_cast<size_t>(block));
        for (size_t i = 0; i < loud.size(); ++i)
            loud[i] = (i / 20) % 2 ? 0.4f : -0.4f;
        const std::vector<float> quiet(static_cast<size_t>(block), 0.0f);
        const qint64 burstArrival = 6 * block + c.stallSamples;
        for (qint64 k = 0; k < 30; ++k) {
            const qint64 onTime = (k + 1) * block;
            const qint64 arrival = k >= 5 ? std::max(onTime, burstArrival) : onTime;
            pipeline.push(AudioSource::microphone, k * block, k < 20 ? loud : quiet, arrival);
        }
        pipeline.flush(30 * block);

        ASSERT_EQ(segments.size(), 1u) << "the speech is one utterance";
        EXPECT_NEAR(segments[0].startSeconds, 0.0, 0.05);
        const double voiced = double(std::count_if(segments[0].samples.begin(), segments[0].samples.end(),
                                                   [](float s) { return s != 0.0f; }))
                              / kCaptureSampleRate;
        EXPECT_NEAR(voiced, 2.0, 0.01) << "nothing of the speech is lost";
        EXPECT_LT(segments[0].durationSeconds(), 2.0 + VoiceActivitySettings{}.hangoverSeconds + 0.05)
            << "no silence inside the speech";
        EXPECT_DOUBLE_EQ(pipeline.capturedSeconds(), 3.0) << "the recording is not longer than what was captured";
    }
}

TEST(RecordingPipelineTest, APauseIsConfirmedOnTheRecordingsClockWhileTheOtherSourceDelivers)
{
    std::vector<SpeechSegment> segments;
    RecordingPipeline pipeline(VoiceActivitySettings{}, true, true, nullptr,
                               [&](SpeechSegment segment) { segments.push_back(std::move(segment)); });
    const qint64 tenth = kCaptureSampleRate / 10;
    std::vector<float> loud(static_cast<size_t>(5 * tenth));
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i / 20) % 2 ? 0.4f : -0.4f;
    const std::vector<float> quiet(static_cast<size_t>(7 * tenth), 0.0f);
    const std::vector<float> otherQuiet(static_cast<size_t>(5 * tenth), 0.0f);

    // The microphone delivers nothing for three seconds, then speaks at its own pace: still
    // three seconds behind. The system audio delivers on time all along.
    for (qint64 k = 0; k < 7; ++k)
        pipeline.push(AudioSource::systemAudio, k * 5 * tenth, otherQuiet, (k + 1) * 5 * tenth);
    pipeline.push(AudioSource::microphone, 0, loud, 35 * tenth);
    pipeline.push(AudioSource::systemAudio, 35 * tenth, otherQuiet, 40 * tenth);
    pipeline.push(AudioSource::microphone, 5 * tenth, quiet, 42 * tenth);
    // A second after the microphone's first late block, on the system audio's clock.
    pipeline.push(AudioSource::systemAudio, 40 * tenth, otherQuiet, 45 * tenth);

    ASSERT_EQ(segments.size(), 1u) << "released without waiting for the end of the recording";
    EXPECT_EQ(segments[0].source, AudioSource::microphone);
    EXPECT_NEAR(segments[0].startSeconds, 3.0, 0.25);
    pipeline.flush(50 * tenth);
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(pipeline.capturedSeconds(), 5.0);
}

// A recording's voice frames go to a spool file of no name in the folder it is given while it
// records, so that what the pipeline holds of them stays that of one block per source however
// long it records; at the end they come back exactly as a recording whose spool could not be
// made (which keeps them in memory, as before) measured them. Nothing stays in the folder.
TEST(RecordingPipelineTest, VoiceFramesAreSetAsideWhileRecordingAndComeBackWhole)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString spoolFolder = folder.filePath(QStringLiteral("cache"));
    // A file where the other pipeline's spool folder would be: no spool there.
    const QString blocked = folder.filePath(QStringLiteral("blocked"));
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    RecordingPipeline setAside(VoiceActivitySettings{}, true, true, nullptr, {});
    RecordingPipeline inMemory(VoiceActivitySettings{}, true, true, nullptr, {});
    setAside.keepVoiceFrames(spoolFolder);
    inMemory.keepVoiceFrames(blocked + QStringLiteral("/inside"));

    // Three and a half minutes of both sources in 0.1 s blocks, a tone that comes and goes.
    const qint64 block = kCaptureSampleRate / 10;
    const qint64 total = 210 * kCaptureSampleRate;
    std::vector<float> samples(static_cast<size_t>(block));
    size_t heldAfterOneMinute = 0;
    for (qint64 first = 0; first < total; first += block) {
        for (const AudioSource source : {AudioSource::microphone, AudioSource::systemAudio}) {
            const double frequency = source == AudioSource::microphone ? 180.0 : 230.0;
            for (qint64 i = 0; i < block; ++i) {
                const double seconds = double(first + i) / kCaptureSampleRate;
                const bool voiced = std::fmod(seconds, 4.0) < (source == AudioSource::microphone ? 1.5 : 2.5);
                samples[size_t(i)] = voiced ? float(0.2 * std::sin(2.0 * M_PI * frequency * seconds)) : 0.0f;
            }
            setAside.push(source, first, samples, first + block);
            inMemory.push(source, first, samples, first + block);
        }
        if (first + block == 60 * kCaptureSampleRate)
            heldAfterOneMinute = setAside.voiceFramesHeld().bytesInMemory;
    }
    EXPECT_TRUE(QDir(spoolFolder).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "the spool has no name";
    const RecordingPipeline::VoiceFramesHeld held = setAside.voiceFramesHeld();
    EXPECT_EQ(held.framesSetAside, 2 * 6 * speakers::VoiceFrameTrack::kBlockSamples / speakers::MelFrames::kHop)
        << "six blocks of 30 s a source";
    EXPECT_EQ(held.bytesInMemory, heldAfterOneMinute) << "what the frames hold in memory stayed that of the first minute";
    EXPECT_EQ(inMemory.voiceFramesHeld().framesSetAside, 0);
    EXPECT_GT(inMemory.voiceFramesHeld().bytesInMemory, held.bytesInMemory);

    setAside.flush(total);
    inMemory.flush(total);
    const RecordedVoiceFrames taken = setAside.takeVoiceFrames();
    const RecordedVoiceFrames expected = inMemory.takeVoiceFrames();
    for (const auto &[name, track, reference] : {std::tuple{"microphone", taken.microphone, expected.microphone},
                                                 std::tuple{"system audio", taken.systemAudio, expected.systemAudio}}) {
        ASSERT_TRUE(track && reference) << name;
        ASSERT_EQ(track->frameCount(), reference->frameCount()) << name;
        EXPECT_EQ(track->frameCount(), int(total / speakers::MelFrames::kHop) - 2) << name;
        int differing = 0;
        for (int f = 0; f < reference->frameCount(); ++f) {
            bool same = track->energyDecibels(f) == reference->energyDecibels(f) && track->pitch(f) == reference->pitch(f)
                        && track->pitchStrength(f) == reference->pitchStrength(f);
            for (int k = 0; k < speakers::kCepstra; ++k)
                same = same && track->cepstrum(f, k) == reference->cepstrum(f, k);
            for (int k = 0; k < speakers::kBandCepstra; ++k)
                same = same && track->bandCepstrum(f, k) == reference->bandCepstrum(f, k);
            differing += same ? 0 : 1;
        }
        EXPECT_EQ(differing, 0) << name;
    }
    EXPECT_TRUE(QDir(spoolFolder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
