// The application state's launch check of the required models and its combined download; the
// download members the settings read, over the catalog's downloads from a local HTTP server.
#include "AppStateRecordingFixture.h"

#include "app/AppStateMenuBarModel.h"
#include "app/RequiredModelsDownloadFlow.h"
#include "core/models/WhisperModel.h"
#include "core/transcription/TranscriptionError.h"
#include "support/GeneratedWhisperModel.h"
#include "support/LocalHttpServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

// The fixture with model files that exist only as flags. Downloads take one second of the virtual
// clock, so a test decides when they finish and can look at the state before that.
class AppStateRequiredModels : public AppStateRecordingFixture
{
protected:
    // Replaces the state built by the base fixture with one that uses the flags below. Call it
    // after setting the flags and permissions the launch is to find; it reuses the doubles of the
    // fixture.
    void rebuild()
    {
        // The old state goes first, and the event loop runs once more, so that its remaining work
        // ends before a second state uses the same service, clock and notification center.
        state.reset();
        settle();
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = service;
        environment.notificationService = notifications;
        environment.permissionManager = permissions;
        environment.systemEvents = events;
        environment.configurationManager = configuration.get();
        AppStateRecordingStartDependencies hooks;
        // The start of a recording and the download check read the same flag, so the two cannot
        // disagree on whether the model is there.
        hooks.modelIsAvailableForUse = [this](const QString &) { return transcriptionPresent; };
        hooks.awaitBootstrap = []() -> QCoro::Task<> { co_return; };
        hooks.requirePossession = []() -> QCoro::Task<> { co_return; };
        hooks.initializeSecurity = []() -> QCoro::Task<> { co_return; };
        environment.recordingStartDependencies = hooks;
        AppState::Environment::ModelFiles files;
        files.transcriptionIsDownloaded = [this](const QString &) { return transcriptionPresent; };
        // The sequence is fixed: report half, wait for the clock, then fail or become present. The
        // failure flag is read after the wait, so it counts as it stands when the download ends.
        files.downloadTranscription = [this](QString, std::function<void(double)> progress,
                                             CancellationToken token) -> QCoro::Task<> {
            progress(0.5);
            co_await clock.sleep(1s, token);
            if (transcriptionDownloadFails)
                throw OrvellaError(QStringLiteral("The model could not be saved: the disk is full."));
            transcriptionPresent = true;
        };
        files.speakerModelIsDownloaded = [this] { return speakerPresent; };
        // This one reports its full progress before it waits. A progress of 1.0 is therefore not
        // yet a finished download; the model becomes present after the second has passed.
        files.downloadSpeakerModel = [this](std::function<void(double)> progress, CancellationToken token) -> QCoro::Task<> {
            progress(1.0);
            co_await clock.sleep(1s, token);
            speakerPresent = true;
        };
        environment.modelFiles = files;
        state = std::make_unique<AppState>(std::move(environment));
        settle();
    }

    // The hooks read these members through the captured fixture, so changing one takes effect at
    // the next call without another rebuild(). By default both models are present and a test names
    // what is missing.
    bool transcriptionPresent = true;
    bool transcriptionDownloadFails = false;
    bool speakerPresent = true;
};

TEST_F(AppStateRequiredModels, TheLaunchCheckWaitsForPermissionsAndOpensTheDownloadForWhatIsMissing)
{
    speakerPresent = false;
    permissions->setStatus(2);
    rebuild();
    // Two virtual seconds bring the launch check to its turn. Without the permissions it must
    // leave the attempt unmarked, because a marked attempt would count as done.
    clock.advance(2s);
    settle();
    EXPECT_FALSE(state->hasAttemptedInitialMissingModelPrompt());
    EXPECT_FALSE(state->shouldOpenSettings());

    permissions->setStatus(0);
    state->checkMissingModelsOnLaunch();
    EXPECT_TRUE(state->hasAttemptedInitialMissingModelPrompt());
    // Only the speaker model is missing, so no transcription model is put up for download, yet the
    // settings open on the Models tab all the same.
    EXPECT_FALSE(state->modelToDownload());
    EXPECT_TRUE(state->requiredModelsDownload()->speakerPending);
    EXPECT_EQ(state->selectedSettingsTab(), SettingsTab::Models);
    EXPECT_TRUE(state->shouldOpenSettings());
    // Preloading is left out while a required model is missing; the test with both models present
    // shows the opposite case.
    EXPECT_FALSE(state->hasAttemptedStartupModelPreload());
}

// The launch check waits for the permissions, so it may come after the user started a
// download (of the missing model or of another one); it finds a model prepared and leaves the
// download and its failure as they are.
TEST_F(AppStateRequiredModels, ALaunchCheckAfterTheUsersDownloadKeepsItsFailure)
{
    const QString failure = QStringLiteral("The model could not be saved: the disk is full.");
    // The rows differ in when the permissions arrive and in which model the user chose. The
    // outcome must be the same for them all.
    struct Case
    {
        const char *name;
        bool checkWhileDownloading; // else once the failure is shown
        QString userModel;          // the one the user downloads; empty: the chosen one
    };
    const std::vector<Case> cases = {
        {"while downloading", true, {}},
        {"after the failure", false, {}},
        {"after the failure of another model", false, QStringLiteral("whisper-small")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each row, since the previous one ended with the model present and the
        // failure switched off.
        transcriptionPresent = false;
        transcriptionDownloadFails = true;
        permissions->setStatus(2);
        rebuild();
        clock.advance(2s); // the check's time: it waits for the permissions
        settle();
        ASSERT_FALSE(state->hasAttemptedInitialMissingModelPrompt());
        const QString chosen = state->configuration().general.selectedModel;
        // The third row needs a model other than the chosen one. If the default were
        // whisper-small, that row would silently repeat the second.
        ASSERT_NE(chosen, QStringLiteral("whisper-small"));
        const QString model = c.userModel.isEmpty() ? chosen : c.userModel;
        auto grantPermissions = [&] {
            permissions->setStatus(0);
            // The manager is a parameter, so the coroutine frame holds its own shared pointer. The
            // lambda is a temporary and its captures would be gone if the check had to wait.
            [](std::shared_ptr<FakePermissionManager> manager) -> QCoro::Task<> {
                co_await manager->checkPermissions();
            }(permissions);
            settle();
            EXPECT_TRUE(state->hasAttemptedInitialMissingModelPrompt()) << "the check ran with the permissions";
        };

        // What the Models settings do on "Download".
        state->prepareModelDownload(model);
        // Starting works on the model prepared just before. Without a preparation there is nothing
        // to start, which the tests of the download members check.
        state->startModelDownload();
        settle();
        ASSERT_TRUE(state->isDownloadingModel());
        if (c.checkWhileDownloading)
            grantPermissions();
        EXPECT_TRUE(state->isDownloadingModel()) << "the download runs on";
        // This second ends the wait inside the fake download, which then throws because the
        // failure flag is set.
        clock.advance(1s);
        settle();
        ASSERT_FALSE(state->isDownloadingModel());
        ASSERT_EQ(state->modelDownloadError(), failure);
        if (!c.checkWhileDownloading)
            grantPermissions();

        EXPECT_EQ(state->modelDownloadError(), failure) << "the failure shown stays until the user acts";
        // In the third row this is whisper-small although the chosen model is missing too. The
        // late launch check must not put the chosen one in its place, or a retry would fetch the
        // wrong model.
        EXPECT_EQ(state->modelToDownload(), model) << "the model waits for a retry";
        EXPECT_TRUE(state->shouldOpenSettings()) << "the check still offers the download";
        // "Retry" clears it and downloads again.
        transcriptionDownloadFails = false;
        state->prepareModelDownload(model);
        // The preparation has already removed the old failure, before the new download starts. An
        // error seen later can then belong only to the new attempt.
        EXPECT_FALSE(state->modelDownloadError());
        state->startModelDownload();
        settle();
        clock.advance(1s);
        settle();
        EXPECT_FALSE(state->isDownloadingModel());
        EXPECT_FALSE(state->modelDownloadError());
        EXPECT_FALSE(state->modelToDownload());
    }
}

TEST_F(AppStateRequiredModels, BothModelsPresentPreloadOnceAndOpenNothing)
{
    rebuild();
    clock.advance(2s);
    settle();
    // With nothing missing, the same check goes on to preload the model instead of opening the
    // settings.
    EXPECT_TRUE(state->hasAttemptedInitialMissingModelPrompt());
    EXPECT_TRUE(state->hasAttemptedStartupModelPreload());
    EXPECT_FALSE(state->shouldOpenSettings());
}

TEST_F(AppStateRequiredModels, APreloadStillLoadingKeepsNoRecordingServiceAliveOnceTheStateIsGone)
{
    // The program ends while the model is still loading: the recording service must still be
    // destroyed with the state, since only its destruction waits for its loading thread.
    service->holdPreloads(true);
    rebuild();
    clock.advance(2s);
    settle();
    // Makes sure that a preload really is under way. If it had not begun, the last check would
    // pass without showing anything.
    ASSERT_EQ(service->preloadCalls(), 1);
    // A weak pointer watches the service without keeping it alive.
    const std::weak_ptr<FakeRecordingSessionService> watched = service;
    // The fixture's own reference has to go as well. After that, only the state or the unfinished
    // preload could still hold the service, and the state is destroyed next.
    service.reset();
    state.reset();
    settle();
    EXPECT_TRUE(watched.expired()) << "the unfinished preload still holds the recording service";
}

TEST_F(AppStateRequiredModels, TheCombinedDownloadShowsItsProgressAndStartsTheWaitingRecording)
{
    transcriptionPresent = false;
    speakerPresent = false;
    rebuild();
    state->startSession(false); // waits for the transcription model
    // The start found no transcription model, so it is remembered instead of failing. The flag
    // makes the recording begin once the download is complete.
    ASSERT_TRUE(state->startSessionAfterDownload());
    ASSERT_TRUE(state->modelToDownload());
    state->prepareSpeakerModelDownload();

    state->startRequiredModelsDownloadFlow();
    settle();
    ASSERT_TRUE(state->modelDownloadServiceState());
    EXPECT_TRUE(state->serviceState().isDownloadingModel());
    EXPECT_GT(state->serviceState().downloadProgress(), 0.0);
    // The transcription model has reported half of its own download, but the total also covers the
    // speaker model. The total stays below 0.5 because that second part has not begun; its fake
    // reports 1.0 as soon as it starts.
    EXPECT_LT(state->serviceState().downloadProgress(), 0.5);

    // The downloads run one after the other and each waits for one second. The settle() in between
    // lets the second begin its wait before the clock moves again.
    clock.advance(1s);
    settle();
    clock.advance(1s);
    settle();
    EXPECT_EQ(state->requiredModelsDownload()->state().kind, RequiredModelsDownloadState::Kind::completed);
    EXPECT_FALSE(state->modelToDownload());
    EXPECT_FALSE(state->startSessionAfterDownload());
    // No further startSession() is called: the finished download starts the waiting recording
    // itself, with the user as owner.
    EXPECT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }));
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
}

TEST_F(AppStateRequiredModels, AModelThatDoesNotLoadIsOfferedForDownloadWithWhatIsWrongWithIt)
{
    rebuild();
    // The model behind the download window is built over the same state, so the test sees what the
    // window would show and whether it is told of a change.
    AppStateModelDownloadModel window(state.get());
    int announcements = 0;
    QObject::connect(&window, &ModelDownloadModel::changed, [&] { ++announcements; });

    // Any other failure is no model problem.
    service->failNextStart(std::make_exception_ptr(OrvellaError(QStringLiteral("The sound server went away."))));
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    // An error without the model's kind shows in the service state and goes no further: no model
    // is offered and the settings stay closed.
    EXPECT_FALSE(state->modelLoadError());
    EXPECT_FALSE(state->modelToDownload());
    EXPECT_FALSE(state->shouldOpenSettings());

    const QString model = QStringLiteral("whisper-small");
    const QString message = QStringLiteral("The model file of Whisper Small is incomplete: it ends before its data does.");
    // The identifier travels with the error, and it is the model offered below. The message is
    // kept as it is, for the menu as well as for the window.
    service->failNextStart(std::make_exception_ptr(core::ModelLoadError(core::ModelLoadError::Reason::truncated, model, message)));
    state->startSession(false);
    // The service state is still in error from the first failed start, so that alone would end the
    // wait too early. The model error appears with the second failure.
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError() && state->modelLoadError(); }));
    EXPECT_EQ(state->serviceState().errorMessage(), message) << "the menu says why the recording did not start";
    EXPECT_EQ(state->modelLoadError(), message);
    EXPECT_EQ(state->modelToDownload(), model) << "the damaged model waits to be downloaded again";
    EXPECT_EQ(state->selectedSettingsTab(), SettingsTab::Models);
    EXPECT_TRUE(state->shouldOpenSettings()) << "the model-download window opens";
    EXPECT_EQ(window.modelProblem(), message);
    EXPECT_GT(announcements, 0);
    // A start that failed must give up its ownership, or the next startSession() could not begin.
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());

    // "Later" forgets it; a start with a model that loads records as before.
    state->cancelModelDownload();
    // Cancelling works here although no download ever ran: it drops the load error, and the
    // window's text becomes empty with it.
    EXPECT_FALSE(state->modelLoadError());
    EXPECT_TRUE(window.modelProblem().isEmpty());
    // The prepared failures applied to one start each, so this start meets a service that works
    // again.
    state->startSession(false);
    EXPECT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }))
        << state->serviceState().errorMessage().toStdString();
}

TEST_F(AppStateRequiredModels, StartUpRemovesInterruptedDownloadsAndUnlistedModelsAndKeepsTheRest)
{
    test::GeneratedWhisperCatalog catalog;
    ASSERT_TRUE(catalog.isValid());
    QDir models(catalog.modelsDirectory());
    // Two kinds of leftovers are laid out before the state starts: a partial download with a
    // folder inside, and a folder for a model the catalog does not list.
    ASSERT_TRUE(models.mkpath(QStringLiteral("whisper-generated.partial-5f3a/part")));
    ASSERT_TRUE(models.mkpath(QStringLiteral("retired-model")));
    rebuild();
    // Comparing the whole list checks both directions at once: the two leftovers are gone and the
    // listed model's folder is still there.
    EXPECT_EQ(models.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{test::GeneratedWhisperCatalog::identifier()});
    EXPECT_TRUE(core::WhisperModel(test::GeneratedWhisperCatalog::identifier()).isAvailableForUse());
}

// ---- The download members over the catalog's downloads -----------------------------------------

// The catalog's built-in model and one Whisper model served by a local HTTP server; the state
// downloads with the production model files unless a test gives the speaker model a double.
class AppStateModelDownloadMembers : public AppStateRecordingFixture
{
protected:
    // Serves both as the identifier in the catalog and as the path on the local server.
    static inline const QString kServedModel = QStringLiteral("served-tiny");
    // A bound on lack of progress, far above what the work takes on a loaded machine.
    static constexpr int kDownloadPatienceMs = 60000;

    // The order matters. The catalog contains the server's address, so the server must be running
    // first, and the catalog must be in place before the base fixture builds the state that uses
    // it.
    void SetUp() override
    {
        ASSERT_TRUE(models.isValid());
        ASSERT_TRUE(server.start());
        // Slow enough that progress and a cancel are seen before the end.
        slow.body = body;
        // The body of 400000 bytes goes out in 20 pieces of 20000, 40 ms apart, so a download
        // takes about 0.8 s.
        slow.chunkSize = 20000;
        slow.chunkIntervalMs = 40;
        server.serve(QStringLiteral("/") + kServedModel, slow);
        installCatalog();
        AppStateRecordingFixture::SetUp();
    }

    // The fixture is taken down while the catalog is still installed. Resetting it afterwards
    // keeps later tests from using a catalog that points into this test's temporary folder.
    void TearDown() override
    {
        AppStateRecordingFixture::TearDown();
        core::WhisperModelCatalog::setShared(nullptr);
    }

    // Installs a new catalog in place of the current one. An empty digest stands for the correct
    // one of the body; another value makes a complete download fail its check.
    void installCatalog(const QByteArray &digest = {})
    {
        const QByteArray right = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        const QJsonObject builtIn{{"id", "builtin-en"}, {"displayName", "Built-in"}, {"builtIn", true},
                                  {"engine", "pocketsphinx"}, {"directory", "@POCKETSPHINX@/en-us"},
                                  {"languages", QJsonArray{"en"}}, {"sizeMB", 37}, {"acousticModel", "en-us"},
                                  {"languageModel", "en-us.lm.bin"}, {"dictionary", "cmudict-en-us.dict"}};
        const QJsonObject served{{"id", kServedModel}, {"displayName", "Tiny"}, {"engine", "whisper"},
                                 {"modelFile", "model.bin"}, {"languages", QJsonArray{}}, {"sizeMB", 77},
                                 {"minimumMemoryGB", 1},
                                 {"files", QJsonArray{QJsonObject{{"path", "model.bin"},
                                                                  {"url", server.url(QStringLiteral("/") + kServedModel).toString()},
                                                                  {"size", double(body.size())},
                                                                  {"sha256", QString::fromLatin1(digest.isEmpty() ? right : digest)}}}}};
        core::WhisperModelCatalog::setShared(std::make_shared<const core::WhisperModelCatalog>(core::WhisperModelCatalog::fromJson(
            QJsonDocument(QJsonObject{{"models", QJsonArray{builtIn, served}}}).toJson(), models.path())));
    }

    // The state again, with the catalog's transcription downloads and a double of the speaker
    // model whose download reports half, then waits a virtual second (or fails).
    void rebuildWithSpeakerDouble()
    {
        // As in the other fixture, the old state is destroyed and its remaining work done before
        // its doubles pass to the next state.
        state.reset();
        settle();
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = service;
        environment.notificationService = notifications;
        environment.permissionManager = permissions;
        environment.systemEvents = events;
        environment.configurationManager = configuration.get();
        AppState::Environment::ModelFiles files;
        files.transcriptionIsDownloaded = [](const QString &identifier) {
            const auto model = core::WhisperModel::fromIdentifier(identifier);
            return model && model->isDownloaded();
        };
        // The identifier and the progress function are taken by value: the coroutine goes on after
        // the call has returned, when references to the caller's objects might no longer be valid.
        files.downloadTranscription = [](QString identifier, std::function<void(double)> progress,
                                         CancellationToken token) -> QCoro::Task<> {
            auto downloading = core::WhisperModel(identifier).download(std::move(progress), token);
            co_await std::move(downloading);
        };
        files.speakerModelIsDownloaded = [this] { return speakerPresent; };
        files.downloadSpeakerModel = [this](std::function<void(double)> progress, CancellationToken token) -> QCoro::Task<> {
            // Counted before anything can fail or be cancelled, so the number tells how many
            // downloads were started, not how many succeeded.
            ++speakerDownloads;
            progress(0.5);
            co_await clock.sleep(std::chrono::seconds(1), token);
            if (speakerDownloadFails)
                throw OrvellaError(QStringLiteral("The speaker model server went away."));
            speakerPresent = true;
        };
        files.deleteSpeakerModel = [this] {
            // The refusal is thrown before the flag changes, so a failed removal leaves the model
            // present.
            if (speakerRemovalFails)
                throw OrvellaError(QStringLiteral("The speaker model's folder is read-only."));
            speakerPresent = false;
        };
        environment.modelFiles = files;
        state = std::make_unique<AppState>(std::move(environment));
        settle();
    }

    bool nothingLeftInModels() const
    {
        // Hidden entries are included, so a partial download under a dotted name would be found as
        // well.
        return QDir(models.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
    }

    QTemporaryDir models;
    LocalHttpServer server;
    QByteArray body = QByteArray(400000, 'w');
    LocalHttpServer::Response slow;
    bool speakerPresent = true;
    bool speakerDownloadFails = false;
    bool speakerRemovalFails = false;
    int speakerDownloads = 0;
};

// One table covers the ways a download can end. After each row the model is removed and the folder
// must be empty, so the next row starts from the same point.
TEST_F(AppStateModelDownloadMembers, ATranscriptionDownloadShowsProgressAndEndsDownloadedCancelledOrFailed)
{
    const QByteArray wrongDigest = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
    // This answer has no pause between pieces and may be over at once. The loop uses that interval
    // to decide whether it can wait for progress.
    LocalHttpServer::Response serverError{.body = QByteArrayLiteral("no"), .status = 500};
    LocalHttpServer::Response breaksOff = slow;
    // The connection breaks after 100000 of the 400000 bytes, a quarter of the file, so there has
    // been progress before the failure.
    breaksOff.failAfterBytes = 100000;
    enum class End { downloaded, cancelled, failed };
    struct Case
    {
        const char *name;
        LocalHttpServer::Response response;
        QByteArray catalogDigest; // empty: the right one
        End end;
        QString messagePart; // of a failure
        bool restarts = false; // a server without ranges sends the file again from its start
    };
    const std::vector<Case> cases = {
        {"completes", slow, {}, End::downloaded, {}},
        {"cancelled", slow, {}, End::cancelled, {}},
        {"server error", serverError, {}, End::failed, QStringLiteral("The download of Tiny failed: the server answered 500.")},
        {"broken off", breaksOff, {}, End::failed, QStringLiteral("The download of Tiny failed"), true},
        {"digest mismatch", slow, wrongDigest, End::failed, QStringLiteral("SHA-256 checksum does not match")},
    };
    // Nothing prepared: nothing starts.
    state->startModelDownload();
    EXPECT_FALSE(state->isDownloadingModel());
    EXPECT_EQ(state->modelDownloadProgress(), 0.0);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.serve(QStringLiteral("/") + kServedModel, c.response);
        // The catalog is installed again for each row because the digest belongs to the catalog,
        // not to the server's answer.
        installCatalog(c.catalogDigest);
        // Every progress value the state announced while the download ran.
        QList<double> seen;
        const QMetaObject::Connection watch = QObject::connect(state.get(), &AppState::modelDownloadChanged, state.get(), [&] {
            // Without a running download the progress reads 0.0. Recording that value too would
            // look like a step back at the end of the list.
            if (state->isDownloadingModel())
                seen.append(state->modelDownloadProgress());
        });
        state->prepareModelDownload(kServedModel);
        EXPECT_EQ(state->modelToDownload(), kServedModel);
        EXPECT_FALSE(state->isDownloadingModel()) << "preparing downloads nothing";
        state->startModelDownload();
        EXPECT_TRUE(state->isDownloadingModel());
        EXPECT_FALSE(state->modelDownloadError());
        if (c.response.chunkIntervalMs > 0) {
            // Waiting for the first progress makes sure that the cancel below meets a download in
            // the middle of its work.
            ASSERT_TRUE(QTest::qWaitFor([&] { return state->modelDownloadProgress() > 0; }, kDownloadPatienceMs));
            EXPECT_LT(state->modelDownloadProgress(), 1.0);
            EXPECT_TRUE(state->isDownloadingModel());
        }
        if (c.end == End::cancelled)
            state->cancelModelDownload();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isDownloadingModel(); }, kDownloadPatienceMs));
        // The state outlives this pass of the loop, but the list the handler writes to does not.
        // Left connected, the next row's signals would write to a destroyed list.
        QObject::disconnect(watch);
        EXPECT_EQ(state->modelDownloadProgress(), 0.0) << "no download runs";
        // The row that breaks off is left out: the server cannot continue a file, so the download
        // begins again and its progress may fall.
        if (!c.restarts) {
            EXPECT_TRUE(std::is_sorted(seen.cbegin(), seen.cend())) << "the progress never went back";
        }
        for (double value : seen)
            EXPECT_TRUE(value >= 0.0 && value <= 1.0) << value;

        switch (c.end) {
        case End::downloaded:
            EXPECT_TRUE(core::WhisperModel(kServedModel).isDownloaded());
            EXPECT_FALSE(state->modelToDownload()) << "nothing waits once the model is in place";
            EXPECT_FALSE(state->modelDownloadError());
            EXPECT_GT(seen.size(), 1) << "progress was announced on the way";
            // Removed so that the folder is empty for the check after the switch and the next row
            // has something to download.
            core::WhisperModel(kServedModel).deleteModel();
            break;
        case End::cancelled:
            EXPECT_FALSE(core::WhisperModel(kServedModel).isDownloaded());
            EXPECT_FALSE(state->modelToDownload()) << "a cancelled model no longer waits";
            EXPECT_FALSE(state->modelDownloadError()) << "a cancel is no failure";
            break;
        case End::failed: {
            EXPECT_FALSE(core::WhisperModel(kServedModel).isDownloaded());
            const std::optional<QString> error = state->modelDownloadError();
            // The text is dereferenced on the next line, so the test must end here if there is no
            // error.
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->contains(c.messagePart)) << error->toStdString();
            EXPECT_EQ(state->modelToDownload(), kServedModel) << "the model waits for a retry";
            // The retry, from a server that serves the model whole, clears the failure at once.
            server.serve(QStringLiteral("/") + kServedModel, slow);
            // Puts back the correct digest. In the row with the wrong one, a whole file from the
            // server would otherwise fail again.
            installCatalog();
            // No new preparation is needed: the failed model is still waiting, and the start
            // itself clears the error.
            state->startModelDownload();
            EXPECT_FALSE(state->modelDownloadError());
            EXPECT_TRUE(state->isDownloadingModel());
            ASSERT_TRUE(QTest::qWaitFor([&] { return core::WhisperModel(kServedModel).isDownloaded() && !state->isDownloadingModel(); },
                                        kDownloadPatienceMs));
            EXPECT_FALSE(state->modelToDownload());
            EXPECT_FALSE(state->modelDownloadError());
            core::WhisperModel(kServedModel).deleteModel();
            break;
        }
        }
        // Nothing of a cancelled or failed download is left behind.
        ASSERT_TRUE(QTest::qWaitFor([&] { return nothingLeftInModels(); }, kDownloadPatienceMs));
    }
}

TEST_F(AppStateModelDownloadMembers, ANewPreparationForgetsTheLastFailureAndAnotherPartsNote)
{
    server.serve(QStringLiteral("/") + kServedModel, LocalHttpServer::Response{.body = QByteArrayLiteral("no"), .status = 503});
    state->prepareModelDownload(kServedModel);
    state->startModelDownload();
    // The answer 503 has no body worth keeping and no progress to wait for, so the error itself is
    // the sign that the download has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->modelDownloadError().has_value(); }, kDownloadPatienceMs));
    state->prepareModelDownload(kServedModel);
    EXPECT_FALSE(state->modelDownloadError());

    // A note of another part (a failed removal) shows until the next preparation.
    state->setModelDownloadError(QStringLiteral("Failed to delete model: it is in use."));
    EXPECT_EQ(state->modelDownloadError(), QStringLiteral("Failed to delete model: it is in use."));
    state->prepareModelDownload(kServedModel);
    EXPECT_FALSE(state->modelDownloadError());
    // Cancelling without a running download still drops the prepared model.
    state->cancelModelDownload();
    EXPECT_FALSE(state->modelToDownload());
}

// No double is used for the speaker model here; the state keeps the one from the base fixture's
// setup. Its download finishes without the virtual clock being moved.
TEST_F(AppStateModelDownloadMembers, TheBuiltInSpeakerModelIsPresentDownloadsAtOnceAndIsNotRemoved)
{
    // The production speaker-model manager: the extractor is part of the application.
    EXPECT_TRUE(state->isSpeakerModelDownloaded());
    state->prepareSpeakerModelDownload();
    state->startSpeakerModelDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->requiredModelsDownload()->state().kind ==
                                             RequiredModelsDownloadState::Kind::completed; },
                                kDownloadPatienceMs));
    EXPECT_FALSE(state->requiredModelsDownload()->speakerPending);
    EXPECT_FALSE(state->requiredModelsDownload()->speakerError());
    settle(); // the download's last reports

    // Attached after the download's last reports, so that any signal counted comes from the
    // removal.
    QSignalSpy changes(state.get(), &AppState::modelDownloadChanged);
    state->deleteSpeakerModel();
    EXPECT_TRUE(state->isSpeakerModelDownloaded()) << "the removal runs in a later turn";
    settle();
    EXPECT_TRUE(state->isSpeakerModelDownloaded());
    EXPECT_EQ(changes.count(), 0) << "a refused removal announces no change";
}

TEST_F(AppStateModelDownloadMembers, TheSpeakerModelDownloadsAloneFailsOrWaitsForARunningTranscriptionDownload)
{
    speakerPresent = false;
    rebuildWithSpeakerDouble();
    EXPECT_FALSE(state->isSpeakerModelDownloaded());
    // The flow belongs to the state, so the pointer is fetched after the rebuild and holds until
    // the state is replaced.
    RequiredModelsDownloadFlow *flow = state->requiredModelsDownload();

    // Nothing waits: nothing starts.
    state->startSpeakerModelDownload();
    settle();
    EXPECT_EQ(speakerDownloads, 0);

    // Alone: progress, then present; the transcription model is neither asked nor shown.
    state->prepareSpeakerModelDownload();
    state->startSpeakerModelDownload();
    // The double reports 0.5 just before it waits for the clock. Advancing the clock earlier could
    // pass before the wait has begun, and the download would not end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow->speakerProgress() == 0.5; }, kDownloadPatienceMs));
    EXPECT_TRUE(flow->isDownloadingSpeakerRecognition());
    EXPECT_FALSE(state->isDownloadingModel());
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow->state().kind == RequiredModelsDownloadState::Kind::completed; },
                                kDownloadPatienceMs));
    EXPECT_TRUE(state->isSpeakerModelDownloaded());
    EXPECT_FALSE(flow->speakerPending);
    // The server has not been asked for the transcription model even once, so the speaker model's
    // download really ran alone.
    EXPECT_EQ(server.requestCount(QStringLiteral("/") + kServedModel), 0);

    // A failure is the speaker model's own: the transcription model's error stays empty.
    speakerPresent = false;
    speakerDownloadFails = true;
    state->prepareSpeakerModelDownload();
    state->startSpeakerModelDownload();
    // The previous run has completed, so this waits for the new one to be under way before the
    // clock moves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow->isDownloadingSpeakerRecognition(); }, kDownloadPatienceMs));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow->speakerError().has_value(); }, kDownloadPatienceMs));
    EXPECT_TRUE(flow->speakerError()->contains(QStringLiteral("The speaker model server went away.")))
        << flow->speakerError()->toStdString();
    // The two models keep separate errors. The settings can then show the failure at the model it
    // belongs to.
    EXPECT_FALSE(state->modelDownloadError());
    EXPECT_FALSE(state->isSpeakerModelDownloaded());

    // While the transcription model downloads, the speaker model waits instead of restarting it.
    speakerDownloadFails = false;
    // The total so far, to be compared later: the speaker model must not start while the other
    // download runs, nor after that one is cancelled.
    const int downloadsBefore = speakerDownloads;
    state->prepareModelDownload(kServedModel);
    state->startModelDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->modelDownloadProgress() > 0; }, kDownloadPatienceMs));
    state->prepareSpeakerModelDownload();
    state->startSpeakerModelDownload();
    settle();
    EXPECT_TRUE(state->isDownloadingModel()) << "the transcription download runs on";
    EXPECT_TRUE(flow->speakerPending);
    EXPECT_FALSE(flow->speakerError()) << "a new start forgets the last failure";
    EXPECT_EQ(speakerDownloads, downloadsBefore);
    // Cancelling the transcription download stops the whole run.
    state->cancelModelDownload();
    // The state stops showing a download at once, while the partial files disappear a little
    // later; that is why the folder is checked with a wait.
    EXPECT_FALSE(state->isDownloadingModel());
    ASSERT_TRUE(QTest::qWaitFor([&] { return nothingLeftInModels(); }, kDownloadPatienceMs));
    EXPECT_EQ(speakerDownloads, downloadsBefore);
}

TEST_F(AppStateModelDownloadMembers, RemovingTheSpeakerModelAnnouncesOnlyASuccess)
{
    struct Case
    {
        const char *name;
        bool fails;
        bool presentAfter;
        int announcements;
    };
    // The refused removal comes first and leaves the model present without a signal. The
    // successful one changes the presence and announces it once.
    const std::vector<Case> cases = {
        {"refused", true, true, 0},
        {"removed", false, false, 1},
    };
    // One rebuild is enough for both rows, since the double reads the flags of the fixture at the
    // time of the removal.
    rebuildWithSpeakerDouble();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        speakerPresent = true;
        speakerRemovalFails = c.fails;
        // A new spy for each row counts that row's signals alone.
        QSignalSpy changes(state.get(), &AppState::modelDownloadChanged);
        state->deleteSpeakerModel();
        EXPECT_TRUE(state->isSpeakerModelDownloaded()) << "the removal runs in a later turn";
        settle();
        // The removal has run by now, and the result is read from the state rather than from the
        // flag, so the test covers what the settings would show.
        EXPECT_EQ(state->isSpeakerModelDownloaded(), c.presentAfter);
        EXPECT_EQ(changes.count(), c.announcements);
    }
}

} // namespace
