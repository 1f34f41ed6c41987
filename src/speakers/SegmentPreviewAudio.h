#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <span>

namespace orvella {

// The in-memory WAV data of a speech preview: RIFF/WAVE, mono 16-bit integer PCM at 16 kHz, a
// 44-byte header and the samples, every number little-endian. Pure and thread-safe.
class SegmentPreviewAudio
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kHeaderBytes = 44;
    // Louder audio is scaled down to this peak; quieter audio is never amplified.
    static constexpr float kPeakLimit = 0.9f;
    static constexpr int kFullScale = 32767;

    // WAV data of session PCM (mono 32-bit float, machine order): scaled to the peak limit,
    // samples that are not finite made silent, spare trailing bytes ignored. Throws
    // AudioPlaybackError "No audio samples to play" for less than one sample, and as
    // createInt16WAVData for too many.
    static QByteArray createNormalizedWAVData(const QByteArray &pcm);
    // One converted sample: silent when not finite, else full scale times the gained sample
    // limited to -1...1, truncated toward zero (so never -32768).
    static qint16 int16Sample(float sample, float gain);
    // WAV data of these samples. Throws AudioPlaybackError when the sizes do not fit the
    // format's 32-bit fields.
    static QByteArray createInt16WAVData(std::span<const qint16> samples);
    // Whether WAV data of this many samples has sizes that fit the format's 32-bit fields.
    static bool fitsWAVSizes(quint64 sampleCount);
    // The samples of WAV data these builders made, as mono float PCM at 16 kHz (full scale
    // 1.0). Throws AudioPlaybackError for any other data.
    static QByteArray pcmFromInt16WAVData(const QByteArray &wav);
};

} // namespace orvella
