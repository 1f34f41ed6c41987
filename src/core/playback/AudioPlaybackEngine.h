#pragma once

#include "core/audio/SampleBuffer.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace orvella::core {

class AudioOutputStream;

// Plays a session's audio (mono float PCM at 16 kHz) on the default output device, at a
// chosen rate and volume, and reports the position on the main thread while it plays. Times
// are seconds of the loaded audio. Main thread.
//
// The sound output (Qt Multimedia) is a module loaded on the first call that needs it
// (`hasOutputDevice`, `play`), never before: loading and seeking audio need none.
class AudioPlaybackEngine : public QObject
{
    Q_OBJECT

public:
    // Audio checked and ready to be loaded without further work; it shares the samples it was
    // prepared from, so preparing and loading a long recording copies nothing.
    class PreparedAudio
    {
    public:
        PreparedAudio() = default;
        const SampleBuffer &samples() const { return m_samples; }
        double duration() const;

    private:
        friend class AudioPlaybackEngine;
        explicit PreparedAudio(SampleBuffer samples)
            : m_samples(std::move(samples))
        {
        }
        SampleBuffer m_samples;
    };

    explicit AudioPlaybackEngine(QObject *parent = nullptr);
    ~AudioPlaybackEngine() override;

    // Prepares shared samples for `loadPreparedAudio`, off the main thread if need be. Throws
    // AudioPlaybackError when the audio is too long to be played.
    static PreparedAudio prepareAudio(const SampleBuffer &pcm);
    // Plays from the prepared samples' storage (read only, shared). Playback stops; the
    // position is kept when it lies inside the new audio.
    void loadPreparedAudio(const PreparedAudio &preparedAudio);
    // Loads shared samples, as `loadPreparedAudio`.
    void loadAudio(const SampleBuffer &pcm);

    // WAV data (IEEE float, mono, 16 kHz) of raw PCM, for callers that hand audio on as a file
    // image. Throws AudioPlaybackError when the audio does not fit a WAV file.
    static QByteArray prepareAudio(const QByteArray &pcmData);
    // Loads audio made by the WAV `prepareAudio`. Throws AudioPlaybackError for other data.
    void loadPreparedAudio(const QByteArray &preparedAudio);
    // Loads raw PCM (trailing partial samples ignored) without copying it.
    void loadAudio(const QByteArray &pcmData);

    // Whether the system offers an output device to play on (false when the sound output
    // module cannot be loaded).
    static bool hasOutputDevice();

    void play();
    void pause();
    // Stops and moves to the start.
    void stop();
    // Stops at once, for a window that is closing: nothing more is heard, the position stays.
    void haltForUserFacingWindowClose();
    void seek(double seconds);
    void skip(double seconds);

    double currentTime() const;
    double duration() const;
    bool isPlaying() const { return m_playing; }

    float playbackRate() const { return m_rate; }
    void setPlaybackRate(float rate); // clamped to 0.25...4
    float volume() const { return m_volume; }
    void setVolume(float volume); // clamped to 0...1

    // Called on every tick while playing (about 20 times a second) with the current time, and
    // once right after every seek or skip.
    std::function<void(double)> timeTickHandler;
    // Called whenever the position jumps instead of running on: it returns to the start (stop,
    // end of the audio), or a seek or skip moves it. A seek reports the jump before the tick
    // that follows it, so a listener can forget the times it saw before the jump.
    std::function<void()> positionResetHandler;

Q_SIGNALS:
    void playingChanged(bool playing);
    // The position moved: on every tick while playing, and after a seek, skip, stop, pause or
    // new audio.
    void currentTimeChanged(double seconds);
    void durationChanged(double seconds);
    void playbackRateChanged(float rate);
    void volumeChanged(float volume);

private:
    class Source;

    void setSamples(SampleBuffer samples);
    void startSink();
    void releaseSink();
    void finishedAtEnd();
    void feed();
    void tick();
    void announcePosition();

    std::shared_ptr<Source> m_source;
    std::unique_ptr<AudioOutputStream> m_sink;
    QTimer m_ticker;
    QTimer m_feeder;
    bool m_playing = false;
    mutable double m_playedFloor = 0; // samples
    float m_rate = 1.0f;
    float m_volume = 1.0f;
    double m_announcedTime = -1;
};

} // namespace orvella::core
