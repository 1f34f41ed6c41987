#pragma once

#include "core/compression/AudioPayloadFormat.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvella::core {

// Decodes a headered payload as its bytes arrive, for readers that must not hold hours of
// audio: the samples are handed on in order, in blocks of at most `blockSamples`, and only one
// block and one unfinished packet are held at a time.
class AudioPayloadDecoder
{
public:
    using BlockHandler = std::function<void(std::span<const float>)>;
    static constexpr size_t blockSamples = size_t(audioPayloadSampleRate) * 10;

    explicit AudioPayloadDecoder(BlockHandler consume, CancellationToken token = CancellationToken::none());
    ~AudioPayloadDecoder();
    AudioPayloadDecoder(const AudioPayloadDecoder &) = delete;
    AudioPayloadDecoder &operator=(const AudioPayloadDecoder &) = delete;

    // The payload's next bytes. Throws AudioPayloadError for a damaged or unknown payload.
    void append(const char *data, qsizetype size);
    // The payload has ended: hands on the last samples. Throws AudioPayloadError when it ended
    // before every sample its header counts.
    void finish();

    // What the header says, once it has been read.
    std::optional<AudioPayloadFormat> format() const { return m_format; }
    quint64 sampleCount() const { return m_sampleCount; }

private:
    qsizetype neededBytes() const;
    void take(const char *unit);
    void readHeader(const char *bytes);
    void decodePacket(const char *packet, int length);
    void deliver(const float *samples, size_t count);
    void handOn();

    BlockHandler m_consume;
    CancellationToken m_token;
    struct Codec;
    std::unique_ptr<Codec> m_codec;
    QByteArray m_pending; // the bytes of a header, sample or packet that has not fully arrived
    std::vector<float> m_block;
    std::optional<AudioPayloadFormat> m_format;
    quint64 m_sampleCount = 0;
    quint64 m_written = 0;
    quint64 m_skip = 0;
    int m_packetLength = 0; // of the packet being read; 0 while its length is read
    int m_packets = 0;
};

} // namespace orvella::core
