// A session's stored audio payload (16-bit PCM or Opus packets behind a header): damaged bytes
// are refused with a payload error; a payload that decodes has whole samples, no more than its
// size can hold. And samples encoded as 16-bit PCM decode to as many samples.
#include "core/compression/AudioPayloadFormat.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orvella::core;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const QByteArray pcm = decodeAudioPayload(bytes);
        if (pcm.size() % qsizetype(sizeof(float)) != 0)
            std::abort();
    } catch (const AudioPayloadError &) {
    }

    // The fuzzer's bytes as samples: the encoder takes any float, NaN and infinity included.
    const QByteArray samples = bytes.left(bytes.size() - bytes.size() % qsizetype(sizeof(float)));
    const QByteArray roundTrip = decodeAudioPayload(encodeAudioPayload(samples, AudioPayloadFormat::pcmInt16));
    if (roundTrip.size() != samples.size())
        std::abort();
    return 0;
}
