#pragma once

#include "core/audio/AudioCaptureError.h"
#include "core/audio/AudioSource.h"
#include "platform/PulseAudioClient.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace orvella::core {

struct AudioCaptureOptions
{
    bool microphone = true;
    bool systemAudio = true;
    // Device names override the sound server's defaults. Empty: the default source for the
    // microphone, and the monitor of the default sink for system audio.
    QString microphoneSourceName;
    QString systemAudioSinkName;
    // How much audio the server gathers before it hands a block over.
    int fragmentMilliseconds = 100;
};

// Captures the microphone and the system audio from the sound server (PulseAudio, or
// PipeWire through its Pulse server), each as its own stream of 16 kHz mono float samples.
// System audio is the monitor of the output device. A source that is missing when capture
// starts, or that disappears later, becomes a capture warning while the other source keeps
// recording; capture never switches to another device by itself.
//
// `onAudio` runs on the capture thread and must return quickly. `onCaptureWarning` and
// `captureWarningChanged` arrive on the thread that owns the manager.
class AudioCaptureManager : public QObject
{
    Q_OBJECT

public:
    using AudioHandler = std::function<void(AudioSource source, qint64 firstSample, std::span<const float> samples)>;
    using WarningHandler = std::function<void(const std::optional<AudioCaptureError> &warning)>;

    // Talks to the sound server through the process's client library, loaded by the first
    // `start` (a missing library fails that start with the loader's reason).
    explicit AudioCaptureManager(QObject *parent = nullptr);
    explicit AudioCaptureManager(PulseAudioClientSource client, QObject *parent = nullptr);
    ~AudioCaptureManager() override;

    AudioHandler onAudio;
    WarningHandler onCaptureWarning;

    // Connects to the sound server and opens the requested streams; blocks only for the
    // server's answers. Throws AudioCaptureError when no requested source can be captured
    // (the server is missing, or every source is). Sources that are missing while another
    // one records are reported as a warning instead.
    void start(const AudioCaptureOptions &options = {});
    void stop();

    bool isCapturing() const;
    bool isCapturing(AudioSource source) const;
    // The device a source records from ("" when it does not record).
    QString deviceName(AudioSource source) const;
    qint64 capturedSamples(AudioSource source) const;

    // The latest warning of the running (or last) capture; cleared by `start`.
    std::optional<AudioCaptureError> captureWarning() const;

Q_SIGNALS:
    void captureWarningChanged();

private:
    struct Impl;
    void reportWarning(const AudioCaptureError &warning);
    std::unique_ptr<Impl> d;
    std::optional<AudioCaptureError> m_warning;
};

} // namespace orvella::core
