#pragma once

#include "core/audio/AudioCaptureError.h"
#include "core/audio/AudioCaptureManager.h"
#include "core/audio/AudioSource.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace orvella::core {

// Where the recording service gets its audio from. The sound server in the application; a
// generated source where audio must come faster than real time.
//
// `onAudio` may run on any thread (never on two at once for one source) and must return
// quickly; `onCaptureWarning` runs on the thread that called `start`.
class AudioCaptureProviding
{
public:
    using AudioHandler = AudioCaptureManager::AudioHandler;
    using WarningHandler = AudioCaptureManager::WarningHandler;

    virtual ~AudioCaptureProviding() = default;

    // Starts the requested sources. Throws AudioCaptureError when none can be captured; a
    // source that is missing while another records is reported through `onCaptureWarning`.
    virtual void start(const AudioCaptureOptions &options, AudioHandler onAudio, WarningHandler onCaptureWarning) = 0;
    // Stops every source; no audio is delivered once it returns.
    virtual void stop() = 0;
    virtual bool isCapturing(AudioSource source) const = 0;
    virtual std::optional<AudioCaptureError> captureWarning() const = 0;
};

// Capture from the sound server through `AudioCaptureManager`. Device names given here
// replace the server's defaults (tests record from private devices).
class SoundServerAudioCapture : public AudioCaptureProviding
{
public:
    explicit SoundServerAudioCapture(QString microphoneSourceName = {}, QString systemAudioSinkName = {});
    ~SoundServerAudioCapture() override;

    void start(const AudioCaptureOptions &options, AudioHandler onAudio, WarningHandler onCaptureWarning) override;
    void stop() override;
    bool isCapturing(AudioSource source) const override;
    std::optional<AudioCaptureError> captureWarning() const override;

private:
    QString m_microphoneSourceName;
    QString m_systemAudioSinkName;
    std::unique_ptr<AudioCaptureManager> m_manager;
};

} // namespace orvella::core
