// A recording through the real engine on the test session's sound server: two synthetic voices
// take turns on the system audio while a third speaks into the microphone. Once the session is
// saved the application state hears of its speakers, per source, and then of the offer for the
// background speaker pass.
#include "support/TestSession.h"
#include "LibraryBootstrapFixture.h"
#include "../core/audio/SpeechFixture.h"
#include "../core/speakers/VoiceFixture.h"

#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/models/WhisperModel.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "platform/NotificationCenter.h"
#include "support/FakeNotificationService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

using namespace orvella;

namespace {

// Waits by running the event loop of the calling thread, since the state's work and its coroutines
// need it to go on. The limit is in milliseconds. A condition that is never true turns this into a
// plain pause during which events are still handled.
bool runAnalysisUntil(const std::function<bool()> &condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition met in the very last round of events still counts as
    // success.
    return condition();
}

// Writes mono 16-bit PCM at 16000 Hz behind a 44-byte header. Numbers are copied in the host's
// byte order, which has to be little-endian for WAV. False means the file could not be opened or
// took fewer bytes than given.
bool writeWav(const QString &path, const std::vector<float> &samples)
{
    QByteArray data;
    data.reserve(qsizetype(samples.size() * 2));
    for (float sample : samples) {
        // Without the clamp a sample of 1.2 would become 39320, beyond the 32767 a qint16 holds.
        // Full scale maps to 32767 and -32767.
        const qint16 value = qint16(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
        data.append(reinterpret_cast<const char *>(&value), 2);
    }
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
    // 36 is what follows the size field apart from the samples: 4 for WAVE, 24 for the fmt chunk,
    // 8 for the data chunk's head. 32000 is the bytes per second, 16000 samples of 2 bytes. 8000
    // samples thus give a data size of 16000 and a RIFF size of 16036.
    QByteArray wav = "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(16000)
                     + le32(32000) + le16(2) + le16(16) + "data" + le32(quint32(data.size())) + data;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

// Sentences of the given voices one after another, a clear pause between them.
std::vector<float> turns(const QList<QPair<QString, int>> &spoken)
{
    // Half a second of silence at 16000 Hz leads in, and a full second follows each sentence, the
    // last one included.
    std::vector<float> all(8000, 0.0f);
    for (const auto &[voice, text] : spoken) {
        const std::vector<float> speech = orvella::testing::synthesiseVoice(voice, orvella::testing::evaluationTexts().at(text));
        all.insert(all.end(), speech.begin(), speech.end());
        all.insert(all.end(), 16000, 0.0f);
    }
    return all;
}

} // namespace

TEST(AppStateSpeakerAnalysisTest, ASavedRecordingReportsItsSpeakersPerSourceThenOffersItsSession)
{
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    if (!orvella::testing::canSynthesiseVoices() || !orvella::testing::hasCommand(QStringLiteral("paplay")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng, sox and paplay are needed";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";

    // Declared before the capture and the state, so the devices are still there while those are
    // torn down.
    orvella::testing::PrivateAudioDevices devices;
    ASSERT_TRUE(devices.isValid());
    QTemporaryDir folder;
    const QString systemWav = folder.filePath(QStringLiteral("system.wav"));
    const QString microphoneWav = folder.filePath(QStringLiteral("microphone.wav"));
    // The two system voices alternate, so each has to be recognised again after the other has
    // spoken. Every turn has a text of its own.
    ASSERT_TRUE(writeWav(systemWav, turns({{QStringLiteral("en+m3"), 0}, {QStringLiteral("en+f2"), 1},
                                           {QStringLiteral("en+m3"), 2}, {QStringLiteral("en+f2"), 3}})));
    ASSERT_TRUE(writeWav(microphoneWav, turns({{QStringLiteral("en-us+m7"), 4}, {QStringLiteral("en-us+m7"), 5}})));

    test::LibraryFolder library;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
    NotificationCenter center;
    AppState::Environment environment;
    environment.speakerServices = library.makeServices();
    // Shares the security manager of the speaker services, and is built before the environment is
    // moved into the state.
    auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
    auto capture = std::make_shared<core::SoundServerAudioCapture>(devices.micSource, devices.speakerSink);
    auto engine = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), capture, transcripts);
    // The test keeps its own pointer to the engine to look at its speaker matching later.
    environment.streamingService = engine;
    environment.notificationService = std::make_shared<test::FakeNotificationService>();
    environment.notificationCenter = &center;
    environment.configurationManager = &configuration;
    AppState state(std::move(environment));

    QStringList events;
    std::optional<core::SessionSpeakerBundle> reported;
    std::optional<QPair<QString, double>> offered;
    AppState::SpeakerIdentificationHooks hooks;
    // Neither this hook nor the offer awaits anything, so the order in events is the order in
    // which the state called them.
    hooks.handleSessionEndWithSpeakers = [&](core::SessionSpeakerBundle bundle, bool requiresOwnership) -> QCoro::Task<> {
        EXPECT_FALSE(requiresOwnership);
        events << QStringLiteral("speakers");
        reported = std::move(bundle);
        co_return;
    };
    hooks.canRefineSpeakers = [] { return true; };
    hooks.offerForRefinement = [&](QString sessionId, double duration) -> QCoro::Task<bool> {
        events << QStringLiteral("offer");
        offered = qMakePair(sessionId, duration);
        co_return true;
    };
    state.speakerIdentification = hooks;

    ASSERT_TRUE(runAnalysisUntil([&] { return state.libraryIsReady(); }, 20000));
    // The opened library brings the voice matching to the engine.
    ASSERT_TRUE(state.speakerMatchingService());
    EXPECT_EQ(engine->speakerMatchingService(), state.speakerMatchingService());

    state.startSession(true);
    // An error ends the wait too, so a failed start shows its message at once instead of after 20
    // seconds.
    ASSERT_TRUE(runAnalysisUntil([&] { return state.serviceState().isRunning() || state.serviceState().isError(); }, 20000));
    ASSERT_TRUE(state.serviceState().isRunning()) << state.serviceState().errorMessage().toStdString();
    // Taken while the session runs, to compare with the ids both hooks receive after the pause.
    const std::optional<QString> sessionId = state.currentSessionId();
    ASSERT_TRUE(sessionId);

    QProcess systemPlayer, microphonePlayer;
    // Both players run at the same time, so speech on the two sources overlaps and must still be
    // kept apart.
    systemPlayer.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + devices.speakerSink, systemWav});
    microphonePlayer.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + devices.micFeedSink, microphoneWav});
    ASSERT_TRUE(runAnalysisUntil([&] { return systemPlayer.state() == QProcess::NotRunning && microphonePlayer.state() == QProcess::NotRunning; },
                         90000));
    runAnalysisUntil([] { return false; }, 1500); // the pause that ends the last utterances
    EXPECT_TRUE(events.isEmpty()) << "nothing is reported before the session is saved";
    state.pauseSession();
    ASSERT_TRUE(runAnalysisUntil([&] { return events.contains(QStringLiteral("offer")); }, 90000));
    // Leaves time for a surplus report or offer to arrive, which the exact comparison of events
    // would then catch.
    runAnalysisUntil([] { return false; }, 300);

    EXPECT_EQ(events, (QStringList{QStringLiteral("speakers"), QStringLiteral("offer")}));
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->sessionId, *sessionId);
    EXPECT_TRUE(reported->analyzedDuringRecording);
    int onSystemAudio = 0, onMicrophone = 0;
    for (const core::SpeakerSessionData &speaker : reported->speakerData) {
        onSystemAudio += speaker.source == core::AudioSource::systemAudio ? 1 : 0;
        onMicrophone += speaker.source == core::AudioSource::microphone ? 1 : 0;
        EXPECT_EQ(speaker.embeddingModelIdentifier, core::SpeakerEmbeddingExtractor::identifier());
        // Each voice speaks two sentences, and their speech has to add up under one speaker.
        EXPECT_GE(speaker.totalSpeechDuration, 5.0);
        EXPECT_FALSE(speaker.knownSpeakerMatch) << "no voice is stored yet";
    }
    // Six turns make three speakers: four system turns fold into two voices, two microphone turns
    // into one.
    EXPECT_EQ(reported->speakerCount(), 3);
    EXPECT_EQ(onSystemAudio, 2);
    EXPECT_EQ(onMicrophone, 1);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->first, *sessionId);
    // The system file holds 4.5 seconds of silence and the wait after playback adds 1.5, so the
    // sentences have to supply the other 14.
    EXPECT_GT(offered->second, 20.0) << "the recording's duration";
}
