/*
 * Checks the audio payload encoder against two ways of decoding: the whole-payload call and the
 * decoder that is fed bytes as they arrive. The helpers in the unnamed namespace make float
 * samples, turn them to and from raw bytes, and measure how far decoded audio strays from the
 * original. The tests encode such samples, decode the result and compare lengths, error bounds and
 * sizes; others alter an encoded payload and expect AudioPayloadError. The streaming decoder is
 * constructed with a callback, given the pieces in order, and then told to finish.
 */
#include "support/TestSession.h"
#include <QCoreApplication>

#include "core/audio/SpeechFixture.h"
#include "core/compression/AudioPayloadFormat.h"
#include "core/compression/AudioPayloadDecoder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using namespace orvella::core;

namespace {

QByteArray toBytes(const std::vector<float> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
}

std::vector<float> toSamples(const QByteArray &bytes)
{
    // Rounds down to whole floats: 10 bytes give 2 samples and the last 2 bytes are dropped.
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> tone(double seconds, double frequency, float amplitude)
{
    std::vector<float> samples(size_t(seconds * audioPayloadSampleRate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / audioPayloadSampleRate));
    return samples;
}

// Signal-to-noise ratio of the decoded audio against the original, in dB.
double snr(const std::vector<float> &original, const std::vector<float> &decoded)
{
    double signal = 0, noise = 0;
    // Runs over the original's length, so decoded must be at least as long; the tests assert equal
    // sizes before calling this.
    for (size_t i = 0; i < original.size(); ++i) {
        signal += double(original[i]) * original[i];
        const double error = double(original[i]) - decoded[i];
        noise += error * error;
    }
    // The floor under the noise avoids a division by zero when both signals are identical. With
    // signal 100 and noise 1 the result is 20 dB; a silent original gives minus infinity.
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

// Mean absolute difference of the 20 ms frame levels (dB), over frames louder than -40 dBFS:
// how far the decoded loudness contour strays from the original's.
double meanLevelErrorDb(const std::vector<float> &original, const std::vector<float> &decoded)
{
    constexpr size_t frame = 320;
    double total = 0;
    int frames = 0;
    for (size_t start = 0; start + frame <= original.size(); start += frame) {
        double a = 0, b = 0;
        for (size_t i = start; i < start + frame; ++i) {
            a += double(original[i]) * original[i];
            b += double(decoded[i]) * decoded[i];
        }
        const double la = 10 * std::log10(a / frame + 1e-12), lb = 10 * std::log10(b / frame + 1e-12);
        // Only the original's level decides whether the frame counts, so a loud frame that decodes
        // to silence still adds its full error.
        if (la < -40)
            continue;
        total += std::abs(la - lb);
        ++frames;
    }
    // With no frame loud enough the result is huge, so a check against an upper bound fails
    // instead of passing on no data.
    return frames ? total / frames : 1e9;
}

std::vector<float> speech()
{
    // The folder and the WAV file are removed on return, after the samples have been read into the
    // vector.
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    if (!orvella::testing::makeSpeechWav(wav, QStringLiteral("The quarterly budget review starts on Monday morning at nine.")))
        return {};
    return orvella::testing::readWavSamples(wav);
}

} // namespace

TEST(AudioPayloadFormat, OnlyTheOpusFormatsAreCompressed)
{
    struct Case { AudioPayloadFormat format; bool compressed; };
    for (auto c : {Case{AudioPayloadFormat::pcmFloat32, false}, Case{AudioPayloadFormat::opusSpeech, true},
                   Case{AudioPayloadFormat::opusTransparent, true}, Case{AudioPayloadFormat::pcmInt16, false},
                   Case{AudioPayloadFormat::opusNarrowband, true}})
        EXPECT_EQ(isCompressed(c.format), c.compressed) << int(c.format);
    EXPECT_EQ(audioPayloadFormatFromRawValue(5), std::nullopt);
    EXPECT_EQ(audioPayloadFormatFromRawValue(1), AudioPayloadFormat::opusSpeech);
}

// Every format decodes to exactly the stored sample count, including lengths that are not a
// whole number of codec frames, and nothing at all.
TEST(AudioPayloadFormat, DecodedLengthEqualsStoredLength)
{
    for (AudioPayloadFormat format : {AudioPayloadFormat::opusSpeech, AudioPayloadFormat::opusTransparent,
                                      AudioPayloadFormat::pcmInt16, AudioPayloadFormat::opusNarrowband}) {
        // 16007 is 50 times 320 plus 7, so its last frame is partial; it must decode to 64028
        // bytes with no padding left in.
        for (size_t count : {size_t(0), size_t(1), size_t(319), size_t(320), size_t(16007)}) {
            const std::vector<float> samples = tone(double(count) / audioPayloadSampleRate, 300, 0.3f);
            const QByteArray payload = encodeAudioPayload(toBytes(samples), format);
            EXPECT_EQ(headerFormat(payload), format);
            EXPECT_EQ(decodeAudioPayload(payload).size(), qsizetype(count * sizeof(float)))
                << int(format) << " " << count;
        }
    }
}

TEST(AudioPayloadFormat, RawFloatIsNotAHeaderedPayload)
{
    const QByteArray raw = toBytes(tone(0.1, 440, 0.5f));
    // 1600 samples make 6400 bytes. The stray byte is no whole float and must be dropped, and the
    // rest must come back unchanged with no header in front.
    EXPECT_EQ(encodeAudioPayload(raw + "x", AudioPayloadFormat::pcmFloat32), raw);
    EXPECT_EQ(headerFormat(raw), std::nullopt);
    EXPECT_THROW(decodeAudioPayload(raw), AudioPayloadError);
}

// Error bounds, measured on this codec build and set with a margin. Opus does not keep the
// waveform exactly, so the bounds are on SNR and on the loudness contour (mean 20 ms level
// error); the ratio is against the 32-bit float PCM that was stored.
//   format            tone SNR   speech SNR   speech level error   speech ratio
//   Opus speech       11.9 dB    11.9 dB      0.56 dB              23.1
//   Opus high quality 43.7 dB    27.1 dB      0.09 dB               7.8
//   Opus narrow band   8.4 dB     6.9 dB      1.60 dB              43.1
TEST(AudioPayloadFormat, OpusRoundTripOfAToneStaysWithinItsErrorBound)
{
    struct Case { AudioPayloadFormat format; double minimumSnr; };
    const std::vector<float> original = tone(3.0, 440, 0.5f);
    // The Opus limits sit below the figures in the table. For 16-bit samples, a tone of amplitude
    // 0.5 has mean power 0.125, and ideal rounding to steps of 1/32768 adds noise of about
    // 7.8e-11, which is about 92 dB, so 85 leaves room.
    for (auto c : {Case{AudioPayloadFormat::opusSpeech, 9.0}, Case{AudioPayloadFormat::opusTransparent, 35.0},
                   Case{AudioPayloadFormat::opusNarrowband, 6.0}, Case{AudioPayloadFormat::pcmInt16, 85.0}}) {
        const std::vector<float> decoded = toSamples(decodeAudioPayload(encodeAudioPayload(toBytes(original), c.format)));
        ASSERT_EQ(decoded.size(), original.size());
        EXPECT_GT(snr(original, decoded), c.minimumSnr) << qPrintable(displayName(c.format));
    }
}

TEST(AudioPayloadFormat, OpusRoundTripOfSpeechStaysWithinItsErrorBound)
{
    const std::vector<float> original = speech();
    if (original.empty())
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed for speech";
    struct Case { AudioPayloadFormat format; double minimumSnr; double maximumLevelError; double minimumRatio; };
    for (auto c : {Case{AudioPayloadFormat::opusSpeech, 9.0, 1.0, 18.0},
                   Case{AudioPayloadFormat::opusTransparent, 22.0, 0.4, 6.0},
                   Case{AudioPayloadFormat::opusNarrowband, 4.0, 2.5, 35.0}}) {
        const QByteArray payload = encodeAudioPayload(toBytes(original), c.format);
        const std::vector<float> decoded = toSamples(decodeAudioPayload(payload));
        ASSERT_EQ(decoded.size(), original.size());
        // The payload size includes the header. Raw audio takes 64000 bytes a second, so a ratio
        // of 18 means at most about 3556 bytes a second, or 28 kbit/s.
        const double ratio = double(original.size() * sizeof(float)) / double(payload.size());
        EXPECT_GT(snr(original, decoded), c.minimumSnr) << qPrintable(displayName(c.format));
        EXPECT_LT(meanLevelErrorDb(original, decoded), c.maximumLevelError) << qPrintable(displayName(c.format));
        EXPECT_GT(ratio, c.minimumRatio) << qPrintable(displayName(c.format));
    }
}

TEST(AudioPayloadFormat, DamagedPayloadsAreRefused)
{
    const QByteArray good = encodeAudioPayload(toBytes(tone(0.5, 440, 0.5f)), AudioPayloadFormat::opusSpeech);
    QByteArray badLength = good;
    badLength[22] = char(0xff); // first packet's length beyond the payload
    badLength[23] = char(0x7f);
    QByteArray hugeCount = good;
    hugeCount[17] = char(0x7f); // a sample count no payload of this size could hold
    // The header is 22 bytes long, so 20 bytes end inside it, while dropping 3 bytes from the end
    // cuts the last packet short.
    for (const QByteArray &payload : {good.left(good.size() - 3), badLength, hugeCount, good.left(20)})
        EXPECT_THROW(decodeAudioPayload(payload), AudioPayloadError);
}

TEST(AudioPayloadFormat, DecodingAsTheBytesArriveGivesTheWholeDecodeInBoundedBlocks)
{
    // Twenty-five seconds and a few samples: several blocks, the last one partial.
    const QByteArray pcm = toBytes(tone(25.0 + 7.0 / audioPayloadSampleRate, 330, 0.4f));
    for (AudioPayloadFormat format : {AudioPayloadFormat::opusSpeech, AudioPayloadFormat::opusTransparent,
                                      AudioPayloadFormat::opusNarrowband, AudioPayloadFormat::pcmInt16}) {
        const QByteArray payload = encodeAudioPayload(pcm, format);
        const QByteArray whole = decodeAudioPayload(payload);
        ASSERT_EQ(whole.size(), pcm.size()) << int(format);
        // Pieces that split the header, the packet lengths, the packets and the samples.
        for (qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096), qsizetype(65536)}) {
            QByteArray joined;
            size_t blocks = 0, largest = 0;
            qsizetype fedAtFirstBlock = -1, fed = 0;
            AudioPayloadDecoder decoder([&](std::span<const float> block) {
                ++blocks;
                largest = std::max(largest, block.size());
                if (fedAtFirstBlock < 0)
                    fedAtFirstBlock = fed;
                joined.append(reinterpret_cast<const char *>(block.data()), qsizetype(block.size_bytes()));
            });
            for (qsizetype at = 0; at < payload.size(); at += piece) {
                // Updated before append because the callback can run inside it and reads this
                // count, the current piece included.
                fed = std::min(payload.size(), at + piece);
                decoder.append(payload.constData() + at, std::min(piece, payload.size() - at));
            }
            decoder.finish();
            EXPECT_EQ(decoder.format(), format);
            EXPECT_TRUE(joined == whole) << int(format) << " in pieces of " << piece;
            // The 400007 samples fill two blocks and part of a third, which holds for a
            // blockSamples between 133336 and 200003. A block size outside that range needs
            // another length or count here.
            EXPECT_EQ(blocks, 3u) << int(format) << " in pieces of " << piece;
            EXPECT_EQ(largest, AudioPayloadDecoder::blockSamples) << int(format) << " in pieces of " << piece;
            // A piece as large as the payload delivers it in a single append, so there is no
            // earlier moment to check. For 65536 bytes this happens once the 1600028 bytes are
            // compressed more than about 24 times.
            if (piece < payload.size()) {
                EXPECT_LT(fedAtFirstBlock, payload.size()) << int(format) << ": nothing handed on before the end";
            }
        }
    }
}

TEST(AudioPayloadFormat, DamagedPayloadsAreRefusedAsTheirBytesArrive)
{
    const QByteArray good = encodeAudioPayload(toBytes(tone(0.5, 440, 0.5f)), AudioPayloadFormat::opusSpeech);
    const QByteArray int16 = encodeAudioPayload(toBytes(tone(0.5, 440, 0.5f)), AudioPayloadFormat::pcmInt16);
    QByteArray badLength = good;
    badLength[22] = char(0xff); // a first packet longer than any Opus makes
    badLength[23] = char(0x7f);
    QByteArray unknown = good;
    unknown[0] = 'X';
    struct Case
    {
        const char *name;
        QByteArray payload;
    };
    // The halfway case keeps the 22-byte header and about half of what follows: a payload of 1422
    // bytes is cut to 722. Two bytes are one 16-bit sample, so the last two cases are one sample
    // short and one sample too many.
    for (const Case &c : {Case{"ends inside a packet", good.left(good.size() - 3)},
                          Case{"ends halfway", good.left(good.size() - (good.size() - 22) / 2)},
                          Case{"packet length beyond the largest", badLength}, Case{"unknown header", unknown},
                          Case{"header cut off", good.left(20)}, Case{"16-bit samples missing", int16.left(int16.size() - 2)},
                          Case{"16-bit samples beyond the count", int16 + QByteArray(2, '\0')}}) {
        for (qsizetype piece : {qsizetype(1), c.payload.size()}) {
            size_t handedOn = 0;
            AudioPayloadDecoder decoder([&](std::span<const float> block) { handedOn += block.size(); });
            // The error may come from append or from finish. A payload that merely stops early
            // looks like one still arriving until finish is called, so a caller has to call it
            // before relying on the blocks.
            EXPECT_THROW(
                {
                    for (qsizetype at = 0; at < c.payload.size(); at += piece)
                        decoder.append(c.payload.constData() + at, std::min(piece, c.payload.size() - at));
                    decoder.finish();
                },
                AudioPayloadError)
                << c.name << " in pieces of " << piece;
            // Some audio may have been handed on before the damage was found, but less than the
            // full 8000 samples.
            EXPECT_LT(handedOn, size_t(0.5 * audioPayloadSampleRate)) << c.name;
        }
    }
}
