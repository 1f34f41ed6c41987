#include "core/compression/AudioPayloadFormat.h"

#include <QtEndian>

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace orvella::core {

namespace {

constexpr char magic[4] = {'O', 'R', 'V', 'A'};
constexpr quint8 headerVersion = 1;
constexpr int payloadHeaderBytes = 4 + 1 + 1 + 4 + 8 + 2;
constexpr int frameSamples = audioPayloadSampleRate / 50; // 20 ms
constexpr int maxPacketBytes = 1275;                      // the largest packet Opus makes

struct EncoderDeleter
{
    void operator()(OpusEncoder *encoder) const { opus_encoder_destroy(encoder); }
};
struct DecoderDeleter
{
    void operator()(OpusDecoder *decoder) const { opus_decoder_destroy(decoder); }
};

AudioPayloadError codecError(const char *what, int code)
{
    return AudioPayloadError(QStringLiteral("The audio codec failed to %1: %2.")
                                 .arg(QLatin1String(what), QString::fromUtf8(opus_strerror(code))));
}

void appendLE16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}
void appendLE32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}
void appendLE64(QByteArray &out, quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

std::vector<float> samplesOf(const QByteArray &pcm)
{
    std::vector<float> samples(size_t(pcm.size()) / sizeof(float));
    if (!samples.empty())
        std::memcpy(samples.data(), pcm.constData(), samples.size() * sizeof(float));
    return samples;
}

QByteArray header(AudioPayloadFormat format, quint64 sampleCount, quint16 preSkip)
{
    QByteArray out;
    out.append(magic, 4);
    out.append(char(headerVersion));
    out.append(char(quint8(format)));
    appendLE32(out, audioPayloadSampleRate);
    appendLE64(out, sampleCount);
    appendLE16(out, preSkip);
    return out;
}

QByteArray encodeOpus(const std::vector<float> &samples, AudioPayloadFormat format)
{
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
        opus_encoder_create(audioPayloadSampleRate, 1,
                            format == AudioPayloadFormat::opusTransparent ? OPUS_APPLICATION_AUDIO
                                                                          : OPUS_APPLICATION_VOIP,
                            &error));
    if (error != OPUS_OK || !encoder)
        throw codecError("start", error);
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(opusBitRate(format)));
    opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(format == AudioPayloadFormat::opusTransparent ? OPUS_AUTO : OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder.get(), OPUS_SET_MAX_BANDWIDTH(format == AudioPayloadFormat::opusNarrowband ? OPUS_BANDWIDTH_NARROWBAND
                                                                                                          : OPUS_BANDWIDTH_WIDEBAND));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));

    // The decoder's output lags the input by the encoder's look-ahead: encode that many
    // samples of silence past the end, and drop as many from the start when decoding, so the
    // decoded audio lines up sample for sample with what was stored.
    const size_t total = samples.size() + size_t(lookahead);
    const size_t frames = (total + frameSamples - 1) / frameSamples;
    QByteArray out = header(format, samples.size(), quint16(lookahead));
    out.reserve(out.size() + qsizetype(frames) * (2 + opusBitRate(format) / 8 / 50 + 8));
    float frame[frameSamples];
    unsigned char packet[maxPacketBytes];
    for (size_t f = 0; f < frames; ++f) {
        const size_t begin = f * frameSamples;
        const size_t available = begin < samples.size() ? std::min<size_t>(frameSamples, samples.size() - begin) : 0;
        if (available > 0)
            std::memcpy(frame, samples.data() + begin, available * sizeof(float));
        std::fill(frame + available, frame + frameSamples, 0.0f);
        const opus_int32 bytes = opus_encode_float(encoder.get(), frame, frameSamples, packet, maxPacketBytes);
        if (bytes < 0)
            throw codecError("compress audio", bytes);
        appendLE16(out, quint16(bytes));
        out.append(reinterpret_cast<const char *>(packet), bytes);
    }
    return out;
}

QByteArray encodeInt16(const std::vector<float> &samples)
{
    QByteArray out = header(AudioPayloadFormat::pcmInt16, samples.size(), 0);
    const qsizetype start = out.size();
    out.resize(start + qsizetype(samples.size()) * 2);
    char *data = out.data() + start;
    for (size_t i = 0; i < samples.size(); ++i) {
        const float clamped = std::clamp(samples[i], -1.0f, 1.0f);
        qToLittleEndian(qint16(std::lround(clamped * 32767.0f)), data + i * 2);
    }
    return out;
}

} // namespace

bool isCompressed(AudioPayloadFormat format)
{
    switch (format) {
    case AudioPayloadFormat::pcmFloat32:
    case AudioPayloadFormat::pcmInt16:
        return false;
    case AudioPayloadFormat::opusSpeech:
    case AudioPayloadFormat::opusTransparent:
    case AudioPayloadFormat::opusNarrowband:
        return true;
    }
    return false;
}

QString displayName(AudioPayloadFormat format)
{
    switch (format) {
    case AudioPayloadFormat::pcmFloat32: return QStringLiteral("uncompressed");
    case AudioPayloadFormat::opusSpeech: return QStringLiteral("Opus speech");
    case AudioPayloadFormat::opusTransparent: return QStringLiteral("Opus high quality");
    case AudioPayloadFormat::pcmInt16: return QStringLiteral("16-bit PCM");
    case AudioPayloadFormat::opusNarrowband: return QStringLiteral("Opus narrow band");
    }
    return QString();
}

std::optional<AudioPayloadFormat> audioPayloadFormatFromRawValue(int raw)
{
    if (raw < 0 || raw > int(AudioPayloadFormat::opusNarrowband))
        return std::nullopt;
    return AudioPayloadFormat(raw);
}

int opusBitRate(AudioPayloadFormat format)
{
    switch (format) {
    case AudioPayloadFormat::opusSpeech: return 24000;
    case AudioPayloadFormat::opusTransparent: return 64000;
    case AudioPayloadFormat::opusNarrowband: return 12000;
    case AudioPayloadFormat::pcmFloat32:
    case AudioPayloadFormat::pcmInt16: return 0;
    }
    return 0;
}

QByteArray encodeAudioPayload(const QByteArray &pcm, AudioPayloadFormat format)
{
    if (format == AudioPayloadFormat::pcmFloat32)
        return pcm.left(pcm.size() - pcm.size() % qsizetype(sizeof(float)));
    const std::vector<float> samples = samplesOf(pcm);
    if (format == AudioPayloadFormat::pcmInt16)
        return encodeInt16(samples);
    return encodeOpus(samples, format);
}

std::optional<AudioPayloadFormat> headerFormat(const QByteArray &payload)
{
    if (payload.size() < payloadHeaderBytes || std::memcmp(payload.constData(), magic, 4) != 0
        || quint8(payload.at(4)) != headerVersion)
        return std::nullopt;
    return audioPayloadFormatFromRawValue(quint8(payload.at(5)));
}

QByteArray decodeAudioPayload(const QByteArray &payload, const CancellationToken &token)
{
    const std::optional<AudioPayloadFormat> format = headerFormat(payload);
    if (!format)
        throw AudioPayloadError(QStringLiteral("The stored audio has an unknown format."));
    const char *data = payload.constData();
    const quint32 sampleRate = qFromLittleEndian<quint32>(data + 6);
    const quint64 sampleCount = qFromLittleEndian<quint64>(data + 10);
    const quint16 preSkip = qFromLittleEndian<quint16>(data + 18);
    if (sampleRate != audioPayloadSampleRate)
        throw AudioPayloadError(QStringLiteral("The stored audio has an unsupported sample rate."));
    // A count no payload of this size could hold is damage, not a reason to allocate.
    const quint64 bytesAfterHeader = quint64(payload.size() - payloadHeaderBytes);
    const quint64 plausibleLimit = *format == AudioPayloadFormat::pcmInt16 ? bytesAfterHeader / 2
                                                                          : (bytesAfterHeader / 3 + 1) * frameSamples;
    if (*format == AudioPayloadFormat::pcmFloat32 || sampleCount > plausibleLimit)
        throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));

    QByteArray pcm(qsizetype(sampleCount * sizeof(float)), Qt::Uninitialized);
    float *out = reinterpret_cast<float *>(pcm.data());
    const char *cursor = data + payloadHeaderBytes;
    const char *end = data + payload.size();

    if (*format == AudioPayloadFormat::pcmInt16) {
        if (quint64(end - cursor) != sampleCount * 2)
            throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));
        for (quint64 i = 0; i < sampleCount; ++i)
            out[i] = float(qFromLittleEndian<qint16>(cursor + i * 2)) / 32767.0f;
        return pcm;
    }

    int error = OPUS_OK;
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(audioPayloadSampleRate, 1, &error));
    if (error != OPUS_OK || !decoder)
        throw codecError("start", error);
    quint64 skip = preSkip;
    quint64 written = 0;
    float frame[frameSamples * 6]; // room for the longest frame Opus may decode (120 ms)
    int packets = 0;
    while (cursor < end && written < sampleCount) {
        if (++packets % 512 == 0)
            token.checkCancellation();
        if (end - cursor < 2)
            throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));
        const quint16 length = qFromLittleEndian<quint16>(cursor);
        cursor += 2;
        if (length == 0 || length > maxPacketBytes || end - cursor < length)
            throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));
        const int decoded = opus_decode_float(decoder.get(), reinterpret_cast<const unsigned char *>(cursor), length, frame,
                                              frameSamples * 6, 0);
        cursor += length;
        if (decoded < 0)
            throw AudioPayloadError(QStringLiteral("The stored audio is damaged."),
                                    std::make_shared<AudioPayloadError>(codecError("decode audio", decoded)));
        quint64 offset = std::min<quint64>(skip, quint64(decoded));
        skip -= offset;
        const quint64 take = std::min<quint64>(quint64(decoded) - offset, sampleCount - written);
        std::memcpy(out + written, frame + offset, take * sizeof(float));
        written += take;
    }
    if (written != sampleCount)
        throw AudioPayloadError(QStringLiteral("The stored audio is incomplete."));
    return pcm;
}

} // namespace orvella::core
