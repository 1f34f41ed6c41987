#pragma once

#include "core/speakers/VoiceMoments.h"
#include "platform/SpeakerEmbeddingExtracting.h"

#include <array>
#include <optional>
#include <span>

namespace orvella::core {

namespace speakers {
class VoiceFrameTrack;
}

// What the extractor measures of a voice before its fixed transform.
struct VoiceFeatures
{
    static constexpr int kCepstra = 12;
    // Coefficients 1...12 of each voiced frame's spectral envelope within the telephone band
    // (300...3400 Hz), in decibels with the frame's own level removed: their mean over the
    // voiced frames (the shape of the vocal tract) and their standard deviation (how far and
    // how the envelope moves while speaking). A fixed microphone or line colouring adds the
    // same amount to every frame's coefficients, so it moves the mean but not the spread.
    std::array<double, kCepstra> cepstrum{};
    std::array<double, kCepstra> cepstrumSpread{};
    // The mean of coefficients 1...12 of the whole band's envelope (60...7600 Hz): on a clean
    // line the bands outside the telephone's tell voices apart further; the transform weighs
    // them by how little the channels seen in its fitting moved them.
    std::array<double, kCepstra> wideCepstrum{};
    double meanLogPitch = 0;    // mean of log2(F0 in Hz) over the voiced frames
    double pitchSpread = 0;     // standard deviation of log2(F0), in octaves
    int speechFrames = 0;       // 10 ms frames that carry speech
    int voicedFrames = 0;       // of which voiced and measured

    // The numbers the transform takes, in this order: the means, the spreads, the whole band's
    // means, the mean log pitch and the pitch spread.
    static constexpr int kCount = 3 * kCepstra + 2;
    std::array<double, kCount> values() const;
};

// The sums of the voiced frames of a stretch that VoiceFeatures are averaged from.
struct VoicedSums
{
    std::array<double, VoiceFeatures::kCepstra> cepstrum{};
    std::array<double, VoiceFeatures::kCepstra> cepstrumSquares{};
    std::array<double, VoiceFeatures::kCepstra> wideCepstrum{};
    double logPitch = 0;
    double logPitchSquares = 0;
    int frames = 0;

    VoicedSums &operator+=(const VoicedSums &other);
};

// The sums VoiceFeatures are averaged from. Those of two stretches added together are those of
// both stretches, so a stretch that grows piece by piece is never measured again from its start.
struct VoiceStatistics
{
    // Frames whose periodicity marks them clearly as voiced, and those that are voiced only
    // faintly: in noise that reaches the voice's level, or through a narrow line, a voice's
    // periodicity drowns and its vowels are only faintly periodic.
    VoicedSums voiced;
    VoicedSums faintlyVoiced;
    int speechFrames = 0;

    VoiceStatistics &operator+=(const VoiceStatistics &other);
};

// The built-in voice-embedding extractor: deterministic, from the audio alone, with no model
// files. It measures what a voice keeps whatever it says and whichever way it reaches the
// microphone: the statistics of its spectral envelope over voiced speech, only within the band
// a telephone line passes (so a telephone, a headset or a laptop microphone all leave the
// measured part of the spectrum in place), the mean envelope of the whole band, and the
// statistics of its pitch. A fixed linear
// transform turns those 38 numbers into the embedding:
//
//   embedding = unit vector of P·(x - m)
//
// m centres the features, and P is a linear discriminant: it scales away what varies within
// one voice (its words, its speaking rate and pitch, the channel: equalised, telephone band,
// noise) and keeps the directions along which voices differ, so cosine similarity alone
// separates voices. Cosine similarities of these embeddings are then calibrated
// (`calibratedScore`) for comparisons with stored profiles: a monotone, piecewise-linear map
// that puts them on the scale the matching thresholds assume, fitted so that 95 % of different
// voices stay under 0.60, 98 % under 0.72 and 99.5 % under 0.85 (the grouping of one session's
// turns compares the plain cosine similarities). All constants were fitted once on a set of
// synthetic voices that no test or evaluation uses and are never fitted again.
//
// Thread-safe and stateless: `embed` may run on any thread; `computeEmbedding` runs it on the
// thread pool.
class SpeakerEmbeddingExtractor final : public SpeakerEmbeddingExtracting
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kDimension = 16;
    // Least speech an embedding is made from.
    static constexpr double kMinimumSpeechSeconds = 1.0;
    static constexpr double kMinimumVoicedSeconds = 0.3;

    // v1 measured the envelope over the whole band and was not calibrated: its vectors and
    // scores are of another scale, so profiles stored with it are never compared with these.
    static QString identifier() { return QStringLiteral("orvella.voice-envelope-pitch.v2"); }
    static QString name() { return QStringLiteral("Orvella Voice Features"); }

    QString modelIdentifier() const override { return identifier(); }
    QString displayName() const override { return name(); }
    int dimension() const override { return kDimension; }
    bool isModelLoaded() const override { return true; }
    QCoro::Task<> loadModel(bool allowDownload) override;
    QCoro::Task<QList<float>> computeEmbedding(std::vector<float> samples, int sampleRate) override;

    // The measurements of 16 kHz mono samples; none when they hold less than a second of
    // speech or too little voiced speech, or a value that is not finite.
    static std::optional<VoiceFeatures> measure(std::span<const float> samples);
    // The sums of 16 kHz mono samples, whatever their length; none counted when a sample is
    // not finite.
    static VoiceStatistics accumulate(std::span<const float> samples);
    // The sums of frames [first, last) of a measured recording: the same as of those frames'
    // samples, without measuring them again.
    // With `moments`, the speech frames' moments are added to them too.
    static VoiceStatistics accumulate(const speakers::VoiceFrameTrack &track, int first, int last,
                                      VoiceMoments *moments = nullptr);
    // The level in decibels that frames [first, last) (within the track, not empty) must exceed
    // to count as speech there.
    static float speechThresholdDecibels(const speakers::VoiceFrameTrack &track, int first, int last);
    // The features of accumulated sums; none when they hold less than a second of speech or too
    // little voiced speech. With `faintVoicesToo`, the faintly voiced frames count where the
    // clearly voiced ones are too few (a whole recording to enrol from, heard through noise or a
    // narrow line); the analysis's turns are measured on clearly voiced frames alone.
    static std::optional<VoiceFeatures> features(const VoiceStatistics &statistics, bool faintVoicesToo = false);
    // Why accumulated sums give no features, in the user's words (what the audio lacks and what
    // would do); empty when they give features.
    static QString refusal(const VoiceStatistics &statistics);
    // The embedding of measured features: finite, of kDimension entries, unit length.
    static QList<float> embedding(const VoiceFeatures &features);
    // measure() then embedding(); throws SpeakerEmbeddingError, with the refusal as its reason,
    // when there is no embedding.
    static QList<float> embed(std::span<const float> samples);

    // The calibrated score of a cosine similarity of two of these embeddings: -1...1, monotone,
    // 1 at 1; not a number stays not a number.
    static float calibratedScore(float cosine);
    // The cosine similarity whose calibrated score is `score`.
    static float cosineOfScore(float score);
    // The score of two embeddings of `modelIdentifier`: calibrated for this extractor's, the plain
    // cosine similarity for another's (whose scale its own thresholds were set for).
    static float score(const QString &modelIdentifier, std::span<const float> first, std::span<const float> second);
    static float score(const QString &modelIdentifier, const QList<float> &first, const QList<float> &second)
    {
        return score(modelIdentifier, std::span<const float>(first.constData(), size_t(first.size())),
                     std::span<const float>(second.constData(), size_t(second.size())));
    }
};

} // namespace orvella::core
