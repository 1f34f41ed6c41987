// Importing files through the application state's import service into a real library in a
// temporary folder, and reading the imported audio back through its playback provider.
#include "support/TestSession.h"
#include "AppStateRecordingFixture.h"

#include "app/ImportProgressTracker.h"
#include "core/audio/SpeechFixture.h"
#include "core/importing/AudioImportService.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/LibrarySession.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/timeline/SessionSpeech.h"
#include "core/timeline/SpeakerResolver.h"
#include "platform/SessionDiarizationServiceProtocol.h"
#include "platform/AudioImportServiceProtocol.h"
#include "platform/AudioPlaybackProviding.h"
#include "support/SpinWhileProgressing.h"

#include <QElapsedTimer>

#include <cmath>
#include <tuple>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

// The library opening of the real bootstrap, held back while `*held` is true; with `*fail`
// the attempt fails after the library has opened.
QCoro::Task<> gatedInitialize(std::shared_ptr<bool> held, std::shared_ptr<bool> fail,
                              AppStateEncryptionBootstrapDependencies production, CancellationToken token)
{
    // The flag is polled every 20 ms, so a test opens the gate just by changing the bool. The
    // sleep takes the token, so cancelling the bootstrap also reaches an attempt that is still
    // held back.
    while (*held) {
        auto sleeping = cancellableSleep(20ms, token);
        co_await std::move(sleeping);
    }
    auto opening = production.initialize(token);
    co_await std::move(opening);
    // The check comes after the opening has finished, so a failed attempt still leaves an open
    // library behind. The test of audio kept after a failure depends on this order.
    if (*fail)
        throw OrvellaError(QStringLiteral("The library could not be prepared."));
}

// Turns the event loop until `condition` holds or the time is up (imports transcribe for real).
bool spinUntil(const std::function<bool()> &condition, int milliseconds = 30000)
{
    // The limit is measured in real time, not on the virtual clock, because the work waited for
    // really runs.
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The condition is asked once more, so one that came true during the last pass counts even
    // when the time has run out.
    return condition();
}

void spinFor(int milliseconds)
{
    // There is no early exit: this is for checks that something does not happen, where the whole
    // period has to pass.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The background speaker pass as a double: takes every session it is offered.
QCoro::Task<bool> acceptOffer(std::shared_ptr<QStringList> offered, QString sessionId)
{
    // The id is noted and the offer accepted without suspending, so no speaker analysis runs
    // behind the test's back.
    offered->append(sessionId);
    co_return true;
}

// A call of two espeak-ng voices taking turns, as a 16 kHz WAV file at `path`.
bool makeCallWav(const QString &path)
{
    // The voices alternate, so turns 0 and 2 belong to one speaker and turns 1 and 3 to the other,
    // which gives the analysis two samples of each.
    const QList<QPair<QString, QString>> turns{
        {QStringLiteral("en+m3"), QStringLiteral("Good morning everyone, thanks for joining the planning call today.")},
        {QStringLiteral("en+f2"), QStringLiteral("Thanks. I finished the migration scripts yesterday and they are ready for review.")},
        {QStringLiteral("en+m3"), QStringLiteral("Great, then we can schedule the rollout for the second week of the month.")},
        {QStringLiteral("en+f2"), QStringLiteral("That works for me, but the support team needs the release notes first.")},
    };
    QStringList parts;
    // Starting from -1 keeps a command that never reported an exit code from passing for a
    // success.
    int code = -1;
    const QString pause = path + QStringLiteral(".pause.wav");
    // This makes 0.6 seconds of silence in espeak-ng's own format, 22050 Hz mono with 16 bits. sox
    // joins files only when their rates and channel counts agree.
    orvella::testing::runCommand(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("22050"),
                                                        QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                                        QStringLiteral("16"), pause, QStringLiteral("trim"), QStringLiteral("0"),
                                                        QStringLiteral("0.6")},
                                 &code);
    if (code != 0)
        return false;
    // Each turn is followed by the same pause file, so four turns give eight inputs and the call
    // ends in silence.
    for (qsizetype i = 0; i < turns.size(); ++i) {
        const QString turn = path + QStringLiteral(".turn-%1.wav").arg(i);
        orvella::testing::runCommand(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), turns[i].first, QStringLiteral("-s"),
                                                                  QStringLiteral("150"), QStringLiteral("-w"), turn, turns[i].second},
                                     &code);
        if (code != 0)
            return false;
        parts << turn << pause;
    }
    // -R fixes sox's random numbers and -D turns dithering off, so the same inputs give the same
    // samples. The rate stands just before the output path and so applies to the output, which is
    // where the resampling to 16 kHz comes from.
    orvella::testing::runCommand(QStringLiteral("sox"), QStringList{QStringLiteral("-R"), QStringLiteral("-D")} + parts
                                                            + QStringList{QStringLiteral("-r"), QStringLiteral("16000"), path},
                                 &code);
    return code == 0;
}

double energy(const float *samples, size_t count)
{
    // The sum is kept in double, since a float total over a long recording would start to lose the
    // small squares.
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return sum;
}

// Runs imports through a real application state, library and speech engine; the recorder,
// notifications, permissions and system events are doubles. A test usually calls makeState(),
// waits for the library, takes a batch id from importFile() and passes it to result(), which turns
// the event loop until the batch is done. To hold back or fail the opening, set its flag before
// makeState(), because the bootstrap reads it while it runs.
class AppStateImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!orvella::testing::hasCommand(QStringLiteral("espeak-ng")) || !orvella::testing::hasCommand(QStringLiteral("sox")))
            ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed to make speech";
        ASSERT_TRUE(folder.isValid());
        // One spoken file serves both as the import source and as the reference that
        // expectAudioReadsBack() compares with.
        speech = folder.filePath(QStringLiteral("standup.wav"));
        ASSERT_TRUE(orvella::testing::makeSpeechWav(speech, QStringLiteral("hello everyone, the release is ready for testing")));
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
    }

    void TearDown() override
    {
        // The state goes while the center, clock and configuration it points to still exist, and
        // the settling lets woken coroutines finish before those go too.
        state.reset();
        settle();
    }

    // `withKey`: the keyring holds the library's key, so the bootstrap opens the library.
    void makeState(bool withKey)
    {
        // The key is stored before the state is built, so the bootstrap finds it on its first
        // look.
        if (withKey)
            library.keyring->setKeyringContent(LibraryFolder::randomKey());
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        // The real steps are taken from the same services object the state will own, and before
        // the environment is moved away. The probe stays as it is; only the opening goes through
        // the gate.
        const auto production = AppStateEncryptionBootstrapDependencies::production(environment.speakerServices.get());
        AppStateEncryptionBootstrapDependencies gated;
        gated.stateProbe = production.stateProbe;
        // Everything is captured by value because the callback outlives this method.
        // gatedInitialize() takes its arguments by value as well, so its coroutine frame holds its
        // own copies while suspended.
        gated.initialize = [held = openingHeld, fail = openingFails, production](CancellationToken token) {
            return gatedInitialize(held, fail, production, std::move(token));
        };
        environment.encryptionBootstrapDependencies = gated;
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = recorder;
        environment.notificationService = std::make_shared<FakeNotificationService>();
        environment.permissionManager = std::make_shared<FakePermissionManager>();
        environment.systemEvents = std::make_shared<FakeSystemSessionEvents>();
        environment.configurationManager = configuration.get();
        state = std::make_unique<AppState>(std::move(environment));
        // Both services have to be there straight after construction, whether or not the library
        // has opened; a test that imports early relies on it.
        ASSERT_NE(state->audioImportService(), nullptr);
        ASSERT_NE(state->audioPlaybackProvider(), nullptr);
    }

    QUuid importSpeech() { return importFile(speech); }

    QUuid importFile(const QString &path)
    {
        QList<core::MediaImportSource> sources{{QUrl::fromLocalFile(path), false}};
        // The task ends once the batch is accepted, not once it is imported. The id it returns is
        // what snapshot() and result() look the batch up by.
        return awaitTask(state->audioImportService()->importSources(sources, std::nullopt));
    }

    std::optional<core::AudioImportProgressSnapshot> snapshot(const QUuid &batch)
    {
        // A batch the service does not list gives an empty result, which callers must tell apart
        // from a batch with no progress yet.
        for (const auto &s : awaitTask(state->audioImportService()->batchSnapshots()))
            if (s.batchId == batch)
                return s;
        return std::nullopt;
    }

    core::AudioImportBatchResult result(const QUuid &batch)
    {
        // The slot is shared because this method may give up while the coroutine is still waiting.
        // A late result then lands in memory the coroutine keeps alive, not in a stack frame that
        // is gone.
        auto outcome = std::make_shared<std::optional<core::AudioImportBatchResult>>();
        // The lambda captures nothing and gets its values as parameters, which are copied into the
        // coroutine frame. Captures would live in the lambda object, and that is destroyed at the
        // end of this statement.
        [](AudioImportServiceProtocol *service, QUuid batch,
           std::shared_ptr<std::optional<core::AudioImportBatchResult>> outcome) -> QCoro::Task<> {
            auto waiting = service->batchResult(batch);
            *outcome = co_await std::move(waiting);
        }(state->audioImportService(), batch, outcome);
        // The library opens, the speech engine loads and the file is transcribed for real: on a
        // busy machine that takes what it takes, so the wait gives up only when neither the
        // library nor the batch has moved on for a minute.
        const auto progress = [&] {
            // A change in any of these values counts as movement and starts the minute afresh. The
            // -1 values mark a missing snapshot, so a batch appearing with 0 files processed is a
            // change as well.
            const auto current = snapshot(batch);
            return std::make_tuple(state->libraryIsReady(), current.has_value(), current ? int(current->phase) : -1,
                                   current ? current->processedCount : -1, current ? current->currentFileFraction : -1.0);
        };
        EXPECT_TRUE(spinWhileProgressing([&] { return outcome->has_value(); }, progress, 60000)) << "the import stopped moving";
        // After a timeout this is an empty result with neither successes nor failures, so a caller
        // that expects one of either fails too.
        return outcome->value_or(core::AudioImportBatchResult{});
    }

    // The imported session's audio, read back through the state's provider, matches the file.
    void expectAudioReadsBack(const QString &sessionId)
    {
        const auto &provider = state->audioPlaybackProvider();
        ASSERT_TRUE(provider->hasAudio(sessionId));
        const QByteArray pcm = provider->retrieveAudio(sessionId, {}, CancellationToken::none());
        const std::vector<float> original = orvella::testing::readWavSamples(speech);
        ASSERT_FALSE(original.empty());
        // The bytes are raw float samples, four bytes each, so 64000 bytes make 16000 samples.
        const size_t count = size_t(pcm.size()) / sizeof(float);
        // The length may differ by one percent: for a file of 48000 samples, anything from 47520
        // to 48480 passes.
        EXPECT_NEAR(double(count), double(original.size()), original.size() * 0.01);
        const double stored = energy(reinterpret_cast<const float *>(pcm.constData()), count);
        const double expected = energy(original.data(), original.size());
        // Length alone would accept silence or a wrong volume. The ratio catches both: silence
        // gives 0, and half the amplitude gives a quarter of the energy, 0.25.
        EXPECT_NEAR(stored / expected, 1.0, 0.05);
    }

    QTemporaryDir folder;
    QString speech;
    LibraryFolder library;
    std::unique_ptr<core::ConfigurationManager> configuration;
    VirtualClock clock;
    NotificationCenter center;
    std::shared_ptr<FakeRecordingSessionService> recorder = std::make_shared<FakeRecordingSessionService>();
    // The flags are shared with the bootstrap's coroutine, so a test can change them after the
    // state is built and the running attempt sees it.
    std::shared_ptr<bool> openingHeld = std::make_shared<bool>(false);
    std::shared_ptr<bool> openingFails = std::make_shared<bool>(false);
    // Declared last, the state is destroyed first, before the members its environment points to.
    std::unique_ptr<AppState> state;
};

TEST_F(AppStateImport, ImportsIntoTheOpenLibraryAndPlaysTheAudioBack)
{
    makeState(true);
    ASSERT_TRUE(spinUntil([&] { return state->libraryIsReady(); }));

    const auto imported = result(importSpeech());
    // If nothing was imported, the first failure's reason is printed, as the counts alone would
    // not explain it.
    ASSERT_EQ(imported.successes.size(), 1) << (imported.failures.isEmpty() ? std::string()
                                                                              : imported.failures.first().reason.toStdString());
    EXPECT_TRUE(imported.failures.isEmpty());
    const QString sessionId = imported.successes.first().sessionId;
    expectAudioReadsBack(sessionId);

    // The session is in the library the state opened.
    core::SessionService store(state->sessionIndex(), state->speakerServices()->securityManager());
    // A second session service over the state's own index and key manager reads the transcript, so
    // the entries really were stored and not just reported.
    EXPECT_FALSE(awaitTask(store.loadTranscriptEntries(sessionId)).isEmpty());
}

TEST_F(AppStateImport, AnImportRequestedBeforeTheLibraryOpensWaitsForIt)
{
    *openingHeld = true;
    makeState(true);
    const QUuid batch = importSpeech();
    // 600 ms covers about thirty polls of the gate, time enough for an import that did not wait to
    // show itself.
    spinFor(600);
    EXPECT_FALSE(state->libraryIsReady());
    const auto waiting = snapshot(batch);
    // The batch must already be listed: an early request is queued, neither refused nor forgotten.
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->processedCount, 0);
    EXPECT_FALSE(isTerminal(waiting->phase));

    *openingHeld = false;
    // The batch requested before the opening is the one that finishes; nothing is submitted again.
    const auto imported = result(batch);
    EXPECT_TRUE(state->libraryIsReady());
    ASSERT_EQ(imported.successes.size(), 1);
    expectAudioReadsBack(imported.successes.first().sessionId);
}

TEST_F(AppStateImport, AnImportFailsWhenTheLibraryCannotOpen)
{
    // Without the library's key the bootstrap stops at the encryption windows.
    makeState(false);
    // The import must end with a failure for its one file. If it went on waiting for the library,
    // result() would report that it stopped moving.
    const auto imported = result(importSpeech());
    EXPECT_TRUE(imported.successes.isEmpty());
    EXPECT_EQ(imported.failures.size(), 1);
    EXPECT_FALSE(state->libraryIsReady());
}

TEST_F(AppStateImport, AudioOfALibraryKeptAfterAFailedAttemptStaysReadable)
{
    *openingFails = true;
    makeState(true);
    // The index shows that the library opened and the error that the attempt still failed. Both
    // are waited for because the error comes after the opening.
    ASSERT_TRUE(spinUntil([&] { return state->sessionIndex() && state->libraryInitializationError(); }));
    EXPECT_FALSE(state->libraryIsReady());

    core::SessionService store(state->sessionIndex(), state->speakerServices()->securityManager());
    const QString id = awaitTask(store.createSession(QDateTime::currentDateTime().addSecs(-600)));
    core::LibrarySession session;
    session.id = id;
    session.startedAt = QDateTime::currentDateTime().addSecs(-600);
    session.duration = 1;
    awaitTask(store.saveSession(session, {}));
    // Zero bytes read as the float 0.0, so this is silence: 16000 samples, or one second at 16
    // kHz, in line with the duration set above.
    const QByteArray pcm(16000 * int(sizeof(float)), '\0');
    awaitTask(store.writeRetainedAudio(id, pcm));
    ASSERT_TRUE(state->audioPlaybackProvider()->hasAudio(id));
    // Comparing sizes is enough here, since the question is whether the audio can still be read,
    // and silence has no energy to compare.
    EXPECT_EQ(state->audioPlaybackProvider()->retrieveAudio(id, {}, CancellationToken::none()).size(), pcm.size());

    // Imports wait for a bootstrap that succeeds; this one failed.
    const auto imported = result(importSpeech());
    EXPECT_TRUE(imported.successes.isEmpty());
    EXPECT_EQ(imported.failures.size(), 1);
}

TEST_F(AppStateImport, NoImportStartsWhileARecordingRuns)
{
    makeState(true);
    ASSERT_TRUE(spinUntil([&] { return state->libraryIsReady(); }));
    // This is the recorder the state was given as its streaming service, so starting it directly
    // looks to the import service like a recording in progress.
    awaitTask(recorder->start([] { return true; }));
    ASSERT_TRUE(recorder->state().isRunning());

    const QUuid batch = importSpeech();
    spinFor(800); // several of the service's polls
    const auto waiting = snapshot(batch);
    ASSERT_TRUE(waiting);
    // Being queued says more than being unfinished: the file has not even been started on.
    EXPECT_EQ(waiting->phase, core::AudioImportPhase::queued);
    EXPECT_EQ(waiting->processedCount, 0);

    // Once the recording stops, the same batch goes ahead by itself.
    awaitTask(recorder->stop());
    const auto imported = result(batch);
    ASSERT_EQ(imported.successes.size(), 1);
    EXPECT_TRUE(state->audioPlaybackProvider()->hasAudio(imported.successes.first().sessionId));
}

TEST_F(AppStateImport, TheProgressLineFollowsAnImportToItsResultAndOffersTheSession)
{
    makeState(true);
    ASSERT_TRUE(spinUntil([&] { return state->libraryIsReady(); }));
    ImportProgressTracker *tracker = state->importProgressTracker();
    ASSERT_NE(tracker, nullptr);
    auto offered = std::make_shared<QStringList>();
    auto inFlight = std::make_shared<QStringList>();
    AppState::SpeakerIdentificationHooks hooks;
    hooks.offerForRefinement = [offered](QString sessionId, double) { return acceptOffer(offered, std::move(sessionId)); };
    hooks.rememberInFlight = [inFlight](const QString &sessionId) { inFlight->append(sessionId); };
    // The hooks are set before the import is requested, because they are called when its session
    // is ready.
    state->speakerIdentification = hooks;
    QStringList labels;
    // Labels are collected at each change, since the ones in between are gone by the time the
    // import ends. The connection is made before the import so that the first label is not missed.
    QObject::connect(tracker, &ImportProgressTracker::importProgressChanged, tracker,
                     [&] { labels.append(tracker->importProgressLabel()); });

    const QUuid batch = importSpeech();
    // The import itself is waited for while it moves on (it transcribes for real); what follows
    // its result is short.
    ASSERT_EQ(result(batch).successes.size(), 1);
    // The batch's result can arrive before the tracker has dealt with it, so the test also waits
    // for the session to be remembered and the tracker to have nothing unfinished.
    ASSERT_TRUE(spinUntil([&] { return !inFlight->isEmpty() && !tracker->hasUnfinishedImports(); }));
    // The label shows files processed, files in total and the file's name, so one file goes from
    // 0/1 to 1/1.
    EXPECT_TRUE(labels.contains(QStringLiteral("0/1 - standup.wav"))) << labels.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("1/1 - standup.wav"))) << labels.join(QStringLiteral(" | ")).toStdString();
    // With nothing left to import the snapshot is gone and the label falls back to its general
    // text.
    EXPECT_FALSE(tracker->importProgressSnapshot().has_value());
    EXPECT_EQ(tracker->importProgressLabel(), QStringLiteral("Importing audio"));
    EXPECT_FALSE(tracker->isObservingResult(batch));
    ASSERT_EQ(offered->size(), 1);
    // The session remembered as in flight has to be the one that was offered, and it was offered
    // once.
    EXPECT_EQ(*inFlight, *offered);
    expectAudioReadsBack(offered->first());
}

TEST_F(AppStateImport, TheStateCanGoWhileItsProgressLineWaitsForTheImport)
{
    makeState(true);
    ASSERT_TRUE(spinUntil([&] { return state->libraryIsReady(); }));
    // QPointer turns null when its object is deleted, which is how the test sees that the tracker
    // goes with the state.
    QPointer<ImportProgressTracker> tracker(state->importProgressTracker());
    ASSERT_TRUE(tracker);
    const QUuid batch = importSpeech();
    // The state is destroyed in mid-import: a queued or finished batch would not leave the waits
    // open that this test is about.
    ASSERT_TRUE(spinUntil([&] {
        const auto shown = tracker->importProgressSnapshot();
        return shown && shown->phase == core::AudioImportPhase::processing;
    }));
    ASSERT_TRUE(tracker->isObservingResult(batch));

    // The waits for the stream and for the result are woken once the state and its service
    // are gone; nothing of the state may run then.
    int changes = 0;
    center.addObserver(NotificationNames::sessionDataDidChange(), &center, [&](const Notification &) { ++changes; });
    state.reset();
    EXPECT_TRUE(tracker.isNull());
    // The loop gets half a second to resume the woken waits. If one of them carried on as usual,
    // it could announce changed session data and `changes` would rise.
    spinFor(500);
    EXPECT_EQ(changes, 0);
}

} // namespace

// An imported call is other people's speech: filed as the call's (system audio), it is not the
// local user's ("Me"), and once its analysed voices are named the transcript the viewer shows
// and the session's record name them.
TEST_F(AppStateImport, AnImportedCallIsNamedAfterItsVoicesNotTheLocalUser)
{
    const QString call = folder.filePath(QStringLiteral("planning-call.wav"));
    ASSERT_TRUE(makeCallWav(call));
    makeState(true);
    ASSERT_TRUE(spinUntil([&] { return state->libraryIsReady(); }));
    // The analysis runs below, in the open; the background pass only takes note of the offer.
    auto offered = std::make_shared<QStringList>();
    AppState::SpeakerIdentificationHooks hooks;
    hooks.offerForRefinement = [offered](QString sessionId, double) { return acceptOffer(offered, std::move(sessionId)); };
    // The state gets both hooks, but this test has no use for the in-flight one, so it does
    // nothing.
    hooks.rememberInFlight = [](const QString &) {};
    state->speakerIdentification = hooks;

    const auto imported = result(importFile(call));
    ASSERT_EQ(imported.successes.size(), 1);
    const QString sessionId = imported.successes.first().sessionId;
    core::SessionService store(state->sessionIndex(), state->speakerServices()->securityManager());
    const QList<core::TranscriptEntry> entries = awaitTask(store.loadTranscriptEntries(sessionId));
    ASSERT_FALSE(entries.isEmpty());
    for (const auto &entry : entries)
        EXPECT_EQ(entry.source, core::AudioSource::systemAudio) << entry.text.toStdString();
    // Speaker labels in a session record carry the prefix "name:", so the local user's label is
    // put together the same way before it is looked for.
    const QString me = QStringLiteral("name:") + core::SpeakerResolver::microphoneDisplayName();
    const std::optional<core::LibrarySession> session = awaitTask(store.loadSession(sessionId));
    ASSERT_TRUE(session.has_value());
    EXPECT_FALSE(session->speakerLabels.contains(me)) << "nobody at this computer's microphone";

    // The analysis the application runs, then names given as the speaker review gives them.
    core::SessionSpeakerBundle bundle =
        state->diarizationService()->analyzeSpeakers(*session, entries, {}, CancellationToken::none());
    ASSERT_FALSE(bundle.speakerData.isEmpty());
    // The detected voices are stored before names are given, because the attributions below refer
    // to them by their session speaker ids.
    ASSERT_TRUE(awaitTask(store.persistDetectedSpeakerBundle(bundle)));
    const std::shared_ptr<core::SpeakerMemoryService> memory = state->speakerServices()->memoryService();
    QList<core::AttributedSpeaker> named;
    core::SpeakerNameDirectory names;
    names.microphoneDisplayName = core::SpeakerResolver::microphoneDisplayName();
    for (const auto &data : bundle.speakerData) {
        const core::StoredSpeaker stored =
            awaitTask(memory->createSpeaker(QStringLiteral("Voice %1").arg(named.size() + 1)));
        // The projection gets its names from this directory by stored speaker id, so each new
        // speaker has to be entered here as well as in the attributions.
        names.storedSpeakerNames.insert(stored.id, stored.name);
        core::AttributedSpeaker speaker;
        // This ties a voice found in the session to a stored speaker: the session id says which
        // voice, the known id says who, and the segments say when it spoke.
        speaker.sessionSpeakerId = data.speakerId;
        speaker.name = stored.name;
        speaker.knownSpeakerId = stored.id;
        speaker.segments = data.segments;
        named.append(speaker);
    }
    ASSERT_TRUE(awaitTask(store.saveSpeakerAttributions(sessionId, named)));

    // The snapshot is read back from the store, so the projection works from what was saved and
    // not from the objects built above.
    const core::SessionSpeakerPresentationSnapshot snapshot = awaitTask(store.fetchSpeakerPresentationSnapshot(sessionId));
    const core::SessionSpeechProjection projection =
        core::SessionSpeech::project(snapshot.entries, session->startedAt, snapshot.localUserBinding, names,
                                     snapshot.microphonePersonSegments);
    ASSERT_FALSE(projection.utterances.isEmpty());
    int namedLines = 0;
    for (const auto &utterance : projection.utterances) {
        EXPECT_FALSE(utterance.speakerIdentity.isLocalUser()) << utterance.text.toStdString();
        // A line may stay without a name, when no voice was matched to it; if it has one, it must
        // be one of those given above.
        if (utterance.speakerName) {
            EXPECT_TRUE(utterance.speakerName->startsWith(QStringLiteral("Voice "))) << utterance.speakerName->toStdString();
            ++namedLines;
        }
    }
    // Doubling avoids a fraction: at least half of the lines must be named, so 2 of 4 or 3 of 5 is
    // enough.
    EXPECT_GE(namedLines * 2, int(projection.utterances.size())) << "most lines of the call name a voice";
    // The session is loaded again because the copy from before the naming still has the old
    // labels.
    const std::optional<core::LibrarySession> saved = awaitTask(store.loadSession(sessionId));
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->speakerLabels.contains(me));
    // Each named voice gives one label, so a leftover label or a lost name would change the count.
    EXPECT_EQ(saved->speakerLabels.size(), named.size()) << saved->speakerLabels.join(QStringLiteral(", ")).toStdString();
}
