// Speaker identification through the application object over the production application state
// (a library in a temporary folder, a notification double instead of the desktop's server): a
// session's unknown speakers reach the tray and the toolbar, the notification's click opens the
// library window on the session with its speakers presented, auto-show presents at once, the
// background pass publishes a second bundle, and the next start lists the session once.
#include "OrvellaAppLibraryFixture.h"
#include "support/TestSession.h"
#include "../core/audio/SpeechFixture.h"
#include "../core/speakers/VoiceFixture.h"

#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateLibraryWindowModel.h"
#include "app/AppStateMenuBarModel.h"
#include "core/config/ConfigurationManager.h"
#include "core/compression/AudioCompressSkipReason.h"
#include "core/library/LibrarySession.h"
#include "core/library/SessionIndex.h"
#include "core/library/LibraryViewModel.h"
#include "core/models/WhisperModel.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "core/speakers/PendingSpeakerConfirmationStore.h"
#include "library/LibraryView.h"
#include "platform/KeyboardShortcuts.h"
#include "support/AwaitTask.h"
#include "support/FakeNotificationService.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDialog>
#include <QLabel>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace orvella;
using namespace orvella::test;
using namespace std::chrono_literals;

namespace {

// Tests here drive a running application from the outside and read the outcome in the notification
// double, the tray menu, the application state and the library window. launch() comes first, since
// the other helpers use app. A session is then either written straight into the library by
// session() and reported through sessionEnded(), or recorded for real by recordConversation(). The
// sheet is looked up by name whenever it is needed, so a wait can follow it opening and closing.
// Time-driven work moves when a test advances the fixture's clock. A recording test must fill
// devices before launch(), because the engine is chosen while the application starts.
class OrvellaAppSpeakerIdentification : public OrvellaAppConfiguredFixture
{
protected:
    // The shortcuts are released before the base teardown, while the application state that owns
    // the binding can still be reached. The null checks cover a test that ended before launch(),
    // for example when the screenshot folder is not set.
    void TearDown() override
    {
        // The production state binds the global shortcuts of the test session's desktop.
        if (app && app->appState() && app->appState()->keyboardShortcuts())
            app->appState()->keyboardShortcuts()->reset(KeyboardShortcutNames::all());
        OrvellaAppLibraryFixture::TearDown();
    }

    // Starts the application with auto-show and the sheet's content chosen by the test. The tests
    // that start a second time pass false for librarySetUp, so that the new application meets the
    // library the first one left behind. It can be called again after app has been reset.
    void launch(bool autoShow, bool withSheetContent, bool librarySetUp = true)
    {
        OrvellaAppStart start;
        start.librarySetUp = librarySetUp;
        // With a tray no library window opens at launch, so the first one is made with the
        // stand-in sheet content below.
        start.trayAvailable = true;
        startConfigured(
            [autoShow](core::OrvellaConfiguration &value) {
                value.general.autoShowSpeakerIdentification = autoShow;
                // Compression has to be allowed by the policy: the refinement tests wait for the
                // stored audio to leave the pcmFloat32 format once the speaker pass is over.
                value.audioFidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
            },
            start,
            [this](AppState::Environment &environment) {
                // Without private devices the environment keeps the streaming service it came
                // with. The choice is made here, during the start, so filling devices after
                // launch() has no effect on the running application.
                if (!devices)
                    return;
                // The production engine over the test's own speaker and microphone.
                auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
                // The capture listens to the same speakerSink that recordConversation() plays
                // into, which is how the synthesised voices arrive as system audio.
                auto capture = std::make_shared<core::SoundServerAudioCapture>(devices->micSource, devices->speakerSink);
                environment.streamingService
                    = std::make_shared<core::StreamingOrvellaService>(configuration->configuration(), capture, transcripts);
            });
        // The factory is replaced after the start has returned, so it has to happen before a
        // library window builds its sheet.
        if (withSheetContent) {
            // A stand-in for the review's content, so the window's sheet can be seen to open.
            app->libraryViewFactories().speakerAttributionSheet = [](LibraryView &, const LibrarySpeakerAttributionSheetInputs &inputs) -> QWidget * {
                // The label's text is the session id taken from the bundle, which lets a test
                // prove that the sheet was handed the right session and not merely that some sheet
                // opened.
                auto *content = new QLabel(inputs.bundle.sessionId);
                content->setObjectName(QStringLiteral("test-review-content"));
                return content;
            };
        }
    }

    // Stores a finished session with its audio and returns its id, without telling the application
    // about any speakers; that is left to sessionEnded(). The silent form is enough where the
    // bundle is made up by hand. A test that runs a real analysis asks for speech, which needs the
    // voice synthesiser.
    QString session(bool speech = false)
    {
        std::shared_ptr<SessionServiceProtocol> store = app->appState()->makeSessionService();
        const QDateTime start = QDateTime::currentDateTime().addSecs(-3600);
        // createSession() hands out the id, and the record saved below carries the same one, so
        // the title, the duration and the audio all belong to a single session.
        const QString id = awaitTask(store->createSession(start));
        core::LibrarySession stored;
        stored.id = id;
        stored.title = QStringLiteral("Planning");
        stored.startedAt = QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch());
        // Four seconds of silence at 16000 samples a second, which is 64000 samples. The speech
        // branch replaces them with one voice, a second of silence and another voice.
        std::vector<float> samples(16000 * 4, 0.0f);
        if (speech) {
            samples = orvella::testing::synthesiseVoice(QStringLiteral("en+m3"), orvella::testing::evaluationTexts().at(0));
            samples.insert(samples.end(), 16000, 0.0f);
            const std::vector<float> other = orvella::testing::synthesiseVoice(QStringLiteral("en+f2"), orvella::testing::evaluationTexts().at(1));
            samples.insert(samples.end(), other.begin(), other.end());
        }
        // The length follows from the samples, so it stays true for both forms: 64000 / 16000
        // gives 4.0 for the silent session, the value the sheet's header is later compared with.
        stored.duration = double(samples.size()) / 16000.0;
        awaitTask(store->saveSession(stored, {}));
        // The audio is handed over as the raw bytes of the float samples. With four bytes to a
        // float, the silent session's 64000 samples make 256000 bytes. The size must be given in
        // bytes, not samples, or three quarters of the audio would be lost.
        awaitTask(store->writeRetainedAudio(id, QByteArray(reinterpret_cast<const char *>(samples.data()),
                                                           qsizetype(samples.size() * sizeof(float)))));
        return id;
    }

    // Builds the same bundle for the same id each time, so a test can call it again later and
    // compare the result with what the application stored or presented, instead of keeping a copy.
    // The two speakers carry a label but no name.
    static core::SessionSpeakerBundle unknownSpeakers(const QString &sessionId)
    {
        core::SessionSpeakerBundle bundle;
        bundle.sessionId = sessionId;
        for (const char *label : {"S1", "S2"}) {
            core::SpeakerSessionData speaker;
            speaker.speakerId = QLatin1String(label);
            // A vector of length one, since 0.36 + 0.64 = 1. Both speakers share it: these tests
            // follow the bundle through the application and do not depend on telling the voices
            // apart.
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

    // Looks through the tray menu's own rows, not its submenus, and returns null when the row is
    // absent. Tests use that null as the sign that no session is waiting. Look the row up again
    // after a change instead of keeping the pointer, since the row comes and goes with the pending
    // sessions.
    QAction *trayRow(const char *name) const
    {
        for (QAction *action : app->trayMenu()->actions()) {
            if (action->objectName() == QLatin1String(name))
                return action;
        }
        return nullptr;
    }

    // Null stands for three cases alike: no library window yet, no such dialog in it, or a dialog
    // that exists but is hidden. That makes the helper usable as a wait condition both for the
    // sheet opening and for it closing.
    QDialog *sheet() const
    {
        LibraryView *view = app->libraryView();
        auto *dialog = view ? view->findChild<QDialog *>(QStringLiteral("library-speaker-attribution-sheet")) : nullptr;
        return dialog && dialog->isVisible() ? dialog : nullptr;
    }

    // Records two voices taking turns on the system audio through the engine; returns the
    // saved session once its speakers have reached the application state.
    QString recordConversation(const QList<QPair<QString, int>> &spoken)
    {
        AppState *state = app->appState();
        const QString wav = configFolder.filePath(QStringLiteral("conversation.wav"));
        // Half a second of silence leads in, and a full second follows each turn. With the two
        // seconds added at the end, the last utterance is followed by three seconds of silence in
        // all.
        std::vector<float> samples(8000, 0.0f);
        for (const auto &[voice, text] : spoken) {
            const std::vector<float> speech = orvella::testing::synthesiseVoice(voice, orvella::testing::evaluationTexts().at(text));
            samples.insert(samples.end(), speech.begin(), speech.end());
            samples.insert(samples.end(), 16000, 0.0f);
        }
        // The pause that ends the last utterance is part of what is played.
        samples.insert(samples.end(), 32000, 0.0f);
        EXPECT_TRUE(writeConversationWav(wav, samples));

        // Both values are read before the session starts, so the wait at the end reacts to this
        // recording's report and not to one from before. A review that was already open could not
        // signal anything new, and is therefore left out of the condition.
        const int reportedBefore = notifications->count<NotificationEvent::UnknownSpeakers>();
        const bool presentedBefore = state->speakerAttributionPresentation().isPresented;
        state->startSession(true);
        // An error ends the wait as well as success, so a failed start is reported right away with
        // the service's own message instead of after twenty seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return state->serviceState().isRunning() || state->serviceState().isError(); }, 20000));
        EXPECT_TRUE(state->serviceState().isRunning()) << state->serviceState().errorMessage().toStdString();
        // The id is taken while the session is still running. If there is none, it becomes an
        // empty string, which the callers reject.
        const QString id = state->currentSessionId().value_or(QString());
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + devices->speakerSink, wav});
        // Waiting this way keeps the event loop turning, so the application goes on recording
        // while the file plays. A blocking wait on the process would hold up the very code under
        // test.
        EXPECT_TRUE(QTest::qWaitFor([&] { return player.state() == QProcess::NotRunning; }, 120000));
        EXPECT_EQ(player.exitCode(), 0);
        // Called after the player has ended, so the closing silence has been played too. What
        // follows is the engine's own report; sessionEnded() is not used for a recorded session.
        state->pauseSession();
        // Auto-show off notifies, on presents: either is the end of the session's report.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return notifications->count<NotificationEvent::UnknownSpeakers>() > reportedBefore
                       || (!presentedBefore && state->speakerAttributionPresentation().isPresented);
            },
            120000))
            << "the saved session's speakers reach the application";
        settle();
        return id;
    }

    // Writes the samples as a mono, 16-bit file at 16000 samples a second for paplay to read.
    // Returns false when the file cannot be opened or was not written in full.
    static bool writeConversationWav(const QString &path, const std::vector<float> &samples)
    {
        QByteArray data;
        data.reserve(qsizetype(samples.size() * 2));
        for (float sample : samples) {
            // The clamp comes before the scaling because a sample beyond full scale would not fit
            // 16 bits: 1.5 would become about 49150, while the largest value is 32767. Full scale
            // maps to 32767 and -32767.
            const qint16 value = qint16(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
            data.append(reinterpret_cast<const char *>(&value), 2);
        }
        auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
        auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
        // The numbers depend on one another: two bytes a sample at 16000 samples a second give the
        // 32000 bytes a second and the block of 2. One second of audio has 32000 bytes of data, so
        // the first size field holds 32036. A change of rate, width or channels has to be made in
        // all of them.
        const QByteArray wav = "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(16000)
                               + le32(32000) + le16(2) + le16(16) + "data" + le32(quint32(data.size())) + data;
        // The file object closes the file when the function returns, so its content is on disk
        // before the player is started.
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
    }

    // Null in the tests that write their session directly into the library. Where it is set, it
    // outlives a restart of the application within the test, so a second launch() gets an engine
    // over the same devices.
    std::unique_ptr<orvella::testing::PrivateAudioDevices> devices;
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
    // Calls the handler the application installed on the notification double, just as a click
    // would. No library window has been opened in this test, so the wait below also covers the
    // window being made.
    notifications->onIdentifySpeakers(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000));
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
    // A bundle built afresh equals the one reported earlier, so this shows that the speakers
    // reached the review unchanged.
    EXPECT_EQ(state->speakerAttributionPresentation().bundle, unknownSpeakers(id));
    EXPECT_TRUE(state->speakerAttributionPresentation().isPresented);
    auto *content = sheet()->findChild<QLabel *>(QStringLiteral("test-review-content"));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->text(), id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->libraryView()->model()->primarySessionId() == id; }, 10000))
        << "the window shows the session";
    QAction *identify = app->libraryView()->findChild<QAction *>(QStringLiteral("library-identify-speakers"));
    ASSERT_NE(identify, nullptr);
    // The action exists whether or not a session waits; being visible is what tells the user, and
    // it may follow the window's opening a little later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return identify->isVisible(); }, 5000)) << "the toolbar counts the waiting session";

    // The review's answer: off the list, out of the tray.
    app->libraryWindowModel()->markSessionIdentified(id);
    settle();
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 0);
    EXPECT_EQ(trayRow("menu-bar-identify-speakers"), nullptr);
    // The library window and the application state must share one matching service. The check
    // after it rules out that the two are equal merely because both are empty.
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
    // Presenting takes the place of notifying: with auto-show on, the same report that would have
    // posted an event opens the sheet.
    EXPECT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 0);
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);

    // Closed by the user, the tray brings it back.
    state->setSpeakerAttributionPresentation(state->speakerAttributionPresentation().dismissing(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }, 5000));
    ASSERT_NE(trayRow("menu-bar-identify-speakers"), nullptr);
    trayRow("menu-bar-identify-speakers")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000));
    // The tray row names no session, so the application has to find the pending one and its stored
    // speakers by itself.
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
    // The dialog can be visible before its content is in place, so the content gets its own wait.
    // sheet() is asked again on each try instead of holding on to the earlier pointer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() && sheet()->findChild<QWidget *>(QStringLiteral("speaker-attribution-view")); }, 10000))
        << "the review's own view, not a placeholder";
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{id}) << "still waiting for the user's names";
}

// An imported call's analysed voices, before anyone names them, are counted in its row as the
// viewer counts them ("Speaker 1, Speaker 2"), never as a bare "Speakers"; a voice of the
// microphone is the user's. They are nobody to filter or search by. A new analysis replaces
// them, and the review's names take their place.
TEST_F(OrvellaAppSpeakerIdentification, AnImportedCallsRowCountsItsVoicesBeforeTheyAreNamed)
{
    launch(false, false);
    AppState *state = app->appState();
    const QString id = session();
    // The source is left open unless given, as for voices of an imported file. Naming the
    // microphone marks the voice as the user's own.
    auto voice = [](const char *label, std::optional<core::AudioSource> source = std::nullopt) {
        core::SpeakerSessionData speaker;
        speaker.speakerId = QLatin1String(label);
        speaker.embedding = {0.6f, 0.8f};
        speaker.totalSpeechDuration = 10;
        speaker.source = source;
        return speaker;
    };
    core::SessionSpeakerBundle analysis;
    analysis.sessionId = id;
    // Three voices go in and two are expected in the row: speaker-3 comes from the microphone and
    // is left out of the names.
    analysis.speakerData = {voice("speaker-1"), voice("speaker-2"), voice("speaker-3", core::AudioSource::microphone)};

    app->openLibraryWindow();
    LibraryView *view = app->libraryView();
    ASSERT_NE(view, nullptr);
    // The library holds this one session, which is what makes row 0 below the right row to read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->filteredSessions().size() == 1; }, 10000));
    auto *list = view->findChild<QAbstractItemView *>(QStringLiteral("session-list"));
    ASSERT_NE(list, nullptr);
    // The row's text is read through its accessible description, so the test needs no knowledge of
    // how the row is painted. It is read anew on each call because the model changes underneath.
    auto described = [&] { return list->model()->index(0, 0).data(Qt::AccessibleDescriptionRole).toString(); };
    auto waitForRow = [&](const QString &speakers) {
        // The comma after the names closes the last one, so waiting for "Speaker 4" would not be
        // satisfied by a row that begins with "Speaker 42".
        return QTest::qWaitFor([&] { return described().startsWith(speakers + QStringLiteral(", ")); }, 10000);
    };
    ASSERT_TRUE(waitForRow(QStringLiteral("Speakers"))) << "nothing analysed yet: " << described().toStdString();

    sessionEnded(analysis);
    EXPECT_TRUE(waitForRow(QStringLiteral("Speaker 1, Speaker 2"))) << described().toStdString();
    EXPECT_TRUE(view->model()->availableSpeakers().isEmpty()) << view->model()->availableSpeakers().join(u',').toStdString();
    // The session's title is "Planning" and holds no such word, so a hit could come only from the
    // placeholder names having entered the index.
    EXPECT_TRUE(state->sessionIndex()->matchingSessionIds(QStringLiteral("speaker")).isEmpty());

    // The number in the row comes from the voice's id and not from its position: this analysis has
    // a single voice, and it is still shown as "Speaker 4".
    analysis.speakerData = {voice("speaker-4")};
    sessionEnded(analysis);
    EXPECT_TRUE(waitForRow(QStringLiteral("Speaker 4"))) << described().toStdString();

    core::AttributedSpeaker avery;
    avery.sessionSpeakerId = QStringLiteral("speaker-4");
    avery.name = QStringLiteral("Avery");
    // The name is tied to the voice by the speaker id within the session, so it has to match the
    // id of the latest analysis. Saving goes straight to the store, and the notification after it
    // makes the open window read the session again.
    awaitTask(state->makeSessionService()->saveSpeakerAttributions(id, {avery}));
    center.post(NotificationNames::sessionDataDidChange(), id);
    EXPECT_TRUE(waitForRow(QStringLiteral("Avery"))) << described().toStdString();
    EXPECT_EQ(view->model()->availableSpeakers(), QStringList{QStringLiteral("Avery")});
}

// A recording's voices as the recorder reports them: the user on the microphone, three voices
// in the system audio. The sheet that comes up by itself tells the same story as the viewer
// (the user is "Me", the session's recorded length), shows every card at once within the
// screen, and keeps the keyboard when the library window is brought forward again.
TEST_F(OrvellaAppSpeakerIdentification, TheSheetThatComesUpByItselfShowsTheRecordingAsTheViewerDoes)
{
    launch(true, false);
    AppState *state = app->appState();
    const QString id = session(); // four seconds recorded
    core::SessionSpeakerBundle bundle;
    bundle.sessionId = id;
    bundle.analyzedDuringRecording = true;
    int n = 0;
    // The microphone comes first and takes speaker-1, so the voices of the call start at number 2.
    // The titles checked below depend on this order.
    for (const auto source : {core::AudioSource::microphone, core::AudioSource::systemAudio, core::AudioSource::systemAudio,
                              core::AudioSource::systemAudio}) {
        core::SpeakerSessionData speaker;
        speaker.speakerId = QStringLiteral("speaker-%1").arg(++n);
        speaker.source = source;
        speaker.embedding = {0.6f, 0.8f};
        speaker.totalSpeechDuration = 0.6;
        // Each voice speaks for 0.6 seconds, starting 0.7 seconds after the one before: the first
        // from 0.7 to 1.3, the fourth from 2.8 to 3.4. The last word thus ends well before the
        // recorded four seconds, so the header's "4 s" can be told apart from a length taken from
        // the segments.
        speaker.segments = {{QUuid::createUuid(), n * 0.7, n * 0.7 + 0.6, QStringLiteral("words of voice %1").arg(n)}};
        bundle.speakerData.append(speaker);
    }
    sessionEnded(bundle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() && sheet()->findChild<QWidget *>(QStringLiteral("speaker-attribution-view")); }, 10000));
    QDialog *dialog = sheet();
    settle();

    // The user, then the three voices of the call, as the viewer names them.
    QStringList titles;
    // Titles are gathered slot by slot, so the list follows the order of the cards and the
    // comparison checks the order as well as the names.
    for (auto *slot : dialog->findChildren<QWidget *>(QStringLiteral("speaker-card-slot"))) {
        for (auto *title : slot->findChildren<QLabel *>(QStringLiteral("speaker-card-title")))
            titles.append(title->text());
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Me"), QStringLiteral("Speaker 2"), QStringLiteral("Speaker 3"), QStringLiteral("Speaker 4")}));
    // A missing label gives an empty text, so the comparison fails with a readable message instead
    // of the test crashing on a null pointer.
    const auto header = [&](const char *name) {
        auto *label = dialog->findChild<QLabel *>(QLatin1String(name));
        return label ? label->text() : QString();
    };
    EXPECT_EQ(header("speaker-attribution-duration"), QStringLiteral("4 s")) << "the session's length, not the last word's";
    EXPECT_EQ(header("speaker-attribution-speaker-count"), QStringLiteral("4 speakers"));

    // As large as its cards ask, as far as the screen allows (the test screen holds three of the
    // four cards), and within the screen.
    const auto *scroll = dialog->findChild<QWidget *>(QStringLiteral("speaker-attribution-scroll"));
    ASSERT_NE(scroll, nullptr);
    // This is the name Qt itself gives the viewport inside a scroll area.
    const QWidget *viewport = scroll->findChild<QWidget *>(QStringLiteral("qt_scrollarea_viewport"));
    ASSERT_NE(viewport, nullptr);
    const auto cardSlots = dialog->findChildren<QWidget *>(QStringLiteral("speaker-card-slot"));
    ASSERT_EQ(cardSlots.size(), 4);
    int inView = 0;
    // The slot's rectangle is moved into the viewport's coordinates first. A card counts when it
    // lies wholly inside; one cut off at the edge does not.
    for (const QWidget *slot : cardSlots)
        inView += viewport->rect().contains(QRect(slot->mapTo(viewport, QPoint(0, 0)), slot->size())) ? 1 : 0;
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_GE(inView, 3) << "viewport " << viewport->height() << " on a screen " << screen.height() << " high";
    // Within a few pixels: the window's frame takes its share of the screen.
    EXPECT_GE(dialog->frameGeometry().height(), std::min(dialog->sizeHint().height(), screen.height()) - 8);
    EXPECT_TRUE(screen.contains(dialog->geometry())) << dialog->width() << "x" << dialog->height();

    // In front with the keyboard, also after the library window is brought forward again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }, 5000));
    // Bringing the library window forward would normally make it the active one. The settling
    // afterwards lets that happen, so the next wait checks that the sheet ends up with the
    // keyboard and not that it had it before.
    app->openLibraryWindow();
    settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }, 5000))
        << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : std::string("none"));
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
}

TEST_F(OrvellaAppSpeakerIdentification, TheBackgroundPassPublishesASecondBundleAndTheNextStartListsTheSessionOnce)
{
    if (!orvella::testing::canSynthesiseVoices())
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    launch(false, false);
    AppState *state = app->appState();
    // Real speech is needed here because the background pass analyses the stored audio. The bundle
    // reported next is still the made-up one, so the result of the pass can be recognised by being
    // different.
    const QString id = session(true);
    sessionEnded(unknownSpeakers(id));
    ASSERT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 1);

    // Offered as the recording service offers a saved recording.
    ASSERT_TRUE(state->speakerIdentification->canRefineSpeakers());
    ASSERT_TRUE(awaitTask(state->speakerIdentification->offerForRefinement(id, 10)));
    state->speakerIdentification->rememberInFlight(id);
    // The pass starts on the test's clock, so time is moved in steps of five seconds, at most ten
    // of them, until the queue leaves idle. Stopping there avoids pushing time further than the
    // start needs.
    for (int i = 0; i < 10 && state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; ++i) {
        clock.advance(5s);
        settle();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications->count<NotificationEvent::UnknownSpeakers>() == 2; }, 60000))
        << "the refined speakers are published as a second bundle";
    // The store keeps one bundle for the session, so the refined one has taken the place of the
    // first and the session is still listed once.
    const std::optional<core::SessionSpeakerBundle> refined = state->pendingSpeakerConfirmationStore()->storedBundle(id);
    ASSERT_TRUE(refined);
    EXPECT_NE(*refined, unknownSpeakers(id));
    EXPECT_FALSE(refined->analyzedDuringRecording);
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{id});
    // The pass must be over before the compression is waited for, since the audio stays whole
    // while the pass still has to read it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Time moves on with each try, because nothing else drives the clock while the test
            // waits. A format that cannot be told counts as uncompressed, so the wait goes on
            // instead of ending too early.
            clock.advance(5s);
            return awaitTask(state->makeSessionService()->audioPayloadFormat(id)).value_or(core::AudioPayloadFormat::pcmFloat32)
                != core::AudioPayloadFormat::pcmFloat32;
        },
        20000))
        << "the audio is compressed after the pass";
    // The compression's job ends (its last write to the library) before the library is opened again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->audioCompressQueue().isActive(); }, 20000));

    // The next start over the same library.
    app.reset();
    closeAllWindows();
    launch(false, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->appState()->sessionsNeedingSpeakerIdentification().isEmpty(); }, 10000));
    settle();
    EXPECT_EQ(app->appState()->sessionsNeedingSpeakerIdentification(), QStringList{id});
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
}

TEST_F(OrvellaAppSpeakerIdentification, TwoVoicesRecordedThroughTheEngineWaitForTheUserAreRefinedAndListedOnceAtTheNextStart)
{
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    if (!orvella::testing::canSynthesiseVoices() || !orvella::testing::hasCommand(QStringLiteral("paplay")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng, sox and paplay are needed";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    // The devices have to exist before launch(), which hands them to the engine's capture.
    devices = std::make_unique<orvella::testing::PrivateAudioDevices>();
    ASSERT_TRUE(devices->isValid());
    launch(false, true);
    AppState *state = app->appState();

    // Four turns by two alternating voices, each with its own text. The expected count is two, so
    // the engine has to recognise a voice when it returns instead of counting turns.
    const QString id = recordConversation({{QStringLiteral("en+m3"), 0}, {QStringLiteral("en+f2"), 1},
                                           {QStringLiteral("en+m3"), 2}, {QStringLiteral("en+f2"), 3}});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 1);
    const NotificationEvent::UnknownSpeakers *posted = nullptr;
    for (const NotificationEventValue &event : notifications->events) {
        // The pointer leads into the double's own list of events, so it has to be used before
        // another event is added. Its last use is the click below, ahead of the second
        // notification.
        if (const auto *unknown = std::get_if<NotificationEvent::UnknownSpeakers>(&event))
            posted = unknown;
    }
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->sessionId, id);
    EXPECT_EQ(posted->count, 2);
    const std::optional<core::SessionSpeakerBundle> recorded = state->pendingSpeakerConfirmationStore()->storedBundle(id);
    ASSERT_TRUE(recorded) << "the engine's speakers are kept for the review";
    EXPECT_TRUE(recorded->analyzedDuringRecording);
    EXPECT_EQ(recorded->speakerCount(), 2) << "the two voices of the system audio";
    EXPECT_EQ(recorded->unknownSpeakerCount(), 2);
    EXPECT_FALSE(state->speakerAttributionPresentation().isPresented) << "auto-show off shows nothing";

    // Waiting: the tray counts it and asks for attention.
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
    EXPECT_TRUE(app->menuBarModel()->indicatorState().needsAttention);
    ASSERT_NE(trayRow("menu-bar-identify-speakers"), nullptr);
    EXPECT_EQ(app->libraryWindowModel()->sessionsNeedingSpeakerIdentification(), QStringList{id});

    // The notification's click opens the window on the session with its speakers presented.
    ASSERT_TRUE(notifications->onIdentifySpeakers);
    notifications->onIdentifySpeakers(posted->sessionId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000));
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
    // The review must be given exactly what the engine's report left in the store. That the stored
    // bundle exists was asserted above, so two empty values cannot pass as equal.
    EXPECT_EQ(state->speakerAttributionPresentation().bundle, recorded);
    auto *content = sheet()->findChild<QLabel *>(QStringLiteral("test-review-content"));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->text(), id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->libraryView()->model()->primarySessionId() == id; }, 10000));
    QAction *identify = app->libraryView()->findChild<QAction *>(QStringLiteral("library-identify-speakers"));
    ASSERT_NE(identify, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return identify->isVisible(); }, 5000));
    EXPECT_EQ(identify->text(), QStringLiteral("Identify Speakers")) << "one session waits: no count in the toolbar";
    EXPECT_EQ(identify->toolTip(), QStringLiteral("Identify speakers in recent session"));

    // The user closes the review unanswered; the background pass then refines the session.
    state->setSpeakerAttributionPresentation(state->speakerAttributionPresentation().dismissing(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }, 5000));
    EXPECT_EQ(awaitTask(state->makeSessionService()->audioPayloadFormat(id)), core::AudioPayloadFormat::pcmFloat32)
        << "the audio stays whole until the pass has read it";
    // The second condition matters when a pass starts and finishes within one settle(): the phase
    // is then idle again, and the higher count of notifications is what stops the loop.
    for (int i = 0; i < 10 && state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle
                    && notifications->count<NotificationEvent::UnknownSpeakers>() == 1;
         ++i) {
        clock.advance(5s);
        settle();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications->count<NotificationEvent::UnknownSpeakers>() == 2; }, 120000))
        << "the engine's offer is refined and published as a second bundle";
    const std::optional<core::SessionSpeakerBundle> refined = state->pendingSpeakerConfirmationStore()->storedBundle(id);
    ASSERT_TRUE(refined);
    EXPECT_FALSE(refined->analyzedDuringRecording);
    // The pass worked on the audio as recorded, which fits the check above that it was still
    // uncompressed when the review was closed.
    EXPECT_FALSE(refined->analyzedCompressedAudio);
    // The refinement may split the voices further than the engine did, so the count is a lower
    // bound here and not an exact two.
    EXPECT_GE(refined->speakerCount(), 2);
    EXPECT_EQ(state->sessionsNeedingSpeakerIdentification(), QStringList{id});
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->speakerRefinement().phase == core::SpeakerRefinementQueue::Progress::Phase::idle; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            clock.advance(5s);
            return awaitTask(state->makeSessionService()->audioPayloadFormat(id)).value_or(core::AudioPayloadFormat::pcmFloat32)
                != core::AudioPayloadFormat::pcmFloat32;
        },
        60000))
        << "the pass's end queues the compression";
    // The compression's job ends (its last write to the library) before the library is opened again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->audioCompressQueue().isActive(); }, 20000));

    // The next start over the same library and home.
    app.reset();
    closeAllWindows();
    launch(false, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->appState()->sessionsNeedingSpeakerIdentification().isEmpty(); }, 10000));
    settle();
    EXPECT_EQ(app->appState()->sessionsNeedingSpeakerIdentification(), QStringList{id});
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
    // The copy in refined was taken from the first application and outlives it, so the comparison
    // is between what was published then and what the new one has loaded.
    EXPECT_EQ(app->appState()->pendingSpeakerConfirmationStore()->storedBundle(id), refined) << "the refined speakers are the ones kept";
}

TEST_F(OrvellaAppSpeakerIdentification, WithAutoShowTheRecordedVoicesArePresentedAtOnce)
{
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    if (!orvella::testing::canSynthesiseVoices() || !orvella::testing::hasCommand(QStringLiteral("paplay")))
        ORVELLA_MISSING_SERVICE() << "espeak-ng, sox and paplay are needed";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";
    devices = std::make_unique<orvella::testing::PrivateAudioDevices>();
    ASSERT_TRUE(devices->isValid());
    launch(true, true);
    AppState *state = app->appState();

    // With auto-show on, the presentation and not a notification ends the wait inside
    // recordConversation().
    const QString id = recordConversation({{QStringLiteral("en+m3"), 0}, {QStringLiteral("en+f2"), 1}});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 10000)) << "the review opens as the session is saved";
    EXPECT_EQ(notifications->count<NotificationEvent::UnknownSpeakers>(), 0);
    EXPECT_EQ(state->speakerAttributionPresentation().sessionID, id);
    EXPECT_EQ(state->speakerAttributionPresentation().bundle, state->pendingSpeakerConfirmationStore()->storedBundle(id));
    // Two empty values would have passed the comparison above. This check rules that out and has
    // to come before the bundle is dereferenced in the next line.
    ASSERT_TRUE(state->speakerAttributionPresentation().bundle);
    EXPECT_TRUE(state->speakerAttributionPresentation().bundle->analyzedDuringRecording);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->libraryView()->model()->primarySessionId() == id; }, 10000));
    EXPECT_EQ(app->menuBarModel()->pendingSpeakerIdentificationCount(), 1);
}

// Pictures for review, taken only when ORVELLA_SCREENSHOT_DIR names their folder: the window's
// footer while the speakers of a session are analysed, and the question asked before a session
// whose audio is compressed is analysed again.
TEST_F(OrvellaAppSpeakerIdentification, ScreenshotsOfTheAnalysisFooterAndTheCompressedAudioQuestion)
{
    const QString folder = qEnvironmentVariable("ORVELLA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        ORVELLA_SKIP_NOT_APPLICABLE() << "ORVELLA_SCREENSHOT_DIR is not set";
    if (!orvella::testing::canSynthesiseVoices())
        ORVELLA_MISSING_SERVICE() << "espeak-ng and sox are needed";
    ASSERT_TRUE(QDir().mkpath(folder));
    launch(false, false);
    AppState *state = app->appState();
    const QString id = session(true);
    // Finds the footer by its visible text and gives null when there is no window yet or the label
    // is hidden, so it serves to wait both for the analysis to appear and for it to go.
    const auto analysingLabel = [&]() -> QLabel * {
        LibraryView *view = app->libraryView();
        if (!view)
            return nullptr;
        for (QLabel *label : view->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text() == QStringLiteral("Analyzing speakers…"))
                return label;
        }
        return nullptr;
    };

    app->openLibraryWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->libraryView() != nullptr; }, 10000));
    QWidget *window = app->libraryView()->window();
    // A fixed size makes the pictures comparable from one run to the next.
    window->resize(1200, 760);
    settle();

    // "Edit Speakers…" on a session: the window shows it and analyses it afresh.
    state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), std::nullopt, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return analysingLabel() != nullptr; }, 20000)) << "the footer names the analysis";
    // Taken at once, with only the layout brought up to date: the analysis runs on while the
    // picture is drawn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString footerPath = QDir(folder).filePath(QStringLiteral("speaker-identification-3-analyzing-footer.png"));
    ASSERT_TRUE(window->grab().save(footerPath));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() != nullptr; }, 120000)) << "the analysis ends in the review";
    // The review is closed so that it is not in the way of the second request, and the wait also
    // covers the preparation flag, which the later checks expect to be clear.
    state->setSpeakerAttributionPresentation(state->speakerAttributionPresentation().dismissing(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr && !state->isPreparingSpeakerAttribution(); }, 10000));
    // The footer's flash of the finished analysis goes.
    clock.advance(2s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return analysingLabel() == nullptr; }, 10000));

    // Once the audio is compressed, analysing again asks first.
    core::AudioCompressConditions conditions;
    conditions.fidelityPolicy = core::AudioFidelityPolicy::compressAfterAnalysis;
    // An empty result means that nothing kept the audio from being compressed; otherwise the call
    // gives the reason it was skipped. The test compresses directly instead of waiting for the
    // queue.
    ASSERT_EQ(awaitTask(state->makeSessionService()->compressRetainedAudio(id, conditions)), std::nullopt);
    // As the compression queue does: open views read the session again.
    center.post(NotificationNames::sessionDataDidChange());
    settle();
    state->requestSpeakerAttribution(id, core::LibraryWorkspaceRoute::session(id), std::nullopt, true);
    QMessageBox *question = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The question is a window of its own and is not reached through the library view, so
            // it is picked out of the application's top-level widgets by its text.
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (box && box->isVisible() && box->text() == QStringLiteral("Analyze Compressed Audio?"))
                    question = box;
            }
            return question != nullptr;
        },
        20000))
        << "the question comes before any analysis";
    EXPECT_FALSE(state->isPreparingSpeakerAttribution());
    // The footer's flash of the audio's check before the question goes.
    clock.advance(2s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return analysingLabel() == nullptr; }, 10000));
    QPixmap picture = window->grab();
    {
        // Grabbing the library window does not include the separate question window, so that one
        // is grabbed on its own and painted in. The inner block ends the painter before the
        // picture is saved.
        const QPixmap alert = question->grab();
        QPainter painter(&picture);
        // Positions are in logical units, so they hold on a scaled screen too. For a window of
        // 1200 by 760 and a question of 400 by 160, the alert is drawn at 400, 200: centred across
        // and a third of the way down the free height.
        const QSize area = picture.deviceIndependentSize().toSize();
        painter.drawPixmap(QPoint((area.width() - question->width()) / 2, (area.height() - question->height()) / 3), alert);
    }
    const QString alertPath = QDir(folder).filePath(QStringLiteral("speaker-identification-4-compressed-audio-question.png"));
    ASSERT_TRUE(picture.save(alertPath));
    // The file is read back, which shows that a picture of the full pixel size was written and not
    // just that saving reported success.
    EXPECT_EQ(QImage(alertPath).size(), picture.size());

    // Cancel leaves the stored analysis as it was.
    QPushButton *cancel = nullptr;
    // The button is found by its label, so the click takes the same way as a user's. If there is
    // no such button the pointer stays null and the test stops before clicking.
    for (QAbstractButton *button : question->buttons()) {
        if (button->text() == QStringLiteral("Cancel"))
            cancel = qobject_cast<QPushButton *>(button);
    }
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    // Cancelling has to clear the warning held in the state as well as close the box. The check
    // after it shows that no analysis was started by the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->speakerAnalysisWarning().has_value(); }, 10000));
    EXPECT_FALSE(state->isPreparingSpeakerAttribution());
}
