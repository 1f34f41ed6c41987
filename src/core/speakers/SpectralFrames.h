#pragma once

#include <complex>
#include <span>
#include <vector>

namespace orvella::core::speakers {

// An in-place radix-2 complex FFT of one fixed size, with its twiddles computed once.
// Immutable after construction, so one instance may be shared by threads.
class Fft
{
public:
    explicit Fft(int size);
    int size() const { return m_size; }
    void forward(std::vector<std::complex<float>> &data) const;
    void inverse(std::vector<std::complex<float>> &data) const;

private:
    void transform(std::vector<std::complex<float>> &data, bool inverse) const;
    int m_size;
    std::vector<int> m_bitReverse;
    std::vector<std::complex<float>> m_twiddles;
};

// The short-time analysis the voice features and the turn finder share: 25 ms Hamming frames
// every 10 ms of pre-emphasised 16 kHz audio, their power spectra on a 40-band mel scale
// (60 Hz to 7.6 kHz) and each frame's energy.
struct MelFrames
{
    static constexpr int kSampleRate = 16000;
    static constexpr int kHop = 160;       // 10 ms
    static constexpr int kWindow = 400;    // 25 ms
    static constexpr int kBands = 40;

    int frameCount = 0;
    std::vector<float> bandDecibels;       // frameCount x kBands, 10·log10 of band power
    std::vector<float> energyDecibels;     // frameCount, 10·log10 of the frame's power

    static MelFrames analyse(std::span<const float> samples);
    std::span<const float> bands(int frame) const
    {
        return std::span<const float>(bandDecibels.data() + size_t(frame) * kBands, kBands);
    }
};

// Frames that carry speech: within `rangeDecibels` of the loudest frame and above an absolute
// floor (about -75 dBFS), so that silence and hum never count as speech.
std::vector<bool> speechFrames(const MelFrames &frames, float rangeDecibels = 40.0f);

// Pitch of each 10 ms step from the normalised autocorrelation of a 40 ms window: the
// strength of the best period between 55 and 450 Hz (0...1) and that pitch in Hz (0 when
// none). The shortest period within 90 % of the best peak is taken, which avoids halving
// the pitch on strongly periodic speech.
struct PitchTrack
{
    static constexpr int kWindow = 640;
    std::vector<float> frequency;
    std::vector<float> strength;

    static PitchTrack analyse(std::span<const float> samples);
};

} // namespace orvella::core::speakers
