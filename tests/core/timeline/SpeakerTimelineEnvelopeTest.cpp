/*
 * Checks that an envelope built from samples and a rate gives bars that follow the swing of the
 * sound. The constructor summarises the samples and throws on a bad rate or a cancelled token;
 * bars() then takes a start, a span, a size in points and the display's scale. Two tests share a
 * two-second signal whose bar heights can be worked out by hand, and another hides one loud sample
 * in two minutes of silence.
 */
#include "core/timeline/SpeakerTimelineEnvelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace orvella;
using namespace orvella::core;

namespace {

constexpr double kSampleRate = 16000;

// One second of silence, then one second of a ±0.5 square wave.
std::vector<float> silenceThenSquare()
{
    std::vector<float> samples(32000, 0.0f);
    // The sign flips every 8 samples, so a full period is 16 samples and a stretch of 256 holds
    // both extremes. That is why the bars over the square wave can be expected at full swing.
    for (size_t i = 16000; i < samples.size(); ++i)
        samples[i] = (i / 8) % 2 ? 0.5f : -0.5f;
    return samples;
}

} // namespace

TEST(SpeakerTimelineEnvelopeTest, EmptyEnvelopeDrawsNothing)
{
    const SpeakerTimelineEnvelope empty;
    EXPECT_EQ(empty.duration(), 0);
    EXPECT_TRUE(empty.bars(0, 10, {300, 40}, 1).isEmpty());
    const std::vector<float> none;
    EXPECT_TRUE(SpeakerTimelineEnvelope(none, kSampleRate).bars(0, 10, {300, 40}, 1).isEmpty());
}

TEST(SpeakerTimelineEnvelopeTest, BarsFollowTheSwingOfTheirWindow)
{
    const std::vector<float> samples = silenceThenSquare();
    const SpeakerTimelineEnvelope envelope(samples, kSampleRate);
    EXPECT_DOUBLE_EQ(envelope.duration(), 2.0);
    const auto bars = envelope.bars(0, 2, {300, 100}, 1);
    // Each bar covers 0.02 s, or 320 samples, so the change at sample 16000 falls on the edge
    // between bars 49 and 50.
    ASSERT_EQ(bars.size(), 100) << "one bar every three device pixels";
    for (int i = 0; i < bars.size(); ++i) {
        const QRectF &rect = bars[i].rect;
        EXPECT_DOUBLE_EQ(rect.x(), i * 3.0);
        EXPECT_DOUBLE_EQ(rect.width(), 2.0);
        if (i == 49 || i == 50)
            continue; // the finest pairs cover 256 samples: the bars at the change may show either
        if (i < 50) {
            EXPECT_DOUBLE_EQ(rect.height(), 1.0) << "silence is drawn one pixel high, bar " << i;
            EXPECT_NEAR(rect.center().y(), 50, 1e-9);
        } else {
            // The middle of the height is 50 and full scale reaches 50 points from it, so ±0.5
            // runs from 25 to 75.
            EXPECT_DOUBLE_EQ(rect.top(), 25.0) << "bar " << i;
            EXPECT_DOUBLE_EQ(rect.height(), 50.0) << "bar " << i;
        }
    }
    // On a display with two pixels per point the bars are half as wide and twice as many.
    const auto fine = envelope.bars(0, 2, {300, 100}, 2);
    // 300 points are 600 device pixels here; a step of three pixels is 1.5 points, and the two
    // drawn pixels are 1 point.
    ASSERT_EQ(fine.size(), 200);
    EXPECT_DOUBLE_EQ(fine[1].rect.x(), 1.5);
    EXPECT_DOUBLE_EQ(fine[1].rect.width(), 1.0);
}

TEST(SpeakerTimelineEnvelopeTest, WindowsOutsideTheAudioOrWithoutSizeDrawNothing)
{
    const std::vector<float> samples = silenceThenSquare();
    const SpeakerTimelineEnvelope envelope(samples, kSampleRate);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(envelope.bars(5, 1, {300, 100}, 1).isEmpty());
    EXPECT_TRUE(envelope.bars(-3, 1, {300, 100}, 1).isEmpty());
    EXPECT_TRUE(envelope.bars(0, 0, {300, 100}, 1).isEmpty());
    EXPECT_TRUE(envelope.bars(kNaN, 1, {300, 100}, 1).isEmpty());
    EXPECT_TRUE(envelope.bars(0, 1, {0, 100}, 1).isEmpty());
    EXPECT_TRUE(envelope.bars(0, 1, {300, 0}, 1).isEmpty());
    EXPECT_EQ(envelope.bars(0, 1, {300, 100}, kNaN).size(), 100) << "an unknown scale counts as 1";
    // A window half past the end draws only its first half.
    EXPECT_EQ(envelope.bars(1, 2, {300, 100}, 1).size(), 50);
}

TEST(SpeakerTimelineEnvelopeTest, ASingleLoudSampleShowsAtAnyZoom)
{
    // Two minutes of silence with one spike: every level of the pyramid must carry it, and
    // close up the samples themselves.
    std::vector<float> samples(size_t(120 * kSampleRate), 0.0f);
    const size_t spike = size_t(61.234 * kSampleRate);
    samples[spike] = 0.9f;
    const SpeakerTimelineEnvelope envelope(SampleBuffer::fromSamples(samples), kSampleRate);
    EXPECT_LT(envelope.memoryFootprint(), qsizetype(samples.size() * sizeof(float) / 16)) << "the pyramid is small";
    // With 200 places the widest span puts 9600 samples in a bar and the narrowest 0.8.
    for (double span : {120.0, 30.0, 4.0, 0.5, 0.01}) {
        const double start = 61.234 - span / 3;
        const auto bars = envelope.bars(start, span, {600, 100}, 1);
        ASSERT_FALSE(bars.isEmpty()) << span;
        float loudest = 0;
        int loud = 0;
        for (const auto &bar : bars) {
            loudest = std::max(loudest, bar.maximum);
            loud += bar.maximum > 0.5f ? 1 : 0;
        }
        EXPECT_FLOAT_EQ(loudest, 0.9f) << "span " << span;
        EXPECT_LE(loud, 2) << "only the bars around the spike, span " << span;
    }
}

TEST(SpeakerTimelineEnvelopeTest, RefusesABadRateAndStopsWhenCancelled)
{
    const std::vector<float> samples(1000, 0.1f);
    EXPECT_THROW(SpeakerTimelineEnvelope(samples, 0), OrvellaError);
    EXPECT_THROW(SpeakerTimelineEnvelope(samples, std::numeric_limits<double>::infinity()), OrvellaError);
    TaskHandle handle;
    // Cancelled before the constructor runs, so the result does not depend on timing.
    handle.cancel();
    EXPECT_THROW(SpeakerTimelineEnvelope(samples, kSampleRate, handle.token()), CancellationError);
}
