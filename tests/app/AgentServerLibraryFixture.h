/*
 * Gives tests a complete application state to run an agent server on and to fill with sessions and
 * speakers. open() comes first, since it creates the state that the server and library methods
 * work on; its result is in opened, which the caller has to check. startServer() then turns the
 * server on, and close() stops it before the state goes. Sessions and speakers are written through
 * the state's own index and services, so the server sees the same library as the application.
 */
#pragma once

// An application state whose agent server listens in a temporary runtime folder (where the
// shim finds it when XDG_RUNTIME_DIR names that folder), over a real library in a temporary
// folder, with doubles of the recording engine, the desktop and the token keyring.
#include "AppStateRecordingFixture.h"

#include "support/InMemoryKeychainStorage.h"

#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPService.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/UserDefaults.h"

#include <QTest>

namespace orvella::test {

class AgentServerLibrary
{
public:
    // Builds the application state and waits until its library is open.
    void open(core::MCPService::Options options = {})
    {
        // Both files lie in the temporary folder, away from the user's own settings. The state
        // gets raw pointers to these objects, so the fixture keeps owning them.
        defaults = std::make_unique<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
        configuration = std::make_unique<core::ConfigurationManager>(
            core::ConfigurationManager::Options{folder.filePath(QStringLiteral("configuration.json")), {}});
        // A fresh random key has to be in the keyring before the state is built, because the state
        // opens the library with it.
        library.keyring->setKeyringContent(LibraryFolder::randomKey());
        AppState::Environment environment;
        environment.speakerServices = library.makeServices();
        environment.notificationCenter = &center;
        environment.clock = &clock;
        environment.streamingService = recording;
        environment.notificationService = std::make_shared<FakeNotificationService>();
        environment.permissionManager = std::make_shared<FakePermissionManager>();
        environment.systemEvents = std::make_shared<FakeSystemSessionEvents>();
        environment.configurationManager = configuration.get();
        core::MCPPermissionManager::Options permissions;
        // The permission manager and the state's agent settings share one store, so both see the
        // same values.
        permissions.defaults = defaults.get();
        environment.mcpPermissionManager = std::make_shared<core::MCPPermissionManager>(permissions);
        environment.mcpKeychain = keychain;
        environment.mcpDefaults = defaults.get();
        // A socket path given by the caller wins; otherwise the server listens where socketPath()
        // says, which is where test clients connect.
        if (options.socketPath.isEmpty())
            options.socketPath = socketPath();
        environment.mcpServiceOptions = options;
        if (recordingStart)
            environment.recordingStartDependencies = *recordingStart;
        state = std::make_unique<AppState>(std::move(environment));
        // Runs the event loop for up to 20 seconds of real time, as the library opens
        // asynchronously. On a timeout opened stays false and the state exists without a ready
        // library.
        opened = QTest::qWaitFor([&] { return state->libraryIsReady(); }, 20000);
    }

    void close()
    {
        // Without a state or a service there is nothing to stop, so a second close() does no harm.
        // Otherwise the stop is awaited while the state still exists, and settle() runs what was
        // left queued while the doubles are still there.
        if (state && state->mcpService())
            awaitTask(state->mcpService()->stop());
        state.reset();
        settle();
    }

    // The runtime folder of the server, and its socket there.
    QString runtimeFolder() const { return folder.path(); }
    QString socketPath() const { return folder.filePath(AppRuntimeIdentity::current().mcpSocketName); }

    // Turns the Allow AI apps switch on and waits for the server; the machine may be loaded.
    bool startServer()
    {
        state->setMCPServerEnabled(true);
        // The service pointer is tested on each round because it may still be null just after the
        // switch is turned on. Returns false if the server is not running after 20 seconds.
        return QTest::qWaitFor([&] { return state->mcpService() && state->mcpService()->isRunning(); }, 20000);
    }

    // A finished session with the given transcript, one entry per text, five seconds apart.
    core::LibrarySession addSession(const QDateTime &startedAt, const QString &title, double duration,
                                    const QStringList &speakerLabels, const QStringList &texts)
    {
        // Creates an empty session, loads it, fills it in and saves it with its entries. The final
        // load returns what the library stored rather than the copy edited here.
        core::SessionService sessions(state->sessionIndex(), state->speakerServices()->securityManager());
        const QString id = awaitTask(sessions.createSession(startedAt));
        core::LibrarySession session = *awaitTask(sessions.loadSession(id));
        session.title = title;
        session.duration = duration;
        session.isActive = false;
        session.speakerLabels = speakerLabels;
        QList<core::TranscriptEntry> entries;
        for (const QString &text : texts) {
            core::TranscriptEntry entry;
            // Numbered from the list's size before the append: the first entry is 1, stamped 5
            // seconds after the start, the second is 2, at 10 seconds.
            entry.id = int(entries.size()) + 1;
            entry.timestamp = startedAt.addSecs(5 * entry.id);
            entry.phase = core::TranscriptEntryPhase::final;
            entry.text = text;
            entries.append(entry);
        }
        awaitTask(sessions.saveSession(session, entries));
        return *awaitTask(sessions.loadSession(id));
    }

    // Recording starts that need no model, keyring or library key of their own.
    void startRecordingsWithoutChecks()
    {
        // These hooks pass at once. open() copies them into the state it builds, so a call after
        // open() does not change that state.
        AppStateRecordingStartDependencies hooks;
        hooks.modelIsAvailableForUse = [](const QString &) { return true; };
        hooks.awaitBootstrap = []() -> QCoro::Task<> { co_return; };
        hooks.requirePossession = []() -> QCoro::Task<> { co_return; };
        hooks.initializeSecurity = []() -> QCoro::Task<> { co_return; };
        recordingStart = hooks;
    }

    // A finished session whose entries are system audio, one per (speaker label, text), five
    // seconds apart, numbered from 1.
    core::LibrarySession addSpokenSession(const QDateTime &startedAt, const QString &title,
                                          const QList<QPair<QString, QString>> &labelledTexts,
                                          const QStringList &speakerLabels = {})
    {
        core::SessionService sessions(state->sessionIndex(), state->speakerServices()->securityManager());
        const QString id = awaitTask(sessions.createSession(startedAt));
        core::LibrarySession session = *awaitTask(sessions.loadSession(id));
        session.title = title;
        // Leaves room for the last entry: two texts start at 5 and 10 seconds and last 4 each, so
        // the speech ends at 14 and the session at 15.
        session.duration = 5.0 * (labelledTexts.size() + 1);
        session.isActive = false;
        session.speakerLabels = speakerLabels;
        QList<core::TranscriptEntry> entries;
        for (const auto &[label, text] : labelledTexts) {
            core::TranscriptEntry entry;
            entry.id = int(entries.size()) + 1;
            entry.timestamp = startedAt.addSecs(5 * entry.id);
            entry.start = 5.0 * entry.id;
            entry.duration = 4.0;
            entry.phase = core::TranscriptEntryPhase::final;
            entry.source = core::AudioSource::systemAudio;
            // An empty label leaves the entry without a speaker instead of giving it one with an
            // empty name.
            if (!label.isEmpty())
                entry.speaker = label;
            entry.text = text;
            entries.append(entry);
        }
        awaitTask(sessions.saveSession(session, entries));
        return *awaitTask(sessions.loadSession(id));
    }

    core::StoredSpeaker addSpeaker(const QString &name, bool withdrawn = false)
    {
        core::StoredSpeaker speaker = awaitTask(state->speakerServices()->memoryService()->createSpeaker(name));
        // The speaker is first created as usual and then written to the index again with the flag
        // set; the returned copy carries the flag as well.
        if (withdrawn) {
            speaker.isWithdrawn = true;
            state->sessionIndex()->upsertSpeaker(speaker);
        }
        return speaker;
    }

    LibraryFolder library;
    QTemporaryDir folder;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<core::ConfigurationManager> configuration;
    VirtualClock clock;
    NotificationCenter center;
    // Shared with the state, so a test can steer the recording and look into the keychain while
    // the state uses them.
    std::shared_ptr<FakeRecordingSessionService> recording = std::make_shared<FakeRecordingSessionService>();
    std::shared_ptr<InMemoryKeychainStorage> keychain = std::make_shared<InMemoryKeychainStorage>();
    std::optional<AppStateRecordingStartDependencies> recordingStart;
    // Declared after the objects its environment points to, so it is destroyed before them.
    std::unique_ptr<AppState> state;
    bool opened = false;
};

} // namespace orvella::test
