/*
 * Turns 16 kHz samples into the per-frame energy, pitch and cepstra that a VoiceFrameTrack keeps.
 * Samples gather in append; once a block and its lookahead are there, measure runs the mel and
 * pitch analyses over the same span and reduces the band levels to 16-bit cepstra. With a spool
 * set, finished blocks leave memory in setAside, and finish measures the remaining samples and
 * puts the frames back in recording order. So the calls go setAsideIn, append, finish, and only
 * then the reading methods. The FFTs, filterbank, window and cosine rows are function-local
 * statics, built on first use and then only read.
 */
#include "core/speakers/VoiceFrames.h"

#include "core/library/SealedSpoolFile.h"
#include "platform/Logger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvella::core::speakers {

// Builds the two tables that transform reads. The size has to be a power of two: bits is its
// logarithm, and the bit reversal is a permutation of the indices only then. For size 8, index 3
// (binary 011) maps to 6 (110). The twiddles cover half a turn, which is as far as the butterflies
// index.
Fft::Fft(int size)
    : m_size(size)
    , m_bitReverse(size_t(size))
    , m_twiddles(size_t(size / 2))
{
    int bits = 0;
    while ((1 << bits) < size)
        ++bits;
    for (int i = 0; i < size; ++i) {
        int reversed = 0;
        for (int b = 0; b < bits; ++b)
            reversed |= ((i >> b) & 1) << (bits - 1 - b);
        m_bitReverse[size_t(i)] = reversed;
    }
    for (int i = 0; i < size / 2; ++i) {
        const double angle = -2.0 * std::numbers::pi * i / size;
        m_twiddles[size_t(i)] = std::complex<float>(float(std::cos(angle)), float(std::sin(angle)));
    }
}

void Fft::forward(std::vector<std::complex<float>> &data) const { transform(data, false); }

void Fft::inverse(std::vector<std::complex<float>> &data) const
{
    transform(data, true);
    // transform does not normalise, so a forward and an inverse pass together multiply the data by
    // the size; dividing here makes the round trip return the input.
    const float scale = 1.0f / float(m_size);
    for (auto &value : data)
        value *= scale;
}

// Iterative decimation in time: the input is put in bit-reversed order, then butterflies join
// blocks of 2, 4, 8 and so on up to the full size.
void Fft::transform(std::vector<std::complex<float>> &data, bool inverse) const
{
    // A shorter buffer is padded with zeros and a longer one is cut, so the data fits the tables
    // whatever the caller passes.
    data.resize(size_t(m_size));
    for (int i = 0; i < m_size; ++i) {
        const int j = m_bitReverse[size_t(i)];
        // The reversal is its own inverse, so each pair turns up twice in the loop; swapping just
        // when j is larger keeps the second visit from undoing the first.
        if (j > i)
            std::swap(data[size_t(i)], data[size_t(j)]);
    }
    for (int length = 2; length <= m_size; length <<= 1) {
        const int half = length / 2;
        // One table serves all stages by striding through it. With size 8 and length 4 the step is
        // 2, so k = 1 reads twiddle 2, a quarter turn, as a 4-point transform needs.
        const int step = m_size / length;
        for (int start = 0; start < m_size; start += length) {
            for (int k = 0; k < half; ++k) {
                std::complex<float> w = m_twiddles[size_t(k * step)];
                if (inverse)
                    w = std::conj(w);
                // Both inputs are copied before either output is written, because the outputs take
                // the same two places.
                const std::complex<float> odd = w * data[size_t(start + k + half)];
                const std::complex<float> even = data[size_t(start + k)];
                data[size_t(start + k)] = even + odd;
                data[size_t(start + k + half)] = even - odd;
            }
        }
    }
}

namespace {

constexpr int kFftSize = 512;
constexpr float kLowHz = 60.0f;
constexpr float kHighHz = 7600.0f;

double toMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double fromMel(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Triangular filters on the FFT bins, HTK mel scale.
struct MelFilterbank
{
    // One triangle, stored sparsely: weights[j] belongs to FFT bin first + j, and bins outside
    // that run count as zero.
    struct Band
    {
        int first = 0;
        std::vector<float> weights;
    };
    std::array<Band, MelFrames::kBands> bands;

    // Places 42 edges evenly on the mel scale from 60 to 7600 Hz and turns them into fractional
    // bins of 31.25 Hz. Band b rises from edge b to its peak at edge b + 1 and falls to edge b +
    // 2, so neighbours overlap by half. Band 0 runs from bin 1.92 over a peak near 3.38 to about
    // 4.93, so it holds bins 2, 3 and 4.
    MelFilterbank()
    {
        constexpr int count = MelFrames::kBands;
        std::array<double, count + 2> edges{};
        const double low = toMel(kLowHz);
        const double high = toMel(kHighHz);
        for (int i = 0; i < count + 2; ++i)
            edges[size_t(i)] = fromMel(low + (high - low) * i / (count + 1)) / MelFrames::kSampleRate * kFftSize;
        for (int b = 0; b < count; ++b) {
            const double left = edges[size_t(b)], centre = edges[size_t(b + 1)], right = edges[size_t(b + 2)];
            Band &band = bands[size_t(b)];
            band.first = int(std::ceil(left));
            for (int k = band.first; k <= int(std::floor(right)) && k <= kFftSize / 2; ++k) {
                const double rising = (k - left) / (centre - left);
                const double falling = (right - k) / (right - centre);
                band.weights.push_back(float(std::max(0.0, std::min(rising, falling))));
            }
        }
    }
};

const MelFilterbank &filterbank()
{
    // Initialisation of a function-local static is thread-safe in C++, so the first callers may
    // come from several threads at once.
    static const MelFilterbank instance;
    return instance;
}

const std::array<float, MelFrames::kWindow> &hamming()
{
    static const auto window = [] {
        std::array<float, MelFrames::kWindow> w{};
        for (int i = 0; i < MelFrames::kWindow; ++i)
            w[size_t(i)] = float(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (MelFrames::kWindow - 1)));
        return w;
    }();
    return window;
}

} // namespace

MelFrames MelFrames::analyse(std::span<const float> samples, float previous)
{
    MelFrames result;
    if (samples.size() < size_t(kWindow))
        return result;
    // Counts the windows that fit completely: 16000 samples give 1 + 15600 / 160 = 98 frames, and
    // a tail too short for a window is left out. The size check above has to come first, since the
    // unsigned subtraction would wrap around on shorter input.
    result.frameCount = int(1 + (samples.size() - kWindow) / kHop);
    result.bandDecibels.resize(size_t(result.frameCount) * kBands);
    result.energyDecibels.resize(size_t(result.frameCount));

    static const Fft fft(kFftSize);
    const auto &window = hamming();
    const auto &bank = filterbank();
    std::vector<std::complex<float>> buffer(kFftSize);
    std::array<std::array<float, kFftSize / 2 + 1>, 2> power{};
    // Only the very first sample of the span needs `previous`; later frames look back into the
    // span itself, even across their own start. Passing the true preceding sample makes a block's
    // first frame equal to the one a pass over the whole recording would give.
    auto emphasised = [&samples, previous](size_t index) {
        // Pre-emphasis lifts the upper formants, where much of a voice's identity lies.
        return samples[index] - 0.97f * (index > 0 ? samples[index - 1] : previous);
    };
    // Two real frames share one complex transform: the first as the real part, the second
    // as the imaginary part, told apart afterwards by the transform's symmetry.
    for (int f = 0; f < result.frameCount; f += 2) {
        const bool pair = f + 1 < result.frameCount;
        const size_t start = size_t(f) * kHop;
        // The transform works in place, so the buffer still holds the last pair's spectrum.
        // Clearing it also supplies the zeros that pad 400 samples to 512.
        std::fill(buffer.begin(), buffer.end(), std::complex<float>());
        for (int i = 0; i < kWindow; ++i) {
            const float first = emphasised(start + size_t(i)) * window[size_t(i)];
            const float second = pair ? emphasised(start + kHop + size_t(i)) * window[size_t(i)] : 0.0f;
            buffer[size_t(i)] = std::complex<float>(first, second);
        }
        fft.forward(buffer);
        for (int k = 0; k <= kFftSize / 2; ++k) {
            const std::complex<float> z = buffer[size_t(k)];
            // With Z = A + iB, where A and B are the spectra of two real frames, the conjugate of
            // the mirrored bin is A - iB. Half the sum is therefore A and half the difference iB,
            // whose squared magnitude is that of B. The modulo sends bin 0 to itself instead of to
            // 512.
            const std::complex<float> mirrored = std::conj(buffer[size_t((kFftSize - k) % kFftSize)]);
            power[0][size_t(k)] = std::norm(0.5f * (z + mirrored));
            power[1][size_t(k)] = std::norm(0.5f * (z - mirrored));
        }
        // With an odd number of frames the last one has no partner; its imaginary part was zero,
        // and the second power row is not read.
        for (int p = 0; p < (pair ? 2 : 1); ++p) {
            const int frame = f + p;
            double total = 0;
            for (float value : power[size_t(p)])
                total += value;
            // The small constant keeps the logarithm finite: digital silence comes out as -120 dB
            // here and as -100 dB in the bands below.
            result.energyDecibels[size_t(frame)] = float(10.0 * std::log10(total + 1e-12));
            for (int b = 0; b < kBands; ++b) {
                const auto &band = bank.bands[size_t(b)];
                double sum = 0;
                for (size_t j = 0; j < band.weights.size(); ++j)
                    sum += double(band.weights[j]) * power[size_t(p)][size_t(band.first) + j];
                result.bandDecibels[size_t(frame) * kBands + size_t(b)] = float(10.0 * std::log10(sum + 1e-10));
            }
        }
    }
    return result;
}

// The threshold is the higher of two limits. With the default range, a loudest frame of 20 dB
// gives -20 dB, while one of 0 dB would give -40 dB and the floor of -32 dB takes over. A
// recording that never rises above the floor has no speech frames.
std::vector<bool> speechFrames(const MelFrames &frames, float rangeDecibels)
{
    std::vector<bool> speech(size_t(frames.frameCount), false);
    if (frames.frameCount == 0)
        return speech;
    const float loudest = *std::max_element(frames.energyDecibels.begin(), frames.energyDecibels.end());
    // A Hamming-windowed 25 ms frame of a full-scale sine has about 43 dB of power in these
    // units; -75 dBFS lies near -32 dB.
    constexpr float floorDecibels = -32.0f;
    const float threshold = std::max(loudest - rangeDecibels, floorDecibels);
    for (int f = 0; f < frames.frameCount; ++f)
        speech[size_t(f)] = frames.energyDecibels[size_t(f)] > threshold;
    return speech;
}

// Finds the autocorrelation of each window through its power spectrum, normalises it by the energy
// of the overlapping parts and picks a peak. A pitch window is longer than a mel window, so the
// same samples can yield fewer pitch frames than mel frames; frame f starts at sample 160·f in
// both.
PitchTrack PitchTrack::analyse(std::span<const float> samples)
{
    PitchTrack track;
    if (samples.size() < size_t(kWindow))
        return track;
    const int count = int(1 + (samples.size() - kWindow) / MelFrames::kHop);
    track.frequency.assign(size_t(count), 0.0f);
    track.strength.assign(size_t(count), 0.0f);

    constexpr int size = 1024; // lags up to 290 never wrap around a 640-sample window
    // Integer division gives lags 35 to 290, so the pitches that can be reported run from about
    // 457 Hz down to about 55 Hz.
    constexpr int shortestLag = MelFrames::kSampleRate / 450;
    constexpr int longestLag = MelFrames::kSampleRate / 55;
    static const Fft fft(size);
    std::vector<std::complex<float>> buffer(size);
    // Running energy of each window: entry i is the sum of the first i squared samples, so the
    // energy of any stretch is one subtraction.
    std::array<std::array<double, kWindow + 1>, 2> cumulative{};
    std::array<float, longestLag + 1> normalised{};
    std::array<bool, 2> usable{};
    std::vector<std::complex<float>> spectra(size);
    // Two frames per transform as in MelFrames; their power spectra are real and even, so one
    // inverse transform gives both autocorrelations, the first as its real part.
    for (int f = 0; f < count; f += 2) {
        const bool pair = f + 1 < count;
        std::fill(buffer.begin(), buffer.end(), std::complex<float>());
        for (int p = 0; p < 2; ++p) {
            // The flags outlive an iteration, so they are reset before the check for a missing
            // partner; otherwise the last pair's flag would be taken for a frame that does not
            // exist.
            usable[size_t(p)] = false;
            if (p == 1 && !pair)
                continue;
            const size_t start = size_t(f + p) * MelFrames::kHop;
            double mean = 0;
            for (int i = 0; i < kWindow; ++i)
                mean += samples[start + size_t(i)];
            // A constant offset would correlate with itself at every lag and hide the period, so
            // the window's mean is taken out first.
            mean /= kWindow;
            auto &sums = cumulative[size_t(p)];
            sums[0] = 0;
            for (int i = 0; i < kWindow; ++i) {
                const float value = float(samples[start + size_t(i)] - mean);
                sums[size_t(i + 1)] = sums[size_t(i)] + double(value) * value;
                if (p == 0)
                    buffer[size_t(i)].real(value);
                else
                    buffer[size_t(i)].imag(value);
            }
            // A window with next to no energy keeps the zeros assigned at the start, meaning no
            // pitch, since normalising it would only magnify noise.
            usable[size_t(p)] = sums[kWindow] >= 1e-6;
        }
        if (!usable[0] && !usable[1])
            continue;
        fft.forward(buffer);
        for (int k = 0; k < size; ++k) {
            const std::complex<float> z = buffer[size_t(k)];
            const std::complex<float> mirrored = std::conj(buffer[size_t((size - k) % size)]);
            spectra[size_t(k)] = std::complex<float>(std::norm(0.5f * (z + mirrored)), std::norm(0.5f * (z - mirrored)));
        }
        fft.inverse(spectra);
        for (int p = 0; p < 2; ++p) {
            if (!usable[size_t(p)])
                continue;
            const auto &sums = cumulative[size_t(p)];
            float best = 0;
            for (int lag = shortestLag; lag <= longestLag; ++lag) {
                // At a given lag the first 640 - lag samples are multiplied with the last 640 -
                // lag. Dividing by the root of both energies holds the value to about 1 at most
                // and keeps long lags, which overlap less, from being marked down.
                const double head = sums[size_t(kWindow - lag)];
                const double tail = sums[kWindow] - sums[size_t(lag)];
                const float correlation = p == 0 ? spectra[size_t(lag)].real() : spectra[size_t(lag)].imag();
                const float value = float(correlation / std::sqrt(head * tail + 1e-12));
                normalised[size_t(lag)] = value;
                best = std::max(best, value);
            }
            if (best <= 0)
                continue;
            // Goes from short lags to long ones and stops at the first local peak of at least 90 %
            // of the best. If lag 80 scores 0.93 and lag 160 scores 0.95, the limit is 0.855 and
            // lag 80 wins: 200 Hz, not 100 Hz. The best lag itself passes these tests, so a
            // positive best always ends in a pitch.
            for (int lag = shortestLag; lag <= longestLag; ++lag) {
                const float value = normalised[size_t(lag)];
                if (value < 0.9f * best)
                    continue;
                // The ends of the lag range count as having no neighbour outside, so a peak at
                // either end can still be taken.
                const bool risesFromLeft = lag == shortestLag || value >= normalised[size_t(lag - 1)];
                const bool fallsToRight = lag == longestLag || value >= normalised[size_t(lag + 1)];
                if (risesFromLeft && fallsToRight) {
                    track.frequency[size_t(f + p)] = float(MelFrames::kSampleRate) / float(lag);
                    track.strength[size_t(f + p)] = value;
                    break;
                }
            }
        }
    }
    return track;
}

// Row k - 1 of the table holds coefficient k; the constant row 0 is left out. The rows kept sum to
// zero over the bands, so a uniform change of level does not move a coefficient. Being
// orthonormal, they also serve the way back from cepstra to band levels, as withoutLateRinging
// uses them.
const std::array<std::array<float, MelFrames::kBands>, kCepstra> &cepstralRows()
{
    static const auto rows = [] {
        std::array<std::array<float, MelFrames::kBands>, kCepstra> table{};
        constexpr int n = MelFrames::kBands;
        for (int k = 1; k <= kCepstra; ++k)
            for (int i = 0; i < n; ++i)
                table[size_t(k - 1)][size_t(i)] =
                    float(std::sqrt(2.0 / n) * std::cos(std::numbers::pi * k * (2 * i + 1) / (2.0 * n)));
        return table;
    }();
    return rows;
}

// Takes the bands whose lower edge is at least 300 Hz and whose upper edge is at most 3400 Hz.
// With the present constants that is [5, 27), 22 bands, from about 317 to about 3190 Hz; the next
// band would reach about 3420 Hz.
std::pair<int, int> telephoneBands()
{
    static const std::pair<int, int> bands = [] {
        // Band b spans the mel points b and b + 2 of the filterbank's 42.
        const double low = toMel(kLowHz), high = toMel(kHighHz);
        auto edge = [&](int i) { return fromMel(low + (high - low) * i / (MelFrames::kBands + 1)); };
        int first = 0;
        while (first < MelFrames::kBands && edge(first) < 300.0)
            ++first;
        int last = first;
        while (last < MelFrames::kBands && edge(last + 2) <= 3400.0)
            ++last;
        return std::pair{first, last};
    }();
    return bands;
}

// Column i belongs to mel band first + i, so readers have to subtract the first telephone band
// from the band number.
const std::array<std::vector<float>, kBandCepstra> &bandCepstralRows()
{
    static const auto rows = [] {
        std::array<std::vector<float>, kBandCepstra> table;
        const auto [first, last] = telephoneBands();
        const int n = last - first;
        for (int k = 1; k <= kBandCepstra; ++k)
            for (int i = 0; i < n; ++i)
                table[size_t(k - 1)].push_back(
                    float(std::sqrt(2.0 / n) * std::cos(std::numbers::pi * k * (2 * i + 1) / (2.0 * n))));
        return table;
    }();
    return rows;
}

VoiceFrameTrack VoiceFrameTrack::of(std::span<const float> samples)
{
    VoiceFrameTrack track;
    track.reserve(double(samples.size()) / MelFrames::kSampleRate);
    // In blocks, as a stream would arrive: the pending samples stay small.
    for (size_t at = 0; at < samples.size(); at += kBlockSamples)
        track.append(samples.subspan(at, std::min<size_t>(kBlockSamples, samples.size() - at)));
    track.finish();
    return track;
}

void VoiceFrameTrack::reserve(double seconds)
{
    // At 100 frames a second, 10 s make room for 1001 frames; a negative length counts as zero.
    const size_t frames = size_t(std::max(0.0, seconds) * MelFrames::kSampleRate / MelFrames::kHop) + 1;
    m_energy.reserve(frames);
    m_pitch.reserve(frames);
    m_strength.reserve(frames);
    m_cepstra.reserve(frames * kCepstra);
    m_bandCepstra.reserve(frames * kBandCepstra);
}

// Measures exactly 3000 frames for each block of 30 s. The last starts at sample 479840 and its
// pitch window ends at 480480, within the 480640 samples awaited. Frames that the lookahead would
// also allow are left to the next block, so none is measured twice.
void VoiceFrameTrack::append(std::span<const float> samples)
{
    m_samples += (long long)samples.size();
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    // A block's frames need the samples of the next pitch window after it.
    constexpr size_t needed = size_t(kBlockSamples) + PitchTrack::kWindow;
    while (m_pending.size() >= needed) {
        measure(std::span<const float>(m_pending).first(needed), kBlockSamples / MelFrames::kHop);
        // This sample has to be saved before the erase below: it directly precedes the next block,
        // whose pre-emphasis starts from it.
        m_previous = m_pending[size_t(kBlockSamples) - 1];
        m_pending.erase(m_pending.begin(), m_pending.begin() + kBlockSamples);
        if (m_spool && !m_spoolRefused)
            setAside();
    }
}

namespace {

const Logger &framesLog()
{
    static const Logger logger{QStringLiteral("SpeakerAnalysis")};
    return logger;
}

// A frame as it is set aside: energy, pitch and pitch strength, then both sets of cepstra.
constexpr size_t kFloatsPerFrame = 3;
// 3 floats and 24 16-bit coefficients make 60 bytes a frame. finish uses this size to work out how
// many frames a block holds, so it has to match what setAside writes.
constexpr size_t kSetAsideFrameBytes = kFloatsPerFrame * sizeof(float) + (kCepstra + kBandCepstra) * sizeof(std::int16_t);

template<typename T> void appendFrameBytes(QByteArray &bytes, const std::vector<T> &values)
{
    bytes.append(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * sizeof(T)));
}

// Appends `count` values to the vector and returns the position after them, so that calls can be
// chained through a block's fields.
template<typename T> const char *readFrameBytes(const char *from, size_t count, std::vector<T> &values)
{
    const size_t at = values.size();
    values.resize(at + count);
    std::memcpy(values.data() + at, from, count * sizeof(T));
    return from + count * sizeof(T);
}

} // namespace

void VoiceFrameTrack::setAsideIn(std::shared_ptr<SealedSpoolFile> spool)
{
    m_spool = std::move(spool);
}

size_t VoiceFrameTrack::bytesInMemory() const
{
    return (m_energy.capacity() + m_pitch.capacity() + m_strength.capacity() + m_pending.capacity()) * sizeof(float)
           + (m_cepstra.capacity() + m_bandCepstra.capacity()) * sizeof(std::int16_t);
}

// Writes the frames in memory as one block, field by field, and empties the vectors only after the
// write has succeeded, so a refused block is still complete in memory. After a refusal append does
// not call this again, which keeps the blocks in the spool ahead of the frames in memory.
void VoiceFrameTrack::setAside()
{
    const size_t frames = m_energy.size();
    if (frames == 0)
        return;
    QByteArray bytes;
    bytes.reserve(qsizetype(frames * kSetAsideFrameBytes));
    appendFrameBytes(bytes, m_energy);
    appendFrameBytes(bytes, m_pitch);
    appendFrameBytes(bytes, m_strength);
    appendFrameBytes(bytes, m_cepstra);
    appendFrameBytes(bytes, m_bandCepstra);
    try {
        const SealedSpoolFile::Place place = m_spool->write(bytes);
        m_setAside.push_back({place.offset, place.bytes});
    } catch (const SpoolFileError &error) {
        // This block and the ones after it stay in memory, after those set aside.
        framesLog().warning(error.localizedDescription());
        m_spoolRefused = true;
        return;
    }
    m_framesSetAside += (long long)frames;
    // The room stays: the next block fills it again.
    m_energy.clear();
    m_pitch.clear();
    m_strength.clear();
    m_cepstra.clear();
    m_bandCepstra.clear();
}

// Measures the tail, then rebuilds the track if blocks were set aside. Without such blocks the
// frames are already in place and it returns early.
void VoiceFrameTrack::finish()
{
    if (m_pending.size() >= size_t(MelFrames::kWindow))
        measure(m_pending, int(1 + (m_pending.size() - MelFrames::kWindow) / MelFrames::kHop));
    m_pending.clear();
    m_pending.shrink_to_fit();
    // Taking the spool out of the member means that the finished track no longer holds it; the
    // local pointer keeps it alive for the reads below.
    const std::shared_ptr<SealedSpoolFile> spool = std::exchange(m_spool, nullptr);
    m_spoolRefused = false;
    if (m_setAside.empty())
        return;
    const std::vector<SetAsideBlock> blocks = std::exchange(m_setAside, {});
    const auto total = size_t(m_framesSetAside) + m_energy.size();
    m_framesSetAside = 0;
    // A separate track is filled because the blocks in the spool come before the frames still in
    // memory: first the blocks in the order measured, then those frames.
    VoiceFrameTrack whole;
    whole.m_samples = m_samples;
    whole.m_previous = m_previous;
    whole.m_energy.reserve(total);
    whole.m_pitch.reserve(total);
    whole.m_strength.reserve(total);
    whole.m_cepstra.reserve(total * kCepstra);
    whole.m_bandCepstra.reserve(total * kBandCepstra);
    auto take = [&whole](const QByteArray &bytes) {
        // Every field of the block's frames, one after the other, as `setAside` wrote them.
        const size_t frames = size_t(bytes.size()) / kSetAsideFrameBytes;
        const char *at = bytes.constData();
        at = readFrameBytes(at, frames, whole.m_energy);
        at = readFrameBytes(at, frames, whole.m_pitch);
        at = readFrameBytes(at, frames, whole.m_strength);
        at = readFrameBytes(at, frames * kCepstra, whole.m_cepstra);
        readFrameBytes(at, frames * kBandCepstra, whole.m_bandCepstra);
    };
    size_t next = 0;
    try {
        for (; next < blocks.size(); ++next) {
            const QByteArray bytes = spool->take({blocks[next].offset, blocks[next].bytes});
            // A size that is not a multiple of 60 bytes would shift the fields against each other.
            // Throwing inside the try sends this case through the same clean-up as a failed read.
            if (size_t(bytes.size()) % kSetAsideFrameBytes != 0)
                throw SpoolFileError(QStringLiteral("The voice frames read back are not whole frames."));
            take(bytes);
        }
    } catch (const SpoolFileError &) {
        // What is left of this track leaves the spool too; nothing of it is analysed.
        for (++next; next < blocks.size(); ++next)
            spool->forget();
        *this = VoiceFrameTrack();
        throw;
    }
    // The frames measured after the last block set aside.
    whole.m_energy.insert(whole.m_energy.end(), m_energy.begin(), m_energy.end());
    whole.m_pitch.insert(whole.m_pitch.end(), m_pitch.begin(), m_pitch.end());
    whole.m_strength.insert(whole.m_strength.end(), m_strength.begin(), m_strength.end());
    whole.m_cepstra.insert(whole.m_cepstra.end(), m_cepstra.begin(), m_cepstra.end());
    whole.m_bandCepstra.insert(whole.m_bandCepstra.end(), m_bandCepstra.begin(), m_bandCepstra.end());
    *this = std::move(whole);
}

// `samples` may reach beyond the frames wanted, as append's lookahead does; `count` limits what is
// stored. Each frame adds one energy, pitch and strength and 12 values to both sets of cepstra,
// and the accessors' indexing relies on the vectors growing in that step.
void VoiceFrameTrack::measure(std::span<const float> samples, int count)
{
    const MelFrames frames = MelFrames::analyse(samples, m_previous);
    const PitchTrack track = PitchTrack::analyse(samples);
    const auto &rows = cepstralRows();
    const auto &bandRows = bandCepstralRows();
    count = std::min(count, frames.frameCount);
    for (int f = 0; f < count; ++f) {
        m_energy.push_back(frames.energyDecibels[size_t(f)]);
        const bool pitched = f < int(track.frequency.size());
        m_pitch.push_back(pitched ? track.frequency[size_t(f)] : 0.0f);
        m_strength.push_back(pitched ? track.strength[size_t(f)] : 0.0f);
        const auto bands = frames.bands(f);
        double level = 0;
        for (float value : bands)
            level += value;
        level /= double(bands.size());
        for (int k = 0; k < kCepstra; ++k) {
            double sum = 0;
            for (size_t b = 0; b < bands.size(); ++b)
                sum += double(rows[size_t(k)][b]) * (bands[b] - level);
            m_cepstra.push_back(storedCepstrum(sum));
        }
        // The telephone bands get a mean of their own: their level differs from that of all 40
        // bands, and these coefficients should not depend on what lies outside the telephone
        // range.
        const auto [firstBand, lastBand] = telephoneBands();
        double bandLevel = 0;
        for (int b = firstBand; b < lastBand; ++b)
            bandLevel += bands[size_t(b)];
        bandLevel /= double(lastBand - firstBand);
        for (int k = 0; k < kBandCepstra; ++k) {
            const std::vector<float> &row = bandRows[size_t(k)];
            double sum = 0;
            for (int b = firstBand; b < lastBand; ++b)
                sum += double(row[size_t(b - firstBand)]) * (bands[size_t(b)] - bandLevel);
            m_bandCepstra.push_back(storedCepstrum(sum));
        }
    }
}

// Rounds to the nearest 1/64: 1.3 becomes 83 and reads back as 1.296875. Clamping before the cast
// holds values beyond about ±512 at the limit instead of letting them wrap.
std::int16_t VoiceFrameTrack::storedCepstrum(double value)
{
    return std::int16_t(std::clamp(std::lround(value * kCepstrumScale), -32767L, 32767L));
}

// Reads the frames from this track and writes to the copy, so what is subtracted always comes from
// the unprocessed earlier frame, not from one already reduced. The first `delayFrames` frames have
// nothing before them to subtract and stay as they are; a track no longer than the delay, or a
// delay of zero or less, gives a plain copy.
VoiceFrameTrack VoiceFrameTrack::withoutLateRinging(double decibelsPerSecond, int delayFrames, double floorDecibels) const
{
    VoiceFrameTrack dry = *this;
    const int count = frameCount();
    if (count <= delayFrames || delayFrames <= 0)
        return dry;
    const auto &rows = cepstralRows();
    const auto &bandRows = bandCepstralRows();
    const auto [firstBand, lastBand] = telephoneBands();
    constexpr int kBands = MelFrames::kBands;
    // The band powers of the last delayFrames + 1 frames as their level and cepstra describe
    // them (smoothed: twelve coefficients), in a ring.
    const int ring = delayFrames + 1;
    std::vector<double> power(size_t(ring) * kBands);
    // Runs the cosine rows backwards to get band levels from the cepstra. The frame's energy takes
    // the place of the band mean, which the track does not keep. Frame f goes to slot f % ring, so
    // with a delay of 5 there are 6 slots, and frame 2 is still there when frame 7 is measured.
    const auto measure = [&](int f) {
        double *row = power.data() + size_t(f % ring) * kBands;
        for (int b = 0; b < kBands; ++b) {
            double level = m_energy[size_t(f)];
            for (int k = 0; k < kCepstra; ++k)
                level += double(rows[size_t(k)][size_t(b)]) * cepstrum(f, k);
            row[b] = std::pow(10.0, level / 10.0);
        }
    };
    for (int f = 0; f < delayFrames; ++f)
        measure(f);
    // The share of power left after the delay. At 100 dB a second and 5 frames (50 ms) the decay
    // is 5 dB, which leaves about 0.316.
    const double kept = std::pow(10.0, -decibelsPerSecond * delayFrames * MelFrames::kHop / MelFrames::kSampleRate / 10.0);
    const double floor = std::pow(10.0, -floorDecibels / 10.0);
    std::array<double, kBands> change{};
    for (int f = delayFrames; f < count; ++f) {
        measure(f);
        const double *own = power.data() + size_t(f % ring) * kBands;
        const double *earlier = power.data() + size_t((f - delayFrames) % ring) * kBands;
        double before = 0, after = 0;
        for (int b = 0; b < kBands; ++b) {
            // With 0.316 kept, an earlier power twice the present one gives 1 - 0.632 = 0.368,
            // about -4.3 dB. Four times would give a negative value, so the floor applies, which
            // also keeps the logarithm below defined. A band without power is left alone rather
            // than divided by.
            const double gain = own[b] > 0 ? std::max(1.0 - kept * earlier[b] / own[b], floor) : 1.0;
            change[size_t(b)] = 10.0 * std::log10(gain);
            before += own[b];
            after += own[b] * gain;
        }
        if (before > 0)
            dry.m_energy[size_t(f)] = float(m_energy[size_t(f)] + 10.0 * std::log10(after / before));
        // The cepstra leave out the frame's level, so only the change's shape across the bands
        // moves them.
        for (int k = 0; k < kCepstra; ++k) {
            // The transform is linear in decibels, so adding the transformed change to the old
            // coefficient equals transforming the changed spectrum.
            double sum = cepstrum(f, k);
            for (int b = 0; b < kBands; ++b)
                sum += double(rows[size_t(k)][size_t(b)]) * change[size_t(b)];
            dry.m_cepstra[size_t(f) * kCepstra + size_t(k)] =
                storedCepstrum(sum);
        }
        for (int k = 0; k < kBandCepstra; ++k) {
            double sum = bandCepstrum(f, k);
            for (int b = firstBand; b < lastBand; ++b)
                sum += double(bandRows[size_t(k)][size_t(b - firstBand)]) * change[size_t(b)];
            dry.m_bandCepstra[size_t(f) * kBandCepstra + size_t(k)] =
                storedCepstrum(sum);
        }
    }
    return dry;
}

// Returns a half-open range [first, last). On a recording long enough, 1 s to 2 s gives first =
// 100 and lastStart = 197.5, so last = 198; frame 197 ends at sample 31920, inside the 32000.
std::pair<int, int> VoiceFrameTrack::framesBetween(double start, double end) const
{
    // Written as a negation so that a start that is not a number also becomes 0; the test on `end`
    // below turns such an end into an empty range in the same way.
    if (!(start >= 0))
        start = 0;
    end = std::min(end, double(m_samples) / MelFrames::kSampleRate);
    if (!(end > start))
        return {0, 0};
    constexpr double framesPerSecond = double(MelFrames::kSampleRate) / MelFrames::kHop;
    const double lastStart = (end * MelFrames::kSampleRate - MelFrames::kWindow) / MelFrames::kHop;
    // The small tolerance absorbs rounding: 0.07 · 100 comes out just above 7 in doubles, and
    // without it the ceiling would skip frame 7.
    const int first = std::clamp(int(std::ceil(start * framesPerSecond - 1e-6)), 0, frameCount());
    // An end before the first full window, or an interval shorter than a window, gives an empty
    // range at `first`, never one with last below first.
    const int last = lastStart < 0 ? first : std::clamp(int(std::floor(lastStart + 1e-6)) + 1, first, frameCount());
    return {first, last};
}

} // namespace orvella::core::speakers
