// The application state's launch check of the required models and its combined download.
#include "AppStateRecordingFixture.h"

#include "app/AppStateMenuBarModel.h"
#include "app/RequiredModelsDownloadFlow.h"
#include "core/models/WhisperModel.h"
#include "core/transcription/TranscriptionError.h"
#include "support/GeneratedWhisperModel.h"

#include <QDir>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

class AppStateRequiredModels : public AppStateRecordingFixture
{
protected:
    void rebuild()
    {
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
        hooks.modelIsAvailableForUse = [this](const QString &) { return transcriptionPresent; };
        hooks.awaitBootstrap = []() -> QCoro::Task<> { co_return; };
        hooks.requirePossession = []() -> QCoro::Task<> { co_return; };
        hooks.initializeSecurity = []() -> QCoro::Task<> { co_return; };
        environment.recordingStartDependencies = hooks;
        AppState::Environment::ModelFiles files;
        files.transcriptionIsDownloaded = [this](const QString &) { return transcriptionPresent; };
        files.downloadTranscription = [this](QString, std::function<void(double)> progress,
                                             CancellationToken token) -> QCoro::Task<> {
            progress(0.5);
            co_await clock.sleep(1s, token);
            transcriptionPresent = true;
        };
        files.speakerModelIsDownloaded = [this] { return speakerPresent; };
        files.downloadSpeakerModel = [this](std::function<void(double)> progress, CancellationToken token) -> QCoro::Task<> {
            progress(1.0);
            co_await clock.sleep(1s, token);
            speakerPresent = true;
        };
        environment.modelFiles = files;
        state = std::make_unique<AppState>(std::move(environment));
        settle();
    }

    bool transcriptionPresent = true;
    bool speakerPresent = true;
};

TEST_F(AppStateRequiredModels, TheLaunchCheckWaitsForPermissionsAndOpensTheDownloadForWhatIsMissing)
{
    speakerPresent = false;
    permissions->setStatus(2);
    rebuild();
    clock.advance(2s);
    settle();
    EXPECT_FALSE(state->hasAttemptedInitialMissingModelPrompt());
    EXPECT_FALSE(state->shouldOpenSettings());

    permissions->setStatus(0);
    state->checkMissingModelsOnLaunch();
    EXPECT_TRUE(state->hasAttemptedInitialMissingModelPrompt());
    EXPECT_FALSE(state->modelToDownload());
    EXPECT_TRUE(state->requiredModelsDownload()->speakerPending);
    EXPECT_EQ(state->selectedSettingsTab(), SettingsTab::Models);
    EXPECT_TRUE(state->shouldOpenSettings());
    EXPECT_FALSE(state->hasAttemptedStartupModelPreload());
}

TEST_F(AppStateRequiredModels, BothModelsPresentPreloadOnceAndOpenNothing)
{
    rebuild();
    clock.advance(2s);
    settle();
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
    ASSERT_EQ(service->preloadCalls(), 1);
    const std::weak_ptr<FakeRecordingSessionService> watched = service;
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
    ASSERT_TRUE(state->startSessionAfterDownload());
    ASSERT_TRUE(state->modelToDownload());
    state->prepareSpeakerModelDownload();

    state->startRequiredModelsDownloadFlow();
    settle();
    ASSERT_TRUE(state->modelDownloadServiceState());
    EXPECT_TRUE(state->serviceState().isDownloadingModel());
    EXPECT_GT(state->serviceState().downloadProgress(), 0.0);
    EXPECT_LT(state->serviceState().downloadProgress(), 0.5);

    clock.advance(1s);
    settle();
    clock.advance(1s);
    settle();
    EXPECT_EQ(state->requiredModelsDownload()->state().kind, RequiredModelsDownloadState::Kind::completed);
    EXPECT_FALSE(state->modelToDownload());
    EXPECT_FALSE(state->startSessionAfterDownload());
    EXPECT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }));
    EXPECT_EQ(state->meetingRecordingOwner(), MeetingRecordingOwner::manual());
}

TEST_F(AppStateRequiredModels, AModelThatDoesNotLoadIsOfferedForDownloadWithWhatIsWrongWithIt)
{
    rebuild();
    AppStateModelDownloadModel window(state.get());
    int announcements = 0;
    QObject::connect(&window, &ModelDownloadModel::changed, [&] { ++announcements; });

    // Any other failure is no model problem.
    service->failNextStart(std::make_exception_ptr(OrvellaError(QStringLiteral("The sound server went away."))));
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError(); }));
    EXPECT_FALSE(state->modelLoadError());
    EXPECT_FALSE(state->modelToDownload());
    EXPECT_FALSE(state->shouldOpenSettings());

    const QString model = QStringLiteral("whisper-small");
    const QString message = QStringLiteral("The model file of Whisper Small is incomplete: it ends before its data does.");
    service->failNextStart(std::make_exception_ptr(core::ModelLoadError(core::ModelLoadError::Reason::truncated, model, message)));
    state->startSession(false);
    ASSERT_TRUE(waitUntil([&] { return state->serviceState().isError() && state->modelLoadError(); }));
    EXPECT_EQ(state->serviceState().errorMessage(), message) << "the menu says why the recording did not start";
    EXPECT_EQ(state->modelLoadError(), message);
    EXPECT_EQ(state->modelToDownload(), model) << "the damaged model waits to be downloaded again";
    EXPECT_EQ(state->selectedSettingsTab(), SettingsTab::Models);
    EXPECT_TRUE(state->shouldOpenSettings()) << "the model-download window opens";
    EXPECT_EQ(window.modelProblem(), message);
    EXPECT_GT(announcements, 0);
    EXPECT_TRUE(state->currentMeetingRecordingOwner().isNone());

    // "Later" forgets it; a start with a model that loads records as before.
    state->cancelModelDownload();
    EXPECT_FALSE(state->modelLoadError());
    EXPECT_TRUE(window.modelProblem().isEmpty());
    state->startSession(false);
    EXPECT_TRUE(waitUntil([&] { return state->serviceState().isRunning(); }))
        << state->serviceState().errorMessage().toStdString();
}

TEST_F(AppStateRequiredModels, StartUpRemovesInterruptedDownloadsAndUnlistedModelsAndKeepsTheRest)
{
    test::GeneratedWhisperCatalog catalog;
    ASSERT_TRUE(catalog.isValid());
    QDir models(catalog.modelsDirectory());
    ASSERT_TRUE(models.mkpath(QStringLiteral("whisper-generated.partial-5f3a/part")));
    ASSERT_TRUE(models.mkpath(QStringLiteral("retired-model")));
    rebuild();
    EXPECT_EQ(models.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{test::GeneratedWhisperCatalog::identifier()});
    EXPECT_TRUE(core::WhisperModel(test::GeneratedWhisperCatalog::identifier()).isAvailableForUse());
}

} // namespace
