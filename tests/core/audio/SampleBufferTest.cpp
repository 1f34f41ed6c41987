/*
 * Checks how a sample buffer wraps raw float bytes: when it shares storage, when it copies, how
 * incomplete samples are dropped and what equality compares. The tests build their input with one
 * helper and compare addresses where sharing matters.
 */
#include "core/audio/SampleBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace orvella::core;

namespace {

// Copies the floats in the machine's own byte order; three values give 12 bytes.
QByteArray pcmOf(std::initializer_list<float> values)
{
    QByteArray pcm(qsizetype(values.size() * sizeof(float)), Qt::Uninitialized);
    std::memcpy(pcm.data(), values.begin(), values.size() * sizeof(float));
    return pcm;
}

} // namespace

TEST(SampleBufferTest, AdoptsDecodedBytesWithoutCopyingThem)
{
    QByteArray pcm = pcmOf({0.5f, -0.25f, 1.0f});
    // constData does not detach, so this is the address that fromPcm is given.
    const char *storage = pcm.constData();
    const SampleBuffer buffer = SampleBuffer::fromPcm(pcm);
    EXPECT_EQ(reinterpret_cast<const char *>(buffer.data()), storage);
    const SampleBuffer copy = buffer; // NOLINT: copies share
    EXPECT_TRUE(copy.sharesStorageWith(buffer));
    EXPECT_EQ(copy.pcm().constData(), storage);
    ASSERT_EQ(buffer.size(), 3);
    EXPECT_FLOAT_EQ(buffer[1], -0.25f);
    // 64000 bytes are 16000 floats, one second at 16000 Hz.
    EXPECT_DOUBLE_EQ(SampleBuffer::fromPcm(QByteArray(16000 * 4, '\0')).duration(16000), 1.0);
}

TEST(SampleBufferTest, TrailingBytesAndMisalignedStorage)
{
    EXPECT_EQ(SampleBuffer::fromPcm(pcmOf({0.5f}) + QByteArray(3, '\x7f')).size(), 1) << "7 bytes are one sample";
    EXPECT_TRUE(SampleBuffer::fromPcm(QByteArray(3, '\x01')).isEmpty());

    // Bytes that do not start on a float boundary are copied once rather than read misaligned.
    const QByteArray backing = QByteArray(1, '\0') + pcmOf({0.75f, 0.125f});
    // The extra leading byte shifts the floats off their boundary. fromRawData does not copy, so
    // backing must outlive shifted.
    const QByteArray shifted = QByteArray::fromRawData(backing.constData() + 1, 8);
    const SampleBuffer buffer = SampleBuffer::fromPcm(shifted);
    ASSERT_EQ(buffer.size(), 2);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(float), 0u);
    EXPECT_FLOAT_EQ(buffer[0], 0.75f);
    EXPECT_FLOAT_EQ(buffer[1], 0.125f);
}

TEST(SampleBufferTest, EqualityComparesSamples)
{
    const SampleBuffer a = SampleBuffer::fromPcm(pcmOf({0.5f, 0.25f}));
    EXPECT_EQ(a, SampleBuffer::fromSamples(a.samples()));
    EXPECT_NE(a, SampleBuffer::fromPcm(pcmOf({0.5f, 0.3f})));
    // A matching prefix is not enough; the lengths must agree too.
    EXPECT_NE(a, SampleBuffer::fromPcm(pcmOf({0.5f})));
    EXPECT_EQ(SampleBuffer(), SampleBuffer::fromPcm(QByteArray()));
}
