#pragma once

#include "core/library/TranscriptEntry.h"

#include <QString>

#include <optional>

namespace orvella::core {

// `AudioSource` itself (microphone or system audio) is declared with the transcript entry that
// carries it; these are the capture side's helpers.

inline QString audioSourceIdentifier(AudioSource source)
{
    return source == AudioSource::microphone ? QStringLiteral("microphone") : QStringLiteral("systemAudio");
}

inline std::optional<AudioSource> audioSourceFromIdentifier(const QString &identifier)
{
    if (identifier == QLatin1String("microphone"))
        return AudioSource::microphone;
    if (identifier == QLatin1String("systemAudio"))
        return AudioSource::systemAudio;
    return std::nullopt;
}

// Every audio buffer inside the core is mono 32-bit float at this rate.
inline constexpr int kCaptureSampleRate = 16000;

} // namespace orvella::core
