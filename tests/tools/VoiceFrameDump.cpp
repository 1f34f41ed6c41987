// Writes what the voice analysis measures of each 10 ms frame of 16 kHz mono 16-bit WAV files,
// for studies of the voice features outside the program: for each input, `<input>.frames` holds
// 27 little-endian floats a frame: energy (dB), pitch (Hz), pitch strength, cepstral
// coefficients 1...12 of the whole band, then 1...12 of the telephone band.
#include "core/audio/SpeechFixture.h"
#include "core/speakers/VoiceFrames.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <vector>

using namespace orvella::core;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (const QString &path : app.arguments().mid(1)) {
        const std::vector<float> samples = orvella::testing::readWavSamples(path);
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
