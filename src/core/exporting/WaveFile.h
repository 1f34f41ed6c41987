#pragma once

#include <QByteArray>

namespace orvella::core {

// A RIFF WAVE file of mono 32-bit IEEE float samples (native byte order in, little-endian
// out): the retained audio exactly as stored, with no loss. Throws ExportError when the audio
// is too long for one file (4 GiB).
QByteArray floatWaveFile(const QByteArray &pcm, int sampleRate);

} // namespace orvella::core
