#include "core/speakers/SpeakerEmbeddingExtractor.h"

#include "core/speakers/SpeakerReferenceTransform.h"
#include "core/speakers/VoiceFrames.h"

#include "core/library/BlockingWork.h"

#include <cmath>

namespace orvella::core {

namespace {

static_assert(speakers::kCepstra == VoiceFeatures::kCepstra);

constexpr float kVoicedStrength = 0.7f;

} // namespace

QCoro::Task<> SpeakerEmbeddingExtractor::loadModel(bool)
{
    co_return; // nothing to load: the extractor is built in
}

QCoro::Task<QList<float>> SpeakerEmbeddingExtractor::computeEmbedding(std::vector<float> samples, int sampleRate)
{
    if (sampleRate != kSampleRate)
        throw SpeakerEmbeddingError();
    auto future = detail::startBlocking([samples = std::move(samples)] { return embed(samples); });
    co_return (co_await future).take();
}

VoiceStatistics &VoiceStatistics::operator+=(const VoiceStatistics &other)
{
    for (size_t k = 0; k < cepstrumSum.size(); ++k)
        cepstrumSum[k] += other.cepstrumSum[k];
    logPitchSum += other.logPitchSum;
    logPitchSquares += other.logPitchSquares;
    speechFrames += other.speechFrames;
    voicedFrames += other.voicedFrames;
    return *this;
}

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

VoiceStatistics SpeakerEmbeddingExtractor::accumulate(const speakers::VoiceFrameTrack &track, int first, int last)
{
    VoiceStatistics statistics;
    first = std::max(first, 0);
    last = std::min(last, track.frameCount());
    if (last <= first)
        return statistics;
    // Speech: within 40 dB of the stretch's loudest frame and above about -75 dBFS (a
    // Hamming-windowed 25 ms frame of a full-scale sine has some 43 dB of power here).
    float loudest = track.energyDecibels(first);
    for (int f = first + 1; f < last; ++f)
        loudest = std::max(loudest, track.energyDecibels(f));
    const float threshold = std::max(loudest - 40.0f, -32.0f);
    for (int f = first; f < last; ++f) {
        if (!(track.energyDecibels(f) > threshold))
            continue;
        ++statistics.speechFrames;
        if (track.pitchStrength(f) <= kVoicedStrength || track.pitch(f) <= 0)
            continue;
        ++statistics.voicedFrames;
        for (int k = 0; k < VoiceFeatures::kCepstra; ++k)
            statistics.cepstrumSum[size_t(k)] += track.cepstrum(f, k);
        const double logPitch = std::log2(double(track.pitch(f)));
        statistics.logPitchSum += logPitch;
        statistics.logPitchSquares += logPitch * logPitch;
    }
    return statistics;
}

std::optional<VoiceFeatures> SpeakerEmbeddingExtractor::features(const VoiceStatistics &statistics)
{
    constexpr double framesPerSecond = double(kSampleRate) / speakers::MelFrames::kHop;
    if (statistics.speechFrames < kMinimumSpeechSeconds * framesPerSecond
        || statistics.voicedFrames < kMinimumVoicedSeconds * framesPerSecond || statistics.voicedFrames <= 0)
        return std::nullopt;
    VoiceFeatures features;
    features.speechFrames = statistics.speechFrames;
    features.voicedFrames = statistics.voicedFrames;
    for (size_t k = 0; k < features.cepstrum.size(); ++k)
        features.cepstrum[k] = statistics.cepstrumSum[k] / statistics.voicedFrames;
    features.meanLogPitch = statistics.logPitchSum / statistics.voicedFrames;
    features.pitchSpread = std::sqrt(std::max(0.0, statistics.logPitchSquares / statistics.voicedFrames
                                                       - features.meanLogPitch * features.meanLogPitch));
    return features;
}

QList<float> SpeakerEmbeddingExtractor::embedding(const VoiceFeatures &features)
{
    using namespace speakers::reference;
    std::array<double, kDimension> z{};
    const double pitchOffset = features.meanLogPitch - kMeanLogPitch;
    const double cepstralWeight = 1.0 / std::sqrt(double(VoiceFeatures::kCepstra));
    for (int i = 0; i < VoiceFeatures::kCepstra; ++i)
        z[size_t(i)] = cepstralWeight * (features.cepstrum[size_t(i)] - kCepstrumCentre[size_t(i)]
                                         - kCepstrumPitchSlope[size_t(i)] * pitchOffset)
                       / kCepstrumScale[size_t(i)];
    const double pitchWeight = 0.7 / std::sqrt(2.0);
    z[VoiceFeatures::kCepstra] = pitchWeight * pitchOffset / kLogPitchScale;
    z[VoiceFeatures::kCepstra + 1] = pitchWeight * (features.pitchSpread - kMeanPitchSpread) / kPitchSpreadScale;

    double norm = 0;
    for (double value : z)
        norm += value * value;
    norm = std::sqrt(norm);
    if (!std::isfinite(norm) || norm <= 1e-9)
        return {};
    QList<float> result;
    result.reserve(kDimension);
    for (double value : z)
        result.append(float(value / norm));
    return result;
}

QList<float> SpeakerEmbeddingExtractor::embed(std::span<const float> samples)
{
    const std::optional<VoiceFeatures> features = measure(samples);
    if (!features)
        throw SpeakerEmbeddingError();
    QList<float> result = embedding(*features);
    // Checked before it leaves: a stored embedding is never NaN, zero or of another size.
    double norm = 0;
    for (float value : result) {
        if (!std::isfinite(value))
            throw SpeakerEmbeddingError();
        norm += double(value) * value;
    }
    if (result.size() != kDimension || std::abs(norm - 1.0) > 1e-3)
        throw SpeakerEmbeddingError();
    return result;
}

} // namespace orvella::core
