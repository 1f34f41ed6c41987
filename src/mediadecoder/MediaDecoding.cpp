#include "mediadecoder/MediaDecoding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace orvella::mediadecoder {

namespace {

// The importer's sample rate.
constexpr int kOutputRate = 16000;

[[noreturn]] void fail(FailureCode code, double first = 0, double second = 0, const char *detail = nullptr)
{
    DecodeError error;
    error.failure.code = code;
    error.failure.first = first;
    error.failure.second = second;
    copyText(error.failure.detail, detail);
    throw error;
}

// An allocation refused by the helper's limits says so, rather than blaming the file's format.
[[noreturn]] void failOpening(int result)
{
    fail(result == AVERROR(ENOMEM) ? FailureCode::outOfMemory : FailureCode::cannotOpen);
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

// Refuses what no real recording declares, before anything sized by it is set up.
void checkSaneFormat(int sampleRate, int channels)
{
    if (sampleRate > kMaximumSampleRate)
        fail(FailureCode::sampleRateTooHigh, sampleRate);
    // 0 is a rate the headers leave to the stream probe; refused later as invalid if it stays.
    if (sampleRate > 0 && sampleRate < kMinimumSampleRate)
        fail(FailureCode::sampleRateTooLow, sampleRate);
    if (channels > kMaximumChannels)
        fail(FailureCode::tooManyChannels, channels);
}

// One opened file: container, chosen audio track and its decoder.
struct OpenedMedia
{
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
    int streamIndex = -1;
    MediaFacts facts;
};

// Every audio decoder FFmpeg has, comma-separated.
std::string audioDecoderNames()
{
    std::string names;
    void *iterator = nullptr;
    while (const AVCodec *codec = av_codec_iterate(&iterator)) {
        if (codec->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(codec))
            continue;
        if (!names.empty())
            names += ',';
        names += codec->name;
    }
    return names;
}

OpenedMedia openMedia(const char *path)
{
    OpenedMedia media;
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        fail(FailureCode::outOfMemory);
    // Only local files are read; a playlist or reference file must not make FFmpeg fetch
    // anything else.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Nor may the stream probe open any decoder but an audio one: some containers announce
    // their video streams only once their packets come, too late to be discarded below.
    av_dict_set(&options, "codec_whitelist", audioDecoderNames().c_str(), 0);
    int result = avformat_open_input(&raw, path, nullptr, &options);
    av_dict_free(&options);
    if (result < 0)
        failOpening(result);
    media.format.reset(raw);
    // The headers alone already name the format: an absurd one is refused before the
    // stream probe decodes anything with it.
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        AVStream *stream = raw->streams[i];
        const AVCodecParameters *parameters = stream->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO)
            checkSaneFormat(parameters->sample_rate, parameters->ch_layout.nb_channels);
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            media.facts.hasVideo = 1;
        // Only audio is ever decoded: the probe below would otherwise decode video frames
        // (seconds and hundreds of MB for a single huge one) just to describe them.
        if (parameters->codec_type != AVMEDIA_TYPE_AUDIO)
            stream->discard = AVDISCARD_ALL;
    }
    result = avformat_find_stream_info(raw, nullptr);
    if (result < 0)
        failOpening(result);

    // Streams the probe found that the headers did not announce.
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream *stream = raw->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            media.facts.hasVideo = 1;
    }

    const AVCodec *decoder = nullptr;
    const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream == AVERROR_STREAM_NOT_FOUND)
        fail(FailureCode::noAudioTrack);
    if (stream == AVERROR(ENOMEM))
        fail(FailureCode::outOfMemory);
    const AVCodecParameters *parameters = raw->streams[stream < 0 ? 0 : stream]->codecpar;
    if (stream < 0 || !decoder)
        fail(FailureCode::unsupportedCodec, 0, 0, avcodec_get_name(parameters->codec_id));
    media.streamIndex = stream;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        raw->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    checkSaneFormat(parameters->sample_rate, parameters->ch_layout.nb_channels);
    media.codec.reset(avcodec_alloc_context3(decoder));
    if (!media.codec)
        fail(FailureCode::outOfMemory);
    // One thread: the helper's address space is limited, and audio decoders gain nothing.
    media.codec->thread_count = 1;
    if (avcodec_parameters_to_context(media.codec.get(), parameters) < 0
        || avcodec_open2(media.codec.get(), decoder, nullptr) < 0)
        fail(FailureCode::unsupportedCodec, 0, 0, decoder->name);

    copyText(media.facts.audioCodec, decoder->name);
    media.facts.sampleRate = parameters->sample_rate;
    media.facts.channels = parameters->ch_layout.nb_channels;
    if (media.facts.sampleRate <= 0 || media.facts.channels <= 0)
        fail(FailureCode::invalidFormat);

    const AVStream *audio = raw->streams[stream];
    if (audio->duration != AV_NOPTS_VALUE && audio->duration > 0)
        media.facts.declaredDuration = double(audio->duration) * av_q2d(audio->time_base);
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        media.facts.declaredDuration = double(raw->duration) / AV_TIME_BASE;
    if (!std::isfinite(media.facts.declaredDuration) || media.facts.declaredDuration < 0)
        media.facts.declaredDuration = 0;
    if (media.facts.declaredDuration > kMaximumDurationSeconds)
        fail(FailureCode::tooLong);
    return media;
}

std::uint32_t littleEndian32(const unsigned char *bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
        | std::uint32_t(bytes[3]) << 24;
}

// A RIFF/WAVE file whose data chunk claims more bytes than the file holds was cut off while
// it was written or copied; FFmpeg would quietly play what is there. Returns the seconds
// missing, 0 when the header says nothing (streaming writers leave the size open).
double missingWaveSeconds(const char *path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file)
        return 0;
    unsigned char head[4096];
    const long size = long(std::fread(head, 1, sizeof head, file.get()));
    struct stat info = {};
    if (size < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0
        || ::fstat(fileno(file.get()), &info) != 0)
        return 0;
    std::uint32_t byteRate = 0;
    long offset = 12;
    while (offset + 8 <= size) {
        const unsigned char *id = head + offset;
        const std::uint32_t chunk = littleEndian32(head + offset + 4);
        if (std::memcmp(id, "fmt ", 4) == 0 && offset + 20 <= size)
            byteRate = littleEndian32(head + offset + 16);
        if (std::memcmp(id, "data", 4) == 0) {
            if (chunk == 0 || chunk == 0xFFFFFFFFu || byteRate == 0)
                return 0;
            const std::int64_t present = std::int64_t(info.st_size) - (offset + 8);
            return present < std::int64_t(chunk) ? double(std::int64_t(chunk) - present) / byteRate : 0;
        }
        offset += 8 + long(chunk) + long(chunk & 1);
    }
    return 0;
}

// An Ogg file states no length, so one cut off (an interrupted download or copy) plays as a
// shorter one. Its pages say it, though: a cut falls inside a page, and that page's header or
// body ends short. True when the file is Ogg and its final page is cut; false also when the
// pages cannot be followed to the end (damage FFmpeg skips over says nothing of the end). A
// final page that is whole but not flagged as the stream's last is no sign of a cut: some
// encoders never flag it, and their files are complete.
bool oggEndsEarly(const char *path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), &std::fclose);
    struct stat info = {};
    if (!file || ::fstat(fileno(file.get()), &info) != 0)
        return false;
    const std::int64_t size = info.st_size;
    std::int64_t offset = 0;
    bool anyPage = false;
    while (offset < size) {
        unsigned char header[27 + 255];
        if (fseeko(file.get(), off_t(offset), SEEK_SET) != 0)
            return false;
        const std::size_t fixed = std::fread(header, 1, 27, file.get());
        if (fixed >= 4 && std::memcmp(header, "OggS", 4) != 0)
            return false;
        if (fixed < 27)
            return anyPage || fixed >= 4; // a page header cut in the middle
        const unsigned segments = header[26];
        if (std::fread(header + 27, 1, segments, file.get()) < segments)
            return true;
        std::int64_t body = 0;
        for (unsigned i = 0; i < segments; ++i)
            body += header[27 + i];
        offset += 27 + segments + body;
        if (offset > size)
            return true; // the page's body is cut
        anyPage = true;
    }
    return false;
}

// Turns decoded frames of any layout, format and rate into mono float at 16 kHz.
class Resampler
{
public:
    void convert(const AVFrame *frame, std::vector<float> &out)
    {
        out.clear();
        if (!m_context || frame->sample_rate != m_rate || frame->format != m_format
            || av_channel_layout_compare(&frame->ch_layout, &m_layout) != 0) {
            // A format change midway (the next part of a chained Ogg file, a stream that turns
            // stereo): what the old converter still holds comes first.
            drain(out);
            configure(frame);
        }
        const size_t held = out.size();
        const int capacity = swr_get_out_samples(m_context.get(), frame->nb_samples);
        if (capacity < 0)
            fail(FailureCode::conversionFailed);
        out.resize(held + size_t(capacity));
        auto *target = reinterpret_cast<uint8_t *>(out.data() + held);
        const int written = swr_convert(m_context.get(), &target, capacity,
                                        const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
        if (written < 0)
            fail(FailureCode::conversionFailed);
        out.resize(held + size_t(written));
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
        // A decoder may change the format midway; its frames are held to the same bounds.
        checkSaneFormat(frame->sample_rate, frame->ch_layout.nb_channels);
        if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
            fail(FailureCode::invalidFormat);
        av_channel_layout_uninit(&m_layout);
        if (av_channel_layout_copy(&m_layout, &frame->ch_layout) < 0)
            fail(FailureCode::conversionFailed);
        AVChannelLayout input{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.order == AV_CHANNEL_ORDER_CUSTOM)
            av_channel_layout_default(&input, frame->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&input, &frame->ch_layout);
        // A file that does not say which channel is which gets every channel an equal share of
        // the mix. FFmpeg's guess of a layout from the count alone exists for some counts only
        // (none for 9, 32 or 63 channels: no mix at all), and where it exists its mix may leave
        // channels out (one of 16). Two channels are left and right whatever the file says.
        const int channels = input.nb_channels;
        const bool unnamed = input.order == AV_CHANNEL_ORDER_UNSPEC
            || (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && channels > 2);
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext *context = nullptr;
        const int result = swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &input,
                                               AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        m_context.reset(context);
        if (result < 0 || !context)
            fail(result == AVERROR(ENOMEM) ? FailureCode::outOfMemory : FailureCode::conversionFailed);
        if (unnamed && channels > 1) {
            const std::vector<double> equalShares(std::size_t(channels), 1.0 / channels);
            if (swr_set_matrix(context, equalShares.data(), channels) < 0)
                fail(FailureCode::conversionFailed);
        }
        const int initialised = swr_init(context);
        if (initialised < 0)
            fail(initialised == AVERROR(ENOMEM) ? FailureCode::outOfMemory : FailureCode::conversionFailed);
        m_rate = frame->sample_rate;
        m_format = frame->format;
    }

    std::unique_ptr<SwrContext, ResamplerDeleter> m_context;
    AVChannelLayout m_layout{};
    int m_rate = 0;
    int m_format = -1;
};

// Feeds the decoder until it runs dry (or `onFrame` says stop), calling `onFrame` for every
// frame.
template<typename OnFrame> void decodeFrames(OpenedMedia &media, OnFrame onFrame, RecordWriter *progress)
{
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame)
        fail(FailureCode::outOfMemory);
    AVFormatContext *format = media.format.get();
    AVCodecContext *codec = media.codec.get();
    const std::int64_t fileSize = format->pb ? avio_size(format->pb) : -1;
    int damagedPackets = 0;
    int goodPackets = 0;

    auto receive = [&]() -> bool { // false when the caller asked to stop
        for (;;) {
            const int result = avcodec_receive_frame(codec, frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return true;
            if (result == AVERROR(ENOMEM))
                fail(FailureCode::outOfMemory);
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

    std::int64_t packets = 0;
    for (;;) {
        const int read = av_read_frame(format, packet.get());
        if (read == AVERROR_EOF)
            break;
        if (read < 0) {
            if (read == AVERROR(EAGAIN))
                continue;
            if (read == AVERROR(ENOMEM))
                fail(FailureCode::outOfMemory);
            // A read error after good audio is a damaged or cut file; the length check
            // afterwards decides whether what was read is enough.
            if (goodPackets == 0) {
                char text[AV_ERROR_MAX_STRING_SIZE] = {};
                av_strerror(read, text, sizeof text);
                fail(FailureCode::readFailed, 0, 0, text);
            }
            break;
        }
        if (packet->stream_index != media.streamIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec, packet.get());
        av_packet_unref(packet.get());
        if (sent == AVERROR(ENOMEM))
            fail(FailureCode::outOfMemory);
        if (sent < 0 && sent != AVERROR(EAGAIN))
            ++damagedPackets;
        else
            ++goodPackets;
        // Isolated damaged packets are skipped as players do; a file that is mostly damage
        // is refused.
        if (damagedPackets > 50 && damagedPackets > goodPackets)
            fail(FailureCode::damagedAudio);
        if (!receive())
            return;
        if (progress && fileSize > 0 && (++packets % 8) == 0)
            progress->progress(std::clamp(double(avio_tell(format->pb)) / double(fileSize), 0.0, 1.0));
    }
    avcodec_send_packet(codec, nullptr);
    receive();
    if (progress)
        progress->progress(1.0);
}

} // namespace

RecordWriter::RecordWriter(Output output)
    : m_output(std::move(output))
{
    m_pending.reserve(kMaximumSamplesPerRecord);
}

void RecordWriter::record(RecordType type, const void *payload, std::uint32_t length)
{
    const RecordHeader header{type, length};
    m_output(&header, sizeof header);
    if (length > 0)
        m_output(payload, length);
}

void RecordWriter::facts(const MediaFacts &facts) { record(RecordType::facts, &facts, sizeof facts); }

void RecordWriter::samples(const float *data, std::size_t count)
{
    while (count > 0) {
        const std::size_t room = kMaximumSamplesPerRecord - m_pending.size();
        const std::size_t taken = std::min(room, count);
        m_pending.insert(m_pending.end(), data, data + taken);
        data += taken;
        count -= taken;
        if (m_pending.size() == kMaximumSamplesPerRecord)
            flushSamples();
    }
}

void RecordWriter::flushSamples()
{
    if (m_pending.empty())
        return;
    record(RecordType::samples, m_pending.data(), std::uint32_t(m_pending.size() * sizeof(float)));
    m_pending.clear();
}

void RecordWriter::progress(double fraction)
{
    flushSamples();
    record(RecordType::progress, &fraction, sizeof fraction);
}

void RecordWriter::finished(std::int64_t totalSamples)
{
    flushSamples();
    const Finished done{totalSamples};
    record(RecordType::finished, &done, sizeof done);
}

void RecordWriter::failure(const Failure &failure)
{
    flushSamples();
    record(RecordType::failure, &failure, sizeof failure);
}

void run(Mode mode, const char *path, RecordWriter &writer)
{
    OpenedMedia media = openMedia(path);
    writer.facts(media.facts);
    if (mode == Mode::probe) {
        writer.finished(0);
        return;
    }

    Resampler resampler;
    std::vector<float> converted;
    std::int64_t samples = 0;
    const auto limit = std::int64_t(kMaximumDurationSeconds * kOutputRate);
    if (mode == Mode::check) {
        decodeFrames(
            media,
            [&](const AVFrame *frame) {
                resampler.convert(frame, converted);
                samples += std::int64_t(converted.size());
                return samples < kOutputRate;
            },
            nullptr);
        resampler.drain(converted);
        samples += std::int64_t(converted.size());
        if (samples == 0)
            fail(FailureCode::noDecodableAudio);
        writer.finished(0);
        return;
    }

    decodeFrames(
        media,
        [&](const AVFrame *frame) {
            resampler.convert(frame, converted);
            samples += std::int64_t(converted.size());
            // Containers may not state their length, so the limit is also checked on the
            // decoded audio itself.
            if (samples > limit)
                fail(FailureCode::tooLong);
            if (!converted.empty())
                writer.samples(converted.data(), converted.size());
            return true;
        },
        &writer);
    resampler.drain(converted);
    if (!converted.empty()) {
        samples += std::int64_t(converted.size());
        writer.samples(converted.data(), converted.size());
    }
    if (samples == 0)
        fail(FailureCode::noDecodableAudio);
    const double missing = missingWaveSeconds(path);
    if (missing > 1.0)
        fail(FailureCode::endsEarlyMissing, missing);
    if (oggEndsEarly(path))
        fail(FailureCode::endsEarlyUnmeasured);
    const double decoded = double(samples) / kOutputRate;
    const double declared = media.facts.declaredDuration;
    // Estimates of variable-rate files can be off by a little; a file that stops far short of
    // its stated length was cut off (an interrupted download or copy).
    if (declared > 0 && decoded < declared * 0.9 && declared - decoded > 2.0)
        fail(FailureCode::endsEarlyShort, decoded, declared);
    writer.finished(samples);
}

} // namespace orvella::mediadecoder
