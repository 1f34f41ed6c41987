/*
 * Turns 16 kHz speech into a unit vector describing the voice, and turns the likeness of two such
 * vectors into a score. Samples become 10 ms frames in a VoiceFrameTrack, frames that pass a level
 * test and a pitch test are added into plain sums, the sums become means and spreads, and a fixed
 * projection scaled to unit length gives the embedding. A caller that already holds a measured
 * track can enter at the sums and skip the samples. Failures travel as empty statistics, nullopt
 * or an empty list until embed turns them into a SpeakerEmbeddingError.
 */
#include "core/speakers/SpeakerEmbeddingExtractor.h"

#include "core/speakers/SpeakerMatchingService.h"
#include "core/speakers/SpeakerReferenceTransform.h"
#include "core/speakers/VoiceFrames.h"

#include "core/library/BlockingWork.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

// One loop index reads both envelopes of a frame in accumulate, so the two coefficient counts must
// agree with the feature arrays.
static_assert(speakers::kBandCepstra == VoiceFeatures::kCepstra && speakers::kCepstra == VoiceFeatures::kCepstra);
// The fitted constants must match the layout that values() produces: 3 * 12 + 2 = 38 centres, and
// one projection row for each of the 16 embedding entries.
static_assert(speakers::reference::kFeatureCentre.size() == VoiceFeatures::kCount);
static_assert(speakers::reference::kProjection.size() == SpeakerEmbeddingExtractor::kDimension);

// Pitch strength of a clearly voiced frame, and of a faintly voiced one.
constexpr float kVoicedStrength = 0.7f;
// Both limits are exclusive: a strength of 0.7 is still faint, and one of 0.5 is left out.
constexpr float kFaintlyVoicedStrength = 0.5f;

} // namespace

QCoro::Task<> SpeakerEmbeddingExtractor::loadModel(bool)
{
    co_return; // nothing to load: the extractor is built in
}

QCoro::Task<QList<float>> SpeakerEmbeddingExtractor::computeEmbedding(std::vector<float> samples, int sampleRate)
{
    // Nothing here resamples, and the frame length and fitted constants assume 16 kHz, so another
    // rate is refused.
    if (sampleRate != kSampleRate)
        throw SpeakerEmbeddingError();
    // The samples move into the task because embed takes a span, and the memory it views has to
    // live until the work is done.
    auto future = detail::startBlocking([samples = std::move(samples)] { return embed(samples); });
    co_return (co_await future).take();
}

// A field added to VoicedSums must be added here too, or joined stretches would lose its share.
// Means and spreads cannot be added this way, which is why the raw sums and squares are kept.
VoicedSums &VoicedSums::operator+=(const VoicedSums &other)
{
    for (size_t k = 0; k < cepstrum.size(); ++k) {
        cepstrum[k] += other.cepstrum[k];
        cepstrumSquares[k] += other.cepstrumSquares[k];
        wideCepstrum[k] += other.wideCepstrum[k];
    }
    logPitch += other.logPitch;
    logPitchSquares += other.logPitchSquares;
    frames += other.frames;
    return *this;
}

VoiceStatistics &VoiceStatistics::operator+=(const VoiceStatistics &other)
{
    voiced += other.voiced;
    faintlyVoiced += other.faintlyVoiced;
    speechFrames += other.speechFrames;
    return *this;
}

// Uses clearly voiced frames alone, as features does by default. Samples that are not finite come
// back from accumulate as zero counts and so also end in nullopt.
std::optional<VoiceFeatures> SpeakerEmbeddingExtractor::measure(std::span<const float> samples)
{
    if (double(samples.size()) < kMinimumSpeechSeconds * kSampleRate)
        return std::nullopt;
    return features(accumulate(samples));
}

VoiceStatistics SpeakerEmbeddingExtractor::accumulate(std::span<const float> samples)
{
    for (float sample : samples)
        if (!std::isfinite(sample))
            return {};
    const speakers::VoiceFrameTrack track = speakers::VoiceFrameTrack::of(samples);
    return accumulate(track, 0, track.frameCount());
}

// Reads frame `first` before looping, hence the need for a non-empty range. A loudest frame of 20
// dB gives a threshold of -20 dB; one of 0 dB would give -40 dB, so the floor of -32 dB applies.
float SpeakerEmbeddingExtractor::speechThresholdDecibels(const speakers::VoiceFrameTrack &track, int first, int last)
{
    // Speech: within 40 dB of the stretch's loudest frame and above about -75 dBFS (a
    // Hamming-windowed 25 ms frame of a full-scale sine has some 43 dB of power here).
    float loudest = track.energyDecibels(first);
    for (int f = first + 1; f < last; ++f)
        loudest = std::max(loudest, track.energyDecibels(f));
    return std::max(loudest - 40.0f, -32.0f);
}

// Clamps the range to the track and returns zero sums when nothing is left. The threshold comes
// from the loudest frame of this range, so one frame may count as speech in one range and not in
// another.
VoiceStatistics SpeakerEmbeddingExtractor::accumulate(const speakers::VoiceFrameTrack &track, int first, int last,
                                                      VoiceMoments *moments)
{
    VoiceStatistics statistics;
    first = std::max(first, 0);
    last = std::min(last, track.frameCount());
    if (last <= first)
        return statistics;
    const float threshold = speechThresholdDecibels(track, first, last);
    for (int f = first; f < last; ++f) {
        if (!(track.energyDecibels(f) > threshold))
            continue;
        ++statistics.speechFrames;
        // Moments are taken before the voicing test, so unvoiced speech enters them as well. The
        // whole band's coefficients fill entries 0 to 11 and the telephone band's follow from 12.
        if (moments) {
            std::array<float, VoiceMoments::kDimension> frame{};
            for (int k = 0; k < VoiceFeatures::kCepstra; ++k) {
                frame[size_t(k)] = track.cepstrum(f, k);
                frame[size_t(VoiceFeatures::kCepstra + k)] = track.bandCepstrum(f, k);
            }
            moments->add(frame);
        }
        // The pitch test also keeps zero and negative values away from the logarithm below.
        if (track.pitchStrength(f) <= kFaintlyVoicedStrength || track.pitch(f) <= 0)
            continue;
        VoicedSums &sums = track.pitchStrength(f) > kVoicedStrength ? statistics.voiced : statistics.faintlyVoiced;
        ++sums.frames;
        for (int k = 0; k < VoiceFeatures::kCepstra; ++k) {
            const double value = track.bandCepstrum(f, k);
            sums.cepstrum[size_t(k)] += value;
            sums.cepstrumSquares[size_t(k)] += value * value;
            sums.wideCepstrum[size_t(k)] += track.cepstrum(f, k);
        }
        // On a log2 scale an octave is 1 whatever the register: 110 Hz gives about 6.78 and 220 Hz
        // about 7.78.
        const double logPitch = std::log2(double(track.pitch(f)));
        sums.logPitch += logPitch;
        sums.logPitchSquares += logPitch * logPitch;
    }
    return statistics;
}

std::optional<VoiceFeatures> SpeakerEmbeddingExtractor::features(const VoiceStatistics &statistics, bool faintVoicesToo)
{
    constexpr double framesPerSecond = double(kSampleRate) / speakers::MelFrames::kHop;
    constexpr double leastVoiced = kMinimumVoicedSeconds * framesPerSecond;
    if (statistics.speechFrames < kMinimumSpeechSeconds * framesPerSecond)
        return std::nullopt;
    VoicedSums sums = statistics.voiced;
    // With 20 clear and 15 faint frames the total of 35 passes the least of 30 (0.3 s); without
    // the flag the same audio gives nothing. Once the clear frames suffice, faint ones are left
    // out even with the flag set.
    if (faintVoicesToo && sums.frames < leastVoiced)
        sums += statistics.faintlyVoiced;
    if (sums.frames < leastVoiced || sums.frames <= 0)
        return std::nullopt;
    VoiceFeatures features;
    features.speechFrames = statistics.speechFrames;
    features.voicedFrames = sums.frames;
    for (size_t k = 0; k < features.cepstrum.size(); ++k) {
        const double mean = sums.cepstrum[k] / sums.frames;
        features.cepstrum[k] = mean;
        features.wideCepstrum[k] = sums.wideCepstrum[k] / sums.frames;
        // The variance is the mean of the squares less the square of the mean; for nearly constant
        // values rounding can take it just below zero, where the square root would give NaN.
        features.cepstrumSpread[k] = std::sqrt(std::max(0.0, sums.cepstrumSquares[k] / sums.frames - mean * mean));
    }
    features.meanLogPitch = sums.logPitch / sums.frames;
    features.pitchSpread =
        std::sqrt(std::max(0.0, sums.logPitchSquares / sums.frames - features.meanLogPitch * features.meanLogPitch));
    return features;
}

// The order is a contract with kFeatureCentre and the columns of kProjection: changing it still
// compiles but yields meaningless embeddings.
std::array<double, VoiceFeatures::kCount> VoiceFeatures::values() const
{
    std::array<double, kCount> x{};
    for (int k = 0; k < kCepstra; ++k) {
        x[size_t(k)] = cepstrum[size_t(k)];
        x[size_t(kCepstra + k)] = cepstrumSpread[size_t(k)];
        x[size_t(2 * kCepstra + k)] = wideCepstrum[size_t(k)];
    }
    x[3 * kCepstra] = meanLogPitch;
    x[3 * kCepstra + 1] = pitchSpread;
    return x;
}

QList<float> SpeakerEmbeddingExtractor::embedding(const VoiceFeatures &features)
{
    using namespace speakers::reference;
    const std::array<double, VoiceFeatures::kCount> x = features.values();
    std::array<double, kDimension> z{};
    double norm = 0;
    for (size_t i = 0; i < z.size(); ++i) {
        double sum = 0;
        for (size_t j = 0; j < x.size(); ++j)
            sum += kProjection[i][j] * (x[j] - kFeatureCentre[j]);
        z[i] = sum;
        norm += sum * sum;
    }
    norm = std::sqrt(norm);
    // A vector without a usable length has no direction, so the result is an empty list, which
    // embed rejects by its size.
    if (!std::isfinite(norm) || norm <= 1e-9)
        return {};
    QList<float> result;
    result.reserve(kDimension);
    for (double value : z)
        result.append(float(value / norm));
    return result;
}

namespace {

// Straight lines between the fitted points, from (-1, -1) to (1, 1); `value` is clamped to [-1, 1].
template<typename Points>
float piecewiseLinear(double value, const Points &from, const Points &to)
{
    const double x = std::clamp(value, -1.0, 1.0);
    double fromX = -1, fromY = -1;
    // Runs one step past the last fitted point to close the final segment at (1, 1). With the
    // single point (0.5, 0.8), a value of 0.75 lies halfway along that segment and gives 0.9. The
    // points must be in ascending order.
    for (size_t i = 0; i <= from.size(); ++i) {
        const double toX = i < from.size() ? from[i] : 1.0;
        const double toY = i < to.size() ? to[i] : 1.0;
        if (x <= toX)
            return float(fromY + (toY - fromY) * (x - fromX) / std::max(toX - fromX, 1e-9));
        fromX = toX;
        fromY = toY;
    }
    return 1.0f;
}

} // namespace

float SpeakerEmbeddingExtractor::calibratedScore(float cosine)
{
    // Needed because NaN passes through the clamp and fails each comparison in piecewiseLinear,
    // which would then return 1, the score of a perfect match.
    if (!std::isfinite(cosine))
        return cosine;
    return piecewiseLinear(cosine, speakers::reference::kScoreCosines, speakers::reference::kScoreValues);
}

// Inverts calibratedScore by swapping the axes of the same points, which works as long as the
// score values ascend too.
float SpeakerEmbeddingExtractor::cosineOfScore(float score)
{
    if (!std::isfinite(score))
        return score;
    return piecewiseLinear(score, speakers::reference::kScoreValues, speakers::reference::kScoreCosines);
}

float SpeakerEmbeddingExtractor::score(const QString &modelIdentifier, std::span<const float> first,
                                       std::span<const float> second)
{
    const float cosine = SpeakerMatchingService::similarity(first, second);
    return modelIdentifier == identifier() ? calibratedScore(cosine) : cosine;
}

// Tests in the same order as features, with faint voices allowed as in embed, so the reason given
// fits the test that failed. 50 speech frames are reported as 0.5 s.
QString SpeakerEmbeddingExtractor::refusal(const VoiceStatistics &statistics)
{
    constexpr double framesPerSecond = double(kSampleRate) / speakers::MelFrames::kHop;
    const auto seconds = [](double value) { return QLocale().toString(value, 'f', 1); };
    if (statistics.speechFrames <= 0)
        return QCoreApplication::translate("SpeakerEmbeddingExtractor", "The selected audio holds no speech.");
    if (statistics.speechFrames < kMinimumSpeechSeconds * framesPerSecond)
        return QCoreApplication::translate("SpeakerEmbeddingExtractor",
                                           "The selected audio holds only %1 s of speech; select at least %2 s of this person speaking.")
            .arg(seconds(statistics.speechFrames / framesPerSecond), seconds(kMinimumSpeechSeconds));
    if (!features(statistics, true))
        return QCoreApplication::translate("SpeakerEmbeddingExtractor",
                                           "The selected audio holds almost no voiced speech (%1 s): it sounds like noise, whispering "
                                           "or music rather than a voice. Select stretches where this person can be heard talking.")
            .arg(seconds((statistics.voiced.frames + statistics.faintlyVoiced.frames) / framesPerSecond));
    return {};
}

QList<float> SpeakerEmbeddingExtractor::embed(std::span<const float> samples)
{
    // Comes before accumulate, which answers such samples with zero counts; the user would then be
    // told that there is no speech instead of that the audio is damaged.
    for (float sample : samples)
        if (!std::isfinite(sample))
            throw SpeakerEmbeddingError::because(QCoreApplication::translate(
                "SpeakerEmbeddingExtractor", "The selected audio is damaged: it holds values that are not sound."));
    if (double(samples.size()) < kMinimumSpeechSeconds * kSampleRate)
        throw SpeakerEmbeddingError::because(
            QCoreApplication::translate("SpeakerEmbeddingExtractor",
                                        "The selected audio is shorter than %1 s; select at least %1 s of this person speaking.")
                .arg(QLocale().toString(kMinimumSpeechSeconds, 'f', 1)));
    const VoiceStatistics statistics = accumulate(samples);
    const std::optional<VoiceFeatures> features = SpeakerEmbeddingExtractor::features(statistics, true);
    if (!features)
        throw SpeakerEmbeddingError::because(refusal(statistics));
    QList<float> result = embedding(*features);
    // Checked before it leaves: a stored embedding is never NaN, zero or of another size.
    double norm = 0;
    for (float value : result) {
        if (!std::isfinite(value))
            throw SpeakerEmbeddingError();
        norm += double(value) * value;
    }
    // The entries were rounded to float after scaling, so the squared length is compared with 1
    // within a tolerance.
    if (result.size() != kDimension || std::abs(norm - 1.0) > 1e-3)
        throw SpeakerEmbeddingError();
    return result;
}

} // namespace orvella::core
