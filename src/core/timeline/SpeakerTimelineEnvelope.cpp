/*
 * Condenses a recording into a pyramid of minimum/maximum pairs and turns a time window of it into
 * waveform bars. The constructor reads the samples once, fills the finest level, then halves it
 * upward until a single pair is left; after that the pyramid is read-only and shared between
 * copies. Drawing splits the window evenly over the bars and maps each bar to a sample range. A
 * range shorter than a finest block is read from the retained samples; without them, or for longer
 * ranges, pairs of the pyramid are used.
 */
#include "core/timeline/SpeakerTimelineEnvelope.h"

#include "core/timeline/ActiveTimeline.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

// Cancellation is checked once per 1024 finest blocks, that is every 262,144 samples. The stride
// has to stay a multiple of kFinestBlock, because the loop compares only block starts with it.
constexpr qsizetype kCancellationStride = qsizetype(SpeakerTimelineEnvelope::kFinestBlock) * 1024;

} // namespace

SpeakerTimelineEnvelope::SpeakerTimelineEnvelope(std::span<const float> samples, double sampleRate,
                                                 const CancellationToken &token)
{
    if (!std::isfinite(sampleRate) || sampleRate <= 0)
        throw OrvellaError(QCoreApplication::translate("SpeakerTimelineEnvelope", "The audio has no valid sample rate."));
    m_sampleRate = sampleRate;
    m_sampleCount = qsizetype(samples.size());
    m_duration = double(m_sampleCount) / sampleRate;
    // No samples still gives a pyramid, one without levels, and the rest of the constructor can
    // rely on at least one finest pair.
    if (samples.empty()) {
        m_levels = std::make_shared<const Levels>();
        return;
    }

    auto levels = std::make_shared<Levels>();
    std::vector<Extent> finest;
    // Rounded up for a partial last block: 600 samples need 3 pairs, the third covering 88
    // samples.
    finest.reserve((samples.size() + kFinestBlock - 1) / kFinestBlock);
    const float *data = samples.data();
    const qsizetype count = m_sampleCount;
    for (qsizetype begin = 0; begin < count; begin += kFinestBlock) {
        if (begin % kCancellationStride == 0)
            token.checkCancellation();
        const qsizetype end = std::min(begin + kFinestBlock, count);
        // Both extremes start at 0, so a pair includes the zero line even when its samples lie on
        // one side of it: samples from 0.2 to 0.5 give 0 to 0.5.
        float low = 0;
        float high = 0;
        for (qsizetype i = begin; i < end; ++i) {
            const float value = data[i];
            // Written so that a sample that is not a number changes nothing.
            low = value < low ? value : low;
            high = value > high ? value : high;
        }
        // The comparisons above let infinities and overdriven samples through; the clamp keeps
        // bars inside the drawing area.
        finest.push_back({std::max(low, -1.0f), std::min(high, 1.0f)});
    }
    levels->push_back(std::move(finest));
    while (levels->back().size() > 1) {
        // This reference points into levels, so the new level is built apart and pushed only once
        // the reading is done: the push may reallocate and leave the reference dangling.
        const std::vector<Extent> &below = levels->back();
        std::vector<Extent> above;
        above.reserve((below.size() + 1) / 2);
        for (size_t i = 0; i < below.size(); i += 2) {
            Extent extent = below[i];
            // With an odd count the last pair has no partner and moves up unchanged: 5 pairs
            // become 3, then 2, then 1.
            if (i + 1 < below.size()) {
                extent.minimum = std::min(extent.minimum, below[i + 1].minimum);
                extent.maximum = std::max(extent.maximum, below[i + 1].maximum);
            }
            above.push_back(extent);
        }
        levels->push_back(std::move(above));
    }
    m_levels = std::move(levels);
}

// Counts reserved capacity rather than used pairs, and leaves out the retained sample buffer.
qsizetype SpeakerTimelineEnvelope::memoryFootprint() const
{
    if (!m_levels)
        return 0;
    qsizetype bytes = 0;
    for (const auto &level : *m_levels)
        bytes += qsizetype(level.capacity() * sizeof(Extent));
    return bytes;
}

QList<SpeakerTimelineEnvelope::Bar> SpeakerTimelineEnvelope::bars(double start, double span, QSizeF size,
                                                                  double displayScale) const
{
    if (isEmpty() || !std::isfinite(start) || !std::isfinite(span) || span <= 0 || !std::isfinite(size.width())
        || !std::isfinite(size.height()) || size.width() <= 0 || size.height() <= 0)
        return {};
    const double scale = std::isfinite(displayScale) && displayScale > 0 ? displayScale : 1.0;
    const double pitch = kBarPixels + kGapPixels;
    // A window wider than any screen is still drawn with a bounded number of bars.
    const double pixelWidth = std::min(size.width() * scale, 1.0e5);
    // A leftover part of a bar is dropped: 100 points at scale 1 give 33 bars, which still share
    // the whole span between them.
    const qsizetype barCount = qsizetype(pixelWidth / pitch);
    if (barCount <= 0)
        return {};

    const Levels &levels = *m_levels;
    const double secondsPerBar = span / double(barCount);
    const double middle = size.height() / 2;
    const double halfHeight = size.height() / 2;
    QList<Bar> result;
    result.reserve(barCount);
    for (qsizetype bar = 0; bar < barCount; ++bar) {
        const double from = start + double(bar) * secondsPerBar;
        const double to = from + secondsPerBar;
        // Bars outside the audio are skipped, but the bar number goes on counting, so the others
        // keep their place.
        if (to <= 0 || from >= m_duration)
            continue;
        const qsizetype first = ActiveTimeline::sampleIndex(from, m_sampleRate, m_sampleCount);
        qsizetype last = ActiveTimeline::sampleIndex(to, m_sampleRate, m_sampleCount);
        if (first >= m_sampleCount)
            continue;
        // Deep zoom can put both ends on the same index; each bar still reads at least one sample.
        last = std::max(last, first + 1);

        float low = 0;
        float high = 0;
        // The size test also tells whether samples were retained, since a plain span leaves
        // m_samples empty.
        if (last - first < kFinestBlock && m_samples.size() == m_sampleCount) {
            // Zoomed in past the finest pairs: fewer than 256 samples under the bar.
            const float *data = m_samples.data();
            for (qsizetype i = first; i < last; ++i) {
                low = data[i] < low ? data[i] : low;
                high = data[i] > high ? data[i] : high;
            }
            low = std::max(low, -1.0f);
            high = std::min(high, 1.0f);
        } else {
            // The coarsest level whose blocks still fit the bar: a bar then spans at most three
            // blocks of it.
            size_t level = 0;
            // With 1,000 samples under the bar the block grows from 256 to 512 and stops, as 1,024
            // no longer fits.
            qsizetype block = kFinestBlock;
            while (level + 1 < levels.size() && block * 2 <= last - first) {
                ++level;
                block *= 2;
            }
            const std::vector<Extent> &extents = levels[level];
            // Rounds outward to whole blocks: samples 500 to 1,500 in blocks of 512 read blocks 0
            // to 2.
            const size_t firstBlock = size_t(first / block);
            const size_t endBlock = std::min(extents.size(), size_t((last + block - 1) / block));
            low = extents[firstBlock].minimum;
            high = extents[firstBlock].maximum;
            for (size_t i = firstBlock + 1; i < endBlock; ++i) {
                low = std::min(low, extents[i].minimum);
                high = std::max(high, extents[i].maximum);
            }
        }
        const double top = middle - double(high) * halfHeight;
        // Silence would have no height; one device pixel keeps it visible as a thin line.
        const double height = std::max(double(high - low) * halfHeight, 1.0 / scale);
        Bar drawn;
        drawn.rect = QRectF(double(bar) * pitch / scale, std::min(top, middle - height / 2), kBarPixels / scale, height);
        drawn.minimum = low;
        drawn.maximum = high;
        result.append(drawn);
    }
    return result;
}

} // namespace orvella::core
