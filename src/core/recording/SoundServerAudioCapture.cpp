/*
 * Forwards capture calls to an `AudioCaptureManager` it owns, replacing the device names in the
 * options with those fixed at construction. Destruction stops the capture too.
 */
#include "core/recording/AudioCaptureProviding.h"

namespace orvella::core {

SoundServerAudioCapture::SoundServerAudioCapture(QString microphoneSourceName, QString systemAudioSinkName)
    : m_microphoneSourceName(std::move(microphoneSourceName))
    , m_systemAudioSinkName(std::move(systemAudioSinkName))
    , m_manager(std::make_unique<AudioCaptureManager>())
{
}

SoundServerAudioCapture::~SoundServerAudioCapture()
{
    m_manager->stop();
}

void SoundServerAudioCapture::start(const AudioCaptureOptions &options, AudioHandler onAudio,
                                    WarningHandler onCaptureWarning)
{
    // Works on a copy, as the caller's options are const. An empty constructor name leaves the one
    // in the options in force.
    AudioCaptureOptions effective = options;
    if (!m_microphoneSourceName.isEmpty())
        effective.microphoneSourceName = m_microphoneSourceName;
    if (!m_systemAudioSinkName.isEmpty())
        effective.systemAudioSinkName = m_systemAudioSinkName;
    // Both handlers are in place before the manager starts, so the first block or warning already
    // finds its receiver.
    m_manager->onAudio = std::move(onAudio);
    m_manager->onCaptureWarning = std::move(onCaptureWarning);
    m_manager->start(effective);
}

void SoundServerAudioCapture::stop()
{
    m_manager->stop();
}

bool SoundServerAudioCapture::isCapturing(AudioSource source) const
{
    return m_manager->isCapturing(source);
}

std::optional<AudioCaptureError> SoundServerAudioCapture::captureWarning() const
{
    return m_manager->captureWarning();
}

} // namespace orvella::core
