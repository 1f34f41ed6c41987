// Writes what the voice analysis measures of each 10 ms frame of 16 kHz mono 16-bit WAV files,
// for studies of the voice features outside the program: for each input, `<input>.frames` holds
// 27 little-endian floats a frame: energy (dB), pitch (Hz), pitch strength, cepstral
// coefficients 1...12 of the whole band, then 1...12 of the telephone band.
#include "core/speakers/VoiceFrames.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace orvella::core;

namespace {

std::vector<float> readWav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    qsizetype offset = 12;
    while (offset + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(offset, 4);
        quint32 size = 0;
        std::memcpy(&size, bytes.constData() + offset + 4, 4);
        offset += 8;
        if (id == "data") {
            const qsizetype count = std::min<qsizetype>(size, bytes.size() - offset) / 2;
            std::vector<float> samples(static_cast<size_t>(count), 0.0f);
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (const QString &path : app.arguments().mid(1)) {
        const std::vector<float> samples = readWav(path);
        const speakers::VoiceFrameTrack track = speakers::VoiceFrameTrack::of(samples);
        std::vector<float> out;
        out.reserve(size_t(track.frameCount()) * 27);
        for (int f = 0; f < track.frameCount(); ++f) {
            out.push_back(track.energyDecibels(f));
            out.push_back(track.pitch(f));
            out.push_back(track.pitchStrength(f));
            for (int k = 0; k < speakers::kCepstra; ++k)
                out.push_back(track.cepstrum(f, k));
            for (int k = 0; k < speakers::kBandCepstra; ++k)
                out.push_back(track.bandCepstrum(f, k));
        }
        QFile file(path + QStringLiteral(".frames"));
        if (samples.empty() || !file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char *>(out.data()), qint64(out.size() * sizeof(float))) < 0) {
            std::fprintf(stderr, "%s: not written\n", qPrintable(path));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
