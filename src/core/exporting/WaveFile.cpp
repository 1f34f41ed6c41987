/*
 * Wraps raw mono float samples in a WAV container held in memory. floatWaveFile checks the size
 * first, then appends the chunks in file order through small helpers that write little-endian
 * fields.
 */
#include "core/exporting/WaveFile.h"

#include "core/exporting/SessionExportTypes.h"

#include <QCoreApplication>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace orvella::core {

namespace {

// The array of five holds a four-letter literal and its closing zero, which is not written.
void appendTag(QByteArray &out, const char (&tag)[5])
{
    out.append(tag, 4);
}

void appendU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendU16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

} // namespace

QByteArray floatWaveFile(const QByteArray &pcm, int sampleRate)
{
    constexpr quint16 kFloatFormat = 3; // WAVE_FORMAT_IEEE_FLOAT
    constexpr quint16 kChannels = 1;
    constexpr quint16 kBits = 32;
    // Counts what follows the first 8 bytes, apart from the samples: 4 + 26 + 12 + 8 = 50.
    constexpr quint32 kHeader = 4 + (8 + 18) + (8 + 4) + 8;
    // Integer division drops an incomplete sample at the end: 10 bytes give 2 samples.
    const qint64 samples = pcm.size() / 4;
    const qint64 dataBytes = samples * 4;
    if (dataBytes + kHeader > std::numeric_limits<quint32>::max())
        throw ExportError(QCoreApplication::translate("SessionExporter", "The audio is too long for one WAV file.",
                                                      "Export error"));

    QByteArray out;
    out.reserve(qsizetype(kHeader + 8 + dataBytes));
    appendTag(out, "RIFF");
    appendU32(out, quint32(kHeader + dataBytes));
    appendTag(out, "WAVE");

    appendTag(out, "fmt ");
    appendU32(out, 18);
    appendU16(out, kFloatFormat);
    appendU16(out, kChannels);
    appendU32(out, quint32(sampleRate));
    // Bytes per second: at 16000 Hz this is 16000 * 1 * 4 = 64000.
    appendU32(out, quint32(sampleRate) * kChannels * (kBits / 8));
    appendU16(out, kChannels * (kBits / 8));
    appendU16(out, kBits);
    appendU16(out, 0); // no extension

    // Formats other than integer PCM carry their length in samples.
    appendTag(out, "fact");
    appendU32(out, 4);
    appendU32(out, quint32(samples));

    appendTag(out, "data");
    appendU32(out, quint32(dataBytes));
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        out.append(pcm.constData(), dataBytes);
    } else {
        for (qint64 i = 0; i < samples; ++i) {
            quint32 bits;
            // memcpy avoids reading through a pointer that may not be aligned for quint32.
            std::memcpy(&bits, pcm.constData() + i * 4, 4);
            appendU32(out, bits);
        }
    }
    return out;
}

} // namespace orvella::core
