#pragma once

#include "core/audio/SampleBuffer.h"
#include "platform/TaskHandle.h"

#include <QList>
#include <QRectF>
#include <QSizeF>

#include <memory>
#include <span>
#include <vector>

namespace orvella::core {

// The amplitude envelope of a recording, drawn as the timeline's waveform. It keeps a small
// pyramid of minimum/maximum pairs (the finest level summarises 256 samples per pair, each
// level above halves the one below), so that any visible window is drawn from a few pairs per
// bar: `bars` costs O(pixels), whatever the recording's length. Built from a shared sample
// buffer it also keeps that buffer (no copy), so bars narrower than a finest pair are drawn
// from the samples themselves. Cheap to copy (shared).
class SpeakerTimelineEnvelope
{
public:
    struct Bar
    {
        QRectF rect;       // in the coordinates of the drawing area
        float minimum = 0; // lowest and highest sample under the bar
        float maximum = 0;
    };

    static constexpr int kFinestBlock = 256;
    // Device pixels of a bar and of the gap after it.
    static constexpr double kBarPixels = 2;
    static constexpr double kGapPixels = 1;

    // The empty envelope: duration 0, no bars.
    SpeakerTimelineEnvelope() = default;
    // Throws OrvellaError when the sample rate is not a positive finite number, and
    // CancellationError when `token` is cancelled while the samples are read.
    SpeakerTimelineEnvelope(std::span<const float> samples, double sampleRate,
                            const CancellationToken &token = CancellationToken::none());
    SpeakerTimelineEnvelope(const SampleBuffer &samples, double sampleRate,
                            const CancellationToken &token = CancellationToken::none())
        : SpeakerTimelineEnvelope(samples.samples(), sampleRate, token)
    {
        m_samples = samples;
    }

    double duration() const { return m_duration; }
    bool isEmpty() const { return !m_levels || m_sampleCount == 0; }
    qsizetype sampleCount() const { return m_sampleCount; }
    // Bytes the pyramid occupies.
    qsizetype memoryFootprint() const;

    // The bars of the window [start, start + span) seconds drawn into an area of `size` points
    // on a display with `displayScale` device pixels per point: one bar every three device
    // pixels, vertically centred, as high as the window's swing (at least one device pixel).
    // Nothing for an empty envelope, an empty window or an empty area; no bar outside the audio.
    QList<Bar> bars(double start, double span, QSizeF size, double displayScale) const;

private:
    struct Extent
    {
        float minimum;
        float maximum;
    };
    using Levels = std::vector<std::vector<Extent>>;

    std::shared_ptr<const Levels> m_levels;
    SampleBuffer m_samples; // empty when built from a plain span
    qsizetype m_sampleCount = 0;
    double m_sampleRate = 0;
    double m_duration = 0;
};

} // namespace orvella::core
