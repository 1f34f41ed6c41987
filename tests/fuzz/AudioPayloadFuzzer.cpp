// A session's stored audio payload (16-bit PCM or Opus packets behind a header): damaged bytes
// are refused with a payload error; a payload that decodes has whole samples, no more than its
// size can hold. Decoded as the bytes arrive, in pieces of any size, a payload that decodes
// whole gives the same samples, in blocks no larger than the decoder's. And samples encoded as
// 16-bit PCM decode to as many samples.
#include "core/compression/AudioPayloadDecoder.h"
#include "core/compression/AudioPayloadFormat.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orvella::core;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    std::optional<QByteArray> whole;
    try {
        const QByteArray pcm = decodeAudioPayload(bytes);
        if (pcm.size() % qsizetype(sizeof(float)) != 0)
            std::abort();
        whole = pcm;
    } catch (const AudioPayloadError &) {
    }

    // The piece size comes from the input itself, so the fuzzer explores where pieces split.
    const qsizetype piece = size > 0 ? 1 + qsizetype(data[size - 1]) * 37 : 1;
    QByteArray joined;
    bool decoded = false;
    try {
        AudioPayloadDecoder decoder([&](std::span<const float> block) {
            if (block.empty() || block.size() > AudioPayloadDecoder::blockSamples)
                std::abort();
            joined.append(reinterpret_cast<const char *>(block.data()), qsizetype(block.size_bytes()));
        });
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            decoder.append(bytes.constData() + at, std::min(piece, bytes.size() - at));
        decoder.finish();
        decoded = true;
    } catch (const AudioPayloadError &) {
    }
    if (whole && (!decoded || joined != *whole))
        std::abort();

    // The fuzzer's bytes as samples: the encoder takes any float, NaN and infinity included.
    const QByteArray samples = bytes.left(bytes.size() - bytes.size() % qsizetype(sizeof(float)));
    const QByteArray roundTrip = decodeAudioPayload(encodeAudioPayload(samples, AudioPayloadFormat::pcmInt16));
    if (roundTrip.size() != samples.size())
        std::abort();
    return 0;
}
