/*
 * Plays mono float samples by pushing them from a timer into an output stream. Source holds the
 * samples and a fractional cursor that reading moves forward; feed copies what it produces into
 * the sink whenever there is room. The cursor therefore runs ahead of the sound, and currentTime
 * subtracts what the sink still buffers. Play, pause, seek and loading go through startSink and
 * releaseSink, and releaseSink puts the cursor back to the position that was heard. A second timer
 * reports the position while playing.
 */
#include "core/playback/AudioPlaybackEngine.h"

#include "core/audio/AudioSource.h"
#include "core/playback/AudioOutputBackend.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/Logger.h"

#include <QIODevice>
#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvella::core {

namespace {

Logger &log()
{
    static Logger logger{QStringLiteral("AudioPlayback")};
    return logger;
}

// The fixed WAV header: 12 bytes of RIFF and WAVE, 24 of format chunk, 8 of data chunk header.
constexpr int kHeaderBytes = 44;
constexpr int kTickMilliseconds = 50;

void putU32(QByteArray &data, int offset, quint32 value) { qToLittleEndian(value, data.data() + offset); }
void putU16(QByteArray &data, int offset, quint16 value) { qToLittleEndian(value, data.data() + offset); }

} // namespace

// Produces the output from the loaded samples. The read cursor is fractional so that a rate
// other than 1 is played by stepping through the samples (with linear interpolation); the pitch
// follows the rate, as a tape would. Guarded, so that the clock may be read while it is fed.
class AudioPlaybackEngine::Source : public QIODevice
{
public:
    explicit Source(SampleBuffer samples)
        : m_samples(std::move(samples))
    {
    }

    // Must be set before reading starts, as it decides whether a sample takes 2 or 4 bytes. It
    // takes no lock.
    void configure(bool int16) { m_int16 = int16; }

    double cursor() const
    {
        QMutexLocker locker(&m_mutex);
        return m_cursor;
    }
    void setCursor(double cursor)
    {
        QMutexLocker locker(&m_mutex);
        // The sample count itself is a valid cursor and means the end of the audio.
        m_cursor = std::clamp(cursor, 0.0, double(m_samples.size()));
    }
    void setRate(double rate)
    {
        QMutexLocker locker(&m_mutex);
        m_rate = rate;
    }
    void setVolume(float volume)
    {
        QMutexLocker locker(&m_mutex);
        m_volume = volume;
    }
    qint64 sampleCount() const { return qint64(m_samples.size()); }
    bool atEndOfAudio() const
    {
        QMutexLocker locker(&m_mutex);
        return m_cursor >= double(m_samples.size());
    }

    // Sequential, so QIODevice keeps no seekable position of its own beside m_cursor.
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        QMutexLocker locker(&m_mutex);
        // Counts output samples, not source samples: 1000 left at rate 2 give 500. The lower bound
        // keeps the division away from zero.
        const double left = std::max(0.0, double(m_samples.size()) - m_cursor) / std::max(m_rate, 0.01);
        return qint64(left) * (m_int16 ? 2 : 4) + QIODevice::bytesAvailable();
    }

protected:
    // Fills the buffer with whole samples and returns the bytes written, which is 0 at the end of
    // the audio. The lock is held throughout, so rate and volume stay the same within one call.
    qint64 readData(char *data, qint64 maxSize) override
    {
        QMutexLocker locker(&m_mutex);
        const int width = m_int16 ? 2 : 4;
        const qint64 frames = maxSize / width;
        const qsizetype size = m_samples.size();
        const double count = double(size);
        const float *samples = m_samples.data();
        qint64 written = 0;
        while (written < frames && m_cursor < count) {
            const auto index = qsizetype(m_cursor);
            const double fraction = m_cursor - double(index);
            // At cursor 2.5 the value lies halfway between samples 2 and 3. The last sample has no
            // successor and is blended with itself, which avoids reading past the end.
            const float next = index + 1 < size ? samples[index + 1] : samples[index];
            float value = float(samples[index] * (1.0 - fraction) + next * fraction) * m_volume;
            // Must come before the clamp, which lets NaN through because comparisons with it are
            // false.
            if (!std::isfinite(value))
                value = 0;
            value = std::clamp(value, -1.0f, 1.0f);
            if (m_int16) {
                // Scaling by 32767 keeps +1.0 within 16 bits; -1.0 becomes -32767.
                const auto sample = qint16(std::lround(value * 32767.0f));
                std::memcpy(data + written * 2, &sample, 2);
            } else {
                std::memcpy(data + written * 4, &value, 4);
            }
            ++written;
            m_cursor += m_rate;
        }
        // The last step can overshoot: with 10 samples at rate 4 the cursor goes 0, 4, 8, 12 and
        // is brought back to 10.
        m_cursor = std::min(m_cursor, count);
        return written * width;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Constant after construction, so sampleCount can read its size without the lock. New audio
    // needs a new Source.
    const SampleBuffer m_samples;
    mutable QMutex m_mutex;
    double m_cursor = 0;
    double m_rate = 1.0;
    float m_volume = 1.0f;
    bool m_int16 = false;
};

// Starts with an empty Source, so the other methods can use m_source without a null check.
AudioPlaybackEngine::AudioPlaybackEngine(QObject *parent)
    : QObject(parent)
    , m_source(std::make_shared<Source>(SampleBuffer()))
{
    m_ticker.setInterval(kTickMilliseconds);
    // Much shorter than the 200 ms asked for in startSink, so the sink is refilled well before it
    // runs dry.
    m_feeder.setInterval(10);
    connect(&m_feeder, &QTimer::timeout, this, &AudioPlaybackEngine::feed);
    connect(&m_ticker, &QTimer::timeout, this, &AudioPlaybackEngine::tick);
}

AudioPlaybackEngine::~AudioPlaybackEngine()
{
    // Done while m_source still exists, since releasing writes the cursor back. It also clears the
    // handler that captured this object.
    releaseSink();
}

// Wraps raw float samples in a WAV header whose fields sit at fixed offsets; loadPreparedAudio
// reads them back at the same places.
QByteArray AudioPlaybackEngine::prepareAudio(const QByteArray &pcmData)
{
    // Drops an incomplete last sample: 10 bytes become 8.
    const qint64 dataBytes = pcmData.size() - pcmData.size() % 4;
    // The RIFF size field holds 36 plus the data bytes in 32 bits, and the sum must fit.
    if (dataBytes + kHeaderBytes - 8 > qint64(std::numeric_limits<quint32>::max()))
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed,
                                 QStringLiteral("The audio is too long to be played in one piece."));
    QByteArray wav(kHeaderBytes, '\0');
    std::memcpy(wav.data(), "RIFF", 4);
    putU32(wav, 4, quint32(36 + dataBytes));
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    putU32(wav, 16, 16);
    putU16(wav, 20, 3); // IEEE float
    putU16(wav, 22, 1);
    putU32(wav, 24, kCaptureSampleRate);
    putU32(wav, 28, kCaptureSampleRate * 4);
    putU16(wav, 32, 4);
    putU16(wav, 34, 32);
    std::memcpy(wav.data() + 36, "data", 4);
    putU32(wav, 40, quint32(dataBytes));
    wav.append(pcmData.constData(), qsizetype(dataBytes));
    return wav;
}

double AudioPlaybackEngine::PreparedAudio::duration() const
{
    return m_samples.duration(kCaptureSampleRate);
}

AudioPlaybackEngine::PreparedAudio AudioPlaybackEngine::prepareAudio(const SampleBuffer &pcm)
{
    // The clock counts samples in a double: beyond 2^53 samples positions would no longer be
    // exact. No recording comes near that; refuse rather than play wrongly.
    if (double(pcm.size()) > 9.0e15)
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The audio is too long to be played."));
    return PreparedAudio(pcm);
}

void AudioPlaybackEngine::loadPreparedAudio(const PreparedAudio &preparedAudio)
{
    setSamples(preparedAudio.samples());
}

void AudioPlaybackEngine::loadAudio(const SampleBuffer &pcm)
{
    setSamples(pcm);
}

// Accepts the layout prepareAudio writes, not WAV in general: a file with another chunk before
// "data" is refused.
void AudioPlaybackEngine::loadPreparedAudio(const QByteArray &preparedAudio)
{
    const auto fail = [] {
        throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The prepared audio is not valid."));
    };
    // The size test comes first, because the comparisons and reads at fixed offsets need all 44
    // bytes.
    if (preparedAudio.size() < kHeaderBytes || !preparedAudio.startsWith("RIFF")
        || std::memcmp(preparedAudio.constData() + 8, "WAVEfmt ", 8) != 0
        || std::memcmp(preparedAudio.constData() + 36, "data", 4) != 0)
        fail();
    const auto format = qFromLittleEndian<quint16>(preparedAudio.constData() + 20);
    const auto channels = qFromLittleEndian<quint16>(preparedAudio.constData() + 22);
    const auto rate = qFromLittleEndian<quint32>(preparedAudio.constData() + 24);
    const auto bits = qFromLittleEndian<quint16>(preparedAudio.constData() + 34);
    const auto dataBytes = qFromLittleEndian<quint32>(preparedAudio.constData() + 40);
    if (format != 3 || channels != 1 || rate != quint32(kCaptureSampleRate) || bits != 32
        || qint64(dataBytes) > qint64(preparedAudio.size()) - kHeaderBytes)
        fail();
    // Bytes after the stated data are ignored, and the length is rounded down to whole samples.
    setSamples(SampleBuffer::fromPcm(preparedAudio.mid(kHeaderBytes, qsizetype(dataBytes / 4) * 4)));
}

void AudioPlaybackEngine::loadAudio(const QByteArray &pcmData)
{
    setSamples(SampleBuffer::fromPcm(pcmData));
}

// Swaps the audio and ends playback. The position is kept if it lies inside the new audio,
// otherwise it starts at 0; rate and volume carry over. The sink must be released before the swap,
// because releaseSink closes m_source and moves its cursor.
void AudioPlaybackEngine::setSamples(SampleBuffer samples)
{
    const double position = m_source->cursor();
    const double oldDuration = duration();
    releaseSink();
    m_source = std::make_shared<Source>(std::move(samples));
    m_source->setRate(m_rate);
    m_source->setVolume(m_volume);
    if (position < double(m_source->sampleCount()))
        m_source->setCursor(position);
    if (m_playing) {
        m_playing = false;
        m_ticker.stop();
        Q_EMIT playingChanged(false);
    }
    if (duration() != oldDuration)
        Q_EMIT durationChanged(duration());
    announcePosition();
}

bool AudioPlaybackEngine::hasOutputDevice()
{
    // This can be the call that loads the output module.
    AudioOutputBackend *backend = audioOutputBackend();
    return backend && backend->hasOutputDevice();
}

void AudioPlaybackEngine::play()
{
    if (m_playing || m_source->sampleCount() == 0)
        return;
    // Play at the end starts over instead of finishing at once.
    if (m_source->atEndOfAudio())
        m_source->setCursor(0);
    startSink();
    // Without a sink nothing has changed yet, so the engine stays paused and no signal is sent.
    if (!m_sink)
        return;
    m_playing = true;
    m_ticker.start();
    Q_EMIT playingChanged(true);
}

// Reports failure by leaving m_sink null, which play and seek test afterwards. It does not touch
// m_playing.
void AudioPlaybackEngine::startSink()
{
    releaseSink();
    AudioOutputBackend *backend = audioOutputBackend();
    if (!backend)
        return; // logged by the loader
    // 200 ms of buffer: seeks and pauses are heard soon.
    m_sink = backend->openDefaultOutput(kCaptureSampleRate, 200);
    if (!m_sink) {
        log().warning(QStringLiteral("No audio output device; playback is not possible"));
        return;
    }
    m_source->configure(m_sink->bytesPerSample() == 2);
    // Unbuffered, because read-ahead inside QIODevice would move the cursor past what was really
    // handed to the sink.
    m_source->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_sink->failureHandler = [this] {
        if (m_playing) {
            log().error(QStringLiteral("Audio output failed"));
            // Not from inside the output's own notification: pausing destroys it.
            QMetaObject::invokeMethod(this, &AudioPlaybackEngine::pause, Qt::QueuedConnection);
        }
    };
    // Pushed from the main thread: the sound server's pace decides how much is written, and
    // the end is known when everything written has been played.
    m_playedFloor = m_source->cursor();
    // Fills the sink at once instead of waiting for the first timer interval.
    feed();
    m_feeder.start();
}

void AudioPlaybackEngine::feed()
{
    if (!m_sink)
        return;
    const qint64 free = m_sink->bytesFree();
    if (free > 0 && !m_source->atEndOfAudio()) {
        QByteArray chunk(free, Qt::Uninitialized);
        const qint64 produced = m_source->read(chunk.data(), free);
        if (produced > 0)
            m_sink->write(chunk.constData(), produced);
    }
    // Reading the last sample is not the end: the sink must also be empty, with all of its buffer
    // free, so the tail is heard.
    if (m_source->atEndOfAudio() && m_sink->bytesFree() >= m_sink->bufferSize())
        finishedAtEnd();
}

void AudioPlaybackEngine::releaseSink()
{
    if (!m_sink)
        return;
    // The position the listener reached, not the one the sink had buffered up to.
    const double heard = currentTime() * kCaptureSampleRate;
    // m_sink is emptied before the stream is stopped, so code that runs during the stop finds no
    // sink.
    std::unique_ptr<AudioOutputStream> sink = std::move(m_sink);
    m_feeder.stop();
    // Cleared before stopping, so a failure reported by the stop itself does not queue a pause.
    sink->failureHandler = nullptr;
    sink->stop();
    sink.reset();
    m_source->close();
    m_source->setCursor(heard);
    m_playedFloor = heard;
}

void AudioPlaybackEngine::pause()
{
    // Also covers a pause queued by an output failure that arrives after playback has already
    // ended.
    if (!m_playing)
        return;
    releaseSink();
    m_playing = false;
    m_ticker.stop();
    Q_EMIT playingChanged(false);
    announcePosition();
}

void AudioPlaybackEngine::stop()
{
    const bool wasPlaying = m_playing;
    releaseSink();
    m_playing = false;
    m_ticker.stop();
    // After releaseSink, which would otherwise overwrite the 0 with the heard position.
    m_source->setCursor(0);
    if (wasPlaying)
        Q_EMIT playingChanged(false);
    if (positionResetHandler)
        positionResetHandler();
    announcePosition();
}

void AudioPlaybackEngine::haltForUserFacingWindowClose()
{
    pause();
}

// Moves to a position limited to the audio's length. A running sink is closed and reopened, so
// sound buffered from the old place is dropped and the clock's lower limit moves to the new place,
// which lets it go backwards.
void AudioPlaybackEngine::seek(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    const bool wasPlaying = m_playing;
    releaseSink();
    m_source->setCursor(std::clamp(seconds, 0.0, duration()) * kCaptureSampleRate);
    if (wasPlaying) {
        startSink();
        // The output device may have gone in the meantime; playback then ends at the new position.
        if (!m_sink) {
            m_playing = false;
            m_ticker.stop();
            Q_EMIT playingChanged(false);
        }
    }
    if (positionResetHandler)
        positionResetHandler();
    if (timeTickHandler)
        timeTickHandler(currentTime());
    announcePosition();
}

void AudioPlaybackEngine::skip(double seconds)
{
    // Relative to the position heard; seek limits the result, so skipping -10 at second 4 lands at
    // 0.
    if (std::isfinite(seconds))
        seek(currentTime() + seconds);
}

double AudioPlaybackEngine::currentTime() const
{
    double cursor = m_source->cursor();
    if (m_sink) {
        // Audio handed to the sink but not heard yet.
        const qint64 width = m_sink->bytesPerSample();
        // Bytes in the sink become output samples: a 12800-byte buffer with 3200 free and 4-byte
        // samples holds 2400.
        const qint64 buffered = std::max<qint64>(0, m_sink->bufferSize() - m_sink->bytesFree()) / std::max<qint64>(width, 1);
        // An output sample covers m_rate source samples, so those 2400 stand for 4800 at rate 2.
        cursor -= double(buffered) * m_rate;
        // The estimate wobbles with the sink's buffer; the clock shown never runs backwards.
        cursor = std::max(cursor, m_playedFloor);
        m_playedFloor = cursor;
    }
    return std::clamp(cursor, 0.0, double(m_source->sampleCount())) / kCaptureSampleRate;
}

double AudioPlaybackEngine::duration() const
{
    // Length at normal speed; the playback rate does not change it.
    return double(m_source->sampleCount()) / kCaptureSampleRate;
}

void AudioPlaybackEngine::setPlaybackRate(float rate)
{
    // Checked first because NaN would pass through the clamp.
    if (!std::isfinite(rate))
        return;
    const float clamped = std::clamp(rate, 0.25f, 4.0f);
    if (clamped == m_rate)
        return;
    m_rate = clamped;
    m_source->setRate(m_rate);
    Q_EMIT playbackRateChanged(m_rate);
}

void AudioPlaybackEngine::setVolume(float volume)
{
    if (!std::isfinite(volume))
        return;
    const float clamped = std::clamp(volume, 0.0f, 1.0f);
    if (clamped == m_volume)
        return;
    // Applied as samples are read, so sound already in the sink keeps its old loudness.
    m_volume = clamped;
    m_source->setVolume(m_volume);
    Q_EMIT volumeChanged(m_volume);
}

// Reached from feed once the sink has run empty. It rewinds to 0, so the next play starts from the
// beginning.
void AudioPlaybackEngine::finishedAtEnd()
{
    releaseSink();
    m_playing = false;
    m_ticker.stop();
    m_source->setCursor(0);
    Q_EMIT playingChanged(false);
    if (positionResetHandler)
        positionResetHandler();
    announcePosition();
}

void AudioPlaybackEngine::tick()
{
    if (!m_playing)
        return;
    if (timeTickHandler)
        timeTickHandler(currentTime());
    announcePosition();
}

void AudioPlaybackEngine::announcePosition()
{
    const double now = currentTime();
    // Sends the signal when the value has changed, so ticks during a stalled clock stay silent.
    if (now == m_announcedTime)
        return;
    m_announcedTime = now;
    Q_EMIT currentTimeChanged(now);
}

} // namespace orvella::core
