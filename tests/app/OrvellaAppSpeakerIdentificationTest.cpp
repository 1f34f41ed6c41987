// Speaker identification through the application object over the production application state
// (a library in a temporary folder, a notification double instead of the desktop's server): a
// session's unknown speakers reach the tray and the toolbar, the notification's click opens the
// library window on the session with its speakers presented, auto-show presents at once, the
// background pass publishes a second bundle, and the next start lists the session once.
#include "OrvellaAppLibraryFixture.h"
#include "support/TestSession.h"
#include "../core/speakers/VoiceFixture.h"

#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateLibraryWindowModel.h"
#include "app/AppStateMenuBarModel.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/LibrarySession.h"
#include "core/library/LibraryViewModel.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "library/LibraryView.h"
#include "platform/KeyboardShortcuts.h"
#include "support/AwaitTask.h"
#include "support/FakeNotificationService.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnection>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

class OrvellaAppSpeakerIdentification : public OrvellaAppLibraryFixture
{
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
        ASSERT_TRUE(configFolder.isValid());
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
    }

    void TearDown() override
    {
        // The production state binds the global shortcuts of the test session's desktop.
        if (app && app->appState() && app->appState()->keyboardShortcuts())
            app->appState()->keyboardShortcuts()->reset(KeyboardShortcutNames::all());
        OrvellaAppLibraryFixture::TearDown();
    }

    void launch(bool autoShow, bool withSheetContent, bool librarySetUp = true)
    {
        auto value = configuration->configuration();
        value.general.autoShowSpeakerIdentification = autoShow;
        value.audioFidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
        configuration->updateConfiguration(value);
        OrvellaAppStart start;
        start.waitUntilLibraryIsReady = true;
        start.librarySetUp = librarySetUp;
        // With a tray no library window opens at launch, so the first one is made with the
        // stand-in sheet content below.
        start.trayAvailable = true;
        start.appStateEnvironment = [this] {
            AppState::Environment environment = productionAppState();
            environment.notificationService = notifications;
            environment.configurationManager = configuration.get();
            return environment;
        };
        startApp(start);
        if (withSheetContent) {
            // A stand-in for the review's content, so the window's sheet can be seen to open.
            app->libraryViewFactories().speakerAttributionSheet = [](LibraryView &, const LibrarySpeakerAttributionSheetInputs &inputs) -> QWidget * {
                auto *content = new QLabel(inputs.bundle.sessionId);
                content->setObjectName(QStringLiteral("test-review-content"));
                return content;
            };
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->appState()->configuration() == configuration->configuration(); }, 5000));
        // The delegate learns of the state from its ready notification at launch, which this
        // bare start does not run.
        delegate->appState = app->appState();
    }

    QString session(bool speech = false)
    {
        std::shared_ptr<SessionServiceProtocol> store = app->appState()->makeSessionService();
        const QDateTime start = QDateTime::currentDateTime().addSecs(-3600);
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession stored;
        stored.id = id;
        stored.title = QStringLiteral("Planning");
        stored.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        std::vector<float> samples(16000 * 4, 0.0f);
        if (speech) {
            samples = orvella::testing::synthesiseVoice(QStringLiteral("en+m3"), orvella::testing::evaluationTexts().at(0));
            samples.insert(samples.end(), 16000, 0.0f);
            const std::vector<float> other = orvella::testing::synthesiseVoice(QStringLiteral("en+f2"), orvella::testing::evaluationTexts().at(1));
            samples.insert(samples.end(), other.begin(), other.end());
        }
        stored.duration = double(samples.size()) / 16000.0;
        awaitTask(store->saveSession(stored, {}));
        awaitTask(store->writeRetainedAudio(id, QByteArray(reinterpret_cast<const char *>(samples.data()),
                                                           qsizetype(samples.size() * sizeof(float)))));
        return id;
    }

    static core::SessionSpeakerBundle unknownSpeakers(const QString &sessionId)
    {
        core::SessionSpeakerBundle bundle;
        bundle.sessionId = sessionId;
        for (const char *label : {"S1", "S2"}) {
            core::SpeakerSessionData speaker;
            speaker.speakerId = QLatin1String(label);
            speaker.embedding = {0.6f, 0.8f};
            speaker.totalSpeechDuration = 10;
            bundle.speakerData.append(speaker);
        }
        return bundle;
    }

    // The recording service's report of a finished session, through the production hook.
    void sessionEnded(const core::SessionSpeakerBundle &bundle)
    {
        AppState *state = app->appState();
        ASSERT_TRUE(state->speakerIdentification && state->speakerIdentification->handleSessionEndWithSpeakers);
        awaitTask(state->speakerIdentification->handleSessionEndWithSpeakers(bundle, false));
        settle();
    }

    QAction *trayRow(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }

    QDialog *sheet() const
    {
        LibraryView *view = app->libraryView();
        auto *dialog = view ? view->findChild<QDialog *>(QStringLiteral("library-speaker-attribution-sheet")) : nullptr;
        return dialog && dialog->isVisible() ? dialog : nullptr;
    }

    QTemporaryDir configFolder;
    std::unique_ptr<core::ConfigurationManager> configuration;
    std::shared_ptr<FakeNotificationService> notifications = std::make_shared<FakeNotificationService>();
};

} // namespace

TEST_F(OrvellaAppSpeakerIdentification, UnknownSpeakersWaitInTheTrayAndTheNotificationOpensTheirReview)
{
    launch(false, true);
    AppState *state = app->appState();
    const QString id = session();
    sessionEnded(unknownSpeakers(id));

    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
    EXPECT_TRUE(app->menuBarModel()->indicatorState().needsAttention);
    ASSERT_NE(trayRow("menu-bar-identify-speakers"), nullptr);
    EXPECT_EQ(trayRow("menu-bar-identify-speakers")->text(), QStringLiteral("Identify Speakers"));
    EXPECT_EQ(app->libraryWindowModel()->sessionsNeedingSpeakerIdentification(), QStringList{id});
    ASSERT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 1);
    EXPECT_FALSE(state->speakerAttributionPresentation().isPresented) << "auto-show off shows nothing";
    EXPECT_FALSE(state->shouldOpenLibrary());

    // The click comes back through the service with the session it was posted for.
    ASSERT_TRUE(notifications->onIdentifySpeakers);
    notifications->onIdentifySpeakers(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000));
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
    EXPECT_EQ(state->speakerAttributionPresentation().bundle, unknownSpeakers(id));
    EXPECT_TRUE(state->speakerAttributionPresentation().isPresented);
    auto *content = sheet()->findChild<QLabel *>(QStringLiteral("test-review-content"));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->text(), id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->libraryView()->model()->primarySessionId() == id; }, 10000))
        << "the window shows the session";
    QAction *identify = app->libraryView()->findChild<QAction *>(QStringLiteral("library-identify-speakers"));
    ASSERT_NE(identify, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return identify->isVisible(); }, 5000)) << "the toolbar counts the waiting session";

    // The review's answer: off the list, out of the tray.
    app->libraryWindowModel()->markSessionIdentified(id);
    settle();
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 0);
    EXPECT_EQ(trayRow("menu-bar-identify-speakers"), nullptr);
    EXPECT_EQ(app->libraryWindowModel()->speakerMatchingService(), state->speakerMatchingService());
    EXPECT_TRUE(app->libraryWindowModel()->speakerMatchingService());
}

TEST_F(OrvellaAppSpeakerIdentification, AutoShowPresentsAtOnceAndTheTrayRowOpensTheFirstPendingSession)
{
    launch(true, true);
    AppState *state = app->appState();
    const QString id = session();
    sessionEnded(unknownSpeakers(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000)) << "auto-show opens the review at once";
    EXPECT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 0);
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);

    // Closed by the user, the tray brings it back.
    state->setSpeakerAttributionPresentation(state->speakerAttributionPresentation().dismissing(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }, 5000));
    ASSERT_NE(trayRow("menu-bar-identify-speakers"), nullptr);
    trayRow("menu-bar-identify-speakers")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000));
    EXPECT_EQ(state->speakerAttributionPresentation().bundle, unknownSpeakers(id));
}

TEST_F(OrvellaAppSpeakerIdentification, TheApplicationsOwnSheetShowsTheReviewOfTheSession)
{
    // No stand-in: the sheet the application installs.
    launch(true, false);
    AppState *state = app->appState();
    const QString id = session();
    sessionEnded(unknownSpeakers(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000)) << "auto-show presents the review";
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() && sheet()->findChild<QWidget *>(QStringLiteral("speaker-attribution-view")); }, 10000))
        << "the review's own view, not a placeholder";
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{id}) << "still waiting for the user's names";
}

TEST_F(OrvellaAppSpeakerIdentification, TheBackgroundPassPublishesASecondBundleAndTheNextStartListsTheSessionOnce)
{
    if (!orvella::testing::canSynthesiseVoices())
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    launch(false, false);
    AppState *state = app->appState();
    const QString id = session(true);
    sessionEnded(unknownSpeakers(id));
    ASSERT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 1);

    // Offered as the recording service offers a saved recording.
    ASSERT_TRUE(state->speakerIdentification->canRefineSpeakers());
    ASSERT_TRUE(awaitTask(state->speakerIdentification->offerForRefinement(id, 10)));
    state->speakerIdentification->rememberInFlight(id);
    for (int i = 0; i < 10 && state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; ++i) {
        clock.advance(5s);
        settle();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications->count<NotificationEvent::UnknownSpeakers>() == 2; }, 60000))
        << "the refined speakers are published as a second bundle";
    const std::optional<core::SessionSpeakerBundle> refined = state->pendingSpeakerConfirmationStore()->storedBundle(id);
    ASSERT_TRUE(refined);
    EXPECT_NE(*refined, unknownSpeakers(id));
    EXPECT_FALSE(refined->analyzedDuringRecording);
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{id});
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            clock.advance(5s);
            return awaitTask(state->makeSessionService()->audioPayloadFormat(id)).value_or(core::AudioPayloadFormat::pcmFloat32)
                != core::AudioPayloadFormat::pcmFloat32;
        },
        20000))
        << "the audio is compressed after the pass";

    // The next start over the same library.
    app.reset();
    closeAllWindows();
    launch(false, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->appState()->sessionsNeedingSpeakerIdentification().isEmpty(); }, 10000));
    settle();
    EXPECT_EQ(app->appState()->sessionsNeedingSpeakerIdentification(), QStringList{id});
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
}
