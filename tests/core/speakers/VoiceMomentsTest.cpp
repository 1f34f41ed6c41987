#include "core/speakers/VoiceMoments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace orvella::core;

namespace {

constexpr int kDimension = VoiceMoments::kDimension;

// `frames` frames drawn from a Gaussian: mean `mean` plus `shift` on the first `shifted`
// coefficients, standard deviation `spread`; with `together`, that share of each
// coefficient's variance is common to all of them (an envelope that moves as one).
VoiceMoments gaussianFrames(int frames, uint32_t seed, double spread = 1.0, double shift = 0, int shifted = 0, double mean = 0,
                            double together = 0)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    VoiceMoments moments;
    for (int f = 0; f < frames; ++f) {
        std::array<float, kDimension> frame{};
        const double common = normal(random);
        for (int k = 0; k < kDimension; ++k)
            frame[size_t(k)] = float(mean + (k < shifted ? shift : 0.0)
                                     + spread * (std::sqrt(together) * common + std::sqrt(1 - together) * normal(random)));
        moments.add(frame);
    }
    return moments;
}

} // namespace

TEST(VoiceMomentsTest, MomentsAddUpAndGiveTheCovariancesDeterminant)
{
    // A whole is the sum of its parts, in any order.
    VoiceMoments parts = gaussianFrames(150, 1);
    parts += gaussianFrames(250, 2);
    VoiceMoments other = gaussianFrames(250, 2);
    other += gaussianFrames(150, 1);
    EXPECT_EQ(parts.frames, 400);
    EXPECT_NEAR(parts.logDeterminant(), other.logDeterminant(), 1e-9);
    EXPECT_EQ(VoiceMoments{}.logDeterminant(), 0.0) << "no frames";

    struct Case
    {
        const char *name;
        double spread;
        double priorSpread; // 0: no prior
        double variance;    // of every coefficient, as the determinant should see it
    };
    const std::vector<Case> cases{
        {"unit variance", 1.0, 0, 1.0},
        {"variance four", 2.0, 0, 4.0},
        // As many prior frames as own ones: halfway between the two covariances.
        {"drawn towards a wider prior", 1.0, 2.0, 2.5},
    };
    for (const Case &c : cases) {
        const VoiceMoments frames = gaussianFrames(20000, 3, c.spread);
        const VoiceMoments prior = gaussianFrames(20000, 4, c.priorSpread);
        const double logDeterminant = c.priorSpread > 0 ? frames.logDeterminant(&prior, frames.frames) : frames.logDeterminant();
        // The variance floor and the sample's own error: within a few percent per coefficient.
        EXPECT_NEAR(logDeterminant / kDimension, std::log(c.variance), 0.05) << c.name;
    }
}

TEST(VoiceMomentsTest, SeparationTellsOneVoiceFromTwo)
{
    struct Case
    {
        const char *name;
        VoiceMoments first;
        VoiceMoments second;
        bool twoVoices;
    };
    const std::vector<Case> cases{
        {"two stretches of one voice", gaussianFrames(300, 5), gaussianFrames(300, 6), false},
        {"a long stretch and a short one of one voice", gaussianFrames(2000, 7), gaussianFrames(150, 8), false},
        {"one voice, far from the recording's average", gaussianFrames(300, 9, 1.0, 0, 0, 3.0),
         gaussianFrames(300, 10, 1.0, 0, 0, 3.0), false},
        // A shift of the mean is one direction of the covariance, and the recording's covariance
        // (the prior) is wide along it: half a spread is one voice.
        {"envelopes apart by half a spread in eight coefficients", gaussianFrames(300, 17), gaussianFrames(300, 18, 1.0, 0.5, 8),
         false},
        {"one voice moving twice as much", gaussianFrames(300, 13), gaussianFrames(300, 14, 2.0), true},
        {"an envelope moving as one against one that does not", gaussianFrames(300, 21),
         gaussianFrames(300, 22, 1.0, 0, 0, 0, 0.9), true},
        // Stretches of a second are drawn towards the recording's covariance: only a clear
        // difference parts them.
        {"stretches of a second apart by two spreads in eight coefficients", gaussianFrames(100, 19),
         gaussianFrames(100, 20, 1.0, 2.0, 8), false},
        {"stretches of a second, one moving six times as much", gaussianFrames(100, 15), gaussianFrames(100, 16, 6.0), true},
    };
    for (const Case &c : cases) {
        VoiceMoments recording = c.first;
        recording += c.second;
        const VoiceSeparation separation(recording);
        const double cost = separation.cost(c.first, c.second);
        EXPECT_EQ(cost > 0, c.twoVoices) << c.name << ": " << cost;
        EXPECT_NEAR(cost, separation.cost(c.second, c.first), 1e-9 * std::abs(cost)) << c.name;
    }
}
