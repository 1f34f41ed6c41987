// The application state records with a Whisper model: the real recording engine captures from
// the test session's sound server, the generated Whisper model transcribes, and the session
// lands in an encrypted library in a temporary folder.
#include "support/PendingWorkDrain.h"
#include "support/TestSession.h"
#include "LibraryBootstrapFixture.h"
#include "../core/audio/SpeechFixture.h"

#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIndex.h"
#include "core/models/WhisperModel.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SessionServiceProtocol.h"
#include "support/AwaitTask.h"
#include "support/GeneratedWhisperModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QRegularExpression>

using namespace orvella;
using namespace orvella::testing;

namespace {

// Runs one recording from end to end: synthesized speech is played into a private microphone, the
// engine captures and transcribes it, and the entries are read back from the library. The helper
// keeps the Qt event loop turning while it waits, since the test and the application state share
// this thread. It checks its condition once more after the deadline, so a change made in the last
// pass still counts. The steps are strictly ordered: library ready, session running, speech
// played, session paused, engine empty, entries loaded.
bool runRecordingUntil(const std::function<bool()> &condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

} // namespace

TEST(AppStateWhisperRecordingTest, ARecordingWithTheGeneratedWhisperModelFilesItsEntries)
{
    test::DrainPendingWorkAtEnd drain; // first: it goes last
    // The session bus, the sound server and the command line tools are checked before anything is
    // created, so a machine without them reports what is missing rather than a failed recording.
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    if (!soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")) || !hasCommand(QStringLiteral("paplay")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng, sox and paplay are needed to make and play speech";
    test::GeneratedWhisperCatalog catalog;
    ASSERT_TRUE(catalog.isValid());
    PrivateAudioDevices devices;
    ASSERT_TRUE(devices.isValid());
    QTemporaryDir speech;
    const QString wav = speech.filePath(QStringLiteral("speech.wav"));
    // The speech is rendered to a file before the session starts, so synthesis time does not
    // become part of the recording.
    ASSERT_TRUE(makeSpeechWav(wav, QStringLiteral("good morning everyone, this is the weekly meeting")));

    test::LibraryFolder library;
    // What the application state left running ends before the library (its keys) goes.
    test::DrainPendingWorkAtEnd drainBeforeTheLibraryGoes;
    // The keyring gets a random key before the services are made from this library.
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir configFolder;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
    // The settings are copied, edited and written back before the engine and the state are built,
    // because the engine receives the configuration in its constructor.
    core::OrvellaConfiguration settings = configuration.configuration();
    settings.general.selectedModel = test::GeneratedWhisperCatalog::identifier();
    // With system audio off, the microphone is the one source expected, which the check on each
    // entry's source relies on.
    settings.captureSystemAudio = false;
    configuration.updateConfiguration(settings);
    NotificationCenter center;

    AppState::Environment environment;
    environment.speakerServices = library.makeServices();
    // The transcript manager uses the security manager of the same services the state receives, so
    // what the engine writes and what the state reads go through one set of keys.
    auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
    auto capture = std::make_shared<core::SoundServerAudioCapture>(devices.micSource, devices.speakerSink);
    // The engine stays in a local shared pointer because the environment is moved into the state,
    // and the test still has to ask the engine whether it has finished.
    auto engine = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), capture, transcripts);
    environment.streamingService = engine;
    environment.notificationCenter = &center;
    environment.configurationManager = &configuration;
    AppState state(std::move(environment));
    ASSERT_TRUE(runRecordingUntil([&] { return state.libraryIsReady(); }, 20000));
    ASSERT_EQ(state.configuration().general.selectedModel, test::GeneratedWhisperCatalog::identifier());

    state.startSession(true);
    // An error also ends the wait, so a failed start shows its message at once instead of using up
    // the 30 seconds. The next assertion tells the two outcomes apart.
    ASSERT_TRUE(runRecordingUntil([&] { return state.serviceState().isRunning() || state.serviceState().isError(); }, 30000));
    ASSERT_TRUE(state.serviceState().isRunning()) << state.serviceState().errorMessage().toStdString();
    // The identifier is taken while the session runs, as it is needed after the pause to load the
    // entries.
    const std::optional<QString> sessionId = state.currentSessionId();
    ASSERT_TRUE(sessionId.has_value());
    EXPECT_THROW(core::WhisperModel(test::GeneratedWhisperCatalog::identifier()).deleteModel(), core::ModelDownloadError)
        << "the model a recording uses is not deleted under it";

    // A condition that is never true turns the helper into a fixed 300 ms wait that still
    // processes events. The false result is expected and ignored.
    runRecordingUntil([] { return false; }, 300);
    ASSERT_TRUE(PrivateAudioDevices::play(devices.micFeedSink, wav));
    runRecordingUntil([] { return false; }, 1200); // the pause that ends the utterance
    state.pauseSession();
    // Both parts are needed: no stop request is left in the state, and the engine has no active or
    // pending session. Loading entries earlier could miss text still being transcribed.
    ASSERT_TRUE(runRecordingUntil([&] { return state.recordingStopRequestCount() == 0 && !engine->hasActiveOrPendingSession(); }, 60000));
    EXPECT_FALSE(state.serviceState().isError()) << state.serviceState().errorMessage().toStdString();

    const QList<core::TranscriptEntry> entries = test::awaitTask(state.makeSessionService()->loadTranscriptEntries(*sessionId));
    ASSERT_FALSE(entries.isEmpty()) << "the speech was transcribed";
    // The generated model's vocabulary is made of these syllables: no other engine writes them.
    static const QRegularExpression generatedWord(QStringLiteral("^(ba|ko|ri|ta|mu|le|so|ni|ve|da)+$"));
    for (const core::TranscriptEntry &entry : entries) {
        EXPECT_EQ(entry.source, core::AudioSource::microphone);
        EXPECT_FALSE(entry.words.isEmpty());
        for (const core::TranscriptWord &word : entry.words)
            EXPECT_TRUE(generatedWord.match(word.text).hasMatch()) << word.text.toStdString();
    }
    // This is the counterpart of the refused deletion above: the model counts as in use during the
    // recording and is released once it ends.
    EXPECT_FALSE(core::WhisperModel(test::GeneratedWhisperCatalog::identifier()).isInUse()) << "the recording has ended";
}
