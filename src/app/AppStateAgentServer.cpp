// The application state's side of the agent server: when it runs, what it is built with, and
// the callbacks through which it reads the recording, the library and the speakers.
#include "app/AppState.h"

#include "app/AgentConsent.h"
#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "core/keys/KeychainStorage.h"
#include "core/library/AuditStore.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/library/TranscriptDirectories.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/GDPRComplianceServiceProtocol.h"
#include "platform/Logger.h"
#include "platform/SessionServiceProtocol.h"
#include "platform/ThreadHop.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QUuid>

namespace orvella {

namespace {

// The setting is read with a default of false, so changing this key would make a server that was
// switched on count as off until it is switched on again.
const QString kServerEnabledKey = QStringLiteral("mcpServerEnabled");

const Logger &log()
{
    static const Logger logger{QStringLiteral("AppState")};
    return logger;
}

// Handed to the hop as a factory rather than a ready exception. It uses the same wording as the
// checks for a vanished state below, so the caller reads one message wherever the loss is noticed.
std::exception_ptr appStateGone()
{
    return std::make_exception_ptr(core::MCPServiceError(QStringLiteral("App state unavailable")));
}

// Runs `work` on the main thread, where the application state lives; the caller resumes on its
// own thread. The application object is the context, so the hop itself never fails; the work
// finds out whether the state is still there.
template<typename Work> auto onMainThread(Work work)
{
    return runOnThreadOf(QCoreApplication::instance(), std::move(work), appStateGone);
}

// The calls below are made in statements of their own, never inside a co_await expression:
// this compiler destroys the temporaries of an awaited expression twice (a lambda's captured
// QPointer, an argument), which corrupts reference counts.

QCoro::Task<core::MCPStatusSnapshot> statusOf(QPointer<AppState> self)
{
    auto snapshot = [self]() -> QCoro::Task<core::MCPStatusSnapshot> {
        co_return self ? self->makeMCPStatusSnapshot() : core::MCPStatusSnapshot{};
    };
    auto hop = onMainThread(std::move(snapshot));
    co_return co_await std::move(hop);
}

// Fails by exception and returns nothing on success. Unlike the status query, a missing
// application state is an error here, because readiness cannot be claimed for a library nobody
// holds.
QCoro::Task<> requireLibraryReady(QPointer<AppState> self)
{
    auto check = [self]() -> QCoro::Task<> {
        if (!self)
            throw core::MCPServiceError(QStringLiteral("App state unavailable"));
        self->speakerServicesBootstrapOwner()->requireInitialized();
        co_return;
    };
    auto hop = onMainThread(std::move(check));
    co_await std::move(hop);
}

// Builds the table that resolvedSessionSpeakerNames looks identifiers up in. Only fetching the
// memory service needs the main thread; the listing is awaited from the caller's thread. The keys
// are bare lower-case UUIDs, and the lookup there must form its keys the same way or no name is
// found. Withdrawn speakers are left out, so a session that refers to one shows the identifier
// instead of the name.
QCoro::Task<QHash<QString, QString>> speakerNamesOf(QPointer<AppState> self)
{
    auto memoryOf = [self]() -> QCoro::Task<std::shared_ptr<core::SpeakerMemoryService>> {
        co_return self ? self->speakerServices()->memoryService() : nullptr;
    };
    auto hop = onMainThread(std::move(memoryOf));
    // The shared pointer keeps the service alive through the listing, even if the application
    // state drops its own reference meanwhile.
    const std::shared_ptr<core::SpeakerMemoryService> memory = co_await std::move(hop);
    QHash<QString, QString> names;
    if (!memory)
        co_return names;
    // The table is filled only after the listing has arrived, so a failed listing yields an empty
    // table and not a partial one. Names are an extra to a session query, which is why the failure
    // is swallowed here while listSpeakers reports it.
    try {
        auto listing = awaitOnCurrentThread(memory->listSpeakers());
        const QList<core::StoredSpeaker> speakers = co_await std::move(listing);
        for (const core::StoredSpeaker &speaker : speakers)
            if (!speaker.isWithdrawn)
                names.insert(speaker.id.toString(QUuid::WithoutBraces).toLower(), speaker.name);
    } catch (...) {
        // Names then stay unresolved; the listing itself still answers.
    }
    co_return names;
}

// Gives the speakers as compact JSON text, an empty array when there are none or all are
// withdrawn. The memory service is the one passed in, not looked up anew as in speakerNamesOf.
QCoro::Task<QString> listSpeakers(std::shared_ptr<core::SpeakerMemoryService> memory)
{
    QList<core::StoredSpeaker> speakers;
    // Only OrvellaError is reworded for the agent; an exception of another type passes through
    // unchanged.
    try {
        auto listing = awaitOnCurrentThread(memory->listSpeakers());
        speakers = co_await std::move(listing);
    } catch (const OrvellaError &error) {
        // An agent must not take a failing speaker memory for an empty one.
        throw core::MCPServiceError(QStringLiteral("The speakers cannot be read: ") + error.localizedDescription());
    }
    QJsonArray list;
    for (const core::StoredSpeaker &speaker : speakers) {
        if (speaker.isWithdrawn)
            continue;
        QDateTime lastSeen = speaker.lastSeenAt.toUTC();
        lastSeen.setTime(QTime(lastSeen.time().hour(), lastSeen.time().minute(), lastSeen.time().second()));
        // The one form of a speaker's identifier in every tool's answer: the bare lower-case UUID.
        list.append(QJsonObject{{"speakerId", speaker.id.toString(QUuid::WithoutBraces).toLower()},
                                {"name", speaker.name},
                                {"lastSeenAt", lastSeen.toString(Qt::ISODate)}});
    }
    co_return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// A missing store throws instead of returning quietly, so the caller can tell that the event was
// not recorded. A vanished application state ends in the same error, since the hop then yields a
// null store.
QCoro::Task<> appendAudit(QPointer<AppState> self, core::MCPAuditEvent event)
{
    auto storeOf = [self]() -> QCoro::Task<std::shared_ptr<core::AuditStore>> {
        co_return self ? self->auditStore() : nullptr;
    };
    auto hop = onMainThread(std::move(storeOf));
    const std::shared_ptr<core::AuditStore> store = co_await std::move(hop);
    if (!store)
        throw core::MCPServiceError(QStringLiteral("Audit store unavailable"));
    auto appending = awaitOnCurrentThread(store->append(std::move(event)));
    co_await std::move(appending);
}

// The tools that change the recording or the library run on the main thread, where the
// application state lives. Each lambda handed to the hop only calls a coroutine whose
// arguments are its own copies: the lambda itself is gone once the coroutine first waits.

QCoro::Task<> runRecordingAction(QPointer<AppState> self, core::MCPRecordingAction action)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    if (action.kind == core::MCPRecordingAction::Kind::start) {
        auto starting = self->startListeningIfNotAlreadyForMCP();
        co_await std::move(starting);
    } else {
        // Any kind other than start counts as a stop. The expected session and the caller go along
        // only here, since starting takes no arguments.
        auto stopping = self->stopListeningIfActiveForMCP(action.expectedSessionId, action.caller);
        co_await std::move(stopping);
    }
}

// The captured values are copied once more into the parameters of runRecordingAction. Taking those
// parameters by reference would leave the coroutine reading from a destroyed lambda after its
// first wait.
QCoro::Task<> recordingAction(QPointer<AppState> self, core::MCPRecordingAction action)
{
    auto work = [self, action] { return runRecordingAction(self, action); };
    auto hop = onMainThread(std::move(work));
    co_await std::move(hop);
}

QCoro::Task<QString> runIdentify(QPointer<AppState> self, std::shared_ptr<SessionServiceProtocol> store, QString sessionId,
                                 QStringList names)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    auto naming = self->identifySpeakersViaMCP(std::move(sessionId), std::move(names), std::move(store));
    co_return co_await std::move(naming);
}

QCoro::Task<QString> runReassign(QPointer<AppState> self, std::shared_ptr<SessionServiceProtocol> store, QString sessionId,
                                 int segmentId, QString speakerId)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    auto moving = self->reassignSegmentSpeakerViaMCP(std::move(sessionId), segmentId, std::move(speakerId), std::move(store));
    co_return co_await std::move(moving);
}

QCoro::Task<> runRemoveSpeaker(QPointer<AppState> self, std::shared_ptr<GDPRComplianceServiceProtocol> gdpr,
                               QString speakerId, core::MCPCaller caller)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    auto removing = self->removeSpeakerViaMCP(std::move(speakerId), std::move(caller), std::move(gdpr));
    co_await std::move(removing);
}

QCoro::Task<int> runForgetSpeaker(QPointer<AppState> self, std::shared_ptr<GDPRComplianceServiceProtocol> gdpr,
                                  std::shared_ptr<SessionServiceProtocol> store, QString speakerId, core::MCPCaller caller)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    auto forgetting = self->forgetSpeakerViaMCP(std::move(speakerId), std::move(caller), std::move(gdpr), std::move(store));
    co_return co_await std::move(forgetting);
}

QCoro::Task<> runDeleteSession(QPointer<AppState> self, std::shared_ptr<SessionServiceProtocol> store, QString sessionId,
                               core::MCPCaller caller)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    auto deleting = self->deleteSessionViaMCP(std::move(sessionId), std::move(caller), std::move(store));
    co_await std::move(deleting);
}

// Whether an agent may end a recording that is not an agent's follows its access level: a
// Trusted client goes ahead (audited), an Enabled one only with the user's consent.
QCoro::Task<bool> mayStopRecording(QPointer<AppState> self, MeetingRecordingOwner owner, core::MCPCaller caller)
{
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    const AgentStopDecision decision = agentStopDecision(owner, caller.accessLevel);
    if (decision == AgentStopDecision::refuse)
        co_return false;
    // With no owner, or with an agent as the owner, there is nothing of the user's to protect, so
    // the authorization step below is skipped.
    if (owner.isNone() || owner.kind() == MeetingRecordingOwner::Kind::mcp)
        co_return true;
    // The session identifier is optional: without a recording service the request is still
    // authorized, just without naming a session.
    const std::optional<QString> session = self->recordingService() ? self->recordingService()->currentSessionId() : std::nullopt;
    const QString message = owner.kind() == MeetingRecordingOwner::Kind::detector
        ? QCoreApplication::translate("AgentConsentPrompt", "“%1” wants to stop the recording of your meeting.",
                                      "Question whether an agent may stop a recording the meeting detection started; "
                                      "the agent's name")
              .arg(caller.displayName)
        : QCoreApplication::translate("AgentConsentPrompt", "“%1” wants to stop the recording you started.",
                                      "Question whether an agent may stop the user's recording; the agent's name")
              .arg(caller.displayName);
    const QString detail = QCoreApplication::translate("AgentConsentPrompt", "The recording is stopped and saved.",
                                                       "Explanation of the question whether an agent may stop a recording");
    // A stop saves the recording: it goes ahead even when its record cannot be stored.
    auto authorizing = self->authorizeAgentChange(caller, QStringLiteral("stop_recording"), session, message, detail, false);
    // The result of this wait is not looked at, so only an exception keeps the function from
    // answering true. A change to authorizeAgentChange that reported a denial by return value
    // would let the stop through.
    co_await std::move(authorizing);
    co_return true;
}

} // namespace

// Must run before the switch is read or set, because those methods use m_mcpDefaults without a
// check. Shared pointers, the identity reader and the options are moved out of the environment, so
// it cannot be used to set up a second time with the same parts. No server is built here; that
// waits for ensureMCPService.
void AppState::setupAgentServer(Environment &environment)
{
    m_agentConsent = new AgentConsentPrompt(*m_clock, this);
    QPointer<AppState> self(this);
    // The callable holds a guarded pointer instead of the bare object, so a copy of it that
    // outlives the application state ends in an error and not in a dangling access.
    agentMayStopRecording = [self](MeetingRecordingOwner owner, core::MCPCaller caller) {
        return mayStopRecording(self, std::move(owner), std::move(caller));
    };
    m_mcpPermissionManager = environment.mcpPermissionManager ? std::move(environment.mcpPermissionManager)
                                                              : std::make_shared<core::MCPPermissionManager>();
    std::shared_ptr<KeychainStoring> keychain = environment.mcpKeychain ? std::move(environment.mcpKeychain)
                                                                        : std::make_shared<core::KeychainStorage>();
    m_mcpTokenStore = std::make_shared<core::MCPTokenStore>(std::move(keychain));
    // A plain pointer without ownership: defaults supplied by the environment have to outlive this
    // object.
    m_mcpDefaults = environment.mcpDefaults ? environment.mcpDefaults : &UserDefaults::standard();
    m_agentCodeIdentityReader = std::move(environment.agentCodeIdentityReader);
    m_mcpServiceOptions = std::move(environment.mcpServiceOptions);
}

void AppState::setMCPServerEnabled(bool enabled)
{
    // The value is stored before the signal and the sync, as both listeners and
    // syncMCPServerStateOnce read it back through the defaults. Syncing first would act on the old
    // setting.
    m_mcpDefaults->setValue(kServerEnabledKey, enabled);
    Q_EMIT mcpServerEnabledChanged();
    // Not awaited: the switch answers at once, the server follows.
    syncMCPServerState();
}

bool AppState::canSetUpMCPAgent() const
{
    return m_mcpDefaults->boolValue(kServerEnabledKey, false);
}

// Brings the server in line with the setting, one round at a time. For example, the switch goes on
// and, while the server starts, off again: the second call only sets the flag and waits, the first
// finishes starting, sees the flag, reads false in another round and stops the server. Both
// callers resume after that last round. The flag and future have no lock, so calls belong on the
// main thread.
QCoro::Task<> AppState::syncMCPServerState()
{
    if (m_mcpSync.isValid() && !m_mcpSync.isFinished()) {
        // The running round goes once more and then reads the newest value.
        m_mcpSyncAgain = true;
        // Waits on a local copy, since the member may be replaced by a later sync or vanish with
        // the object. Nothing of the object is touched after the wait.
        QFuture<void> running = m_mcpSync;
        co_await running;
        co_return;
    }
    // The promise is held by the coroutine and not by the object, so it can still be finished, and
    // the waiters released, when the application state was destroyed during a round.
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    m_mcpSync = done->future();
    QPointer<AppState> self(this);
    do {
        // Cleared before the round, not after it: a request that arrives while the round waits
        // must survive until the loop condition. That condition tests the pointer first because
        // the flag is a member.
        m_mcpSyncAgain = false;
        co_await syncMCPServerStateOnce();
    } while (self && m_mcpSyncAgain);
    // Finished before the signal, so a listener that asks for another sync starts a fresh one
    // instead of waiting for this one.
    done->finish();
    if (self)
        Q_EMIT mcpServerStateChanged();
}

// A single round: reads the setting, then stops or starts the server. OrvellaError from preparing
// the folder or from starting is logged and not passed on, so syncMCPServerState can go on to its
// next round or release its waiters.
QCoro::Task<> AppState::syncMCPServerStateOnce()
{
    QPointer<AppState> self(this);
    if (!canSetUpMCPAgent()) {
        // The local copy keeps the server alive until it has stopped. The member is left set, so
        // switching on again reuses the same server with the same callbacks.
        if (std::shared_ptr<core::MCPService> service = m_mcpService)
            co_await service->stop();
        co_return;
    }
    std::shared_ptr<core::MCPService> service = ensureMCPService();
    QString dataDirectory;
    try {
        dataDirectory = ensureMCPSupportDirectory();
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Failed to start MCP server: %1").arg(error.localizedDescription()));
        co_return;
    }
    // Tested after the folder step, so the folder's existence and permissions are renewed even
    // when the server is already up.
    if (service->isRunning())
        co_return;
    try {
        auto starting = service->start(dataDirectory);
        // A cancelled start is not a failure and goes unlogged. Other errors are logged without
        // touching the object, which may be gone by now.
        co_await std::move(starting);
    } catch (const CancellationError &) {
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Failed to start MCP server: %1").arg(error.localizedDescription()));
    }
    // A server discarded by a library bootstrap while it started must not keep the socket
    // from the one built after it.
    if (self && m_mcpService != service && service->isRunning()) {
        auto stopping = service->stop();
        co_await std::move(stopping);
    }
}

// Returns the folder the server is started with: the one set in the speaker services, or the
// standard one if that is empty. Access is narrowed to the owner on each call, and a folder that
// cannot be narrowed is an error, so no server starts on it.
QString AppState::ensureMCPSupportDirectory()
{
    core::TranscriptDirectories::ensureDirectoriesExist();
    const QString data = m_speakerServices->dataDirectory().isEmpty() ? core::TranscriptDirectories::data()
                                                                      : m_speakerServices->dataDirectory();
    core::TranscriptDirectories::ensureDirectory(data);
    if (!QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw OrvellaError(QStringLiteral("The library folder %1 cannot be made private.").arg(data));
    return data;
}

// Builds the server on first use and hands back the same one until restartMCPServer drops it. It
// does not start it. The callbacks hold the application state through a guarded pointer and the
// store, memory and data-rights services through shared pointers.
std::shared_ptr<core::MCPService> AppState::ensureMCPService()
{
    if (m_mcpService)
        return m_mcpService;
    // What the server is built with stays as it is now; the library bootstrap builds a new
    // server when the library changes.
    std::shared_ptr<SessionServiceProtocol> store = makeSessionService();
    std::shared_ptr<core::SpeakerMemoryService> memory = m_speakerServices->memoryService();
    QPointer<AppState> self(this);

    core::MCPService::Dependencies d;
    d.permissionManager = m_mcpPermissionManager;
    d.tokenStore = m_mcpTokenStore;
    d.statusCallback = [self] { return statusOf(self); };
    d.requireLibraryReady = [self] { return requireLibraryReady(self); };
    // A store that was absent when the server was built stays absent for this callback, so the
    // error lasts until a new server is built.
    d.readTranscriptCallback = [store](QString sessionId) -> QCoro::Task<QList<core::TranscriptEntry>> {
        if (!store)
            throw core::MCPServiceError(QStringLiteral("The library is not open yet."));
        return store->loadTranscriptEntries(std::move(sessionId));
    };
    // In contrast to the captured store, the speaker names come from whichever memory service the
    // application state holds at the time of the query.
    auto speakerNames = [self] { return speakerNamesOf(self); };
    d.listSessionsCallback = [store, speakerNames](int limit, int offset) {
        return mcpSessionQuery(store, QString(), limit, offset, speakerNames);
    };
    d.searchSessionsCallback = [store, speakerNames](QString text, int limit, int offset) -> QCoro::Task<core::MCPSessionQueryResult> {
        // Blank text finds nothing, without asking the library; other text goes as it came.
        if (text.trimmed().isEmpty())
            return []() -> QCoro::Task<core::MCPSessionQueryResult> { co_return core::MCPSessionQueryResult{}; }();
        // The outer lambda is not a coroutine but passes on a task, so the empty result above has
        // to be wrapped in a task of its own.
        return mcpSessionQuery(store, std::move(text), limit, offset, speakerNames);
    };
    d.listSpeakersCallback = [memory] { return listSpeakers(memory); };
    // The data-rights service as it is now: absent until the library is open.
    std::shared_ptr<GDPRComplianceServiceProtocol> gdpr = m_speakerServices->gdprService();
    d.recordingCallback = [self](core::MCPRecordingAction action) { return recordingAction(self, std::move(action)); };
    // The outer lambda runs on the server's side and only packs copies; the guarded pointer is
    // first tested in runIdentify, after the hop. The other changing callbacks below follow the
    // same pattern.
    d.identifySpeakersCallback = [self, store](QString sessionId, QStringList names) {
        auto work = [self, store, sessionId, names] { return runIdentify(self, store, sessionId, names); };
        return onMainThread(std::move(work));
    };
    d.reassignSegmentSpeakerCallback = [self, store](QString sessionId, int segmentId, QString speakerId) {
        auto work = [self, store, sessionId, segmentId, speakerId] { return runReassign(self, store, sessionId, segmentId, speakerId); };
        return onMainThread(std::move(work));
    };
    d.removeSpeakerCallback = [self, gdpr](QString speakerId, core::MCPCaller caller) {
        auto work = [self, gdpr, speakerId, caller] { return runRemoveSpeaker(self, gdpr, speakerId, caller); };
        return onMainThread(std::move(work));
    };
    d.forgetSpeakerCallback = [self, gdpr, store](QString speakerId, core::MCPCaller caller) {
        auto work = [self, gdpr, store, speakerId, caller] { return runForgetSpeaker(self, gdpr, store, speakerId, caller); };
        return onMainThread(std::move(work));
    };
    d.deleteSessionCallback = [self, store](QString sessionId, core::MCPCaller caller) {
        auto work = [self, store, sessionId, caller] { return runDeleteSession(self, store, sessionId, caller); };
        return onMainThread(std::move(work));
    };
    d.auditSink = [self](core::MCPAuditEvent event) { return appendAudit(self, std::move(event)); };

    core::MCPService::Options options = m_mcpServiceOptions.value_or(core::MCPService::Options{});
    // An identity reader already present in the options wins; the one from the environment only
    // fills the gap.
    if (!options.codeIdentityReader)
        options.codeIdentityReader = m_agentCodeIdentityReader;
    auto service = std::make_shared<core::MCPService>(std::move(d), std::move(options));
    m_mcpService = service;

    // The recording service and the reset callback get weak references. Strong ones would keep a
    // dropped server alive through them; this way a late entry or reset finds nothing and does
    // nothing.
    std::weak_ptr<core::MCPService> weak = service;
    if (m_recordingService)
        m_recordingService->setLiveEntryPublisher([weak](const QString &sessionId, const QString &entryJson) {
            if (auto server = weak.lock())
                server->publishLiveEntry(entryJson, sessionId);
        });
    // The weak reference is locked before the first wait, and the strong one then lives in the
    // coroutine until the reset is over, so the captured value is not needed afterwards.
    mcpLiveSessionReset = [weak]() -> QCoro::Task<> {
        if (auto server = weak.lock())
            co_await server->resetLiveSession();
    };
    return service;
}

// Replaces the server so that the next one captures the current store and services. The old server
// is stopped first in any case. If the token is cancelled by then, the stopped server stays in
// place and nothing is started. Otherwise the sync decides: with the switch off, no new server is
// built.
QCoro::Task<> AppState::restartMCPServer(CancellationToken token)
{
    QPointer<AppState> self(this);
    if (std::shared_ptr<core::MCPService> service = m_mcpService) {
        co_await service->stop();
        if (!self)
            co_return;
        if (!token.isCancelled()) {
            // Without dropping the member, ensureMCPService would return the old server with its
            // old library. The reset callback belongs to that server and goes with it.
            m_mcpService.reset();
            mcpLiveSessionReset = {};
        }
    }
    if (token.isCancelled())
        co_return;
    co_await syncMCPServerState();
}

// Reads members directly and therefore has to run on the main thread, which statusOf sees to. The
// session identifier is filled in only for the running and error states; while downloading or idle
// it stays unset even if the recording service has one.
core::MCPStatusSnapshot AppState::makeMCPStatusSnapshot() const
{
    using Status = core::MCPStatusSnapshot::Status;
    core::MCPStatusSnapshot snapshot;
    const std::optional<QString> session = m_recordingService ? m_recordingService->currentSessionId() : std::nullopt;
    switch (m_serviceState.kind()) {
    case core::ServiceState::Kind::Running:
        snapshot.status = m_serviceState.isTranscribing() ? Status::recording : Status::ready;
        snapshot.currentSessionId = session;
        break;
    case core::ServiceState::Kind::Error:
        snapshot.status = Status::error;
        snapshot.currentSessionId = session;
        snapshot.errorMessage = m_serviceState.errorMessage();
        break;
    case core::ServiceState::Kind::DownloadingModel:
        snapshot.status = Status::downloadingModel;
        snapshot.downloadProgress = m_serviceState.downloadProgress();
        break;
    case core::ServiceState::Kind::Idle:
        snapshot.status = Status::idle;
        break;
    }
    return snapshot;
}

// Shared by listing and searching, newest sessions first. Negative paging values are raised to
// zero, so a limit of -5 asks for 0 rows. The speaker table is fetched once per query and used for
// all rows of the page.
QCoro::Task<core::MCPSessionQueryResult> AppState::mcpSessionQuery(std::shared_ptr<SessionServiceProtocol> store, QString text,
                                                                   int limit, int offset,
                                                                   std::function<QCoro::Task<QHash<QString, QString>>()> speakerNames)
{
    // The cast gives null for a null store as well as for one without queries, so both end in the
    // same error. The raw pointer stays valid across the waits because the store is a by-value
    // parameter that the coroutine keeps.
    auto *queries = dynamic_cast<SessionQueryProviding *>(store.get());
    if (!queries)
        throw core::SessionServiceError(QStringLiteral("This session store offers no session queries."));
    core::SessionQuery query = core::SessionQuery::make(text, core::SessionFolderScope::all(),
                                                        core::SessionSortOrder::dateDescending, qMax(0, limit), qMax(0, offset));
    // An agent's text is anyone's: its cost is bounded, and it never holds up the window.
    query.bounded = true;
    auto paging = awaitOnCurrentThread(queries->sessionPage(query, std::nullopt));
    const core::LibrarySessionPage page = co_await std::move(paging);
    auto naming = speakerNames();
    const QHash<QString, QString> names = co_await std::move(naming);
    core::MCPSessionQueryResult result;
    result.totalCount = page.totalCount;
    result.hasMore = page.hasMore;
    result.nextOffset = page.nextOffset;
    for (const core::LibrarySession &session : page.sessions) {
        core::MCPSessionQueryResult::Row row;
        row.sessionId = session.id;
        row.startedAt = session.startedAt;
        // An active session has no end yet, so the field stays unset. For a finished one the end
        // is derived from the length: a duration of 90.5 adds 90500 milliseconds to the start.
        if (!session.isActive)
            row.endedAt = session.startedAt.addMSecs(qint64(session.duration * 1000));
        row.duration = session.duration;
        row.title = session.title;
        row.speakerNames = resolvedSessionSpeakerNames(session.speakerLabels, names);
        row.hasAudio = session.hasAudio();
        row.isActive = session.isActive;
        result.rows.append(row);
    }
    co_return result;
}

QCoro::Task<QHash<QString, QString>> AppState::speakerLookupByIdLowercased()
{
    auto naming = speakerNamesOf(QPointer<AppState>(this));
    co_return co_await std::move(naming);
}

// Turns a session's speaker references into display names, in their original order. Blank ones are
// dropped and repeats are matched without regard to case, keeping the first spelling: "Anna",
// "name: anna" and "Ben" give "Anna" and "Ben".
QStringList AppState::resolvedSessionSpeakerNames(const QStringList &references, const QHash<QString, QString> &speakersById)
{
    // Answers with no value if the text is not a UUID, and with the text itself if it is one
    // without a known name. The length of 36 admits only the dashed form without braces, which
    // QUuid alone would not insist on.
    auto byUuid = [&](const QString &text) -> std::optional<QString> {
        const QUuid uuid = QUuid::fromString(text);
        if (uuid.isNull() || text.size() != 36)
            return std::nullopt;
        return speakersById.value(uuid.toString(QUuid::WithoutBraces).toLower(), text);
    };
    QStringList names;
    QSet<QString> seen;
    for (const QString &raw : references) {
        const QString reference = raw.trimmed();
        if (reference.isEmpty())
            continue;
        QString value;
        // Tested first, so what follows the prefix is taken literally, even if it looks like an
        // identifier.
        if (reference.startsWith(QLatin1String("name:"), Qt::CaseInsensitive)) {
            value = reference.mid(5).trimmed();
        } else if (const auto known = byUuid(reference)) {
            value = *known;
        } else if (reference.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) {
            const QString rest = reference.mid(5).trimmed();
            // A remainder that is no UUID is shown without its prefix: "uuid:guest" becomes
            // "guest".
            value = byUuid(rest).value_or(rest);
        } else {
            value = reference;
        }
        // The empty test is needed again here, because a bare "name:" or an empty stored name
        // passes the earlier one.
        if (value.isEmpty() || seen.contains(value.toLower()))
            continue;
        seen.insert(value.toLower());
        names.append(value);
    }
    return names;
}

} // namespace orvella
