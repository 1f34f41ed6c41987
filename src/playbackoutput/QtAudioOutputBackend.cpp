// The sound output module: Qt Multimedia's audio sink on the default output device. Loaded
// by the playback engine when playback is first asked for (core/playback/AudioOutputBackend).

#include "core/playback/AudioOutputBackend.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QObject>

namespace orvella::playbackoutput {

namespace {

class QtAudioOutputStream final : public core::AudioOutputStream
{
public:
    QtAudioOutputStream(const QAudioDevice &device, const QAudioFormat &format, int bufferBytes)
        : m_sink(device, format)
    {
        m_sink.setBufferSize(bufferBytes);
        QObject::connect(&m_sink, &QAudioSink::stateChanged, &m_sink, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && m_sink.error() != QAudio::NoError && failureHandler)
                failureHandler();
        });
        m_output = m_sink.start();
    }

    ~QtAudioOutputStream() override
    {
        m_sink.disconnect();
        m_sink.stop();
    }

    int bytesPerSample() const override { return m_sink.format().bytesPerSample(); }
    qint64 bufferSize() const override { return m_sink.bufferSize(); }
    qint64 bytesFree() const override { return m_output ? m_sink.bytesFree() : 0; }
    qint64 write(const char *data, qint64 size) override { return m_output ? m_output->write(data, size) : -1; }
    void stop() override
    {
        m_output = nullptr;
        m_sink.stop();
    }

private:
    QAudioSink m_sink;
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
        return std::make_unique<QtAudioOutputStream>(device, format, bufferBytes);
    }
};

} // namespace orvella::playbackoutput

#include "QtAudioOutputBackend.moc"
