#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

namespace orvella {

// A short sound played from memory, such as a speaker's sample in the speaker review. One player
// plays one piece of WAV data (RIFF, mono 16-bit integer PCM at 16 kHz) once. Main thread.
class AudioPreviewPlaying
{
public:
    virtual ~AudioPreviewPlaying() = default;

    // Starts playing `wavData` from its start. Throws AudioPlaybackError when the data is no
    // such WAV data.
    virtual void play(const QByteArray &wavData) = 0;
    // True from `play` until the sound has ended or was stopped.
    virtual bool isPlaying() const = 0;
    // Stops at once; nothing more is heard.
    virtual void stop() = 0;
};

// Makes the player of one preview.
using AudioPreviewPlayerFactory = std::function<std::unique_ptr<AudioPreviewPlaying>()>;

} // namespace orvella
