/*
 * Checks the playback engine with generated 16000 Hz mono float audio, first without a sound
 * device and then, in the fixture cases, by playing it. The cases without a device look at the
 * prepared WAV bytes, the limits on position, volume and rate, and the order in which the handlers
 * fire. The device cases keep the event loop running while they compare the engine's clock with
 * real time. The case about loading the output module depends on process-wide state, so it skips
 * itself once playback has been asked for in the same process.
 */
#include "support/TestSession.h"
#include "core/playback/AudioOutputBackend.h"
#include "core/playback/AudioPlaybackEngine.h"
#include "platform/AudioPlaybackProviding.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>

#include <cmath>

namespace orvella::test {
namespace {

using core::AudioPlaybackEngine;

// Returns a quiet sine of count 32-bit floats. At the engine's 16000 samples per second,
// samples(16000 * 3) lasts three seconds and samples(4000) a quarter of one.
QByteArray samples(int count)
{
    QByteArray pcm(count * 4, Qt::Uninitialized);
    auto *data = reinterpret_cast<float *>(pcm.data());
    for (int i = 0; i < count; ++i)
        data[i] = 0.25f * std::sin(float(i) * 0.05f);
    return pcm;
}

// Waits while still handling events. A plain sleep would block this thread's event loop and hold
// back whatever is delivered through it.
void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(AudioPlaybackEngineTest, PreparedAudioIsAFloatWavOfTheSamples)
{
    // The input is 4003 bytes long: 1000 samples of four bytes and three left over. The WAV must
    // hold 4000 bytes of data after its 44-byte header.
    const QByteArray pcm = samples(1000) + QByteArray(3, '\x7f'); // spare bytes are no sample
    const QByteArray wav = AudioPlaybackEngine::prepareAudio(pcm);
    ASSERT_EQ(wav.size(), 44 + 4000);
    EXPECT_TRUE(wav.startsWith("RIFF"));
    // The RIFF length leaves out its own first eight bytes: 44 + 4000 - 8 = 4036.
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), 4036u);
    EXPECT_EQ(wav.mid(8, 8), QByteArray("WAVEfmt "));
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 20), 3) << "IEEE float";
    // One channel; the 16000 samples per second and the 4000 data bytes follow in their own header
    // fields.
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 22), 1);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 24), 16000u);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), 4000u);
    EXPECT_TRUE(wav.mid(44) == pcm.left(4000));

    AudioPlaybackEngine engine;
    engine.loadPreparedAudio(wav);
    EXPECT_DOUBLE_EQ(engine.duration(), 1000.0 / 16000.0);

    // Each entry fails for another reason: no bytes, a lone tag, samples without a header, a wrong
    // format tag, and a data length beyond the end. The good WAV loaded before lets the last check
    // see that a refusal changes nothing.
    for (const QByteArray &bad : {QByteArray(), QByteArray("RIFF"), pcm, [&] {
             QByteArray pcm16 = wav;
             // Tag 1 means integer PCM, while the samples are floats, which need tag 3.
             qToLittleEndian<quint16>(1, pcm16.data() + 20);
             return pcm16;
         }(),
                                  [&] {
                                      QByteArray claimsMore = wav;
                                      // The header now promises 8000 bytes although 4000 follow.
                                      qToLittleEndian<quint32>(8000, claimsMore.data() + 40);
                                      return claimsMore;
                                  }()}) {
        EXPECT_THROW(engine.loadPreparedAudio(bad), AudioPlaybackError);
    }
    EXPECT_DOUBLE_EQ(engine.duration(), 1000.0 / 16000.0) << "refused data leaves the loaded audio";
}

// Looks for the library's name among the files mapped into this process, as Linux lists them. A
// list that cannot be opened also gives false.
bool mapped(const char *library)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

TEST(AudioPlaybackEngineTest, SoundOutputIsLoadedOnlyWhenPlaybackIsFirstAskedFor)
{
    // Whether the output is loaded is a fact about the process, not about one engine, so the state
    // before the first request can't be brought back here.
    if (core::isAudioOutputBackendLoaded())
        ORVELLA_SKIP_NOT_APPLICABLE() << "an earlier test of this process asked for playback";
    ASSERT_FALSE(mapped("libQt6Multimedia"));
    {
        // Loading, preparing and moving through audio need no sound output.
        AudioPlaybackEngine engine;
        engine.loadAudio(samples(16000));
        engine.seek(0.5);
        engine.setPlaybackRate(2);
        engine.stop();
        EXPECT_DOUBLE_EQ(engine.currentTime(), 0);
    }
    EXPECT_FALSE(mapped("libQt6Multimedia"));
    EXPECT_FALSE(core::isAudioOutputBackendLoaded());

    // The answer is dropped on purpose: asking is what loads the module, and the checks below
    // don't depend on a device being found.
    AudioPlaybackEngine::hasOutputDevice();
    EXPECT_TRUE(core::isAudioOutputBackendLoaded()) << "the module beside the program is loaded on demand";
    EXPECT_TRUE(mapped("liborvella_playback_output"));
    EXPECT_TRUE(mapped("libQt6Multimedia"));
}

TEST(AudioPlaybackEngineTest, SharedSamplesArePreparedAndPlayedWithoutACopy)
{
    const core::SampleBuffer pcm = core::SampleBuffer::fromPcm(samples(16000 * 3));
    const AudioPlaybackEngine::PreparedAudio prepared = AudioPlaybackEngine::prepareAudio(pcm);
    // Compares the storage, not the contents, because a copy would hold equal samples and go
    // unnoticed.
    EXPECT_TRUE(prepared.samples().sharesStorageWith(pcm));
    EXPECT_DOUBLE_EQ(prepared.duration(), 3.0);

    AudioPlaybackEngine engine;
    engine.loadPreparedAudio(prepared);
    EXPECT_DOUBLE_EQ(engine.duration(), 3.0);
    // 2.5 seconds lies inside the three-second audio but beyond the two-second audio loaded next,
    // so the position must fall back to 0.
    engine.seek(2.5);
    engine.loadAudio(core::SampleBuffer::fromPcm(samples(16000 * 2)));
    EXPECT_DOUBLE_EQ(engine.duration(), 2.0);
    EXPECT_DOUBLE_EQ(engine.currentTime(), 0.0) << "a position beyond the new audio is not kept";
    engine.seek(1.25);
    engine.loadAudio(pcm);
    EXPECT_DOUBLE_EQ(engine.currentTime(), 1.25) << "a position inside the new audio is kept";
}

TEST(AudioPlaybackEngineTest, EverySeekAndSkipReportsAJumpBeforeItsTick)
{
    AudioPlaybackEngine engine;
    engine.loadAudio(samples(16000 * 10));
    QStringList events;
    engine.positionResetHandler = [&] { events.append(QStringLiteral("jump")); };
    engine.timeTickHandler = [&](double t) { events.append(QString::number(t)); };
    engine.seek(6);
    engine.skip(-4);
    // Skipping by NaN adds no event, and stop adds a jump without a tick. That is why the expected
    // list ends with a single jump.
    engine.skip(std::nan(""));
    engine.stop();
    EXPECT_EQ(events, (QStringList{QStringLiteral("jump"), QStringLiteral("6"), QStringLiteral("jump"), QStringLiteral("2"),
                                   QStringLiteral("jump")}));
}

TEST(AudioPlaybackEngineTest, SeekAndSkipStayInsideTheAudio)
{
    AudioPlaybackEngine engine;
    engine.loadAudio(samples(16000 * 10));
    std::vector<double> ticks;
    engine.timeTickHandler = [&](double t) { ticks.push_back(t); };
    struct Case
    {
        // True takes the argument as a position, false as a distance from the current position.
        bool isSeek;
        double argument;
        double expected;
    };
    // The cases share one engine, so each skip starts where the case before it ended: 4 + 5 gives
    // 9, 9 + 30 is held at 10, and 10 - 30 at 0. Reordering them changes the expected values.
    for (const Case &c : {Case{true, 4.0, 4.0}, Case{false, 5.0, 9.0}, Case{false, 30.0, 10.0}, Case{false, -30.0, 0.0},
                          Case{true, -2.0, 0.0}, Case{true, 12.5, 10.0}, Case{true, 2.5, 2.5}, Case{true, NAN, 2.5}}) {
        c.isSeek ? engine.seek(c.argument) : engine.skip(c.argument);
        EXPECT_NEAR(engine.currentTime(), c.expected, 1e-6) << c.isSeek << " " << c.argument;
    }
    // Eight cases give seven ticks, since the NaN seek reports nothing. Seeking to -2 while
    // already at 0 still counts as a move.
    EXPECT_EQ(ticks.size(), 7u) << "each move reports the new time";

    int resets = 0;
    engine.positionResetHandler = [&] { ++resets; };
    engine.stop();
    EXPECT_EQ(engine.currentTime(), 0.0);
    EXPECT_EQ(resets, 1);

    engine.setVolume(3.0f);
    EXPECT_FLOAT_EQ(engine.volume(), 1.0f);
    // A rate of 0 is raised to 0.25, as the volume of 3 above is lowered to 1.
    engine.setPlaybackRate(0.0f);
    EXPECT_FLOAT_EQ(engine.playbackRate(), 0.25f);
    engine.setPlaybackRate(1.5f);
    EXPECT_FLOAT_EQ(engine.playbackRate(), 1.5f);
}

class AudioPlaybackEngineDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Asking for a device loads the output module, so a device case that runs first in a
        // process makes the loading case above skip.
        if (!AudioPlaybackEngine::hasOutputDevice())
            ORVELLA_MISSING_SERVICE() << "no audio output (the test session's sound server provides one)";
    }
};

TEST_F(AudioPlaybackEngineDeviceTest, PlaysPausesAtRateAndHaltsAtOnce)
{
    AudioPlaybackEngine engine;
    engine.loadAudio(samples(16000 * 20));
    std::vector<double> ticks;
    engine.timeTickHandler = [&](double t) { ticks.push_back(t); };
    // The position where the current playback began. With 5 here, advanceOver starts measuring
    // once the clock has reached 5.5, which leaves the start-up delay out of the result.
    double startOffset = 0;

    // The output needs a moment to start; then the clock follows the audio heard. Returns the
    // audio heard per second of the time actually spent between the two readings.
    auto advanceOver = [&](int milliseconds) {
        QElapsedTimer started;
        started.start();
        // A sound server may hold a second or two of audio before it starts to play.
        while (engine.currentTime() < 0.5 + startOffset && started.elapsed() < 8000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QElapsedTimer spent;
        spent.start();
        const double from = engine.currentTime();
        spin(milliseconds);
        const double to = engine.currentTime();
        // One second of audio over 1000 ms gives 1.0, and two seconds give 2.0. The measured time
        // is used because spin may overrun, and the minimum of 1 rules out a division by zero.
        return (to - from) * 1000.0 / double(std::max<qint64>(spent.elapsed(), 1));
    };
    engine.play();
    ASSERT_TRUE(engine.isPlaying());
    const double firstNormalRate = advanceOver(1000);
    EXPECT_GT(firstNormalRate, 0.6);
    EXPECT_LT(firstNormalRate, 1.5);
    EXPECT_GE(ticks.size(), 5u);
    // Has to come before measureAt, whose seeks may go back from 5 seconds to 1 and put the ticks
    // out of order.
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));

    engine.pause();
    EXPECT_FALSE(engine.isPlaying());
    const double paused = engine.currentTime();
    spin(300);
    EXPECT_DOUBLE_EQ(engine.currentTime(), paused) << "a paused engine keeps its place";

    // Twice the rate covers about twice the audio in the same time. A starved machine may starve
    // the sound server too (it then plays less than the time spent), so a pair of measurements
    // out of bounds is taken again, up to three times; a rate that is not applied fails every one.
    // One measurement: from `from` seconds of the audio, at `rate`.
    auto measureAt = [&](double from, float rate) {
        engine.pause();
        engine.seek(from);
        // Must follow the seek: with the old offset of 0, a clock already at 5 would pass for
        // started output, and the start-up delay would be measured too.
        startOffset = from;
        engine.setPlaybackRate(rate);
        engine.play();
        return advanceOver(1000);
    };
    // The first attempt reuses the normal rate measured above, so that rate is measured again
    // after a failed pair alone.
    double atNormalRate = firstNormalRate, atDoubleRate = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            atNormalRate = measureAt(1.0, 1.0f);
        atDoubleRate = measureAt(5.0, 2.0f);
        // With a normal rate of 1.0 the double rate must lie between 1.5 and 2.5. A rate that was
        // not applied stays near 1.0.
        if (atDoubleRate > atNormalRate * 1.5 && atDoubleRate < atNormalRate * 2.5)
            break;
    }
    EXPECT_GT(atDoubleRate, atNormalRate * 1.5) << atDoubleRate << " vs " << atNormalRate;
    EXPECT_LT(atDoubleRate, atNormalRate * 2.5) << atDoubleRate << " vs " << atNormalRate;

    // Called while the last measurement is still playing, so a clock that ran on would show in the
    // next 200 ms.
    engine.haltForUserFacingWindowClose();
    EXPECT_FALSE(engine.isPlaying());
    const double halted = engine.currentTime();
    spin(200);
    EXPECT_DOUBLE_EQ(engine.currentTime(), halted);
}

TEST_F(AudioPlaybackEngineDeviceTest, TheEndOfTheAudioStopsAndReturnsToTheStart)
{
    AudioPlaybackEngine engine;
    engine.loadAudio(samples(16000 / 4));
    int resets = 0;
    engine.positionResetHandler = [&] { ++resets; };
    engine.play();
    QElapsedTimer timer;
    timer.start();
    // The time limit turns an end that is never noticed into a failed check instead of an endless
    // loop.
    while (engine.isPlaying() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(engine.currentTime(), 0.0);
}

} // namespace
} // namespace orvella::test
