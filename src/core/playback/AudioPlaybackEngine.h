#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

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
    explicit AudioPlaybackEngine(QObject *parent = nullptr);
    ~AudioPlaybackEngine() override;

    // WAV data (IEEE float, mono, 16 kHz) of raw PCM, built off the main thread so that loading
    // it is cheap. Throws AudioPlaybackError when the audio does not fit a WAV file.
    static QByteArray prepareAudio(const QByteArray &pcmData);
    // Loads audio made by `prepareAudio`. Throws AudioPlaybackError for other data. Playback
    // stops; the position is kept when it lies inside the new audio.
    void loadPreparedAudio(const QByteArray &preparedAudio);
    // Loads raw PCM (trailing partial samples ignored), as `loadPreparedAudio`.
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

    // Called on every tick while playing (about 20 times a second) with the current time.
    std::function<void(double)> timeTickHandler;
    // Called when the position returns to the start (stop, end of the audio).
    std::function<void()> positionResetHandler;

Q_SIGNALS:
    void playingChanged(bool playing);

private:
    class Source;

    void setSamples(std::vector<float> samples);
    void startSink();
    void releaseSink();
    void finishedAtEnd();
    void feed();
    void tick();

    std::shared_ptr<Source> m_source;
    std::unique_ptr<AudioOutputStream> m_sink;
    QTimer m_ticker;
    QTimer m_feeder;
    bool m_playing = false;
    mutable double m_playedFloor = 0; // samples
    float m_rate = 1.0f;
    float m_volume = 1.0f;
};

} // namespace orvella::core
