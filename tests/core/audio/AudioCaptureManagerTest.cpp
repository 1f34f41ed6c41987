/*
 * Runs the capture manager against a real PulseAudio-style server and checks which devices it
 * opens, what each source delivers and how failures are reported. The device tests share a fixture
 * that loads private sinks and a private microphone for each test. Speech is played into one of
 * those sinks, and the capture thread hands the samples to a recorder that the test thread reads
 * through a lock. The final test needs no server, because it gives the manager its own library
 * loader.
 */
#include "support/TestSession.h"
#include "core/audio/AudioCaptureManager.h"

#include "core/audio/SpeechFixture.h"
#include "core/audio/VoiceActivitySegmenter.h"
#include "core/transcription/TranscriptionEngine.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace orvella::core;
using namespace orvella::testing;

namespace {

// Collects what the capture thread delivers, per source.
struct Recorder
{
    // Guards the buffers and the flag while the capture thread appends and the test thread copies.
    QMutex mutex;
    // Index 0 holds the microphone and index 1 the system audio.
    std::vector<float> audio[2];
    // Once false it stays false, so a single gap anywhere in either source is still visible at the
    // end.
    bool contiguous = true;

    // The callback keeps a pointer to this recorder. Attach before start, so that counting begins
    // with the first block.
    void attach(AudioCaptureManager &manager)
    {
        manager.onAudio = [this](AudioSource source, qint64 first, std::span<const float> samples) {
            QMutexLocker lock(&mutex);
            auto &buffer = audio[source == AudioSource::microphone ? 0 : 1];
            // A block must begin where the source's previous one ended. After two blocks of 480
            // samples the next has to start at 960; a gap or an overlap clears the flag.
            contiguous = contiguous && first == qint64(buffer.size());
            buffer.insert(buffer.end(), samples.begin(), samples.end());
        };
    }
    // Returns a copy and leaves the buffer as it is, so a later call gives the whole recording
    // again from its start.
    std::vector<float> take(AudioSource source)
    {
        QMutexLocker lock(&mutex);
        return audio[source == AudioSource::microphone ? 0 : 1];
    }
};

// Gives the highest RMS among consecutive whole windows, so a short sound is not averaged away by
// the silence around it. A remainder shorter than a window is ignored, and an empty recording
// gives 0.
double peakLevel(const std::vector<float> &samples)
{
    double peak = 0;
    for (size_t i = 0; i + VoiceActivitySegmenter::kWindowSamples <= samples.size(); i += VoiceActivitySegmenter::kWindowSamples)
        peak = std::max(peak, VoiceActivitySegmenter::rootMeanSquare(
                                  std::span<const float>(samples.data() + i, VoiceActivitySegmenter::kWindowSamples)));
    return peak;
}

class AudioCaptureManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!soundServerAvailable())
            ORVELLA_MISSING_SERVICE() << "no sound server: run inside scripts/test-session.sh";
        m_devices = std::make_unique<PrivateAudioDevices>();
        // A module that fails to load leaves an empty id in the device list, which makes the
        // devices invalid; going on would test names that do not exist.
        ASSERT_TRUE(m_devices->isValid());
    }

    // Names the private devices, so capture does not depend on the session's defaults. System
    // audio is chosen by its sink, not by the sink's monitor source.
    AudioCaptureOptions privateOptions() const
    {
        AudioCaptureOptions options;
        options.microphoneSourceName = m_devices->micSource;
        options.systemAudioSinkName = m_devices->speakerSink;
        return options;
    }

    // Created in SetUp rather than with the fixture, so no module is loaded before the server has
    // been checked. Its destructor unloads the modules.
    std::unique_ptr<PrivateAudioDevices> m_devices;
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(AudioCaptureManagerTest, DefaultsAreTheDefaultSourceAndTheMonitorOfTheDefaultSink)
{
    // pactl ends its answer with a newline, which would break the comparison with the device name
    // if it were not trimmed.
    const QString defaultSource = QString::fromUtf8(runCommand("pactl", {"get-default-source"})).trimmed();
    const QString defaultSink = QString::fromUtf8(runCommand("pactl", {"get-default-sink"})).trimmed();
    // With an empty sink name the expected device below would be just ".monitor".
    ASSERT_FALSE(defaultSink.isEmpty());

    AudioCaptureManager manager;
    manager.start();
    EXPECT_EQ(manager.deviceName(AudioSource::microphone), defaultSource);
    EXPECT_EQ(manager.deviceName(AudioSource::systemAudio), defaultSink + QStringLiteral(".monitor"));
    EXPECT_FALSE(manager.captureWarning().has_value());
    manager.stop();
    EXPECT_FALSE(manager.isCapturing());
}

TEST_F(AudioCaptureManagerTest, EachSourceIsItsOwnStreamAndCapturedSpeechIsRecognised)
{
    const QString wav = m_dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(makeSpeechWav(wav, QStringLiteral("one two three four five six")));

    // The recorder outlives the manager: the capture thread calls into it until the manager stops.
    Recorder recorder;
    AudioCaptureManager manager;
    recorder.attach(manager);
    manager.start(privateOptions());
    ASSERT_TRUE(manager.isCapturing(AudioSource::microphone));
    ASSERT_TRUE(manager.isCapturing(AudioSource::systemAudio));

    // The private microphone is remapped from this sink's monitor, so what is played here is heard
    // as microphone input. The call returns after playback; the wait that follows gives the last
    // samples time to arrive.
    ASSERT_TRUE(PrivateAudioDevices::play(m_devices->micFeedSink, wav));
    QTest::qWait(600);
    const std::vector<float> microphone = recorder.take(AudioSource::microphone);
    // Copied before anything is played into the speakers, so any speech found here must have
    // leaked from the microphone side.
    const std::vector<float> system = recorder.take(AudioSource::systemAudio);
    EXPECT_GT(peakLevel(microphone), 0.02) << "speech played into the microphone arrives there";
    EXPECT_LT(peakLevel(system), 0.001) << "and not in the system audio";

    ASSERT_TRUE(PrivateAudioDevices::play(m_devices->speakerSink, wav));
    QTest::qWait(600);
    // Stopping ends the callbacks, which is why the contiguous flag can be read below without the
    // lock.
    manager.stop();
    // This recording also includes the first playback, but that part was just found silent, so the
    // level comes from the second one.
    EXPECT_GT(peakLevel(recorder.take(AudioSource::systemAudio)), 0.02);
    EXPECT_TRUE(recorder.contiguous);
    EXPECT_FALSE(manager.captureWarning().has_value());

    // The microphone's capture, cut by voice activity and decoded. (An idle test sink delivers
    // no samples, so the capture holds just the speech: one segment.)
    VoiceActivitySegmenter segmenter(AudioSource::microphone, VoiceActivitySettings::fromConfiguration(0.01, 15));
    // Segments already closed come from process. Speech near the end of the capture may still be
    // open, and flush hands that over.
    auto segments = segmenter.process(microphone);
    for (auto &segment : segmenter.flush())
        segments.push_back(std::move(segment));
    // Six words at 140 words per minute last about 2.6 seconds, far below the 15 second maximum,
    // so the length limit cannot split them.
    ASSERT_EQ(segments.size(), 1u);
    TranscriptionEngine engine;
    const TranscriptEntry entry = engine.transcribe(segments.front());
    EXPECT_EQ(entry.source, AudioSource::microphone);
    const QStringList words = entry.text.split(QLatin1Char(' '));
    // Counts each expected word once at most, and only as an exact, lower-case list entry. Four of
    // six are enough, which tolerates small recognition errors.
    int recognised = 0;
    for (const char *expected : {"one", "two", "three", "four", "five", "six"})
        recognised += words.contains(QLatin1String(expected)) ? 1 : 0;
    EXPECT_GE(recognised, 4) << entry.text.toStdString();
}

TEST_F(AudioCaptureManagerTest, MissingSourcesBecomeWarningsNeverAnotherDevice)
{
    struct Case
    {
        const char *name;
        QString microphone;
        QString sink;
        AudioCaptureError::Kind warning;
        // The source whose device is usable in this case; the loop derives the failed one from it.
        AudioSource stillCapturing;
    };
    // The second case names a device that exists, the speakers' own monitor. It must still be
    // refused, since it would record system audio as the microphone.
    const std::vector<Case> cases = {
        {"sink without monitor", m_devices->micSource, QStringLiteral("orvella_no_such_sink"),
         AudioCaptureError::Kind::systemAudioUnavailable, AudioSource::microphone},
        {"microphone that is a monitor", m_devices->speakerSink + QStringLiteral(".monitor"), m_devices->speakerSink,
         AudioCaptureError::Kind::microphoneUnavailable, AudioSource::systemAudio},
        {"missing microphone", QStringLiteral("orvella_no_such_source"), m_devices->speakerSink,
         AudioCaptureError::Kind::microphoneUnavailable, AudioSource::systemAudio},
    };
    for (const auto &c : cases) {
        AudioCaptureManager manager;
        std::vector<std::optional<AudioCaptureError>> warnings;
        // Set before start, because the warning is expected by the time start returns.
        manager.onCaptureWarning = [&](const std::optional<AudioCaptureError> &warning) { warnings.push_back(warning); };
        AudioCaptureOptions options;
        options.microphoneSourceName = c.microphone;
        options.systemAudioSinkName = c.sink;
        manager.start(options);
        // Exactly one warning is expected, and the check also protects the front() calls below.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        ASSERT_TRUE(warnings.front().has_value());
        EXPECT_EQ(warnings.front()->kind(), c.warning) << c.name;
        EXPECT_FALSE(warnings.front()->localizedDescription().isEmpty());
        EXPECT_EQ(manager.captureWarning(), warnings.front());
        EXPECT_TRUE(manager.isCapturing(c.stillCapturing)) << c.name;
        const AudioSource other = c.stillCapturing == AudioSource::microphone ? AudioSource::systemAudio : AudioSource::microphone;
        EXPECT_FALSE(manager.isCapturing(other)) << c.name;
        // An empty name shows that no substitute device was opened for the failed source.
        EXPECT_TRUE(manager.deviceName(other).isEmpty()) << c.name;
    }

    // With one usable source start only warns; with none it has to throw, and the microphone's
    // error is the one reported.
    AudioCaptureManager nothing;
    AudioCaptureOptions options;
    options.microphoneSourceName = QStringLiteral("orvella_no_such_source");
    options.systemAudioSinkName = QStringLiteral("orvella_no_such_sink");
    try {
        nothing.start(options);
        ADD_FAILURE() << "capture started without any source";
    } catch (const AudioCaptureError &error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::microphoneUnavailable);
    }
    EXPECT_FALSE(nothing.isCapturing());
}

TEST_F(AudioCaptureManagerTest, ADeviceThatDisappearsIsReportedAndTheOtherSourceGoesOn)
{
    // The recorder outlives the manager: the capture thread calls into it until the manager stops.
    Recorder recorder;
    AudioCaptureManager manager;
    recorder.attach(manager);
    // Created before start so that it is listening when the device goes away.
    QSignalSpy changed(&manager, &AudioCaptureManager::captureWarningChanged);
    manager.start(privateOptions());
    ASSERT_TRUE(manager.isCapturing(AudioSource::microphone));
    QTest::qWait(300);

    // Removes only the remapped microphone; the speakers stay loaded, so the other stream keeps
    // its device.
    PrivateAudioDevices::unload(m_devices->micModule);
    // The loss is reported asynchronously. This runs the event loop until the signal comes, or
    // fails after five seconds.
    ASSERT_TRUE(changed.wait(5000));
    ASSERT_TRUE(manager.captureWarning().has_value());
    EXPECT_EQ(manager.captureWarning()->kind(), AudioCaptureError::Kind::deviceLost);
    EXPECT_EQ(manager.captureWarning()->source(), AudioSource::microphone);
    EXPECT_FALSE(manager.isCapturing(AudioSource::microphone));
    EXPECT_TRUE(manager.isCapturing(AudioSource::systemAudio));

    // Nothing was played into the private speakers before this point, so the level measured below
    // comes from audio captured after the loss.
    const QString wav = m_dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(makeSpeechWav(wav, QStringLiteral("still here")));
    ASSERT_TRUE(PrivateAudioDevices::play(m_devices->speakerSink, wav));
    QTest::qWait(300);
    EXPECT_GT(peakLevel(recorder.take(AudioSource::systemAudio)), 0.02) << "system audio keeps recording";
}

TEST(AudioCaptureManagerLibraryTest, AMissingSoundServerLibraryFailsTheStartWithTheReason)
{
    int loads = 0;
    AudioCaptureManager manager([&loads]() -> const orvella::PulseAudioClient & {
        // Counted before the load, so a failed attempt is counted too.
        ++loads;
        // A static local whose initialiser throws stays uninitialised, so the next call runs the
        // load again.
        static std::unique_ptr<const orvella::PulseAudioClient> never =
            orvella::PulseAudioClient::load(QStringLiteral("libpulse-orvella-missing.so.0"));
        return *never;
    });
    // Building the manager loads nothing; each start tries again.
    EXPECT_EQ(loads, 0);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            manager.start();
            ADD_FAILURE() << "capture started without the sound server's library";
        } catch (const AudioCaptureError &error) {
            EXPECT_EQ(error.kind(), AudioCaptureError::Kind::audioServerUnavailable);
            EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("libpulse-orvella-missing.so.0")))
                << error.localizedDescription().toStdString();
            EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("could not be loaded")));
        }
        // The second start must ask the loader again instead of remembering the first failure.
        EXPECT_EQ(loads, attempt);
        EXPECT_FALSE(manager.isCapturing());
    }
    // Stopping has to be accepted even though no start succeeded.
    manager.stop();
}
