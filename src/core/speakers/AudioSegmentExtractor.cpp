/*
 * Cuts stretches given in seconds out of float samples. samplesBetween turns the times into a
 * range within the audio and returns a view into the caller's memory, valid only as long as that
 * memory; extractSegment and collectSamples copy from such views.
 */
#include "core/speakers/AudioSegmentExtractor.h"

#include <cmath>
#include <cstring>

namespace orvella::core {

std::span<const float> AudioSegmentExtractor::samplesBetween(std::span<const float> samples, double start, double end,
                                                             int sampleRate)
{
    if (std::isnan(start) || std::isnan(end) || !(end > start) || sampleRate <= 0)
        return {};
    const double total = double(samples.size());
    // Both ends round down and the end is excluded, so adjoining stretches share no sample: at
    // 16,000 Hz, 0.5 to 1 second gives samples 8000 to 15999. Clamping precedes the conversion to
    // size_t, which cannot hold negative or infinite values.
    const double first = std::clamp(std::floor(start * sampleRate), 0.0, total);
    const double last = std::clamp(std::floor(end * sampleRate), 0.0, total);
    if (last <= first)
        return {};
    return samples.subspan(size_t(first), size_t(last - first));
}

QByteArray AudioSegmentExtractor::extractSegment(const SpeakerSegment &segment, const QByteArray &pcm)
{
    const auto *data = reinterpret_cast<const float *>(pcm.constData());
    // Integer division leaves out an incomplete last sample.
    const std::span<const float> all(data, size_t(pcm.size() / kBytesPerSample));
    const std::span<const float> cut = samplesBetween(all, segment.start, segment.end);
    if (cut.empty())
        return {};
    return QByteArray(reinterpret_cast<const char *>(cut.data()), qsizetype(cut.size() * kBytesPerSample));
}

std::optional<AudioSegmentExtractor::CollectedSamples>
AudioSegmentExtractor::collectSamples(std::span<const float> samples, const QList<SampleRange> &ranges, int sampleRate)
{
    CollectedSamples collected;
    for (const SampleRange &range : ranges) {
        const std::span<const float> cut = samplesBetween(samples, range.start, range.start + range.duration, sampleRate);
        collected.samples.insert(collected.samples.end(), cut.begin(), cut.end());
    }
    // Measured from the samples actually cut, so ranges beyond the audio add nothing towards the
    // minimum.
    collected.duration = sampleRate > 0 ? double(collected.samples.size()) / sampleRate : 0;
    if (collected.duration < kMinimumCollectedSeconds)
        return std::nullopt;
    return collected;
}

std::vector<float> AudioSegmentExtractor::samplesFromPCM(const QByteArray &pcm)
{
    std::vector<float> samples(size_t(pcm.size() / kBytesPerSample));
    // Copying bytes asks no float alignment of the array.
    if (!samples.empty())
        std::memcpy(samples.data(), pcm.constData(), samples.size() * kBytesPerSample);
    return samples;
}

} // namespace orvella::core
