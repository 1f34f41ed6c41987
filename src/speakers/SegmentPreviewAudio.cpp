/*
 * Converts speech audio between raw float samples and a small in-memory WAV file. On the way out,
 * the raw bytes are copied into floats, measured for their peak, scaled if too loud, cut to 16
 * bits and written behind a fixed header. The way back accepts only that same header layout and
 * restores float samples. Nothing is kept between calls, and input that is too short, too long or
 * malformed ends in an AudioPlaybackError.
 */
#include "speakers/SegmentPreviewAudio.h"

#include "platform/AudioPlaybackProviding.h"
#include "speakers/SpeakerAttributionLog.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orvella {

namespace {

// Advances the caller's write position, as the two number writers do. None of them checks bounds,
// so the buffer must already have its full size.
void putBytes(char *&out, const char *text)
{
    std::memcpy(out, text, 4);
    out += 4;
}
void put32(char *&out, quint32 value)
{
    qToLittleEndian(value, out);
    out += 4;
}
void put16(char *&out, quint16 value)
{
    qToLittleEndian(value, out);
    out += 2;
}

} // namespace

bool SegmentPreviewAudio::fitsWAVSizes(quint64 sampleCount)
{
    // The largest size field holds 36 plus two bytes per sample, so the limit is (4294967295 - 36)
    // / 2 = 2147483629 samples.
    constexpr quint64 largest = std::numeric_limits<quint32>::max();
    return sampleCount <= (largest - 36) / 2;
}

QByteArray SegmentPreviewAudio::createInt16WAVData(std::span<const qint16> samples)
{
    // This check must come before the narrowing to 32 bits, which would otherwise wrap and size
    // the buffer too small for the loop.
    if (!fitsWAVSizes(samples.size()))
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The audio is too long to preview."));
    const quint32 dataBytes = quint32(samples.size() * 2);
    QByteArray wav(qsizetype(kHeaderBytes) + qsizetype(dataBytes), Qt::Uninitialized);
    char *out = wav.data();
    putBytes(out, "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes, plus the
    // samples.
    put32(out, 36 + dataBytes);
    putBytes(out, "WAVE");
    putBytes(out, "fmt ");
    put32(out, 16);
    put16(out, 1);                 // integer PCM
    put16(out, 1);                 // mono
    put32(out, kSampleRate);
    put32(out, kSampleRate * 2);   // bytes per second
    put16(out, 2);                 // bytes per frame
    put16(out, 16);                // bits per sample
    putBytes(out, "data");
    put32(out, dataBytes);
    for (qint16 sample : samples)
        put16(out, quint16(sample));
    return wav;
}

qint16 SegmentPreviewAudio::int16Sample(float sample, float gain)
{
    if (!std::isfinite(sample))
        return 0;
    // With gain 1, a sample of 0.5 becomes 16383.5 and is cut to 16383; 1.5 is limited to 1 and
    // becomes 32767.
    const float limited = std::clamp(gain * sample, -1.0f, 1.0f);
    return qint16(float(kFullScale) * limited); // truncated toward zero
}

QByteArray SegmentPreviewAudio::createNormalizedWAVData(const QByteArray &pcm)
{
    if (pcm.size() < 4)
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("No audio samples to play"));
    const qsizetype count = pcm.size() / 4;
    if (!fitsWAVSizes(quint64(count)))
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The audio is too long to preview."));
    std::vector<float> samples(static_cast<size_t>(count));
    // Copied rather than cast, because the bytes need not be aligned for float. Ten bytes give two
    // samples and leave two bytes out.
    std::memcpy(samples.data(), pcm.constData(), size_t(count) * 4);

    // Peak and sum take in finite samples only, so a single infinity cannot drive the gain to
    // zero. A peak of 1.8 gives a gain of 0.5, and that sample ends up as 29490.
    float peak = 0;
    double sum = 0;
    qsizetype finite = 0, nan = 0, inf = 0;
    for (float sample : samples) {
        if (std::isnan(sample)) {
            ++nan;
        } else if (std::isinf(sample)) {
            ++inf;
        } else {
            ++finite;
            sum += std::fabs(sample);
            peak = std::max(peak, std::fabs(sample));
        }
    }
    speakerAttributionLog().info(QStringLiteral("Audio analysis: %1 samples, peak=%2, avg=%3, NaN=%4, Inf=%5")
                                     .arg(QString::number(count), QString::number(double(peak)),
                                          QString::number(sum / double(count)), QString::number(nan), QString::number(inf)));
    // Loud audio is brought down to the limit; quiet audio is never amplified.
    const float gain = peak > kPeakLimit ? kPeakLimit / peak : 1.0f;
    // This is only logged: silent audio still gives valid WAV data of the same length.
    if (finite == 0 || peak == 0)
        speakerAttributionLog().error(
            QStringLiteral("Audio segment has no valid samples or is silent (peak=%1)").arg(double(peak)));

    std::vector<qint16> converted(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        converted[i] = int16Sample(samples[i], gain);
    return createInt16WAVData(converted);
}

QByteArray SegmentPreviewAudio::pcmFromInt16WAVData(const QByteArray &wav)
{
    const auto refuse = [] {
        return AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The preview audio is not valid."));
    };
    // Every header read below relies on these 44 bytes being there.
    if (wav.size() < kHeaderBytes)
        throw refuse();
    const char *in = wav.constData();
    const auto u32 = [&](qsizetype offset) { return qFromLittleEndian<quint32>(in + offset); };
    const auto u16 = [&](qsizetype offset) { return qFromLittleEndian<quint16>(in + offset); };
    if (std::memcmp(in, "RIFF", 4) != 0 || std::memcmp(in + 8, "WAVE", 4) != 0 || std::memcmp(in + 12, "fmt ", 4) != 0
        || u32(16) != 16 || u16(20) != 1 || u16(22) != 1 || u32(24) != quint32(kSampleRate) || u16(34) != 16
        || std::memcmp(in + 36, "data", 4) != 0 || quint64(u32(40)) != quint64(wav.size() - kHeaderBytes) || u32(40) % 2 != 0)
        throw refuse();
    // The size field was checked against the real length and for evenness, so the loop stays
    // inside the data. A header without samples gives an empty result.
    const qsizetype count = qsizetype(u32(40) / 2);
    QByteArray pcm(count * 4, Qt::Uninitialized);
    float *out = reinterpret_cast<float *>(pcm.data());
    for (qsizetype i = 0; i < count; ++i)
        out[i] = float(qint16(u16(kHeaderBytes + i * 2))) / float(kFullScale);
    return pcm;
}

} // namespace orvella
