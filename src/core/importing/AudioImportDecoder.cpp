#include "core/importing/AudioImportDecoder.h"

#include "core/audio/AudioSource.h"
#include "core/importing/AudioImportError.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvella::core {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("AudioImport", text); }

QString averrorText(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// Lets a cancelled import stop a blocking read inside libavformat.
int interruptCallback(void *opaque)
{
    const auto *token = static_cast<const CancellationToken *>(opaque);
    return token && token->isCancelled() ? 1 : 0;
}

struct FormatContextDeleter
{
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter
{
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct PacketDeleter
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameDeleter
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct ResamplerDeleter
{
    void operator()(SwrContext *context) const { swr_free(&context); }
};

// One opened file: container, chosen audio track and its decoder.
struct OpenedMedia
{
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
    int streamIndex = -1;
    AudioImportMediaInfo info;
};

OpenedMedia openMedia(const QString &path, const CancellationToken *token)
{
    const QFileInfo file(path);
    if (!file.exists())
        throw AudioImportError(tr("The file could not be found."));
    if (!file.isFile())
        throw AudioImportError(tr("Only files can be imported, not folders."));
    if (!file.isReadable())
        throw AudioImportError(tr("The file could not be read: permission denied."));
    if (file.size() == 0)
        throw AudioImportError(tr("The file is empty."));

    OpenedMedia media;
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        throw AudioImportError(tr("Not enough memory to open the file."));
    raw->interrupt_callback.callback = interruptCallback;
    raw->interrupt_callback.opaque = const_cast<CancellationToken *>(token);
    // Only local files are read; a playlist or reference file must not make FFmpeg fetch
    // anything else.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const QByteArray encodedPath = QFile::encodeName(path);
    int result = avformat_open_input(&raw, encodedPath.constData(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        if (token)
            token->checkCancellation();
        throw AudioImportError(tr("The file is damaged or not in a supported audio or video format."));
    }
    media.format.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) {
        if (token)
            token->checkCancellation();
        throw AudioImportError(tr("The file is damaged or not in a supported audio or video format."));
    }

    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream *stream = raw->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            media.info.hasVideo = true;
    }

    const AVCodec *decoder = nullptr;
    const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND)
        throw AudioImportError(tr("The file contains no audio track."));
    const AVCodecParameters *parameters = raw->streams[stream < 0 ? 0 : stream]->codecpar;
    if (stream < 0 || !decoder) {
        const char *name = avcodec_get_name(parameters->codec_id);
        throw AudioImportError(tr("The file's audio format (%1) is not supported.").arg(QString::fromUtf8(name)));
    }
    media.streamIndex = stream;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        raw->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    media.codec.reset(avcodec_alloc_context3(decoder));
    if (!media.codec || avcodec_parameters_to_context(media.codec.get(), parameters) < 0
        || avcodec_open2(media.codec.get(), decoder, nullptr) < 0)
        throw AudioImportError(
            tr("The file's audio format (%1) is not supported.").arg(QString::fromUtf8(decoder->name)));

    media.info.audioCodec = QString::fromUtf8(decoder->name);
    media.info.sampleRate = parameters->sample_rate;
    media.info.channels = parameters->ch_layout.nb_channels;
    if (media.info.sampleRate <= 0 || media.info.channels <= 0)
        throw AudioImportError(tr("The file's audio track has no valid sample rate or channel count."));

    const AVStream *audio = raw->streams[stream];
    if (audio->duration != AV_NOPTS_VALUE && audio->duration > 0)
        media.info.declaredDuration = double(audio->duration) * av_q2d(audio->time_base);
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        media.info.declaredDuration = double(raw->duration) / AV_TIME_BASE;
    if (!std::isfinite(media.info.declaredDuration) || media.info.declaredDuration < 0)
        media.info.declaredDuration = 0;
    if (media.info.declaredDuration > DefaultAudioImportDecoder::maximumDurationSeconds)
        throw AudioImportError(tr("The file is too long to import: at most 12 hours of audio can be imported."));
    return media;
}

// A RIFF/WAVE file whose data chunk claims more bytes than the file holds was cut off while
// it was written or copied; FFmpeg would quietly play what is there. Returns the seconds
// missing, 0 when the header says nothing (streaming writers leave the size open).
double missingWaveSeconds(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray head = file.read(4096);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return 0;
    quint32 byteRate = 0;
    qsizetype offset = 12;
    while (offset + 8 <= head.size()) {
        const QByteArray id = head.mid(offset, 4);
        const auto size = qFromLittleEndian<quint32>(head.constData() + offset + 4);
        if (id == "fmt " && offset + 20 <= head.size())
            byteRate = qFromLittleEndian<quint32>(head.constData() + offset + 16);
        if (id == "data") {
            if (size == 0 || size == 0xFFFFFFFFu || byteRate == 0)
                return 0;
            const qint64 present = file.size() - (offset + 8);
            return present < qint64(size) ? double(qint64(size) - present) / byteRate : 0;
        }
        offset += 8 + qsizetype(size) + (size & 1);
    }
    return 0;
}

// Turns decoded frames of any layout, format and rate into mono float at 16 kHz.
class Resampler
{
public:
    void convert(const AVFrame *frame, std::vector<float> &out)
    {
        if (!m_context || frame->sample_rate != m_rate || frame->format != m_format
            || av_channel_layout_compare(&frame->ch_layout, &m_layout) != 0)
            configure(frame);
        const int capacity = swr_get_out_samples(m_context.get(), frame->nb_samples);
        if (capacity < 0)
            throw AudioImportError(tr("The file's audio could not be converted."));
        out.resize(size_t(capacity));
        auto *target = reinterpret_cast<uint8_t *>(out.data());
        const int written = swr_convert(m_context.get(), &target, capacity,
                                        const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
        if (written < 0)
            throw AudioImportError(tr("The file's audio could not be converted."));
        out.resize(size_t(written));
    }

    void drain(std::vector<float> &out)
    {
        out.clear();
        if (!m_context)
            return;
        const int capacity = swr_get_out_samples(m_context.get(), 0);
        if (capacity <= 0)
            return;
        out.resize(size_t(capacity));
        auto *target = reinterpret_cast<uint8_t *>(out.data());
        const int written = swr_convert(m_context.get(), &target, capacity, nullptr, 0);
        out.resize(size_t(std::max(written, 0)));
    }

    ~Resampler() { av_channel_layout_uninit(&m_layout); }

private:
    void configure(const AVFrame *frame)
    {
        // A format change mid-stream: keep what the old converter still holds.
        std::vector<float> pending;
        drain(pending);
        if (!pending.empty())
            throw AudioImportError(tr("The file's audio changes its format midway and cannot be imported."));
        av_channel_layout_uninit(&m_layout);
        if (av_channel_layout_copy(&m_layout, &frame->ch_layout) < 0)
            throw AudioImportError(tr("The file's audio could not be converted."));
        AVChannelLayout input{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.order == AV_CHANNEL_ORDER_CUSTOM)
            av_channel_layout_default(&input, frame->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&input, &frame->ch_layout);
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext *context = nullptr;
        const int result = swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, kCaptureSampleRate, &input,
                                               AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        m_context.reset(context);
        if (result < 0 || !context || swr_init(context) < 0)
            throw AudioImportError(tr("The file's audio could not be converted."));
        m_rate = frame->sample_rate;
        m_format = frame->format;
    }

    std::unique_ptr<SwrContext, ResamplerDeleter> m_context;
    AVChannelLayout m_layout{};
    int m_rate = 0;
    int m_format = -1;
};

// Feeds the decoder until it runs dry, calling `onFrame` for every frame. Returns whether
// the whole file (or the requested part) was read.
template<typename OnFrame>
void decodeFrames(OpenedMedia &media, const CancellationToken *token, OnFrame onFrame,
                  const DefaultAudioImportDecoder::ProgressHandler &progress)
{
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame)
        throw AudioImportError(tr("Not enough memory to decode the file."));
    AVFormatContext *format = media.format.get();
    AVCodecContext *codec = media.codec.get();
    const qint64 fileSize = format->pb ? avio_size(format->pb) : -1;
    int damagedPackets = 0;
    int goodPackets = 0;
    bool reachedEnd = false;

    auto receive = [&]() -> bool { // false when the caller asked to stop
        for (;;) {
            const int result = avcodec_receive_frame(codec, frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return true;
            if (result < 0) {
                ++damagedPackets;
                return true;
            }
            const bool more = onFrame(frame.get());
            av_frame_unref(frame.get());
            if (!more)
                return false;
        }
    };

    qint64 packets = 0;
    while (!reachedEnd) {
        if (token)
            token->checkCancellation();
        const int read = av_read_frame(format, packet.get());
        if (read == AVERROR_EOF) {
            reachedEnd = true;
            break;
        }
        if (read < 0) {
            if (token)
                token->checkCancellation();
            if (read == AVERROR(EAGAIN))
                continue;
            // A read error after good audio is a damaged or cut file; the length check
            // below decides whether what was read is enough.
            if (goodPackets == 0)
                throw AudioImportError(tr("The file could not be read: %1").arg(averrorText(read)));
            reachedEnd = true;
            break;
        }
        if (packet->stream_index != media.streamIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec, packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            ++damagedPackets;
        } else {
            ++goodPackets;
        }
        // Isolated damaged packets are skipped as players do; a file that is mostly damage
        // is refused.
        if (damagedPackets > 50 && damagedPackets > goodPackets)
            throw AudioImportError(tr("The file's audio is damaged and cannot be decoded."));
        if (!receive())
            return;
        if (progress && fileSize > 0 && (++packets % 64) == 0)
            progress(std::clamp(double(avio_tell(format->pb)) / double(fileSize), 0.0, 1.0));
    }
    avcodec_send_packet(codec, nullptr);
    receive();
    if (progress)
        progress(1.0);
}

} // namespace

AudioImportMediaInfo DefaultAudioImportDecoder::probe(const QString &path)
{
    return openMedia(path, nullptr).info;
}

AudioImportMediaInfo DefaultAudioImportDecoder::checkDecodable(const QString &path)
{
    OpenedMedia media = openMedia(path, nullptr);
    Resampler resampler;
    std::vector<float> converted;
    qint64 samples = 0;
    decodeFrames(
        media, nullptr,
        [&](const AVFrame *frame) {
            resampler.convert(frame, converted);
            samples += qint64(converted.size());
            return samples < kCaptureSampleRate;
        },
        {});
    resampler.drain(converted);
    samples += qint64(converted.size());
    if (samples == 0)
        throw AudioImportError(tr("The file contains no audio that could be decoded."));
    return media.info;
}

qint64 DefaultAudioImportDecoder::decode(const QString &path, const SampleSink &sink, const CancellationToken &token,
                                         const ProgressHandler &progress)
{
    OpenedMedia media = openMedia(path, &token);
    Resampler resampler;
    std::vector<float> converted;
    qint64 samples = 0;
    const auto limit = qint64(maximumDurationSeconds * kCaptureSampleRate);
    decodeFrames(
        media, &token,
        [&](const AVFrame *frame) {
            resampler.convert(frame, converted);
            samples += qint64(converted.size());
            // Containers may not state their length, so the limit is also checked on the
            // decoded audio itself.
            if (samples > limit)
                throw AudioImportError(
                    tr("The file is too long to import: at most 12 hours of audio can be imported."));
            if (!converted.empty())
                sink(std::span<const float>(converted.data(), converted.size()));
            return true;
        },
        progress);
    token.checkCancellation();
    resampler.drain(converted);
    if (!converted.empty()) {
        samples += qint64(converted.size());
        sink(std::span<const float>(converted.data(), converted.size()));
    }
    if (samples == 0)
        throw AudioImportError(tr("The file contains no audio that could be decoded."));
    if (missingWaveSeconds(path) > 1.0)
        throw AudioImportError(tr("The file ends early; it seems to be incomplete (its last %1 seconds are missing).")
                                   .arg(qRound(missingWaveSeconds(path))));
    const double decoded = double(samples) / kCaptureSampleRate;
    const double declared = media.info.declaredDuration;
    // Estimates of variable-rate files can be off by a little; a file that stops far short of
    // its stated length was cut off (an interrupted download or copy).
    if (declared > 0 && decoded < declared * 0.9 && declared - decoded > 2.0)
        throw AudioImportError(tr("The file ends early; it seems to be incomplete (%1 of %2 seconds could be read).")
                                   .arg(qRound(decoded))
                                   .arg(qRound(declared)));
    return samples;
}

} // namespace orvella::core
