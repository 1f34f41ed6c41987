#pragma once

#include <QByteArray>

#include <span>

namespace orvella::core {

// Mono 32-bit float samples, immutable and shared: copies share one storage, so one recording
// held by the viewer, the playback engine and the envelope costs its memory once. The storage
// is raw PCM bytes in native byte order; trailing bytes short of a whole sample are no sample.
class SampleBuffer
{
public:
    SampleBuffer() = default;

    // Adopts the bytes without copying them (copies only when their address is not aligned
    // for floats, which Qt's own allocations always are).
    static SampleBuffer fromPcm(QByteArray pcm);
    static SampleBuffer fromSamples(std::span<const float> samples);

    const float *data() const { return reinterpret_cast<const float *>(m_bytes.constData()); }
    qsizetype size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    std::span<const float> samples() const { return {data(), size_t(m_count)}; }
    float operator[](qsizetype index) const { return data()[index]; }
    double duration(double sampleRate) const { return sampleRate > 0 ? double(m_count) / sampleRate : 0.0; }

    // The raw bytes of the samples, sharing the storage.
    QByteArray pcm() const;
    bool sharesStorageWith(const SampleBuffer &other) const
    {
        return m_bytes.constData() == other.m_bytes.constData() && m_count == other.m_count;
    }

    // Sample by sample (the same storage is equal at once).
    bool operator==(const SampleBuffer &other) const;

private:
    QByteArray m_bytes;
    qsizetype m_count = 0;
};

} // namespace orvella::core
