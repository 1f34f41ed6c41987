#pragma once

#include "platform/TaskHandle.h"

#include <QString>

#include <chrono>
#include <cstdint>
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

// What one run of the decoder helper may use. A file that needs more fails, alone.
struct AudioImportDecoderLimits
{
    // Address space of the helper; its libraries take about a fifth of the default. 0: none
    // (sanitizer builds, whose shadow memory needs terabytes of address space).
    std::uint64_t addressSpaceBytes;
    // The largest single allocation the helper's FFmpeg may make.
    std::uint64_t largestAllocationBytes = 256ULL << 20;
    // Descriptors: the standard three, the file and a few FFmpeg may open beside it.
    int openFiles = 16;
    // Processor time to open a file and decode its first second.
    int checkCpuSeconds = 20;
    // Processor time to decode a whole file: a base, and a share per second of declared audio
    // (the whole maximum when the file does not say how long it is).
    int decodeCpuSeconds = 60;
    double decodeCpuSecondsPerAudioSecond = 0.25;
    // The helper sending nothing this long is taken as hung.
    std::chrono::milliseconds stallTimeout{60000};

    AudioImportDecoderLimits();
};

// Decodes the best audio track of an audio or video file to mono 32-bit float at 16 kHz,
// handing the samples on in chunks so that long files never sit in memory whole.
//
// The decoding itself runs in a helper process (`orvella-media-decoder`, installed beside
// the program), one per file, under the limits above, with nothing of this process but the
// pipe its results come through: a file that crashes or exhausts the decoder, or makes it
// send garbage, fails with a clear reason and costs nothing here. Cancelling kills the helper.
//
// Every problem is an AudioImportError whose description says what is wrong with the file;
// a cancelled token gives CancellationError. Blocking; safe on any thread; no state between
// calls.
class DefaultAudioImportDecoder
{
public:
    using SampleSink = std::function<void(std::span<const float>)>;
    using ProgressHandler = std::function<void(double)>; // 0...1 of the file read

    // Longer audio is refused: a whole working day is far beyond any meeting.
    static constexpr double maximumDurationSeconds = 12 * 3600.0;

    // The helper beside the running program.
    static QString defaultHelperPath();

    explicit DefaultAudioImportDecoder(QString helperPath = defaultHelperPath(), AudioImportDecoderLimits limits = {});

    const QString &helperPath() const { return m_helperPath; }
    const AudioImportDecoderLimits &limits() const { return m_limits; }

    // Opens the container and its audio decoder without decoding.
    AudioImportMediaInfo probe(const QString &path, const CancellationToken &token = CancellationToken::none()) const;
    // Decodes the first second of audio, so that a file that opens but cannot be decoded is
    // refused before any session exists for it.
    AudioImportMediaInfo checkDecodable(const QString &path,
                                        const CancellationToken &token = CancellationToken::none()) const;
    // Decodes the whole audio track. Returns the number of samples delivered. A file that
    // ends well before its declared length is refused as incomplete. `declaredDuration` (from
    // `checkDecodable`) sizes the helper's processor time.
    qint64 decode(const QString &path, const SampleSink &sink, const CancellationToken &token,
                  const ProgressHandler &progress = {}, double declaredDuration = 0) const;

private:
    QString m_helperPath;
    AudioImportDecoderLimits m_limits;
};

} // namespace orvella::core
