/*
 * Gathers speech frames into running sums from which a covariance can be rebuilt at any time, then
 * scores whether two groups are better modelled apart or together. Frames enter through `add` or
 * by merging moments; `covarianceFactor` turns them into a floored, optionally prior-weighted
 * Cholesky factor, and its log-determinant feeds `selfTerm` and `cost`. The packed order of
 * `products` is shared by the code that fills it and the code that reads it, so both must change
 * together.
 */
#include "core/speakers/VoiceMoments.h"

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

constexpr int kDimension = VoiceMoments::kDimension;

// Floor under each variance, in squared decibels of a cepstral coefficient.
constexpr double kVarianceFloor = 1e-2;

// The covariance entry (row, column), row <= column, at `index` of the upper triangle.
double covariance(const VoiceMoments &moments, int index, int row, int column)
{
    // The mean of the products less the product of the means. It divides by the frame count, so
    // callers check that `frames` is above zero first.
    const double n = moments.frames;
    return moments.products[size_t(index)] / n - (moments.sums[size_t(row)] / n) * (moments.sums[size_t(column)] / n);
}

} // namespace

void VoiceMoments::add(const std::array<float, kDimension> &frame)
{
    frames += 1;
    // Walks the upper triangle row by row, as `covarianceFactor` does: with 24 coefficients, row 0
    // fills entries 0 to 23 and row 1 starts at 24.
    int index = 0;
    for (int i = 0; i < kDimension; ++i) {
        const double value = frame[size_t(i)];
        sums[size_t(i)] += value;
        for (int j = i; j < kDimension; ++j)
            products[size_t(index++)] += value * double(frame[size_t(j)]);
    }
}

VoiceMoments &VoiceMoments::operator+=(const VoiceMoments &other)
{
    frames += other.frames;
    for (size_t i = 0; i < sums.size(); ++i)
        sums[i] += other.sums[i];
    for (size_t i = 0; i < products.size(); ++i)
        products[i] += other.products[i];
    return *this;
}

double VoiceMoments::logDeterminant(const VoiceMoments *prior, double priorFrames) const
{
    return frames > 0 ? covarianceFactor(prior, priorFrames).logDeterminant : 0;
}

VoiceMoments::CovarianceFactor VoiceMoments::covarianceFactor(const VoiceMoments *prior, double priorFrames) const
{
    const bool drawn = prior && prior->frames > 0 && priorFrames > 0;
    // The covariance in the lower triangle of a row-major matrix, then its Cholesky factor
    // in place: the log-determinant is twice the sum of the factor's log-diagonal.
    CovarianceFactor factor;
    auto &c = factor.lower;
    int index = 0;
    for (int i = 0; i < kDimension; ++i)
        for (int j = i; j < kDimension; ++j, ++index) {
            // Own and prior covariance are averaged by frame weight: 10 frames with variance 4,
            // drawn to a prior variance of 1 with weight 30, give (40 + 30) / 40 = 1.75.
            double value = frames > 0 ? covariance(*this, index, i, j) : 0.0;
            if (drawn)
                value = (frames * value + priorFrames * covariance(*prior, index, i, j)) / (frames + priorFrames);
            c[size_t(j * kDimension + i)] = value + (i == j ? kVarianceFloor : 0.0);
        }
    for (int j = 0; j < kDimension; ++j) {
        double diagonal = c[size_t(j * kDimension + j)];
        for (int k = 0; k < j; ++k)
            diagonal -= c[size_t(j * kDimension + k)] * c[size_t(j * kDimension + k)];
        // Rounding can push a pivot to zero or below; the clamp keeps the root real and the
        // division by it further down finite.
        const double root = std::sqrt(std::max(diagonal, 1e-12));
        c[size_t(j * kDimension + j)] = root;
        factor.logDeterminant += 2 * std::log(root);
        for (int i = j + 1; i < kDimension; ++i) {
            double value = c[size_t(i * kDimension + j)];
            for (int k = 0; k < j; ++k)
                value -= c[size_t(i * kDimension + k)] * c[size_t(j * kDimension + k)];
            c[size_t(i * kDimension + j)] = value / root;
        }
    }
    return factor;
}

double VoiceSeparation::selfTerm(const VoiceMoments &group) const
{
    return group.frames * group.logDeterminant(&m_prior, kPriorFrames);
}

double VoiceSeparation::cost(const VoiceMoments &first, double firstTerm, const VoiceMoments &second,
                             double secondTerm) const
{
    // A negative score reads as one voice, and returning here also keeps the logarithm away from
    // an empty pair.
    if (first.frames <= 0 || second.frames <= 0)
        return -1; // nothing to tell apart
    VoiceMoments both = first;
    both += second;
    // 24 means plus 300 covariance entries make 324 parameters, so the penalty is 0.9 * 0.5 * 324
    // = 145.8 times the logarithm of the joint frame count.
    constexpr double parameters = kDimension + kDimension * (kDimension + 1) / 2.0;
    const double gain = 0.5 * (selfTerm(both) - firstTerm - secondTerm);
    return gain - kPenaltyWeight * 0.5 * parameters * std::log(both.frames);
}

} // namespace orvella::core
