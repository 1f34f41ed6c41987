/*
 * Builds sample buffers from raw bytes or from floats, keeping the stored byte length equal to the
 * sample count times the size of a float, which the comparison relies on.
 */
#include "core/audio/SampleBuffer.h"

#include <cstdint>
#include <cstring>

namespace orvella::core {

SampleBuffer SampleBuffer::fromPcm(QByteArray pcm)
{
    SampleBuffer buffer;
    buffer.m_count = pcm.size() / qsizetype(sizeof(float));
    const qsizetype bytes = buffer.m_count * qsizetype(sizeof(float));
    // Reading floats through a misaligned pointer is undefined, so such bytes move to a fresh
    // allocation. That copy also leaves out a trailing part sample: 10 bytes give 2 samples and 8
    // stored bytes.
    if (reinterpret_cast<std::uintptr_t>(pcm.constData()) % alignof(float) != 0)
        pcm = QByteArray(pcm.constData(), bytes);
    else if (pcm.size() != bytes)
        pcm.truncate(bytes); // readers hand over whole samples, so this rarely runs
    buffer.m_bytes = std::move(pcm);
    return buffer;
}

SampleBuffer SampleBuffer::fromSamples(std::span<const float> samples)
{
    SampleBuffer buffer;
    buffer.m_count = qsizetype(samples.size());
    buffer.m_bytes = QByteArray(reinterpret_cast<const char *>(samples.data()), buffer.m_count * qsizetype(sizeof(float)));
    return buffer;
}

QByteArray SampleBuffer::pcm() const
{
    return m_bytes;
}

bool SampleBuffer::operator==(const SampleBuffer &other) const
{
    if (m_count != other.m_count)
        return false;
    if (m_count == 0 || m_bytes.constData() == other.m_bytes.constData())
        return true;
    // Bits are compared, not values: 0.0 and -0.0 differ, while identical NaN patterns match.
    return std::memcmp(m_bytes.constData(), other.m_bytes.constData(), size_t(m_count) * sizeof(float)) == 0;
}

} // namespace orvella::core
