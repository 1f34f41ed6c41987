/*
 * Feeds synthetic tone and silence through the voice activity segmenter and checks where it cuts,
 * and how settings are derived from the configuration. Signals are built from silence and tone
 * lengths in seconds, passed in chunks to a fresh segmenter and completed by a flush. Expected
 * times follow from the fixed test settings, so changing those settings means recalculating the
 * tables.
 */
#include "core/audio/VoiceActivitySegmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace orvella::core;

namespace {

// A signal of alternating silence and tone: each pair is (seconds of silence, seconds of tone).
std::vector<float> bursts(const std::vector<std::pair<double, double>> &pattern, double trailingSilence = 1.0,
                          float amplitude = 0.3f)
{
    std::vector<float> samples;
    for (auto [silence, tone] : pattern) {
        // Each length is turned into a whole number of samples, with any fraction dropped.
        samples.insert(samples.end(), size_t(silence * kCaptureSampleRate), 0.0f);
        const size_t n = size_t(tone * kCaptureSampleRate);
        // A sine's RMS is its amplitude divided by the square root of two, so the default 0.3
        // gives about 0.21, well above the test threshold of 0.02.
        for (size_t i = 0; i < n; ++i)
            samples.push_back(amplitude * float(std::sin(2 * std::numbers::pi * 220.0 * double(i) / kCaptureSampleRate)));
    }
    // The default second of silence outlasts the 0.3 s hangover, so the last utterance closes by
    // itself; a shorter tail leaves it for flush.
    samples.insert(samples.end(), size_t(trailingSilence * kCaptureSampleRate), 0.0f);
    return samples;
}

// The chunk must be greater than zero or the loop never advances. The last chunk may be shorter,
// and with no samples only the flush runs.
std::vector<SpeechSegment> segmentAll(const VoiceActivitySettings &settings, const std::vector<float> &samples,
                                      size_t chunk)
{
    VoiceActivitySegmenter segmenter(AudioSource::systemAudio, settings);
    std::vector<SpeechSegment> all;
    for (size_t offset = 0; offset < samples.size(); offset += chunk) {
        const size_t n = std::min(chunk, samples.size() - offset);
        for (auto &segment : segmenter.process(std::span<const float>(samples.data() + offset, n)))
            all.push_back(std::move(segment));
    }
    // Must come after the last chunk, since it ends the segment that is still open.
    for (auto &segment : segmenter.flush())
        all.push_back(std::move(segment));
    return all;
}

VoiceActivitySettings testSettings()
{
    VoiceActivitySettings settings;
    settings.threshold = 0.02;
    settings.hangoverSeconds = 0.3;
    settings.minimumSpeechSeconds = 0.2;
    settings.maximumSegmentSeconds = 4.0;
    settings.preRollSeconds = 0.1;
    return settings;
}

} // namespace

TEST(VoiceActivitySegmenterTest, CutsSpeechByEnergyHangoverAndLengthLimits)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<double, double>> pattern;
        std::vector<double> expectedStarts; // seconds, including the 0.1 s pre-roll
    };
    // A start is the tone's start minus the pre-roll. In the first case the second tone begins at
    // 1.0 + 1.0 + 1.0 = 3.0, giving 2.9. The click lasts 0.1 s, under the 0.2 s minimum, so only
    // the tone at 2.1 remains, giving 2.0. The long tone is cut every 4 s from 0.9, at 4.9 and
    // 8.9, and the later pieces follow without a gap.
    const std::vector<Case> cases = {
        {"two utterances apart", {{1.0, 1.0}, {1.0, 0.5}}, {0.9, 2.9}},
        {"a gap shorter than the hangover joins", {{1.0, 1.0}, {0.2, 1.0}}, {0.9}},
        {"a click shorter than the minimum is dropped", {{1.0, 0.1}, {1.0, 1.0}}, {2.0}},
        {"speech at the very start has no pre-roll", {{0.0, 1.0}}, {0.0}},
        {"a long utterance is cut at the maximum", {{1.0, 9.0}}, {0.9, 4.9, 8.9}},
        {"silence gives nothing", {}, {}},
    };
    for (const auto &c : cases) {
        const auto segments = segmentAll(testSettings(), bursts(c.pattern), 16000);
        // Stops on a wrong count, because the loop indexes both lists together.
        ASSERT_EQ(segments.size(), c.expectedStarts.size()) << c.name;
        for (size_t i = 0; i < segments.size(); ++i) {
            // The cut may lie up to 21 ms from the exact time.
            EXPECT_NEAR(segments[i].startSeconds, c.expectedStarts[i], 0.021) << c.name << " #" << i;
            EXPECT_EQ(segments[i].source, AudioSource::systemAudio);
            EXPECT_LE(segments[i].durationSeconds(), 4.0 + 0.021) << c.name;
        }
    }
}

TEST(VoiceActivitySegmenterTest, SegmentsCoverTheSpeechAndDoNotDependOnChunkSize)
{
    // The 0.8 s gap is longer than the hangover and separates two segments, while the 0.1 s gap
    // joins the last two tones. The 0.05 s tail is too short to close the second segment.
    const auto samples = bursts({{0.5, 1.2}, {0.8, 0.6}, {0.1, 0.3}}, 0.05);
    const auto whole = segmentAll(testSettings(), samples, samples.size());
    ASSERT_EQ(whole.size(), 2u);
    // The first holds pre-roll + tone + hangover; the second is still open at the end and is
    // completed by flush.
    EXPECT_NEAR(whole[0].durationSeconds(), 0.1 + 1.2 + 0.3, 0.021);
    EXPECT_NEAR(whole[1].startSeconds, 0.5 + 1.2 + 0.8 - 0.1, 0.021);

    // From single samples to large blocks, the result must equal that of one call, so samples left
    // over from one chunk have to carry into the next.
    for (size_t chunk : {1u, 7u, 319u, 320u, 321u, 4096u}) {
        const auto pieces = segmentAll(testSettings(), samples, chunk);
        ASSERT_EQ(pieces.size(), whole.size()) << chunk;
        for (size_t i = 0; i < whole.size(); ++i) {
            // Compared without the usual tolerance, since the same samples must give the same cut
            // however they arrive.
            EXPECT_DOUBLE_EQ(pieces[i].startSeconds, whole[i].startSeconds) << chunk;
            EXPECT_EQ(pieces[i].samples, whole[i].samples) << chunk;
        }
    }
}

TEST(VoiceActivitySegmenterTest, ThresholdDecidesWhatCountsAsSpeech)
{
    const auto quiet = bursts({{0.5, 1.0}}, 1.0, 0.01f); // RMS about 0.007
    auto settings = testSettings();
    settings.threshold = 0.02;
    EXPECT_TRUE(segmentAll(settings, quiet, 1600).empty());
    // The same signal now lies above the threshold, so only the setting explains the different
    // result.
    settings.threshold = 0.005;
    EXPECT_EQ(segmentAll(settings, quiet, 1600).size(), 1u);
}

TEST(VoiceActivitySegmenterTest, ConfigurationValuesAreClampedToTheOfferedRanges)
{
    // Values below the range rise to 0.001 and 1.0, and values above it drop to 0.1 and 15.0. NaN
    // fails every ordering comparison and could slip through a plain clamp, so it is expected to
    // give the defaults.
    struct Case { double threshold, interval, expectedThreshold, expectedMaximum; };
    for (auto c : {Case{0.05, 3.0, 0.05, 3.0}, Case{0.0, 0.2, 0.001, 1.0}, Case{0.5, 60.0, 0.1, 15.0},
                   Case{std::nan(""), std::nan(""), VoiceActivitySettings{}.threshold, VoiceActivitySettings{}.maximumSegmentSeconds}}) {
        const auto settings = VoiceActivitySettings::fromConfiguration(c.threshold, c.interval);
        EXPECT_DOUBLE_EQ(settings.threshold, c.expectedThreshold) << c.threshold;
        EXPECT_DOUBLE_EQ(settings.maximumSegmentSeconds, c.expectedMaximum) << c.interval;
    }
}

TEST(VoiceActivitySegmenterTest, PresetsApplyUnlessTheAdvancedValuesAreChosen)
{
    struct Case
    {
        SpeechDetectionPreset detection;
        ResponsivenessPreset responsiveness;
        // When set, the two numbers in the configuration count and both presets are ignored.
        bool advanced;
        double threshold;
        double maximum;
    };
    for (auto c : {Case{SpeechDetectionPreset::quiet, ResponsivenessPreset::fast, false, 0.005, 3.0},
                   Case{SpeechDetectionPreset::standard, ResponsivenessPreset::balanced, false, 0.01, 6.0},
                   Case{SpeechDetectionPreset::noisy, ResponsivenessPreset::accurate, false, 0.03, 12.0},
                   Case{SpeechDetectionPreset::noisy, ResponsivenessPreset::fast, true, 0.05, 9.5}}) {
        OrvellaConfiguration configuration;
        configuration.speechDetectionPreset = c.detection;
        configuration.responsivenessPreset = c.responsiveness;
        configuration.useAdvancedVAD = c.advanced;
        // Every case sets the same advanced numbers, so the first three also prove that they have
        // no effect while the flag is off.
        configuration.vadThreshold = 0.05;
        configuration.transcriptionInterval = 9.5;
        const auto settings = VoiceActivitySettings::forConfiguration(configuration);
        EXPECT_DOUBLE_EQ(settings.threshold, c.threshold) << int(c.detection) << c.advanced;
        EXPECT_DOUBLE_EQ(settings.maximumSegmentSeconds, c.maximum) << int(c.responsiveness) << c.advanced;
    }
    // Quieter detection finds speech that the noisy preset ignores.
    OrvellaConfiguration quiet, noisy;
    quiet.speechDetectionPreset = SpeechDetectionPreset::quiet;
    noisy.speechDetectionPreset = SpeechDetectionPreset::noisy;
    // This level lies between the quiet threshold of 0.005 and the noisy one of 0.03.
    const auto soft = bursts({{0.5, 1.0}}, 1.0, 0.02f); // RMS about 0.014
    EXPECT_EQ(segmentAll(VoiceActivitySettings::forConfiguration(quiet), soft, 1600).size(), 1u);
    EXPECT_TRUE(segmentAll(VoiceActivitySettings::forConfiguration(noisy), soft, 1600).empty());
}
