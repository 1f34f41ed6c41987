#include "core/speakers/NeuralDiarizationService.h"

#include "core/speakers/SpectralFrames.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvella::core {

namespace {

constexpr int kCoefficients = 12;
constexpr int kFramesPerSecond = speakers::MelFrames::kSampleRate / speakers::MelFrames::kHop;
// Level range of speech within each block of audio, so that a quiet talker late in a long
// meeting is not taken for silence because someone was loud early on.
constexpr int kLevelBlockFrames = 30 * kFramesPerSecond;

struct FrameFeatures
{
    int count = 0;
    std::vector<float> values; // count x kCoefficients
    std::vector<bool> speech;
};

FrameFeatures analyse(std::span<const float> samples, const CancellationToken &token)
{
    FrameFeatures features;
    // Long audio is analysed in blocks so that memory stays at a few values per frame.
    constexpr size_t blockSamples = size_t(kLevelBlockFrames) * speakers::MelFrames::kHop;
    static const auto rows = [] {
        std::array<std::array<float, speakers::MelFrames::kBands>, kCoefficients> table{};
        constexpr int n = speakers::MelFrames::kBands;
        for (int k = 1; k <= kCoefficients; ++k)
            for (int i = 0; i < n; ++i)
                table[size_t(k - 1)][size_t(i)] =
                    float(std::sqrt(2.0 / n) * std::cos(std::numbers::pi * k * (2 * i + 1) / (2.0 * n)));
        return table;
    }();
    for (size_t offset = 0; offset + speakers::MelFrames::kWindow <= samples.size(); offset += blockSamples) {
        token.checkCancellation();
        const size_t length = std::min(samples.size() - offset, blockSamples + speakers::MelFrames::kWindow - speakers::MelFrames::kHop);
        const auto frames = speakers::MelFrames::analyse(samples.subspan(offset, length));
        const int usable = std::min(frames.frameCount, kLevelBlockFrames);
        const std::vector<bool> speech = speakers::speechFrames(frames);
        for (int f = 0; f < usable; ++f) {
            const auto bands = frames.bands(f);
            double level = 0;
            for (float value : bands)
                level += value;
            level /= double(bands.size());
            for (int k = 0; k < kCoefficients; ++k) {
                double sum = 0;
                for (size_t b = 0; b < bands.size(); ++b)
                    sum += double(rows[size_t(k)][b]) * (bands[b] - level);
                features.values.push_back(float(sum));
            }
            features.speech.push_back(speech[size_t(f)]);
        }
        features.count += usable;
    }
    return features;
}

// Sum of log variances of frames [first, last) from prefix sums.
double logDeterminant(const std::vector<double> &sums, const std::vector<double> &squares, int first, int last)
{
    const double n = last - first;
    double total = 0;
    for (int k = 0; k < kCoefficients; ++k) {
        const double s = sums[size_t(last) * kCoefficients + k] - sums[size_t(first) * kCoefficients + k];
        const double q = squares[size_t(last) * kCoefficients + k] - squares[size_t(first) * kCoefficients + k];
        const double variance = std::max(q / n - (s / n) * (s / n), 1e-3);
        total += std::log(variance);
    }
    return total;
}

// Voice changes inside the speech frames [first, last).
void findChanges(const FrameFeatures &features, int first, int last, QList<int> &cuts)
{
    const int window = int(NeuralDiarizationService::kWindowSeconds * kFramesPerSecond);
    if (last - first < 2 * window)
        return;
    const int count = last - first;
    std::vector<double> sums(size_t(count + 1) * kCoefficients, 0.0), squares(size_t(count + 1) * kCoefficients, 0.0);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < kCoefficients; ++k) {
            const double value = features.values[size_t(first + i) * kCoefficients + k];
            sums[size_t(i + 1) * kCoefficients + k] = sums[size_t(i) * kCoefficients + k] + value;
            squares[size_t(i + 1) * kCoefficients + k] = squares[size_t(i) * kCoefficients + k] + value * value;
        }
    const double n = 2.0 * window;
    const double penalty = NeuralDiarizationService::kPenaltyWeight * 0.5 * (2.0 * kCoefficients) * std::log(n);
    constexpr int step = kFramesPerSecond / 10;
    int lastCut = 0;
    double bestScore = 0;
    int bestAt = -1;
    for (int t = window; t + window <= count; t += step) {
        const double score = 0.5 * n * logDeterminant(sums, squares, t - window, t + window)
                             - 0.5 * window * logDeterminant(sums, squares, t - window, t)
                             - 0.5 * window * logDeterminant(sums, squares, t, t + window) - penalty;
        if (score > 0 && t - lastCut >= window) {
            if (score > bestScore) {
                bestScore = score;
                bestAt = t;
            }
        } else if (bestAt >= 0 && (score <= 0 || t - bestAt >= window)) {
            cuts.append(first + bestAt);
            lastCut = bestAt;
            bestAt = -1;
            bestScore = 0;
        }
    }
    if (bestAt >= 0)
        cuts.append(first + bestAt);
}

} // namespace

std::optional<QUrl> NeuralDiarizationService::bundledSegmentationModelURL()
{
    return QUrl(QStringLiteral("builtin:voice-change-detector"));
}

NeuralDiarizationService::NeuralDiarizationService(QString segmentationModelPath, SpeakerEmbeddingModel embedding)
    : m_segmentationModelPath(std::move(segmentationModelPath))
    , m_embedding(embedding)
{
}

QList<SpeakerTurn> NeuralDiarizationService::findTurns(std::span<const float> samples, const CancellationToken &token) const
{
    const FrameFeatures features = analyse(samples, token);
    QList<SpeakerTurn> turns;
    const int minimumPause = int(kMinimumPauseSeconds * kFramesPerSecond);
    auto toSeconds = [](int frame) { return double(frame) / kFramesPerSecond; };
    int f = 0;
    while (f < features.count) {
        token.checkCancellation();
        if (!features.speech[size_t(f)]) {
            ++f;
            continue;
        }
        // A stretch of speech: until a pause of at least minimumPause frames.
        const int start = f;
        int end = f + 1, silent = 0;
        for (int g = f + 1; g < features.count; ++g) {
            if (features.speech[size_t(g)]) {
                end = g + 1;
                silent = 0;
            } else if (++silent >= minimumPause) {
                break;
            }
        }
        QList<int> cuts;
        findChanges(features, start, end, cuts);
        int from = start;
        for (int cut : cuts) {
            turns.append({toSeconds(from), toSeconds(cut)});
            from = cut;
        }
        // A frame spans 25 ms from its start.
        turns.append({toSeconds(from), toSeconds(end) + 0.015});
        f = end + 1;
    }
    return turns;
}

} // namespace orvella::core
