/*
 * Plays short WAV previews on a playback engine that each player owns alone, and halts that engine
 * when the player is destroyed.
 */
#include "speakers/EnginePreviewPlayer.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "speakers/SegmentPreviewAudio.h"

namespace orvella {

EnginePreviewPlayer::EnginePreviewPlayer()
    : m_engine(std::make_unique<core::AudioPlaybackEngine>())
{
}

EnginePreviewPlayer::~EnginePreviewPlayer()
{
    m_engine->haltForUserFacingWindowClose();
}

void EnginePreviewPlayer::play(const QByteArray &wavData)
{
    // The WAV bytes are converted to PCM and loaded first, so that play() starts on the new audio.
    m_engine->loadAudio(SegmentPreviewAudio::pcmFromInt16WAVData(wavData));
    m_engine->play();
}

bool EnginePreviewPlayer::isPlaying() const
{
    return m_engine->isPlaying();
}

void EnginePreviewPlayer::stop()
{
    m_engine->stop();
}

AudioPreviewPlayerFactory EnginePreviewPlayer::factory()
{
    return [] { return std::make_unique<EnginePreviewPlayer>(); };
}

} // namespace orvella
