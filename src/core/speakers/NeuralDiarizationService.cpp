#include "core/speakers/NeuralDiarizationService.h"

#include "core/speakers/VoiceFrames.h"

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

// Which frames carry speech, judged within each block of frames.
std::vector<bool> speechOf(const speakers::VoiceFrameTrack &track, const CancellationToken &token)
{
    std::vector<bool> speech(size_t(track.frameCount()), false);
    for (int from = 0; from < track.frameCount(); from += kLevelBlockFrames) {
        token.checkCancellation();
        const int to = std::min(track.frameCount(), from + kLevelBlockFrames);
        float loudest = track.energyDecibels(from);
        for (int f = from + 1; f < to; ++f)
            loudest = std::max(loudest, track.energyDecibels(f));
        // As speakers::speechFrames: 40 dB under the loudest, and never under about -75 dBFS.
        const float threshold = std::max(loudest - 40.0f, -32.0f);
        for (int f = from; f < to; ++f)
            speech[size_t(f)] = track.energyDecibels(f) > threshold;
    }
    return speech;
}

// How far the level falls within `span` frames from a speech frame: the given share of those
// falls is smaller. 0 without speech.
double levelFall(const speakers::VoiceFrameTrack &track, const std::vector<bool> &speech, int span, double share)
{
    std::vector<float> falls;
    for (int f = 0; f + span < track.frameCount(); ++f)
        if (speech[size_t(f)])
            falls.push_back(track.energyDecibels(f) - track.energyDecibels(f + span));
    if (falls.empty())
        return 0;
    const auto at = falls.begin() + std::ptrdiff_t(std::min(falls.size() - 1, size_t(share * double(falls.size()))));
    std::nth_element(falls.begin(), at, falls.end());
    return *at;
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

// How far the loud frames of the recording lie above its quiet ones: the level that 95 % of
// its frames stay under less the one that 10 % stay under, from a histogram of 0.5 dB steps.
// Speech with pauses between its turns spans 40 dB and more; in noise the pauses are only as
// quiet as the noise.
double levelSpread(const speakers::VoiceFrameTrack &track, const CancellationToken &token)
{
    constexpr double lowest = -100, step = 0.5;
    constexpr int bins = 500;
    std::vector<long long> counts(bins, 0);
    for (int f = 0; f < track.frameCount(); ++f) {
        if (f % kLevelBlockFrames == 0)
            token.checkCancellation();
        counts[size_t(std::clamp(int((track.energyDecibels(f) - lowest) / step), 0, bins - 1))] += 1;
    }
    const auto level = [&](double share) {
        const double wanted = share * track.frameCount();
        long long seen = 0;
        for (int b = 0; b < bins; ++b) {
            seen += counts[size_t(b)];
            if (double(seen) >= wanted)
                return lowest + step * b;
        }
        return lowest + step * bins;
    };
    return track.frameCount() > 0 ? level(0.95) - level(0.10) : 0.0;
}

// Voice changes inside the speech frames [first, last).
void findChanges(const speakers::VoiceFrameTrack &track, int first, int last, bool inNoise, QList<int> &cuts)
{
    const int window = int(NeuralDiarizationService::kWindowSeconds * kFramesPerSecond);
    if (last - first < 2 * window)
        return;
    const int count = last - first;
    std::vector<double> sums(size_t(count + 1) * kCoefficients, 0.0), squares(size_t(count + 1) * kCoefficients, 0.0);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < kCoefficients; ++k) {
            const double value = track.cepstrum(first + i, k);
            sums[size_t(i + 1) * kCoefficients + k] = sums[size_t(i) * kCoefficients + k] + value;
            squares[size_t(i + 1) * kCoefficients + k] = squares[size_t(i) * kCoefficients + k] + value * value;
        }
    const double n = 2.0 * window;
    const double penaltyWeight = inNoise ? NeuralDiarizationService::kNoisyPenaltyWeight : NeuralDiarizationService::kPenaltyWeight;
    const double penalty = penaltyWeight * 0.5 * (2.0 * kCoefficients) * std::log(n);
    constexpr int step = kFramesPerSecond / 10;
    const int points = (count - 2 * window) / step + 1;
    // The criterion at candidate point i, frame window + i * step of the stretch.
    const auto score = [&](int i) {
        const int t = window + i * step;
        return 0.5 * n * logDeterminant(sums, squares, t - window, t + window)
               - 0.5 * window * logDeterminant(sums, squares, t - window, t)
               - 0.5 * window * logDeterminant(sums, squares, t, t + window) - penalty;
    };
    if (!inNoise) {
        // The highest point of each run of points where the criterion is positive, at least a
        // window after the last cut.
        int lastCut = 0;
        double bestScore = 0;
        int bestAt = -1;
        for (int i = 0; i < points; ++i) {
            const int t = window + i * step;
            const double own = score(i);
            if (own > 0 && t - lastCut >= window) {
                if (own > bestScore) {
                    bestScore = own;
                    bestAt = t;
                }
            } else if (bestAt >= 0 && (own <= 0 || t - bestAt >= window)) {
                cuts.append(first + bestAt);
                lastCut = bestAt;
                bestAt = -1;
                bestScore = 0;
            }
        }
        if (bestAt >= 0)
            cuts.append(first + bestAt);
        return;
    }
    // In noise one stretch holds every turn, and the criterion stays positive across changes that
    // follow each other within a few seconds: a cut at each point where it is positive and highest
    // within kChangeSpacingSeconds either side (the earlier of two equal ones).
    const int apart = std::max(1, int(NeuralDiarizationService::kChangeSpacingSeconds * kFramesPerSecond) / step);
    std::vector<double> scores(size_t(std::max(0, points)));
    for (int i = 0; i < points; ++i)
        scores[size_t(i)] = score(i);
    for (int i = 0; i < points; ++i) {
        const double own = scores[size_t(i)];
        if (!(own > 0))
            continue;
        bool highest = true;
        for (int j = std::max(0, i - apart); j <= std::min(points - 1, i + apart) && highest; ++j)
            if (j != i) {
                const double other = scores[size_t(j)];
                highest = j < i ? other < own : other <= own;
            }
        if (highest)
            cuts.append(first + window + i * step);
    }
}

} // namespace

bool NeuralDiarizationService::soundsReverberant(const speakers::VoiceFrameTrack &track, const CancellationToken &token)
{
    const std::vector<bool> speech = speechOf(track, token);
    const double fast = levelFall(track, speech, kFramesPerSecond / 20, 0.95);
    const double far = levelFall(track, speech, 3 * kFramesPerSecond / 10, 0.95);
    return fast > 0 && fast < kRoomFastestFallDecibels && far > kRoomFallRatio * fast;
}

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
    token.checkCancellation();
    return findTurns(speakers::VoiceFrameTrack::of(samples), token);
}

speakers::VoiceFrameTrack NeuralDiarizationService::withoutRoomRinging(const speakers::VoiceFrameTrack &track)
{
    return track.withoutLateRinging(kRoomRingingDecibelsPerSecond, kRoomRingingDelayFrames, kRoomRingingFloorDecibels);
}

QList<SpeakerTurn> NeuralDiarizationService::findTurns(const speakers::VoiceFrameTrack &track, const CancellationToken &token) const
{
    if (soundsReverberant(track, token))
        return turnsOf(withoutRoomRinging(track), token);
    return turnsOf(track, token);
}

QList<SpeakerTurn> NeuralDiarizationService::turnsOf(const speakers::VoiceFrameTrack &track, const CancellationToken &token) const
{
    const std::vector<bool> speech = speechOf(track, token);
    const int frameCount = track.frameCount();
    // In noise each window's frames carry the noise as well as the voice, and the criterion gains
    // less where the voice changes.
    const bool inNoise = levelSpread(track, token) < kNoisySpreadDecibels;
    QList<SpeakerTurn> turns;
    const int minimumPause = int(kMinimumPauseSeconds * kFramesPerSecond);
    auto toSeconds = [](int frame) { return double(frame) / kFramesPerSecond; };
    int f = 0;
    while (f < frameCount) {
        token.checkCancellation();
        if (!speech[size_t(f)]) {
            ++f;
            continue;
        }
        // A stretch of speech: until a pause of at least minimumPause frames.
        const int start = f;
        int end = f + 1, silent = 0;
        for (int g = f + 1; g < frameCount; ++g) {
            if (speech[size_t(g)]) {
                end = g + 1;
                silent = 0;
            } else if (++silent >= minimumPause) {
                break;
            }
        }
        QList<int> cuts;
        findChanges(track, start, end, inNoise, cuts);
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
