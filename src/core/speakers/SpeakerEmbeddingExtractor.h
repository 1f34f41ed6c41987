#pragma once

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
    static constexpr int kCepstra = 19;
    // Mean spectral envelope of the voiced frames: cepstral coefficients 1...19 of each frame's
    // 40-band mel spectrum in decibels, the frame's own level removed first (so neither the
    // loudness nor a change of gain moves it), averaged over the voiced frames.
    std::array<double, kCepstra> cepstrum{};
    double meanLogPitch = 0;    // mean of log2(F0 in Hz) over the voiced frames
    double pitchSpread = 0;     // standard deviation of log2(F0), in octaves
    int speechFrames = 0;       // 10 ms frames that carry speech
    int voicedFrames = 0;       // of which periodic (voiced)
};

// The sums VoiceFeatures are averaged from. Those of two stretches added together are those of
// both stretches, so a stretch that grows piece by piece is never measured again from its start.
struct VoiceStatistics
{
    std::array<double, VoiceFeatures::kCepstra> cepstrumSum{};
    double logPitchSum = 0;
    double logPitchSquares = 0;
    int speechFrames = 0;
    int voicedFrames = 0;

    VoiceStatistics &operator+=(const VoiceStatistics &other);
};

// The built-in voice-embedding extractor: deterministic, from the audio alone, with no model
// files. It measures two things a voice keeps whatever it says: the average shape of its
// spectral envelope over voiced speech (vocal-tract length and resonances, voice quality) and
// the statistics of its pitch. A fixed transform turns those 21 numbers into the embedding:
//
//   cepstral part  z_i = (c_i - a_i - b_i·(p - p_ref)) / s_i          i = 1...19
//   pitch part     z_p = (p - p_ref) / s_p,   z_r = (r - r_ref) / s_r
//   embedding      unit vector of (z_1...z_19)/sqrt(19) and 0.7·(z_p, z_r)/sqrt(2)
//
// p is the mean log pitch and r its spread. The centre of the cepstral part depends on the
// pitch (a_i + b_i·(p - p_ref)): higher voices tend to come with shorter vocal tracts, and
// taking that shared trend out leaves what sets one voice apart from another of the same
// pitch, instead of letting every female or every male voice point the same way. Each part
// has unit weight per entry, the pitch 0.7 of the envelope's, so cosine similarity alone
// separates voices. The constants were measured once over a reference set of synthetic
// voices and texts that no test uses (scripts/speaker-reference.sh makes it and prints them)
// and are never fitted again.
//
// Thread-safe and stateless: `embed` may run on any thread; `computeEmbedding` runs it on the
// thread pool.
class SpeakerEmbeddingExtractor final : public SpeakerEmbeddingExtracting
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kDimension = VoiceFeatures::kCepstra + 2;
    // Least speech an embedding is made from.
    static constexpr double kMinimumSpeechSeconds = 1.0;
    static constexpr double kMinimumVoicedSeconds = 0.3;

    static QString identifier() { return QStringLiteral("orvella.voice-envelope-pitch.v1"); }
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
    static VoiceStatistics accumulate(const speakers::VoiceFrameTrack &track, int first, int last);
    // The features of accumulated sums; none when they hold less than a second of speech or too
    // little voiced speech.
    static std::optional<VoiceFeatures> features(const VoiceStatistics &statistics);
    // The embedding of measured features: finite, of kDimension entries, unit length.
    static QList<float> embedding(const VoiceFeatures &features);
    // measure() then embedding(); throws SpeakerEmbeddingError when there is no embedding.
    static QList<float> embed(std::span<const float> samples);
};

} // namespace orvella::core
