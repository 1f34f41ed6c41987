#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace orvella::core {
class SealedSpoolFile;
}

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

    // `previous`: the sample before the first, for the pre-emphasis of a block that continues
    // earlier audio.
    static MelFrames analyse(std::span<const float> samples, float previous = 0);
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

// Rows 1...12 of the orthonormal DCT-II over the 40 mel bands: a frame's cepstral
// coefficients from its band levels.
inline constexpr int kCepstra = 12;
const std::array<std::array<float, MelFrames::kBands>, kCepstra> &cepstralRows();

// The mel bands that lie wholly within 300...3400 Hz, the band every telephone line and
// headset passes, [first, last); and rows 1...12 of the orthonormal DCT-II over them.
inline constexpr int kBandCepstra = 12;
std::pair<int, int> telephoneBands();
const std::array<std::vector<float>, kBandCepstra> &bandCepstralRows();

// What the turn finder and the voice features measure of every 10 ms frame of a recording,
// made block by block as the samples arrive, so that hours of audio are never held whole: the
// frame's energy, its pitch and pitch strength (as PitchTrack), the cepstral coefficients
// 1...12 of its mel spectrum and 1...12 of the part of it within the telephone band, each with
// the frame's own level (over those bands) removed (kept to 1/64 dB, which costs about 60
// bytes a frame: some 65 MB for three hours). Frame f starts at sample 160·f,
// as in MelFrames over the whole recording. A recording's track can set its frames aside on
// disk as they are measured (`setAsideIn`) and take them back when it finishes.
class VoiceFrameTrack
{
public:
    static constexpr int kBlockSamples = 30 * MelFrames::kSampleRate;

    // The track of samples held in memory.
    static VoiceFrameTrack of(std::span<const float> samples);

    // Room for the frames of `seconds` of audio, so that a long recording's track is not copied
    // as it grows.
    void reserve(double seconds);
    // Adds the next samples; frames are measured once a block has gathered.
    void append(std::span<const float> samples);
    // Measures the frames that the last samples still hold. Nothing may be appended after it.
    // Frames set aside come back first, exactly as they were measured. Throws SpoolFileError
    // when they cannot be read back; the track is then left empty.
    void finish();

    // From here on, each block's frames go to `spool` once measured, so that while a recording
    // goes on only the block being measured is held in memory (its 30 s of samples and 180 kB
    // of frames, whatever the length). Until `finish` the track's frames are not to be read. When the spool cannot take
    // a block, that block and every one after it stay in memory (logged). Before `finish`.
    void setAsideIn(std::shared_ptr<SealedSpoolFile> spool);
    // Frames that wait in the spool, and the bytes the frames and samples held in memory take
    // (with what their vectors have room for). Beside them, the list of the blocks set aside
    // takes 16 bytes a block: 2 kB an hour.
    long long framesSetAside() const { return m_framesSetAside; }
    size_t bytesInMemory() const;

    int frameCount() const { return int(m_energy.size()); }
    long long sampleCount() const { return m_samples; }
    float energyDecibels(int frame) const { return m_energy[size_t(frame)]; }
    float pitch(int frame) const { return m_pitch[size_t(frame)]; }
    float pitchStrength(int frame) const { return m_strength[size_t(frame)]; }
    float cepstrum(int frame, int k) const { return float(m_cepstra[size_t(frame) * kCepstra + size_t(k)]) / kCepstrumScale; }
    float bandCepstrum(int frame, int k) const
    {
        return float(m_bandCepstra[size_t(frame) * kBandCepstra + size_t(k)]) / kCepstrumScale;
    }

    // The same frames with a reverberant room's late ringing taken out: each frame's spectrum
    // (as its cepstra and level describe it, smoothed) loses what the room still rings of the
    // frame `delayFrames` before, which dies away by `decibelsPerSecond`; no band is taken down
    // by more than `floorDecibels`. Level and both sets of cepstra change; pitch does not.
    VoiceFrameTrack withoutLateRinging(double decibelsPerSecond, int delayFrames, double floorDecibels) const;

    // The frames whose 25 ms lie within [start, end) seconds.
    std::pair<int, int> framesBetween(double start, double end) const;

private:
    static constexpr float kCepstrumScale = 64.0f;
    // A coefficient as the track keeps it: in steps of 1 / kCepstrumScale, held to 16 bits.
    static std::int16_t storedCepstrum(double value);
    void measure(std::span<const float> samples, int count);
    // Sends the frames held in memory to the spool.
    void setAside();

    struct SetAsideBlock
    {
        long long offset = 0;
        long long bytes = 0;
    };
    std::shared_ptr<SealedSpoolFile> m_spool;
    bool m_spoolRefused = false; // a block: the rest stays in memory
    std::vector<SetAsideBlock> m_setAside; // in the order measured; all before those in memory
    long long m_framesSetAside = 0;

    std::vector<float> m_pending;
    float m_previous = 0;
    long long m_samples = 0;
    std::vector<float> m_energy;
    std::vector<float> m_pitch;
    std::vector<float> m_strength;
    std::vector<std::int16_t> m_cepstra;
    std::vector<std::int16_t> m_bandCepstra;
};

} // namespace orvella::core::speakers
