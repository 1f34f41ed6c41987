// A quit while transcription lags behind, during a recording or during the recovery of one that
// was killed: the application delegate over a real application state, recording engine and
// encrypted library, with scripted speech engines whose decoder can be held inside a decode (a
// machine too busy to keep up).
#include "support/TestSession.h"
#include "LibraryBootstrapFixture.h"
#include "../core/audio/SpeechFixture.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIndex.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "core/transcription/SpeechEngineModule.h"
#include "platform/NotificationCenter.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/UserDefaults.h"
#include "support/AwaitTask.h"
#include "support/ScriptedAudioCapture.h"
#include "support/ScriptedSpeechModel.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThreadPool>

using namespace orvella;
using namespace orvella::testing;
using orvella::core::kCaptureSampleRate;

namespace {

bool runUntil(const std::function<bool()> &condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// Every model the process loads is the scripted one, while this lives.
class ScriptedEngines : public core::SpeechEngineModule
{
public:
    ScriptedEngines() { core::substituteSpeechEngineModule(this); }
    ~ScriptedEngines() override { core::substituteSpeechEngineModule(nullptr); }
    std::shared_ptr<core::SpeechRecognitionModel> load(const core::SpeechModelFiles &) const override { return model; }

    std::shared_ptr<test::ScriptedSpeechModel> model = std::make_shared<test::ScriptedSpeechModel>();
};

// One launch of the application over the library: state, recording engine and delegate.
struct Launch
{
    Launch(const test::LibraryFolder &library, core::ConfigurationManager &configuration, NotificationCenter &center,
           UserDefaults &defaults, VirtualClock &clock, std::shared_ptr<test::ScriptedAudioCapture> capture)
    {
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
        service = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), std::move(capture), transcripts);
        environment.streamingService = service;
        environment.notificationCenter = &center;
        environment.configurationManager = &configuration;
        state = std::make_unique<AppState>(std::move(environment));

        AppDelegate::Environment delegateEnvironment;
        delegateEnvironment.identity = AppRuntimeIdentity::current();
        delegateEnvironment.notificationCenter = &center;
        delegateEnvironment.defaults = &defaults;
        delegateEnvironment.clock = &clock;
        delegateEnvironment.configurationManager = &configuration;
        delegateEnvironment.console = [](const QString &) {};
        delegate = std::make_unique<AppDelegate>(delegateEnvironment);
        delegate->appState = state.get();
        approved = std::make_unique<QSignalSpy>(delegate.get(), &AppDelegate::terminationApproved);
    }
    ~Launch()
    {
        approved.reset();
        delegate.reset();
        state.reset();
    }

    std::optional<core::LibrarySession> record(const QString &id) const
    {
        return state->speakerServices()->sessionIndex()->session(id);
    }
    bool hasJournal(const QString &id) const
    {
        const QDir folder(QDir(state->speakerServices()->sessionIndex()->sessionsDirectory()).filePath(id));
        return QFileInfo::exists(folder.filePath(core::TranscriptManager::journalFileName()));
    }

    std::shared_ptr<core::TranscriptManager> transcripts;
    std::shared_ptr<core::StreamingOrvellaService> service;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<QSignalSpy> approved;
};

} // namespace

TEST(AppStateQuitWhileTranscribingTest, AQuitLeavesTheTranscriptionOwedToTheNextStartWhichFinishesIt)
{
    if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed to make speech";
    ScriptedEngines engines;
    // The first utterance is transcribed; the decoder then stays inside the second one, as a
    // decoder far behind on a loaded machine does.
    engines.model->holdFrom(1);

    // Five utterances, each followed by a pause that closes it.
    QTemporaryDir speech;
    std::vector<float> microphone(kCaptureSampleRate / 2, 0.0f);
    std::vector<double> utteranceStarts;
    const QStringList said{QStringLiteral("good morning everyone"), QStringLiteral("the budget is ready"),
                           QStringLiteral("we ship on friday"), QStringLiteral("any questions so far"),
                           QStringLiteral("thank you all")};
    for (const QString &text : said) {
        const QString wav = speech.filePath(QStringLiteral("utterance.wav"));
        ASSERT_TRUE(makeSpeechWav(wav, text));
        const std::vector<float> samples = readWavSamples(wav);
        ASSERT_FALSE(samples.empty());
        utteranceStarts.push_back(double(microphone.size()) / kCaptureSampleRate);
        microphone.insert(microphone.end(), samples.begin(), samples.end());
        microphone.insert(microphone.end(), kCaptureSampleRate * 3 / 2, 0.0f);
    }

    test::LibraryFolder library;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir home;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
    core::OrvellaConfiguration settings = configuration.configuration();
    settings.captureSystemAudio = false;
    settings.retainAudio = true;
    configuration.updateConfiguration(settings);
    NotificationCenter center;
    UserDefaults defaults(home.filePath(QStringLiteral("defaults.ini")));
    VirtualClock clock;

    QString sessionId;
    core::TranscriptEntry transcribedBeforeTheQuit;
    {
        auto capture = std::make_shared<test::ScriptedAudioCapture>(microphone, std::vector<float>{});
        Launch launch(library, configuration, center, defaults, clock, capture);
        // A test that fails here lets the held decode go, so that the program can end.
        const auto releaseOnFailure = qScopeGuard([&] {
            if (::testing::Test::HasFailure())
                engines.model->release();
        });
        ASSERT_TRUE(runUntil([&] { return launch.state->libraryIsReady(); }, 20000));
        launch.state->startSession(true);
        ASSERT_TRUE(runUntil([&] { return launch.state->serviceState().isRunning() || launch.state->serviceState().isError(); }, 20000));
        ASSERT_TRUE(launch.state->serviceState().isRunning()) << launch.state->serviceState().errorMessage().toStdString();
        sessionId = launch.state->currentSessionId().value_or(QString());
        ASSERT_FALSE(sessionId.isEmpty());
        // Everything is captured and cut; one utterance is transcribed, the next one is held.
        ASSERT_TRUE(runUntil(
            [&] {
                return capture->delivered() && launch.service->queuedAudioBlocks() == 0 && launch.service->segmentCount() == 1
                       && engines.model->batches().size() == 2 && launch.service->pendingTranscriptions() >= 3;
            },
            30000))
            << "pending " << launch.service->pendingTranscriptions() << ", decodes " << engines.model->batches().size();

        launch.delegate->explicitQuitRequested = true;
        EXPECT_EQ(launch.delegate->applicationShouldTerminate(), TerminateReply::Later);
        // The quit does not wait for the held decode nor for the utterances behind it.
        ASSERT_TRUE(runUntil([&] { return launch.approved->count() == 1; }, 60000)) << "the quit waits for transcription";
        EXPECT_FALSE(launch.service->hasActiveOrPendingSession());
        EXPECT_FALSE(launch.state->serviceState().isError()) << launch.state->serviceState().errorMessage().toStdString();
        EXPECT_EQ(engines.model->batches().size(), 2u) << "the utterances behind the held one were never decoded";

        // Saved with what was transcribed, marked as owing the rest, its journal kept for it.
        const std::optional<core::LibrarySession> record = launch.record(sessionId);
        ASSERT_TRUE(record.has_value());
        EXPECT_FALSE(record->isActive);
        EXPECT_TRUE(record->transcriptionIncomplete);
        const QList<core::TranscriptEntry> entries =
            test::awaitTask(launch.state->makeSessionService()->loadTranscriptEntries(sessionId));
        ASSERT_EQ(entries.size(), 1);
        transcribedBeforeTheQuit = entries.front();
        EXPECT_NEAR(transcribedBeforeTheQuit.start, utteranceStarts.front(), 0.6);
        EXPECT_TRUE(launch.hasJournal(sessionId)) << "the journal notes how far the session is transcribed";
    }

    // The next start, with a decoder that keeps up, finishes the transcription.
    engines.model->release();
    Launch relaunch(library, configuration, center, defaults, clock, std::make_shared<test::ScriptedAudioCapture>(microphone, std::vector<float>{}));
    ASSERT_TRUE(runUntil([&] { return relaunch.state->libraryIsReady(); }, 20000));
    ASSERT_TRUE(runUntil(
        [&] {
            const std::optional<core::LibrarySession> record = relaunch.record(sessionId);
            return record && !record->transcriptionIncomplete && !relaunch.hasJournal(sessionId);
        },
        60000))
        << "the owed transcription is finished, and its journal gone";
    const QList<core::TranscriptEntry> entries = test::awaitTask(relaunch.state->makeSessionService()->loadTranscriptEntries(sessionId));
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.front().text, transcribedBeforeTheQuit.text) << "what was transcribed before the quit is kept";
    EXPECT_DOUBLE_EQ(entries.front().start, transcribedBeforeTheQuit.start);
    for (const double start : utteranceStarts)
        EXPECT_TRUE(std::any_of(entries.cbegin(), entries.cend(),
                                [&](const core::TranscriptEntry &entry) { return std::abs(entry.start - start) < 0.6; }))
            << "no entry for the utterance at " << start << " s";
}

// The program was killed during a recording; the next start transcribes what it never did from
// the kept audio. The library shows the session at once and each utterance as it is transcribed;
// a quit in the middle ends at once and keeps what was done, and the start after it goes on
// from there without transcribing any of that again.
TEST(AppStateQuitWhileTranscribingTest, AQuitDuringRecoveryEndsAtOnceAndTheNextStartGoesOnFromThere)
{
    if (!hasCommand(QStringLiteral("espeak-ng")) || !hasCommand(QStringLiteral("sox")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed to make speech";
    ScriptedEngines engines;

    QTemporaryDir speech;
    std::vector<float> recorded(kCaptureSampleRate / 2, 0.0f);
    std::vector<double> utteranceStarts;
    const QStringList said{QStringLiteral("good morning everyone"), QStringLiteral("the budget is ready"),
                           QStringLiteral("we ship on friday"), QStringLiteral("any questions so far"),
                           QStringLiteral("thank you all")};
    for (const QString &text : said) {
        const QString wav = speech.filePath(QStringLiteral("utterance.wav"));
        ASSERT_TRUE(makeSpeechWav(wav, text));
        const std::vector<float> samples = readWavSamples(wav);
        ASSERT_FALSE(samples.empty());
        utteranceStarts.push_back(double(recorded.size()) / kCaptureSampleRate);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        recorded.insert(recorded.end(), kCaptureSampleRate * 3 / 2, 0.0f);
    }
    // The utterances after the second are held in their decoders, as on a busy machine.
    engines.model->holdSegmentsFrom(utteranceStarts.at(2) - 0.5);

    test::LibraryFolder library;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir home;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
    core::OrvellaConfiguration settings = configuration.configuration();
    settings.captureSystemAudio = false;
    settings.retainAudio = true;
    configuration.updateConfiguration(settings);
    NotificationCenter center;
    UserDefaults defaults(home.filePath(QStringLiteral("defaults.ini")));
    VirtualClock clock;
    const auto noCapture = [] { return std::make_shared<test::ScriptedAudioCapture>(std::vector<float>{}, std::vector<float>{}); };
    const auto entriesOf = [](Launch &launch, const QString &id) {
        return test::awaitTask(launch.state->makeSessionService()->loadTranscriptEntries(id));
    };

    // A recording killed before it transcribed anything: its journal and audio are on disk, and
    // nothing of it was finished.
    QString sessionId;
    {
        Launch launch(library, configuration, center, defaults, clock, noCapture());
        ASSERT_TRUE(runUntil([&] { return launch.state->libraryIsReady() && launch.transcripts->sessionIndex(); }, 20000));
        sessionId = test::awaitTask(launch.transcripts->beginSession(QDateTime::currentDateTime(), true));
        launch.transcripts->appendAudio(recorded);
    }

    QStringList announced;
    const NotificationCenter::Token observer = center.addObserver(
        NotificationNames::sessionDataDidChange(), &center, [&](const Notification &notification) {
            announced << notification.object.toString();
        });
    const auto removeObserver = qScopeGuard([&] { center.removeObserver(observer); });
    size_t decodesBeforeTheResume = 0;
    QList<core::TranscriptEntry> keptAtTheQuit;
    {
        auto launch = std::make_unique<Launch>(library, configuration, center, defaults, clock, noCapture());
        const auto releaseOnFailure = qScopeGuard([&] {
            if (::testing::Test::HasFailure())
                engines.model->release();
        });
        ASSERT_TRUE(runUntil([&] { return launch->state->libraryIsReady(); }, 20000));
        // The session is in the library at once, inactive with its audio, marked as still being
        // transcribed; the first two utterances come in as they are transcribed.
        ASSERT_TRUE(runUntil([&] { return entriesOf(*launch, sessionId).size() == 2; }, 60000))
            << "the utterances transcribed so far are shown";
        const std::optional<core::LibrarySession> record = launch->record(sessionId);
        ASSERT_TRUE(record.has_value());
        EXPECT_FALSE(record->isActive);
        EXPECT_TRUE(record->transcriptionIncomplete);
        EXPECT_GT(record->audioSize.value_or(0), 0);
        EXPECT_TRUE(announced.contains(sessionId)) << "the library window is told to show it";
        keptAtTheQuit = entriesOf(*launch, sessionId);
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(keptAtTheQuit.at(i).start, utteranceStarts.at(size_t(i)), 0.6);
        ASSERT_TRUE(engines.model->waitForDecodes(3)) << "the third utterance is being transcribed";

        // Quit: approved, then the program's objects go and its workers with them, promptly
        // although decodes are still held.
        QElapsedTimer quitting;
        quitting.start();
        launch->delegate->explicitQuitRequested = true;
        launch->delegate->applicationShouldTerminate();
        ASSERT_TRUE(runUntil([&] { return launch->approved->count() == 1; }, 60000));
        launch.reset();
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000)) << "the recovery's work ends with the program";
        EXPECT_LT(quitting.elapsed(), 30000) << "the quit waited for the held transcription";
        decodesBeforeTheResume = engines.model->batches().size();
    }

    // The next start keeps the two utterances and transcribes only the three after them.
    engines.model->release();
    Launch relaunch(library, configuration, center, defaults, clock, noCapture());
    ASSERT_TRUE(runUntil([&] { return relaunch.state->libraryIsReady(); }, 20000));
    EXPECT_EQ(entriesOf(relaunch, sessionId).mid(0, 2), keptAtTheQuit) << "what the quit kept is shown at once";
    ASSERT_TRUE(runUntil(
        [&] {
            const std::optional<core::LibrarySession> record = relaunch.record(sessionId);
            return record && !record->transcriptionIncomplete && !relaunch.hasJournal(sessionId);
        },
        60000))
        << "the transcription is finished, and its journal gone";
    EXPECT_EQ(engines.model->batches().size() - decodesBeforeTheResume, 3u) << "only the utterances after the kept ones";
    const QList<core::TranscriptEntry> entries = entriesOf(relaunch, sessionId);
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries.mid(0, 2), keptAtTheQuit);
    for (size_t i = 0; i < utteranceStarts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(entries.at(qsizetype(i)).start, utteranceStarts.at(i), 0.6) << "each utterance once, in order";
        EXPECT_EQ(entries.at(qsizetype(i)).id, int(i) + 1);
    }
}
