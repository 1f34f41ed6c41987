// The WAV data of speech previews: its header byte by byte, the level limit, the conversion of
// each sample, and the data it refuses.
#include "platform/AudioPlaybackProviding.h"
#include "speakers/SegmentPreviewAudio.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <cstring>
#include <limits>
#include <vector>

using namespace orvella;

namespace {

QByteArray pcmOf(const std::vector<float> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
}

std::vector<qint16> samplesOf(const QByteArray &wav)
{
    std::vector<qint16> samples;
    for (qsizetype offset = SegmentPreviewAudio::kHeaderBytes; offset + 2 <= wav.size(); offset += 2)
        samples.push_back(qFromLittleEndian<qint16>(wav.constData() + offset));
    return samples;
}

TEST(SegmentPreviewAudioTest, HeaderOfAThousandSamplesIsExact)
{
    std::vector<qint16> samples(1000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qint16(int(i) * 37 - 18000);
    const QByteArray wav = SegmentPreviewAudio::createInt16WAVData(samples);
    ASSERT_EQ(wav.size(), 2044);

    // Every header byte, as a WAV reader expects them (little-endian numbers).
    const unsigned char header[44] = {
        'R', 'I', 'F', 'F', 0xF4, 0x07, 0, 0,           // 2036 = 36 + 2 * 1000
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0,                                    // format chunk size
        1, 0, 1, 0,                                     // integer PCM, one channel
        0x80, 0x3E, 0, 0,                               // 16000 samples per second
        0x00, 0x7D, 0, 0,                               // 32000 bytes per second
        2, 0, 16, 0,                                    // 2 bytes per frame, 16 bits
        'd', 'a', 't', 'a', 0xD0, 0x07, 0, 0,           // 2000 bytes of samples
    };
    EXPECT_EQ(std::memcmp(wav.constData(), header, 44), 0);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), 2036u);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), 2000u);
    EXPECT_EQ(samplesOf(wav), samples);
    // The bytes of one sample, low byte first: -18000 + 37 = -17963 = 0xB9D5.
    EXPECT_EQ(quint8(wav.at(46)), 0xD5);
    EXPECT_EQ(quint8(wav.at(47)), 0xB9);

    // What the engine player reads back is the same sound.
    const QByteArray pcm = SegmentPreviewAudio::pcmFromInt16WAVData(wav);
    ASSERT_EQ(pcm.size(), 4000);
    float second = 0;
    std::memcpy(&second, pcm.constData() + 4, 4);
    EXPECT_FLOAT_EQ(second, -17963.0f / 32767.0f);
    for (const QByteArray &other : {QByteArray("RIFF"), QByteArray(44, 0), wav.left(100), wav + QByteArray(2, 0)})
        EXPECT_THROW(SegmentPreviewAudio::pcmFromInt16WAVData(other), AudioPlaybackError);
}

TEST(SegmentPreviewAudioTest, LoudAudioIsLimitedAndQuietAudioKept)
{
    struct Case
    {
        const char *what;
        std::vector<float> in;
        std::vector<qint16> out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        // Peak 0.5: gain 1.0.
        {"peak 0.5", {0.5f, -0.25f, 0.1f}, {16383, -8191, 3276}},
        // Peak 2.0: gain 0.45.
        {"peak 2.0", {2.0f, -1.0f, 0.5f}, {29490, -14745, 7372}},
        {"samples that are not numbers are silent", {nan, 0.5f, inf, -inf}, {0, 16383, 0, 0}},
        {"silence stays silence", {0, 0}, {0, 0}},
        {"nothing finite", {nan, inf}, {0, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(samplesOf(SegmentPreviewAudio::createNormalizedWAVData(pcmOf(c.in))), c.out) << c.what;

    // One sample: full scale is 32767 both ways, never -32768.
    struct Sample
    {
        float in;
        float gain;
        qint16 out;
    };
    for (const Sample &s : {Sample{1.0f, 1.0f, 32767}, Sample{-1.0f, 1.0f, -32767}, Sample{-3.0f, 1.0f, -32767},
                            Sample{3.0f, 1.0f, 32767}, Sample{nan, 1.0f, 0}, Sample{-inf, 0.5f, 0}, Sample{0.5f, 0.5f, 8191}})
        EXPECT_EQ(SegmentPreviewAudio::int16Sample(s.in, s.gain), s.out) << s.in << " x " << s.gain;
}

TEST(SegmentPreviewAudioTest, TooLittleOrTooMuchDataIsRefused)
{
    try {
        SegmentPreviewAudio::createNormalizedWAVData(QByteArray(3, 0));
        ADD_FAILURE() << "3 bytes made WAV data";
    } catch (const AudioPlaybackError &error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("No audio samples to play"));
    }
    // 7 bytes: one sample, the spare 3 bytes ignored.
    QByteArray seven = pcmOf({0.25f});
    seven.append(QByteArray(3, 'x'));
    const QByteArray wav = SegmentPreviewAudio::createNormalizedWAVData(seven);
    EXPECT_EQ(wav.size(), 46);
    EXPECT_EQ(samplesOf(wav), std::vector<qint16>{8191});

    // The sizes are 32-bit: 36 + 2n must fit.
    EXPECT_TRUE(SegmentPreviewAudio::fitsWAVSizes(2147483629ull));
    EXPECT_FALSE(SegmentPreviewAudio::fitsWAVSizes(2147483630ull));
    EXPECT_FALSE(SegmentPreviewAudio::fitsWAVSizes(std::numeric_limits<quint64>::max()));
}

} // namespace
