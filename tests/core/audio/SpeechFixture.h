#pragma once

// Speech and sound-server fixtures for the capture and transcription tests: synthetic speech
// from espeak-ng resampled with sox, WAV reading, and private PulseAudio devices so that tests
// running side by side never hear each other.

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstring>
#include <vector>

namespace orvella::testing {

inline bool hasCommand(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

inline QByteArray runCommand(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

// Speaks `text` into a 16 kHz mono 16-bit WAV file at `path`; false when the tools failed.
inline bool makeSpeechWav(const QString &path, const QString &text, int wordsPerMinute = 140)
{
    const QString raw = path + QStringLiteral(".raw.wav");
    int code = -1;
    runCommand(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"), QString::number(wordsPerMinute), QStringLiteral("-w"), raw, text}, &code);
    if (code != 0)
        return false;
    // -R -D: no random dither, so the same text always gives the same samples and a
    // recognition result never changes from one run to the next.
    runCommand(QStringLiteral("sox"), {QStringLiteral("-R"), QStringLiteral("-D"), raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                       QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), path},
               &code);
    QFile::remove(raw);
    return code == 0;
}

// Samples of a 16-bit PCM WAV file as floats (empty when it is not one).
inline std::vector<float> readWavSamples(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return {};
    qsizetype offset = 12;
    while (offset + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(offset, 4);
        quint32 size = 0;
        std::memcpy(&size, bytes.constData() + offset + 4, 4);
        offset += 8;
        if (id == "data") {
            const qsizetype count = std::min<qsizetype>(size, bytes.size() - offset) / 2;
            std::vector<float> samples(size_t(count), 0.0f);
            for (qsizetype i = 0; i < count; ++i) {
                qint16 value = 0;
                std::memcpy(&value, bytes.constData() + offset + 2 * i, 2);
                samples[size_t(i)] = float(value) / 32768.0f;
            }
            return samples;
        }
        offset += size + (size & 1);
    }
    return {};
}

inline bool soundServerAvailable()
{
    if (!hasCommand(QStringLiteral("pactl")))
        return false;
    int code = -1;
    runCommand(QStringLiteral("pactl"), {QStringLiteral("info")}, &code);
    return code == 0;
}

// A private speaker (null sink) and a private microphone (a source remapped from a second
// null sink's monitor) on the test session's sound server. Unloaded on destruction.
class PrivateAudioDevices
{
public:
    PrivateAudioDevices()
    {
        static std::atomic<int> counter{0};
        const QString tag = QStringLiteral("%1_%2").arg(QCoreApplication::applicationPid()).arg(counter++);
        speakerSink = QStringLiteral("orvella_test_speakers_") + tag;
        micFeedSink = QStringLiteral("orvella_test_micfeed_") + tag;
        micSource = QStringLiteral("orvella_test_mic_") + tag;
        m_modules << load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + speakerSink});
        m_modules << load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + micFeedSink});
        micModule = load({QStringLiteral("module-remap-source"), QStringLiteral("source_name=") + micSource,
                          QStringLiteral("master=") + micFeedSink + QStringLiteral(".monitor")});
        m_modules << micModule;
    }
    ~PrivateAudioDevices()
    {
        for (auto it = m_modules.crbegin(); it != m_modules.crend(); ++it)
            unload(*it);
    }

    bool isValid() const { return !m_modules.contains(QString()); }

    static void unload(const QString &module)
    {
        if (!module.isEmpty())
            runCommand(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module});
    }

    // Plays a WAV file into a sink and waits until it has been played.
    static bool play(const QString &sink, const QString &wav)
    {
        int code = -1;
        runCommand(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, wav}, &code);
        return code == 0;
    }

    QString speakerSink;
    QString micFeedSink;
    QString micSource;
    QString micModule;

private:
    static QString load(const QStringList &arguments)
    {
        int code = -1;
        const QByteArray out = runCommand(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + arguments, &code);
        return code == 0 ? QString::fromUtf8(out).trimmed() : QString();
    }
    QStringList m_modules;
};

} // namespace orvella::testing
