#pragma once

#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace orvella::core {

// How a session's retained audio is stored inside its encrypted `audio.enc`. Every format
// decodes to the one audio format of the library: mono 32-bit float PCM at 16 kHz.
//
// The raw float stream written while recording carries no header. Every other payload starts
// with a header naming its format (see `encodeAudioPayload`).
enum class AudioPayloadFormat : quint8 {
    pcmFloat32 = 0,      // as recorded: uncompressed
    opusSpeech = 1,      // Opus at a speech bit rate: compressed, too coarse for voice enrolment
    opusTransparent = 2, // Opus at a high bit rate: compressed, keeps what voice matching needs
    pcmInt16 = 3,        // 16-bit PCM: half the size, not compressed
    opusNarrowband = 4,  // Opus at a low bit rate, narrow band: compressed, too coarse for voice enrolment
};

bool isCompressed(AudioPayloadFormat format);
QString displayName(AudioPayloadFormat format);
std::optional<AudioPayloadFormat> audioPayloadFormatFromRawValue(int raw);

// The Opus bit rate of a compressed format, in bits per second; 0 for the PCM formats.
int opusBitRate(AudioPayloadFormat format);

// A payload that cannot be encoded or decoded.
class AudioPayloadError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Sample rate of every payload.
inline constexpr int audioPayloadSampleRate = 16000;

// Encodes mono 32-bit float PCM at 16 kHz (native byte order; trailing partial samples are
// ignored) as a payload of `format`. `pcmFloat32` returns the samples unchanged, without a
// header. Throws AudioPayloadError when the codec fails.
//
// Header of the other formats (integers little-endian):
//   "ORVA" | version 1 | format u8 | sample rate u32 | sample count u64 | pre-skip u16
// followed by the 16-bit samples (`pcmInt16`) or by Opus packets of 20 ms, each
// "length u16 | packet".
QByteArray encodeAudioPayload(const QByteArray &pcm, AudioPayloadFormat format);

// The format named by a payload's header; none when the bytes carry no payload header.
std::optional<AudioPayloadFormat> headerFormat(const QByteArray &payload);

// Decodes a headered payload back to mono 32-bit float PCM at 16 kHz with exactly the sample
// count that was encoded. Throws AudioPayloadError for a damaged or unknown payload.
QByteArray decodeAudioPayload(const QByteArray &payload, const CancellationToken &token = CancellationToken::none());

} // namespace orvella::core
