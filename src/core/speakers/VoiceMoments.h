#pragma once

#include <array>

namespace orvella::core {

// The speech frames of a stretch as one Gaussian with a full covariance: their count, and the
// sums and sums of products of each frame's cepstral coefficients (1...12 of the whole band,
// then 1...12 of the telephone band). Those of two stretches added together are those of both,
// so a group of turns is modelled from its turns' moments without measuring them again.
struct VoiceMoments
{
    static constexpr int kDimension = 24;
    static constexpr int kProducts = kDimension * (kDimension + 1) / 2;

    double frames = 0;
    std::array<double, kDimension> sums{};
    std::array<double, kProducts> products{}; // the upper triangle, row by row

    void add(const std::array<float, kDimension> &frame);
    VoiceMoments &operator+=(const VoiceMoments &other);

    // The natural logarithm of the determinant of the frames' covariance. With a `prior`, the
    // covariance is drawn towards the prior's by as many frames' weight as `priorFrames`, so
    // that a stretch of a second or two, whose own covariance is barely estimated, is not
    // taken for a voice of its own; every variance also has a small floor. 0 without frames.
    double logDeterminant(const VoiceMoments *prior = nullptr, double priorFrames = 0) const;

    // That covariance (drawn and floored alike; without frames of its own, the prior's alone) as
    // its Cholesky factor, the lower triangle of a row-major matrix, with its log-determinant.
    struct CovarianceFactor
    {
        std::array<double, kDimension * kDimension> lower{};
        double logDeterminant = 0;
    };
    CovarianceFactor covarianceFactor(const VoiceMoments *prior = nullptr, double priorFrames = 0) const;
};

// Whether two groups of speech frames sound like two voices, by the Bayesian information
// criterion: half the gain in log-likelihood of a Gaussian each over one for both, less the
// penalty for the extra Gaussian's parameters. Positive: two voices; negative: one voice
// explains both. The covariances are drawn towards `prior`'s (the whole recording's).
class VoiceSeparation
{
public:
    // The weight of the penalty, and the prior's weight in frames (0.3 s of speech).
    static constexpr double kPenaltyWeight = 0.9;
    static constexpr double kPriorFrames = 30;

    explicit VoiceSeparation(const VoiceMoments &prior)
        : m_prior(prior)
    {
    }
    // The log-determinant term of one group, which `cost` takes so that a group's own term is
    // computed once however often it is compared.
    double selfTerm(const VoiceMoments &group) const;
    double cost(const VoiceMoments &first, double firstTerm, const VoiceMoments &second, double secondTerm) const;
    double cost(const VoiceMoments &first, const VoiceMoments &second) const
    {
        return cost(first, selfTerm(first), second, selfTerm(second));
    }

private:
    VoiceMoments m_prior;
};

} // namespace orvella::core
