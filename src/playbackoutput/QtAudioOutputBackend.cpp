// The sound output module: Qt Multimedia's audio sink on the default output device. Loaded
// by the playback engine when playback is first asked for (core/playback/AudioOutputBackend).

#include "core/playback/AudioOutputBackend.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QObject>

#include <memory>
#include <vector>

namespace orvella::playbackoutput {

namespace {

// One stream on a sink that outlives it. The sound server's sink of this Qt version, once its
// buffer has run dry, asks the server to drain it and hands the server a pointer to itself for
// the answer; stopping it does not withdraw that request, so a sink destroyed before the answer
// arrives is written to from the server's thread afterwards (the crash at the end of playback
// or at exit). A sink is therefore stopped when its stream ends and kept for the next stream
// of the same device and format.
class QtAudioOutputStream final : public core::AudioOutputStream
{
public:
    explicit QtAudioOutputStream(QAudioSink &sink)
        : m_sink(sink)
    {
        QObject::connect(&m_sink, &QAudioSink::stateChanged, &m_connection, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && m_sink.error() != QAudio::NoError && failureHandler)
                failureHandler();
        });
        m_output = m_sink.start();
    }

    ~QtAudioOutputStream() override { stop(); }

    int bytesPerSample() const override { return m_sink.format().bytesPerSample(); }
    qint64 bufferSize() const override { return m_sink.bufferSize(); }
    qint64 bytesFree() const override { return m_output ? m_sink.bytesFree() : 0; }
    qint64 write(const char *data, qint64 size) override { return m_output ? m_output->write(data, size) : -1; }
    void stop() override
    {
        // Nothing of this stream hears the sink once it is stopped.
        QObject::disconnect(&m_sink, nullptr, &m_connection, nullptr);
        m_output = nullptr;
        m_sink.stop();
    }

private:
    QAudioSink &m_sink;
    QObject m_connection; // the receiver of this stream's connections to the sink
    QIODevice *m_output = nullptr;
};

} // namespace

class QtAudioOutputBackend final : public QObject, public core::AudioOutputBackend
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID OrvellaAudioOutputBackend_iid)
    Q_INTERFACES(orvella::core::AudioOutputBackend)

public:
    bool hasOutputDevice() const override { return !QMediaDevices::defaultAudioOutput().isNull(); }

    std::unique_ptr<core::AudioOutputStream> openDefaultOutput(int sampleRate, int bufferMilliseconds) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull())
            return nullptr;
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Float);
        if (!device.isFormatSupported(format))
            format.setSampleFormat(QAudioFormat::Int16);
        const int bufferBytes = sampleRate * bufferMilliseconds / 1000 * format.bytesPerSample();
        return std::make_unique<QtAudioOutputStream>(sinkFor(device, format, bufferBytes));
    }

private:
    // A stopped sink of that device, format and buffer, or a new one. Sinks are never
    // destroyed while the module is loaded (see QtAudioOutputStream); one is made per output
    // device and format the user plays to.
    QAudioSink &sinkFor(const QAudioDevice &device, const QAudioFormat &format, int bufferBytes)
    {
        for (const Kept &kept : m_sinks) {
            if (kept.sink->state() == QAudio::StoppedState && kept.device == device.id() && kept.format == format
                && kept.bufferBytes == bufferBytes) {
                // An open sink takes the buffer the server granted as its own: ask again.
                kept.sink->setBufferSize(bufferBytes);
                return *kept.sink;
            }
        }
        auto sink = std::make_unique<QAudioSink>(device, format);
        sink->setBufferSize(bufferBytes);
        m_sinks.push_back(Kept{std::move(sink), device.id(), format, bufferBytes});
        return *m_sinks.back().sink;
    }

    struct Kept
    {
        std::unique_ptr<QAudioSink> sink;
        QByteArray device;
        QAudioFormat format;
        int bufferBytes = 0;
    };
    std::vector<Kept> m_sinks;
};

} // namespace orvella::playbackoutput

#include "QtAudioOutputBackend.moc"
