#pragma once

#include "platform/AudioPreviewPlaying.h"

#include <memory>

namespace orvella {

namespace core {
class AudioPlaybackEngine;
}

// Plays a speech preview on the application's audio output (the playback engine). Main thread.
class EnginePreviewPlayer : public AudioPreviewPlaying
{
public:
    EnginePreviewPlayer();
    ~EnginePreviewPlayer() override;

    void play(const QByteArray &wavData) override;
    bool isPlaying() const override;
    void stop() override;

    // The engine, for tests that check what it was given.
    const core::AudioPlaybackEngine &engine() const { return *m_engine; }

    // Makes one engine player per preview: the application's players.
    static AudioPreviewPlayerFactory factory();

private:
    std::unique_ptr<core::AudioPlaybackEngine> m_engine;
};

} // namespace orvella
