#pragma once

#include "core/library/SessionSpeakerBundle.h"

#include <QByteArray>
#include <QList>

#include <optional>
#include <span>
#include <vector>

namespace orvella::core {

// Cuts stretches out of session audio: mono 32-bit float PCM at 16 kHz, 4 bytes a sample in
// the machine's order. Times are seconds from the start of the audio. Pure and thread-safe.
class AudioSegmentExtractor
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kBytesPerSample = 4;

    // A stretch given by its start and its length.
    struct SampleRange
    {
        double start = 0;
        double duration = 0;
    };
    struct CollectedSamples
    {
        std::vector<float> samples;
        double duration = 0; // seconds
    };
    // Less audio than this is too short to tell a voice from.
    static constexpr double kMinimumCollectedSeconds = 1.0;

    // The samples from `start` to `end`, clamped to the audio. A time that is not a number, or
    // an end not after the start, cuts nothing.
    static std::span<const float> samplesBetween(std::span<const float> samples, double start, double end,
                                                 int sampleRate = kSampleRate);
    // The same on PCM bytes, for the segment's span; trailing bytes of a partial sample are
    // ignored.
    static QByteArray extractSegment(const SpeakerSegment &segment, const QByteArray &pcm);
    // The ranges' samples one after another; none when together they make less than a second.
    static std::optional<CollectedSamples> collectSamples(std::span<const float> samples, const QList<SampleRange> &ranges,
                                                          int sampleRate = kSampleRate);
    // Samples of PCM bytes (a partial last sample is dropped).
    static std::vector<float> samplesFromPCM(const QByteArray &pcm);
};

} // namespace orvella::core
