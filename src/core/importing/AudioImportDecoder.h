#pragma once

#include "platform/TaskHandle.h"

#include <QString>

#include <functional>
#include <span>

namespace orvella::core {

// What the container of a media file says about it.
struct AudioImportMediaInfo
{
    double declaredDuration = 0; // seconds, 0 when the container does not say
    bool hasVideo = false;       // a moving-picture track (cover art does not count)
    QString audioCodec;
    int sampleRate = 0;
    int channels = 0;
};

// Decodes the best audio track of an audio or video file (libavformat/libavcodec) to mono
// 32-bit float at 16 kHz (libswresample), handing the samples on in chunks so that long
// files never sit in memory whole. Every problem is an AudioImportError whose description
// says what is wrong with the file. Blocking; safe on any thread; no state between calls.
class DefaultAudioImportDecoder
{
public:
    using SampleSink = std::function<void(std::span<const float>)>;
    using ProgressHandler = std::function<void(double)>; // 0...1 of the file read

    // Longer audio is refused: a whole working day is far beyond any meeting.
    static constexpr double maximumDurationSeconds = 12 * 3600.0;

    // Opens the container and its audio decoder without decoding.
    static AudioImportMediaInfo probe(const QString &path);
    // Decodes the first second of audio, so that a file that opens but cannot be decoded is
    // refused before any session exists for it.
    static AudioImportMediaInfo checkDecodable(const QString &path);
    // Decodes the whole audio track. Returns the number of samples delivered. A file that
    // ends well before its declared length is refused as incomplete.
    static qint64 decode(const QString &path, const SampleSink &sink, const CancellationToken &token,
                         const ProgressHandler &progress = {});
};

} // namespace orvella::core
