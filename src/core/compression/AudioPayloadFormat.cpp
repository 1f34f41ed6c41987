/*
 * Converts float samples to headered payloads and back, as 16-bit PCM or as Opus packets. Encoding
 * builds a whole payload in memory: the header, then samples or length-prefixed packets. Decoding
 * runs through AudioPayloadDecoder, which cuts the incoming bytes into units (header, sample,
 * packet length, packet), turns them into floats and gathers these into blocks for a handler. The
 * header's sample count governs both where decoding stops and whether the payload was whole, so
 * finish() must follow the last append(). Codec calls go through one function table per process,
 * filled on first use.
 */
#include "core/compression/AudioPayloadFormat.h"
#include "core/compression/AudioPayloadDecoder.h"

#include <QtEndian>

#include <opus/opus.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace orvella::core {

namespace {

constexpr char magic[4] = {'O', 'R', 'V', 'A'};
constexpr quint8 headerVersion = 1;
// Magic, version, format, sample rate, sample count and pre-skip: 20 bytes. The fields therefore
// start at offsets 0, 4, 5, 6, 10 and 18, which the readers below use as literal numbers.
constexpr int payloadHeaderBytes = 4 + 1 + 1 + 4 + 8 + 2;
constexpr int frameSamples = audioPayloadSampleRate / 50; // 20 ms
constexpr int maxPacketBytes = 1275;                      // the largest packet Opus makes

// The audio codec library, loaded when audio is first compressed or read back rather than with
// the program: most launches never touch stored audio, and every library the program links is
// loaded and bound at each start. Only the declarations come from its header. Each member is the
// library function of the same name without its "opus_" prefix.
#define ORVELLA_OPUS_FUNCTIONS(X)                                                                                     \
    X(encoder_create) X(encoder_destroy) X(encoder_ctl) X(encode_float) X(decoder_create) X(decoder_destroy)          \
    X(decode_float) X(strerror)

struct OpusLibrary
{
// decltype gives each pointer the exact signature declared in the Opus header, so calls are
// type-checked, yet it does not evaluate the name and so creates no link-time reference to the
// library.
#define ORVELLA_OPUS_MEMBER(name) decltype(&::opus_##name) name = nullptr;
    ORVELLA_OPUS_FUNCTIONS(ORVELLA_OPUS_MEMBER)
#undef ORVELLA_OPUS_MEMBER

    // Loads the library by its versioned name and resolves every function; throws
    // AudioPayloadError naming the library and the reason. It stays loaded for the process.
    static OpusLibrary load()
    {
        constexpr const char *fileName = "libopus.so.0";
        const auto unavailable = [fileName](const QString &reason) {
            return AudioPayloadError(QStringLiteral("The audio codec (%1) %2").arg(QLatin1String(fileName), reason));
        };
        // RTLD_NOW binds the library's own symbols here, so an unusable library fails at load and
        // not in the middle of encoding. RTLD_LOCAL keeps its symbols out of the lookup of
        // libraries loaded later.
        void *handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *reason = ::dlerror();
            throw unavailable(QStringLiteral("could not be loaded: %1").arg(QString::fromLocal8Bit(reason ? reason : "")));
        }
        OpusLibrary library;
// A missing function closes the handle before throwing, so a failed attempt leaves nothing loaded
// by it and no partly filled table reaches a caller.
#define ORVELLA_OPUS_RESOLVE(name)                                                                                   \
    library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, "opus_" #name));                         \
    if (!library.name) {                                                                                             \
        ::dlclose(handle);                                                                                           \
        throw unavailable(QStringLiteral("lacks %1.").arg(QStringLiteral("opus_" #name)));                          \
    }
        ORVELLA_OPUS_FUNCTIONS(ORVELLA_OPUS_RESOLVE)
#undef ORVELLA_OPUS_RESOLVE
        return library;
    }
};

// The process's codec library, loaded by the first call from any thread; a failed load throws
// and is tried again by the next call.
const OpusLibrary &opus()
{
    static const OpusLibrary library = OpusLibrary::load();
    return library;
}

struct EncoderDeleter
{
    // An encoder can exist only after the table was loaded, so opus() does not load, and cannot
    // throw, while the destructor runs.
    void operator()(OpusEncoder *encoder) const { opus().encoder_destroy(encoder); }
};
struct DecoderDeleter
{
    void operator()(OpusDecoder *decoder) const { opus().decoder_destroy(decoder); }
};

// The text for the code comes from the library itself, so this is for failures that occur once
// opus() has succeeded.
AudioPayloadError codecError(const char *what, int code)
{
    return AudioPayloadError(QStringLiteral("The audio codec failed to %1: %2.")
                                 .arg(QLatin1String(what), QString::fromUtf8(opus().strerror(code))));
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

// Copies instead of casting the pointer, because a byte array's data need not be aligned for
// float. The division drops an incomplete last sample: 10 bytes give 2 samples.
std::vector<float> samplesOf(const QByteArray &pcm)
{
    std::vector<float> samples(size_t(pcm.size()) / sizeof(float));
    if (!samples.empty())
        std::memcpy(samples.data(), pcm.constData(), samples.size() * sizeof(float));
    return samples;
}

// The order of the appends is the stored layout. A change here must be matched in headerFormat,
// decodeAudioPayload and readHeader, and needs a new headerVersion to keep old payloads
// distinguishable.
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
        opus().encoder_create(audioPayloadSampleRate, 1,
                            format == AudioPayloadFormat::opusTransparent ? OPUS_APPLICATION_AUDIO
                                                                          : OPUS_APPLICATION_VOIP,
                            &error));
    if (error != OPUS_OK || !encoder)
        throw codecError("start", error);
    opus().encoder_ctl(encoder.get(), OPUS_SET_BITRATE(opusBitRate(format)));
    opus().encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(10));
    // At 16 kHz the samples carry frequencies up to 8 kHz, which is what wideband covers, so only
    // the narrowband format gives up part of the signal here.
    opus().encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(format == AudioPayloadFormat::opusTransparent ? OPUS_AUTO : OPUS_SIGNAL_VOICE));
    opus().encoder_ctl(encoder.get(), OPUS_SET_MAX_BANDWIDTH(format == AudioPayloadFormat::opusNarrowband ? OPUS_BANDWIDTH_NARROWBAND
                                                                                                          : OPUS_BANDWIDTH_WIDEBAND));
    opus_int32 lookahead = 0;
    opus().encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));

    // The decoder's output lags the input by the encoder's look-ahead: encode that many
    // samples of silence past the end, and drop as many from the start when decoding, so the
    // decoded audio lines up sample for sample with what was stored.
    const size_t total = samples.size() + size_t(lookahead);
    // Rounds up to whole frames. With 1000 samples and a look-ahead of, say, 104, the total of
    // 1104 takes 4 frames, or 1280 samples. Decoding drops the first 104 and cuts the remaining
    // 1176 to the 1000 the header counts.
    const size_t frames = (total + frameSamples - 1) / frameSamples;
    QByteArray out = header(format, samples.size(), quint16(lookahead));
    // An estimate to avoid regrowth, not a limit: length field, average packet and 8 spare bytes.
    // At 24000 bits per second that is 2 + 60 + 8 = 70 bytes a frame.
    out.reserve(out.size() + qsizetype(frames) * (2 + opusBitRate(format) / 8 / 50 + 8));
    float frame[frameSamples];
    unsigned char packet[maxPacketBytes];
    for (size_t f = 0; f < frames; ++f) {
        const size_t begin = f * frameSamples;
        // The comparison comes first because the subtraction is unsigned and would wrap for a
        // frame that lies wholly past the input. Of 1000 samples, the frame starting at 960 gets
        // 40.
        const size_t available = begin < samples.size() ? std::min<size_t>(frameSamples, samples.size() - begin) : 0;
        if (available > 0)
            std::memcpy(frame, samples.data() + begin, available * sizeof(float));
        // The buffer is reused, so without this a short frame would end in samples of the frame
        // before it.
        std::fill(frame + available, frame + frameSamples, 0.0f);
        const opus_int32 bytes = opus().encode_float(encoder.get(), frame, frameSamples, packet, maxPacketBytes);
        if (bytes < 0)
            throw codecError("compress audio", bytes);
        // The packet buffer caps the size at 1275, so it fits the 16-bit length field and the
        // range that take() accepts.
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
        // Without the clamp, 1.5 would scale to about 49151 and wrap to a negative 16-bit value.
        // The scale is symmetric: -1 becomes -32767, and 0.5 becomes 16384, which reads back as
        // about 0.50002.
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
    // Relies on the raw values running from 0 without gaps and on opusNarrowband being the
    // highest. A format added after it stays unreadable until this bound moves.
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
    // Trailing bytes that do not fill a float are cut here too, so 10 bytes become 8, in line with
    // samplesOf.
    if (format == AudioPayloadFormat::pcmFloat32)
        return pcm.left(pcm.size() - pcm.size() % qsizetype(sizeof(float)));
    const std::vector<float> samples = samplesOf(pcm);
    if (format == AudioPayloadFormat::pcmInt16)
        return encodeInt16(samples);
    return encodeOpus(samples, format);
}

std::optional<AudioPayloadFormat> headerFormat(const QByteArray &payload)
{
    // The size test must come first, since it keeps the reads of the magic, version and format
    // bytes inside the payload. Another version is reported like a missing header.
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
    const quint64 sampleCount = qFromLittleEndian<quint64>(payload.constData() + 10);
    // A count no payload of this size could hold is damage, not a reason to allocate.
    const quint64 bytesAfterHeader = quint64(payload.size() - payloadHeaderBytes);
    // The smallest Opus unit is a 2-byte length and a 1-byte packet, taken as one 20 ms frame. For
    // 300 bytes after the header this allows 150 16-bit samples, or (100 + 1) * 320 = 32320 Opus
    // samples.
    const quint64 plausibleLimit = *format == AudioPayloadFormat::pcmInt16 ? bytesAfterHeader / 2
                                                                          : (bytesAfterHeader / 3 + 1) * frameSamples;
    if (sampleCount > plausibleLimit)
        throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));

    QByteArray pcm;
    pcm.reserve(qsizetype(sampleCount * sizeof(float)));
    AudioPayloadDecoder decoder(
        [&pcm](std::span<const float> block) {
            // The bytes must be copied out during the call, because the decoder clears and refills
            // the block behind the span.
            pcm.append(reinterpret_cast<const char *>(block.data()), qsizetype(block.size_bytes()));
        },
        token);
    decoder.append(payload.constData(), payload.size());
    // Hands over the samples still waiting in an unfilled block; audio shorter than ten seconds
    // arrives entirely through this call.
    decoder.finish();
    return pcm;
}

// Defined here so that the Opus types stay out of the class's header. It is created for Opus
// payloads alone.
struct AudioPayloadDecoder::Codec
{
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder;
    float frame[frameSamples * 6]; // room for the longest frame Opus may decode (120 ms)
};

AudioPayloadDecoder::AudioPayloadDecoder(BlockHandler consume, CancellationToken token)
    : m_consume(std::move(consume))
    , m_token(std::move(token))
{
}

// Defaulted here and not in the header, because the unique_ptr can delete Codec only where that
// type is complete.
AudioPayloadDecoder::~AudioPayloadDecoder() = default;

// The size of the next unit, which follows from the state alone: header until the format is known,
// then a 2-byte sample, or in turn a packet length and a packet.
qsizetype AudioPayloadDecoder::neededBytes() const
{
    if (!m_format)
        return payloadHeaderBytes;
    if (*m_format == AudioPayloadFormat::pcmInt16)
        return 2;
    return m_packetLength > 0 ? m_packetLength : 2;
}

// The input may be split anywhere. Units that lie whole in the input are read in place; others are
// pieced together in m_pending across calls, so the result does not depend on the chunk sizes.
void AudioPayloadDecoder::append(const char *data, qsizetype size)
{
    const char *cursor = data;
    const char *const end = data + size;
    while (cursor < end) {
        if (m_format && m_written == m_sampleCount) {
            // Opus pads the last frame; 16-bit samples have no padding.
            if (*m_format == AudioPayloadFormat::pcmInt16)
                throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));
            return;
        }
        // Requires m_pending to be empty, as otherwise the cursor stands in the middle of a
        // sample. From a 5-byte chunk, two samples are converted here and the last byte waits; the
        // next chunk's first byte completes it through take().
        if (m_format == AudioPayloadFormat::pcmInt16 && m_pending.isEmpty() && end - cursor >= 2) {
            // Whole runs of samples are converted where they lie.
            const quint64 count = std::min<quint64>(quint64(end - cursor) / 2, m_sampleCount - m_written);
            float converted[1024];
            for (quint64 done = 0; done < count;) {
                const quint64 run = std::min<quint64>(std::size(converted), count - done);
                for (quint64 i = 0; i < run; ++i)
                    converted[i] = float(qFromLittleEndian<qint16>(cursor + (done + i) * 2)) / 32767.0f;
                deliver(converted, size_t(run));
                done += run;
            }
            cursor += count * 2;
            continue;
        }
        const qsizetype needed = neededBytes();
        if (m_pending.isEmpty() && end - cursor >= needed) {
            const char *unit = cursor;
            cursor += needed;
            take(unit);
            continue;
        }
        const qsizetype missing = std::min<qsizetype>(needed - m_pending.size(), end - cursor);
        m_pending.append(cursor, missing);
        cursor += missing;
        if (m_pending.size() == needed) {
            // Empties m_pending before take() runs, while the local copy keeps the unit's bytes
            // alive for the call.
            const QByteArray unit = std::exchange(m_pending, QByteArray());
            take(unit.constData());
        }
    }
}

void AudioPayloadDecoder::take(const char *unit)
{
    if (!m_format) {
        readHeader(unit);
    } else if (*m_format == AudioPayloadFormat::pcmInt16) {
        const float sample = float(qFromLittleEndian<qint16>(unit)) / 32767.0f;
        deliver(&sample, 1);
    } else if (m_packetLength == 0) {
        m_packetLength = qFromLittleEndian<quint16>(unit);
        // Zero has to be refused because m_packetLength uses it to mean that a length is expected
        // next. The upper bound also limits how much m_pending can collect for one packet.
        if (m_packetLength == 0 || m_packetLength > maxPacketBytes)
            throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));
    } else {
        // Back to zero before decoding, so the next unit is read as a length and finish() does not
        // take this packet for one cut off.
        const int length = std::exchange(m_packetLength, 0);
        decodePacket(unit, length);
    }
}

void AudioPayloadDecoder::readHeader(const char *bytes)
{
    // Wraps the bytes without copying. The caller guarantees a full header, since neededBytes()
    // asks for that many while no format is set.
    const std::optional<AudioPayloadFormat> format = headerFormat(QByteArray::fromRawData(bytes, payloadHeaderBytes));
    if (!format)
        throw AudioPayloadError(QStringLiteral("The stored audio has an unknown format."));
    if (qFromLittleEndian<quint32>(bytes + 6) != audioPayloadSampleRate)
        throw AudioPayloadError(QStringLiteral("The stored audio has an unsupported sample rate."));
    // Float samples are stored without a header, so encodeAudioPayload does not produce one naming
    // this format.
    if (*format == AudioPayloadFormat::pcmFloat32)
        throw AudioPayloadError(QStringLiteral("The stored audio is damaged."));
    m_sampleCount = qFromLittleEndian<quint64>(bytes + 10);
    m_skip = qFromLittleEndian<quint16>(bytes + 18);
    // 16-bit payloads skip this, so reading them does not load the codec library.
    if (*format != AudioPayloadFormat::pcmInt16) {
        m_codec = std::make_unique<Codec>();
        int error = OPUS_OK;
        m_codec->decoder.reset(opus().decoder_create(audioPayloadSampleRate, 1, &error));
        if (error != OPUS_OK || !m_codec->decoder)
            throw codecError("start", error);
    }
    // Set last, because a set format is what tells append() and neededBytes() that the header is
    // done. If the codec fails to start, format() stays empty.
    m_format = format;
}

void AudioPayloadDecoder::decodePacket(const char *packet, int length)
{
    // 512 packets of 20 ms are about 10 seconds of audio, so cancellation is noticed without a
    // check for each packet.
    if (++m_packets % 512 == 0)
        m_token.checkCancellation();
    const int decoded = opus().decode_float(m_codec->decoder.get(), reinterpret_cast<const unsigned char *>(packet), length,
                                          m_codec->frame, frameSamples * 6, 0);
    if (decoded < 0)
        throw AudioPayloadError(QStringLiteral("The stored audio is damaged."),
                                std::make_shared<AudioPayloadError>(codecError("decode audio", decoded)));
    // The first samples are the encoder's look-ahead, not audio.
    const quint64 offset = std::min<quint64>(m_skip, quint64(decoded));
    // The skip may span packets. With a pre-skip of 104, the first packet's 320 samples yield 216
    // and later ones are passed on whole.
    m_skip -= offset;
    deliver(m_codec->frame + offset, size_t(quint64(decoded) - offset));
}

void AudioPayloadDecoder::deliver(const float *samples, size_t count)
{
    // Cuts off the encoder's padding. For 1000 samples and a pre-skip of 104, the first three
    // packets deliver 216 + 320 + 320 = 856, and the fourth gives 144 of its 320.
    count = size_t(std::min<quint64>(count, m_sampleCount - m_written));
    m_written += count;
    while (count > 0) {
        // Reserved when the first sample arrives. Clearing a vector keeps its capacity, so later
        // blocks reuse the same memory.
        if (m_block.capacity() < blockSamples)
            m_block.reserve(blockSamples);
        const size_t room = std::min(count, blockSamples - m_block.size());
        m_block.insert(m_block.end(), samples, samples + room);
        samples += room;
        count -= room;
        // A full block leaves at once, so there is room for at least one sample on each pass and
        // the loop moves forward.
        if (m_block.size() == blockSamples)
            handOn();
    }
}

void AudioPayloadDecoder::handOn()
{
    if (m_block.empty())
        return;
    m_token.checkCancellation();
    // The span points into m_block and is valid only until the handler returns, as the block is
    // cleared next.
    m_consume(m_block);
    m_block.clear();
}

void AudioPayloadDecoder::finish()
{
    // No format here means that fewer bytes than a header arrived; a bad header would already have
    // thrown in append().
    if (!m_format)
        throw AudioPayloadError(QStringLiteral("The stored audio has an unknown format."));
    if (m_written != m_sampleCount) {
        // A sample or packet cut off is damage; a payload ending between packets is incomplete.
        const bool cut = !m_pending.isEmpty() || m_packetLength > 0 || *m_format == AudioPayloadFormat::pcmInt16;
        throw AudioPayloadError(cut ? QStringLiteral("The stored audio is damaged.")
                                    : QStringLiteral("The stored audio is incomplete."));
    }
    // The last block is usually shorter than blockSamples. When the header counts no samples, the
    // handler is not called.
    handOn();
}

} // namespace orvella::core
