#include "core/library/SealedSpoolFile.h"
#include "core/speakers/VoiceFrames.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <numbers>
#include <random>
#include <sys/resource.h>

using namespace orvella::core;
using orvella::core::speakers::VoiceFrameTrack;

namespace {

// Voiced sound whose pitch and loudness wander, in noise, with pauses: every frame field varies.
std::vector<float> wanderingVoice(size_t count)
{
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::vector<float> samples(count);
    double phase = 0;
    for (size_t i = 0; i < count; ++i) {
        const double seconds = double(i) / speakers::MelFrames::kSampleRate;
        const double pitch = 120.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 0.13 * seconds);
        phase += 2.0 * std::numbers::pi * pitch / speakers::MelFrames::kSampleRate;
        const bool voiced = std::fmod(seconds, 7.0) < 5.0;
        const double level = voiced ? 0.15 * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * seconds)) : 0.0;
        samples[i] = float(level * (std::sin(phase) + 0.4 * std::sin(3.0 * phase) + 0.2 * std::sin(7.0 * phase))) + noise(random);
    }
    return samples;
}

// Every field of every frame, bit for bit.
void expectSameFrames(const VoiceFrameTrack &actual, const VoiceFrameTrack &expected, const char *name)
{
    ASSERT_EQ(actual.frameCount(), expected.frameCount()) << name;
    EXPECT_EQ(actual.sampleCount(), expected.sampleCount()) << name;
    int differing = 0;
    for (int f = 0; f < expected.frameCount(); ++f) {
        bool same = actual.energyDecibels(f) == expected.energyDecibels(f) && actual.pitch(f) == expected.pitch(f)
                    && actual.pitchStrength(f) == expected.pitchStrength(f);
        for (int k = 0; k < speakers::kCepstra; ++k)
            same = same && actual.cepstrum(f, k) == expected.cepstrum(f, k);
        for (int k = 0; k < speakers::kBandCepstra; ++k)
            same = same && actual.bandCepstrum(f, k) == expected.bandCepstrum(f, k);
        if (!same && differing++ == 0)
            ADD_FAILURE() << name << ": frame " << f << " differs";
    }
    EXPECT_EQ(differing, 0) << name;
}

} // namespace

// A recording's track sets each block of frames aside as it is measured and takes them back
// when it finishes: the frames read afterwards are exactly those of a track held in memory, the
// memory it holds meanwhile stays that of one block however long the recording (a track held in
// memory grows by every block), and nothing of it is left in the spool. A spool that stops
// taking blocks (its file may grow no more) keeps the rest in memory, in order.
TEST(VoiceFrameTrackTest, FramesSetAsideComeBackExactlyAndMemoryStaysThatOfOneBlock)
{
    enum class Spool { none, working, fullAfterTwoBlocks };
    enum class Memory { flat, grows, tooShortToTell }; // after the second block
    struct Case
    {
        const char *name;
        Spool spool;
        double blocks; // of audio appended
        Memory memory;
    };
    const std::vector<float> samples = wanderingVoice(size_t(7.4 * VoiceFrameTrack::kBlockSamples));
    const VoiceFrameTrack reference = VoiceFrameTrack::of(samples);
    ASSERT_GT(reference.frameCount(), 7 * VoiceFrameTrack::kBlockSamples / speakers::MelFrames::kHop);

    for (const Case &c : {Case{"held in memory", Spool::none, 7.4, Memory::grows},
                          Case{"set aside", Spool::working, 7.4, Memory::flat},
                          Case{"less than a block", Spool::working, 0.4, Memory::tooShortToTell},
                          Case{"a block without the next pitch window", Spool::working, 1.001, Memory::tooShortToTell},
                          Case{"the spool is full after two blocks", Spool::fullAfterTwoBlocks, 7.4, Memory::grows}}) {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const auto spool = c.spool == Spool::none ? nullptr : std::make_shared<SealedSpoolFile>(folder.path(), QStringLiteral("voice frames"));
        const std::span<const float> heard = std::span<const float>(samples).first(size_t(c.blocks * VoiceFrameTrack::kBlockSamples));
        const VoiceFrameTrack expected = c.blocks == 7.4 ? reference : VoiceFrameTrack::of(heard);

        // A file of two blocks' frames and a little: the third cannot go there.
        rlimit previousLimit{};
        getrlimit(RLIMIT_FSIZE, &previousLimit);
        const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        const auto restoreLimit = [&] {
            setrlimit(RLIMIT_FSIZE, &previousLimit);
            std::signal(SIGXFSZ, previousSignal);
        };
        auto restore = qScopeGuard(restoreLimit);
        if (c.spool == Spool::fullAfterTwoBlocks) {
            rlimit limit = previousLimit;
            limit.rlim_cur = 2 * 3000 * 60 + 4096;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }

        VoiceFrameTrack track;
        if (spool)
            track.setAsideIn(spool);
        size_t heldAfterTwoBlocks = 0;
        size_t heldAtMost = 0;
        constexpr size_t chunk = 1600; // 0.1 s, as the capture delivers it
        for (size_t at = 0; at < heard.size(); at += chunk) {
            track.append(heard.subspan(at, std::min(chunk, heard.size() - at)));
            heldAtMost = std::max(heldAtMost, track.bytesInMemory());
            if (at < size_t(2.5 * VoiceFrameTrack::kBlockSamples))
                heldAfterTwoBlocks = heldAtMost;
        }
        restoreLimit();
        restore.dismiss();
        if (c.memory == Memory::flat) {
            EXPECT_EQ(heldAtMost, heldAfterTwoBlocks) << c.name << ": the memory held grew after the second block";
        } else if (c.memory == Memory::grows) {
            EXPECT_GT(heldAtMost, heldAfterTwoBlocks) << c.name << ": held in memory, the frames take more with every block";
        }
        const long long expectedAside = c.spool == Spool::none ? 0
                                        : c.spool == Spool::fullAfterTwoBlocks
                                            ? 2 * VoiceFrameTrack::kBlockSamples / speakers::MelFrames::kHop
                                            : (long long)(heard.size() - speakers::PitchTrack::kWindow) / VoiceFrameTrack::kBlockSamples
                                                  * (VoiceFrameTrack::kBlockSamples / speakers::MelFrames::kHop);
        EXPECT_EQ(track.framesSetAside(), expectedAside) << c.name;

        track.finish();
        expectSameFrames(track, expected, c.name);
        EXPECT_EQ(track.framesSetAside(), 0) << c.name;
        if (spool) {
            EXPECT_EQ(spool->waitingPieces(), 0u) << c.name;
            EXPECT_EQ(spool->fileBytes(), 0) << c.name << ": nothing is left in the spool";
        }
    }
}
