// Starting and stopping from the application state with the real recording engine: capture
// from the test session's sound server into an encrypted library in a temporary folder, and
// the user notifications on the test session's D-Bus.
#include "support/PendingWorkDrain.h"
#include "support/QtPrinters.h"
#include "support/RefusingFolder.h"
#include "support/TestSession.h"
#include "LibraryBootstrapFixture.h"
#include "../core/audio/SpeechFixture.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "core/config/ConfigurationManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIndex.h"
#include "core/models/WhisperModel.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "os/notifications/NotificationService.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace orvella;

namespace {

// A notification server on a connection of its own, under a name of its own.
class RecordingNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // The named connection is separate from QDBusConnection::sessionBus(), which the notification
    // service under test uses, so the calls between them really cross the bus.
    RecordingNotificationServer()
        : m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("recording-notifications")))
    {
        // The process id keeps test processes that run side by side from claiming the same name:
        // process 4242 gets a last element of p4242. The letter is needed because an element of a
        // bus name may not begin with a digit.
        serviceName = QStringLiteral("org.orvella.test.RecordingNotifications.p%1").arg(QCoreApplication::applicationPid());
        // The object is exported before the name is claimed, so a client that finds the name also
        // finds the object. If the export fails, the name is not requested and registered stays
        // false.
        registered = m_connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                     && m_connection.registerService(serviceName);
    }
    ~RecordingNotificationServer() override
    {
        m_connection.unregisterService(serviceName);
        m_connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        // Drops the connection from Qt's table by name. Otherwise the next server in this process,
        // which asks for the same connection name, would be given this old connection again.
        QDBusConnection::disconnectFromBus(m_connection.name());
    }

    QString serviceName;
    bool registered = false;
    QStringList summaries;
    QStringList bodies;

public Q_SLOTS:
    // Keeps summary and body at the same index, which the tests rely on to match them. The id
    // returned is the count so far, so the first notification gets 1 and never 0, which the
    // protocol does not allow. The id to replace is ignored: a replacement is recorded as one more
    // notification.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body, const QStringList &,
                const QVariantMap &, int)
    {
        summaries << summary;
        bodies << body;
        return uint(summaries.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString &action_key);
    void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_connection;
};

// Turns the event loop until the condition holds or the time is up, then tests it once more, so a
// change made by the last pass still counts. With a condition that is never true it serves as a
// pause during which events are still handled.
bool runUntil(const std::function<bool()> &condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

} // namespace

// Follows one session from start to stop and checks it in four places: the application state, the
// engine, the session index and the notifications received over the bus.
TEST(AppStateRecordingLibraryTest, StartAndStopFileASessionAndNotify)
{
    test::DrainPendingWorkAtEnd drain; // first: it goes last
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";

    test::LibraryFolder library;
    // What the application state left running ends before the library (its keys) goes.
    test::DrainPendingWorkAtEnd drainBeforeTheLibraryGoes;
    // The key is in the keyring before the services are made and the state opens the library with
    // them.
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir configFolder;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
    RecordingNotificationServer server;
    ASSERT_TRUE(server.registered);
    NotificationCenter center;

    AppState::Environment environment;
    environment.speakerServices = library.makeServices();
    // Uses the security manager of the same services that the state will own. It has to be fetched
    // here, because the environment is moved into the state further down and its pointers are then
    // gone.
    auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
    auto engine = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), nullptr, transcripts);
    // The test keeps its own shared pointer, so it can ask the engine directly and compare the
    // answer with what the state says.
    environment.streamingService = engine;
    // Sends to the name of the server above instead of the desktop's own notification service.
    environment.notificationService = std::make_shared<os::NotificationService>(
        std::function<bool()>{}, AppRuntimeIdentity::current(), QDBusConnection::sessionBus(), server.serviceName);
    environment.notificationCenter = &center;
    environment.configurationManager = &configuration;
    // Declared after the configuration, the center and the server, so it is destroyed before them;
    // it holds plain pointers to the first two.
    AppState state(std::move(environment));
    SpeakerServices *services = state.speakerServices();
    ASSERT_TRUE(runUntil([&] { return state.libraryIsReady(); }, 20000)) << "the library opens in the temporary folder";

    state.startSession(true);
    // Waits for an error as well as for success, so a failed start ends the wait at once and the
    // next line can print its message, instead of running into the 20 second limit.
    ASSERT_TRUE(runUntil([&] { return state.serviceState().isRunning() || state.serviceState().isError(); }, 20000));
    ASSERT_TRUE(state.serviceState().isRunning()) << state.serviceState().errorMessage().toStdString();
    EXPECT_EQ(state.meetingRecordingOwner(), MeetingRecordingOwner::manual());
    // Copied while the session runs, because the index is searched for this id after the stop.
    const std::optional<QString> sessionId = state.currentSessionId();
    ASSERT_TRUE(sessionId.has_value());
    EXPECT_EQ(engine->currentSessionId(), sessionId);

    runUntil([] { return false; }, 1500); // a moment of (silent) recording
    state.pauseSession();
    // Both halves are needed. The request count also returns to 0 when a save fails, while the
    // engine then still holds the recording; only the two together mean that the stop is finished
    // and nothing is pending.
    ASSERT_TRUE(runUntil([&] { return state.recordingStopRequestCount() == 0 && !engine->hasActiveOrPendingSession(); }, 30000));
    EXPECT_FALSE(state.serviceState().isError()) << state.serviceState().errorMessage().toStdString();
    EXPECT_TRUE(state.currentMeetingRecordingOwner().isNone());

    ASSERT_TRUE(services->sessionIndex());
    EXPECT_TRUE(services->sessionIndex()->containsSession(*sessionId));
    // Exactly one: the temporary library has had a single recording, so a higher count would mean
    // that it was filed twice.
    EXPECT_EQ(services->sessionIndex()->sessionCount(), 1);

    // Notifications arrive over the bus in their own time, so the end of the stop does not mean
    // that they are here. The full list is compared afterwards, which also checks their order.
    ASSERT_TRUE(runUntil([&] { return server.summaries.size() >= 2; }, 5000));
    EXPECT_EQ(server.summaries, (QStringList{QStringLiteral("New Session Started"), QStringLiteral("Listening Stopped")}));
    EXPECT_TRUE(server.bodies.value(0).contains(*sessionId));
}

// Audio retention turned off while a session records: its audio is written to the end, then
// removed once the session is saved; the session and its transcript stay.
TEST(AppStateRecordingLibraryTest, AudioOfARecordingGoesWhenItIsSavedIfRetentionWasTurnedOffMeanwhile)
{
    test::DrainPendingWorkAtEnd drain; // first: it goes last
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";

    test::LibraryFolder library;
    // What the application state left running ends before the library (its keys) goes.
    test::DrainPendingWorkAtEnd drainBeforeTheLibraryGoes;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir configFolder;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
    // Retention has to be on by default, or turning it off below would change nothing and the test
    // would prove nothing.
    ASSERT_TRUE(configuration.configuration().retainAudio);
    NotificationCenter center;
    AppState::Environment environment;
    environment.speakerServices = library.makeServices();
    auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
    auto engine = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), nullptr, transcripts);
    environment.streamingService = engine;
    environment.notificationCenter = &center;
    environment.configurationManager = &configuration;
    AppState state(std::move(environment));
    ASSERT_TRUE(runUntil([&] { return state.libraryIsReady(); }, 20000));

    state.startSession(true);
    ASSERT_TRUE(runUntil([&] { return state.serviceState().isRunning() || state.serviceState().isError(); }, 20000));
    ASSERT_TRUE(state.serviceState().isRunning()) << state.serviceState().errorMessage().toStdString();
    const std::optional<QString> sessionId = state.currentSessionId();
    ASSERT_TRUE(sessionId.has_value());
    // The encrypted audio lies in the session's own folder: the sessions directory, then the
    // session id, then audio.enc.
    const QString audio = QDir(QDir(state.sessionIndex()->sessionsDirectory()).filePath(*sessionId)).filePath(QStringLiteral("audio.enc"));
    // The file must have been seen before the setting changes. Without this, its absence at the
    // end could just mean that no audio was ever written.
    ASSERT_TRUE(runUntil([&] { return QFileInfo::exists(audio); }, 20000)) << "the recording keeps its audio while it runs";

    configuration.updateFields([](core::OrvellaConfiguration &c) { c.retainAudio = false; });
    // Waits until the state's own view of the configuration has followed the manager. Checked any
    // earlier, the file's presence would say nothing about how the state reacts to the change.
    ASSERT_TRUE(runUntil([&] { return !state.configuration().retainAudio; }, 20000));
    EXPECT_TRUE(QFileInfo::exists(audio)) << "the recording in progress is not touched";

    state.pauseSession();
    ASSERT_TRUE(runUntil([&] { return state.recordingStopRequestCount() == 0 && !engine->hasActiveOrPendingSession(); }, 30000));
    // Waited for separately, as the removal may come after the engine has let go of the session.
    ASSERT_TRUE(runUntil([&] { return !QFileInfo::exists(audio); }, 20000));
    const std::optional<core::LibrarySession> record = state.sessionIndex()->session(*sessionId);
    ASSERT_TRUE(record.has_value());
    // The index record has to follow the file: the session stays listed, but no longer with an
    // audio size.
    EXPECT_FALSE(record->audioSize.has_value());
    // The session's wrapped key is still there, so only the audio was removed and not the session
    // with it.
    EXPECT_TRUE(state.sessionIndex()->wrappedKey(*sessionId).has_value());
}

// A save that fails because the session's folder refuses it says why in the user's words, in
// the state and in the notification, whichever way the folder refuses; once it takes writes
// again, Retry Saving saves the recording.
TEST(AppStateRecordingLibraryTest, AFailedSaveSaysWhyInTheUsersWordsAndIsSavedOnRetry)
{
    test::DrainPendingWorkAtEnd drain; // first: it goes last
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";

    test::LibraryFolder library;
    test::DrainPendingWorkAtEnd drainBeforeTheLibraryGoes;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    QTemporaryDir configFolder;
    core::ConfigurationManager configuration(
        core::ConfigurationManager::Options{configFolder.filePath(QStringLiteral("configuration.json")), {}});
    RecordingNotificationServer server;
    ASSERT_TRUE(server.registered);
    NotificationCenter center;
    AppState::Environment environment;
    environment.speakerServices = library.makeServices();
    auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
    auto engine = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), nullptr, transcripts);
    environment.streamingService = engine;
    environment.notificationService = std::make_shared<os::NotificationService>(
        std::function<bool()>{}, AppRuntimeIdentity::current(), QDBusConnection::sessionBus(), server.serviceName);
    environment.notificationCenter = &center;
    environment.configurationManager = &configuration;
    AppState state(std::move(environment));
    ASSERT_TRUE(runUntil([&] { return state.libraryIsReady(); }, 20000));

    // Two of the three ways to refuse share this text; only the full disk has its own. The texts
    // are compared whole, so a change of wording in the application has to be made here too.
    const QString notWritable = QStringLiteral(
        "The recording could not be saved because the library folder cannot be written to. Make it writable, then choose "
        "Retry Saving.");
    const QString diskFull =
        QStringLiteral("The recording could not be saved because the disk is full. Free some space, then choose Retry Saving.");
    // One way for the folder to refuse: name labels the trace and the skip message, and said is
    // the exact text expected in both the state and the notification.
    struct Case
    {
        const char *name;
        test::RefusingFolder::Way way;
        QString said;
    };
    // The rows share one state and one engine, so each row has to end with its recording saved
    // before the next one can start from a clean stop.
    for (const Case &c : {Case{"the folder on a read-only mount", test::RefusingFolder::Way::readOnlyMount, notWritable},
                          Case{"a folder the user may not change", test::RefusingFolder::Way::withoutPermission, notWritable},
                          Case{"a full disk", test::RefusingFolder::Way::fullDisk, diskFull}}) {
        SCOPED_TRACE(c.name);
        state.startSession(true);
        ASSERT_TRUE(runUntil([&] { return state.serviceState().isRunning() || state.serviceState().isError(); }, 20000));
        ASSERT_TRUE(state.serviceState().isRunning()) << state.serviceState().errorMessage().toStdString();
        const std::optional<QString> sessionId = state.currentSessionId();
        ASSERT_TRUE(sessionId.has_value());
        const QString folder = QDir(state.sessionIndex()->sessionsDirectory()).filePath(*sessionId);
        // Once the audio file exists, the session's folder is there and in use, so the refusal set
        // up below meets a recording already under way and not its start.
        ASSERT_TRUE(runUntil([&] { return QFileInfo::exists(QDir(folder).filePath(QStringLiteral("audio.enc"))); }, 20000));
        // Marks where this row's notifications begin. If 3 have arrived so far, the search below
        // starts at index 3 and cannot find the "Recording Not Saved" of an earlier row.
        const qsizetype notified = server.bodies.size();
        {
            // The inner block limits the refusal: this object is gone before the second
            // pauseSession, which needs the folder to take writes again.
            test::RefusingFolder refusing(folder, c.way);
            // Some machines cannot set up every way. That is a failure under continuous
            // integration and a printed note elsewhere; in both cases the row goes on, and its
            // recording is stopped and saved normally below.
            if (!refusing.isInEffect()) {
                if (test::underContinuousIntegration())
                    ADD_FAILURE() << "the folder could not be made to refuse writes: " << refusing.error().toStdString();
                else
                    std::printf("[ skipped  ] %s: %s\n", c.name, qPrintable(refusing.error()));
            } else {
                state.pauseSession();
                // Waits for the request count alone. The engine is expected to keep the unsaved
                // recording, so waiting for it to be free, as after a good save, would only time
                // out.
                ASSERT_TRUE(runUntil([&] { return state.recordingStopRequestCount() == 0; }, 30000));
                ASSERT_TRUE(engine->hasActiveOrPendingSession()) << "the save failed: the recording waits for Retry Saving";
                // With no failure set, the empty string makes this an ordinary mismatch that shows
                // the expected text.
                EXPECT_EQ(state.recordingSaveFailure().value_or(QString()), c.said);
                // Searches again at each call and gives -1 until the notification has arrived. The
                // index found is valid for bodies too, as the server adds to both lists together.
                const auto notSaved = [&] { return server.summaries.indexOf(QStringLiteral("Recording Not Saved"), notified); };
                ASSERT_TRUE(runUntil([&] { return notSaved() >= 0; }, 5000)) << "the failed save is notified";
                EXPECT_EQ(server.bodies.value(notSaved()), c.said);
            }
        }

        state.pauseSession(); // Retry Saving, or the row's only stop when the folder could not refuse
        ASSERT_TRUE(runUntil([&] { return state.recordingStopRequestCount() == 0 && !engine->hasActiveOrPendingSession(); }, 30000));
        // A successful save has to clear the earlier failure, or the state would go on asking for
        // a retry that is no longer needed.
        EXPECT_FALSE(state.recordingSaveFailure().has_value());
        EXPECT_FALSE(state.serviceState().isError()) << "still said after the save: "
                                                     << state.serviceState().errorMessage().toStdString();
        const std::optional<core::LibrarySession> record = state.sessionIndex()->session(*sessionId);
        ASSERT_TRUE(record.has_value());
        EXPECT_FALSE(record->isActive) << "saved";
    }
}

#include "AppStateRecordingLibraryTest.moc"

// Checks how the production environment is put together, without recording: that it supplies its
// services, that the engine's callbacks are connected once a state exists, and that the library
// opens with them.
TEST(AppStateProductionTest, ProductionServicesAreAllPresentAndWired)
{
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    test::LibraryFolder library;
    // What the application state left running ends before the library (its keys) goes.
    test::DrainPendingWorkAtEnd drainBeforeTheLibraryGoes;
    library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
    NotificationCenter center;
    // Never the user's keyring here: the library of a temporary folder.
    AppState::Environment environment = AppState::Environment::production(&center, nullptr, library.makeServices());
    // These are checked before the environment is moved into the state, after which its pointers
    // can no longer be relied on.
    ASSERT_TRUE(environment.streamingService);
    ASSERT_TRUE(environment.notificationService);
    ASSERT_TRUE(environment.permissionManager);
    ASSERT_TRUE(environment.systemEvents);
    AppState state(std::move(environment));
    EXPECT_TRUE(state.recordingService());
    EXPECT_TRUE(state.recordingService()->stateDidChange) << "the engine reports to the state";
    EXPECT_TRUE(state.recordingService()->onCaptureWarning);
    ASSERT_TRUE(runUntil([&] { return state.libraryIsReady(); }, 20000));
}

// Covers the launch setting in both positions. The delegate is never handed the state: here the
// two share only the notification center, the virtual clock and the configuration.
TEST(AppStateRecordingLibraryTest, AutoCaptureOnLaunchStartsTheRealEngineWhenTheStateIsReady)
{
    test::DrainPendingWorkAtEnd drain; // first: it goes last
    if (!QDBusConnection::sessionBus().isConnected())
        ORVELLA_MISSING_SERVICE() << "no session bus: run inside scripts/test-session.sh";
    if (!orvella::testing::soundServerAvailable())
        ORVELLA_MISSING_SERVICE() << "no sound server in this session";
    ASSERT_TRUE(core::WhisperModel::builtIn().isAvailableForUse()) << "the built-in model must be installed";

    // Each pass builds its own library, configuration, delegate and state, so the pass with the
    // setting off cannot inherit a recording from the one before.
    for (const bool autoCapture : {true, false}) {
        SCOPED_TRACE(autoCapture ? "Auto-capture on Launch on" : "Auto-capture on Launch off");
        test::LibraryFolder library;
        // What the application state left running ends before the library (its keys) goes.
        test::DrainPendingWorkAtEnd drainBeforeTheLibraryGoes;
        library.keyring->setKeyringContent(test::LibraryFolder::randomKey());
        QTemporaryDir home;
        core::ConfigurationManager configuration(
            core::ConfigurationManager::Options{home.filePath(QStringLiteral("configuration.json")), {}});
        core::OrvellaConfiguration settings = configuration.configuration();
        settings.general.autoTranscribe = autoCapture;
        // Stored before the delegate and the state are built, so both find the chosen value from
        // the start.
        configuration.updateConfiguration(settings);
        NotificationCenter center;
        // Stands still until the test advances it, however long the library takes to open in real
        // time. That keeps the moment before the state is ready open for checking.
        VirtualClock clock;
        UserDefaults defaults(home.filePath(QStringLiteral("defaults.ini")));

        AppDelegate::Environment delegateEnvironment;
        delegateEnvironment.identity = AppRuntimeIdentity::current();
        delegateEnvironment.notificationCenter = &center;
        delegateEnvironment.defaults = &defaults;
        delegateEnvironment.clock = &clock;
        delegateEnvironment.configurationManager = &configuration;
        AppDelegate delegate(delegateEnvironment);
        // The delegate has finished launching before the state is created, so it is already in
        // place when the state announces that it is ready.
        ASSERT_TRUE(delegate.applicationDidFinishLaunching());

        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
        auto engine = std::make_shared<core::StreamingOrvellaService>(configuration.configuration(), nullptr, transcripts);
        environment.streamingService = engine;
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.configurationManager = &configuration;
        AppState state(std::move(environment));
        ASSERT_TRUE(runUntil([&] { return state.libraryIsReady(); }, 20000));
        EXPECT_TRUE(state.serviceState().isIdle()) << "nothing records before the state is ready";

        clock.advance(std::chrono::milliseconds(500)); // the state announces that it is ready
        if (!autoCapture) {
            // Something that should not happen cannot be waited for, so the event loop gets 300
            // real milliseconds in which a wrong start would show.
            runUntil([] { return false; }, 300);
            EXPECT_TRUE(state.serviceState().isIdle());
            EXPECT_FALSE(engine->hasActiveOrPendingSession());
            // Leaves the pass without a stop, as nothing was recorded. The objects of this pass
            // are still destroyed in reverse order, the state first.
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return state.serviceState().isRunning() || state.serviceState().isError(); }, 20000));
        ASSERT_TRUE(state.serviceState().isRunning()) << state.serviceState().errorMessage().toStdString();
        EXPECT_EQ(state.meetingRecordingOwner(), MeetingRecordingOwner::manual()) << "as the user's own start";
        const std::optional<QString> sessionId = state.currentSessionId();
        ASSERT_TRUE(sessionId.has_value());

        state.pauseSession();
        ASSERT_TRUE(runUntil([&] { return state.recordingStopRequestCount() == 0 && !engine->hasActiveOrPendingSession(); }, 30000));
        // The automatic start must end like a manual one, with the session filed in the library
        // under the id it had while running.
        EXPECT_TRUE(state.speakerServices()->sessionIndex()->containsSession(*sessionId));
    }
}
