#include "core/speakers/SpeakerEmbeddingExtractor.h"

#include "core/speakers/SpeakerReferenceTransform.h"
#include "core/speakers/SpectralFrames.h"

#include "core/library/BlockingWork.h"

#include <cmath>
#include <numbers>

namespace orvella::core {

namespace {

// Orthonormal DCT-II rows 1...19 over the 40 mel bands.
const std::array<std::array<float, speakers::MelFrames::kBands>, VoiceFeatures::kCepstra> &dctRows()
{
    static const auto rows = [] {
        std::array<std::array<float, speakers::MelFrames::kBands>, VoiceFeatures::kCepstra> table{};
        constexpr int n = speakers::MelFrames::kBands;
        for (int k = 1; k <= VoiceFeatures::kCepstra; ++k)
            for (int i = 0; i < n; ++i)
                table[size_t(k - 1)][size_t(i)] =
                    float(std::sqrt(2.0 / n) * std::cos(std::numbers::pi * k * (2 * i + 1) / (2.0 * n)));
        return table;
    }();
    return rows;
}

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

std::optional<VoiceFeatures> SpeakerEmbeddingExtractor::measure(std::span<const float> samples)
{
    for (float sample : samples)
        if (!std::isfinite(sample))
            return std::nullopt;
    if (double(samples.size()) < kMinimumSpeechSeconds * kSampleRate)
        return std::nullopt;

    const speakers::MelFrames frames = speakers::MelFrames::analyse(samples);
    const speakers::PitchTrack pitch = speakers::PitchTrack::analyse(samples);
    const std::vector<bool> speech = speakers::speechFrames(frames);
    const int count = std::min(frames.frameCount, int(pitch.frequency.size()));

    VoiceFeatures features;
    const auto &rows = dctRows();
    std::array<float, speakers::MelFrames::kBands> shape{};
    double pitchSum = 0, pitchSquares = 0;
    for (int f = 0; f < count; ++f) {
        if (!speech[size_t(f)])
            continue;
        ++features.speechFrames;
        if (pitch.strength[size_t(f)] <= kVoicedStrength || pitch.frequency[size_t(f)] <= 0)
            continue;
        ++features.voicedFrames;
        const auto bands = frames.bands(f);
        double level = 0;
        for (float value : bands)
            level += value;
        level /= double(bands.size());
        for (size_t b = 0; b < bands.size(); ++b)
            shape[b] = float(bands[b] - level);
        for (int k = 0; k < VoiceFeatures::kCepstra; ++k) {
            double sum = 0;
            for (size_t b = 0; b < shape.size(); ++b)
                sum += double(rows[size_t(k)][b]) * shape[b];
            features.cepstrum[size_t(k)] += sum;
        }
        const double logPitch = std::log2(double(pitch.frequency[size_t(f)]));
        pitchSum += logPitch;
        pitchSquares += logPitch * logPitch;
    }
    constexpr double framesPerSecond = double(kSampleRate) / speakers::MelFrames::kHop;
    if (features.speechFrames < kMinimumSpeechSeconds * framesPerSecond
        || features.voicedFrames < kMinimumVoicedSeconds * framesPerSecond)
        return std::nullopt;
    for (double &value : features.cepstrum)
        value /= features.voicedFrames;
    features.meanLogPitch = pitchSum / features.voicedFrames;
    features.pitchSpread = std::sqrt(std::max(0.0, pitchSquares / features.voicedFrames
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
