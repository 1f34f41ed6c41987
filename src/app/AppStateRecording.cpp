// Recording ownership and the starts of the user, an agent and the meeting detector.
#include "app/AppState.h"

#include "app/RequiredModelsDownloadFlow.h"

#include "app/AppStateKeyboardShortcuts.h"
#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "app/RepeatingTimer.h"
#include "core/config/ConfigurationManager.h"
#include "settings/ConfigurationRepairNotice.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/SessionIndex.h"
#include "platform/NotificationCenter.h"
#include "core/recording/StreamingOrvellaService.h"
#include "core/recording/TranscriptManager.h"
#include "os/LogindSessionEvents.h"
#include "os/notifications/NotificationService.h"
#include "os/permissions/PermissionManager.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPSetupClient.h"
#include "os/meeting/InstalledProcessIdentityReader.h"
#include "core/models/WhisperModel.h"
#include "core/transcription/TranscriptionError.h"
#include "core/recording/RecordingSessionStart.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/Clock.h"
#include "platform/EnvelopeMigrationServicing.h"
#include "platform/Logger.h"
#include "platform/PermissionManaging.h"
#include "platform/SystemSessionEvents.h"
#include "platform/IsCancellation.h"

#include <QPointer>

namespace orvella {

namespace {
// The logger is built at the first call, so it does not depend on the order in which static
// objects of other files are initialised.
Logger &recordingLog()
{
    static Logger log{"AppState"};
    return log;
}

// Runs a started coroutine to its end without anyone awaiting it; a failure that escapes it
// is logged, never lost.
QCoro::Task<> detached(QCoro::Task<> task)
{
    // The task is a by-value parameter and so lives in this coroutine's frame; the caller may drop
    // its handle without cutting the work short.
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        recordingLog().error(QStringLiteral("Unhandled failure of a recording task: %1").arg(QString::fromUtf8(e.what())));
    }
}

// The type of a stored exception can only be learnt by rethrowing it. The pointer must not be
// null, as std::rethrow_exception has no defined behaviour then; the caller asks only after a
// failure was caught.
bool isLibraryNotOpen(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LibraryInitializationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// The pause that startNewSession leaves between the end of one recording and the start of the
// next.
constexpr auto kNewSessionRestartDelay = std::chrono::milliseconds(100);
} // namespace

AppState::Environment AppState::Environment::production(NotificationCenter *notificationCenter, Clock *clock,
                                                        std::unique_ptr<SpeakerServices> speakerServices)
{
    Environment environment;
    environment.notificationCenter = notificationCenter;
    environment.clock = clock;
    // The stored configuration is read before the library's services are built, so that a
    // damaged file is repaired before anything else of the user's data is touched.
    core::ConfigurationManager *store = &core::ConfigurationManager::shared();
    environment.configurationManager = store;
    // Must be settled before the transcript manager is built further down, which takes its
    // security manager from these services.
    environment.speakerServices = speakerServices ? std::move(speakerServices) : std::make_unique<SpeakerServices>();
    // The lambda asks the store each time instead of keeping the value, so switching notifications
    // on or off takes effect without rebuilding the service.
    environment.notificationService = std::make_shared<os::NotificationService>(
        [store] { return store->configuration().general.showNotifications; });
    environment.permissionManager = std::make_shared<os::PermissionManager>();
    // Tests never reach the machine's login manager: in test mode the private session bus of
    // the test stands in for the system bus.
    environment.systemEvents = std::make_shared<os::LogindSessionEvents>(
        qEnvironmentVariableIsSet("ORVELLA_TEST_MODE") ? QDBusConnection::sessionBus() : QDBusConnection::systemBus());
    // The transcript manager follows the library's index once the library is open.
    auto transcripts = std::make_shared<core::TranscriptManager>(std::nullopt, environment.speakerServices->securityManager());
    // The configuration given here is only the initial one: performSessionStart hands the service
    // the current one before each stream start.
    environment.streamingService = std::make_shared<core::StreamingOrvellaService>(store->configuration(), nullptr, transcripts);
    // Tests never read the machine's inhibitors; the shared shortcuts grab no keys in test mode.
    environment.readsDesktopMeetingSignals = !qEnvironmentVariableIsSet("ORVELLA_TEST_MODE");
    environment.keyboardShortcuts = &sharedKeyboardShortcuts();
    // An agent application without a token is known only when it runs from its vendor's
    // system-wide installation.
    environment.mcpPermissionManager = std::make_shared<core::MCPPermissionManager>();
    environment.agentCodeIdentityReader = std::make_shared<os::InstalledProcessIdentityReader>(
        os::InstalledProcessIdentityReader::Options{core::MCPSetupClient::vendorInstallations()});
    return environment;
}

// Takes the services out of the environment, which is left with moved-from members, and wires them
// to the state. The order matters: the configuration and the notification service come first
// because the repair notice needs both, and the connections follow once the members they use are
// filled.
void AppState::setupRecording(Environment &environment)
{
    m_configurationManager = environment.configurationManager ? environment.configurationManager
                                                              : &core::ConfigurationManager::shared();
    m_configuration = m_configurationManager->configuration();
    m_recordingService = std::move(environment.streamingService);
    // Has to be in place before the repair notice below, because postNotification silently drops
    // an event while there is no service.
    m_notificationService = std::move(environment.notificationService);
    // A damaged configuration file was repaired while it was read: say once what changed.
    if (std::optional<core::ConfigurationRepair> repair = m_configurationManager->takeRepair()) {
        m_configurationRepairNotice = configurationRepairNotice(*repair);
        postNotification(NotificationEvent::SettingsReset{m_configurationRepairNotice->title, m_configurationRepairNotice->text});
    }
    m_permissionManager = std::move(environment.permissionManager);
    m_systemEvents = environment.systemEvents;
    m_injectedRecordingStartDependencies = std::move(environment.recordingStartDependencies);
    m_recordingStartTaskOwner = std::make_unique<core::RecordingSessionStartTaskOwner>();

    setupServiceObservers();
    // The session end, the refinement offer and the compression's wait reach speaker
    // identification through its hooks.
    setupSpeakerIdentification(environment);
    // Every stored change reaches the state on the main thread, in order; the newest copy wins.
    connect(m_configurationManager, &core::ConfigurationManager::configurationChanged, this,
            [this](const core::OrvellaConfiguration &configuration) {
                // Both comparisons have to be made before m_configuration is overwritten below;
                // afterwards old and new would be equal and no change would ever be noticed.
                const bool otherModel = configuration.general.selectedModel != m_configuration.general.selectedModel;
                const bool otherAudioLimit = configuration.audioRetentionPeriod != m_configuration.audioRetentionPeriod;
                m_configuration = configuration;
                // A load error belongs to the model that failed, so it no longer applies once
                // another one is selected.
                if (otherModel)
                    clearModelLoadError();
                if (otherAudioLimit) {
                    applyAudioRetentionToLibrary();
                    // The lists show the new expiry dates.
                    if (m_sessionIndex && m_notificationCenter)
                        m_notificationCenter->post(NotificationNames::sessionDataDidChange());
                }
                emit configurationChanged();
                // Without retained audio no identification work remains.
                if (!m_configuration.retainAudio)
                    clearPendingSpeakerIdentificationState();
            },
            Qt::QueuedConnection);
    // Recordings are written into the library once it is open.
    connect(this, &AppState::libraryIsReadyChanged, this, [this](bool ready) {
        // Readiness alone is not enough: the signal also reports false, and the index may still be
        // absent, in which case the recording service keeps what it had.
        if (ready && m_recordingService && m_speakerServices->sessionIndex())
            m_recordingService->updateSessionIndex(m_speakerServices->sessionIndex());
    });

    if (m_permissionManager) {
        // A permission change is a change of the state's own: views redraw, then the
        // recording reacts.
        connect(m_permissionManager.get(), &PermissionManaging::permissionsChanged, this, [this] {
            emit permissionsChanged();
            handlePermissionChange();
        });
    }
    if (m_systemEvents) {
        QPointer<AppState> self(this);
        connect(m_systemEvents.get(), &SystemSessionEvents::applicationDidBecomeActive, this, [self] {
            // The coroutine lambda captures nothing and receives the pointer as a parameter.
            // Parameters are kept in the coroutine's frame, whereas captures live in the lambda
            // object, which is gone at the end of this statement while the coroutine may still be
            // suspended. The other lambdas started in this way follow the same rule.
            detached([](QPointer<AppState> self) -> QCoro::Task<> {
                if (self && self->m_permissionManager)
                    co_await self->m_permissionManager->checkPermissions();
                // The pointer is tested again because the state may have been destroyed during the
                // permission check. The recovery comes after that check, so it is tried with a
                // fresh permission status.
                if (self && self->m_pendingLockedStartRecovery)
                    self->scheduleLockedStartRecoveryAttempt(QStringLiteral("app-active"), {});
            }(self));
        });
        connect(m_systemEvents.get(), &SystemSessionEvents::systemDidWake, this, [this] {
            if (m_pendingLockedStartRecovery)
                scheduleLockedStartRecoveryAttempt(QStringLiteral("system-wake"), {});
        });
        connect(m_systemEvents.get(), &SystemSessionEvents::sessionDidBecomeActive, this, [this] {
            if (m_pendingLockedStartRecovery)
                scheduleLockedStartRecoveryAttempt(QStringLiteral("session-active"), {});
        });
        connect(m_systemEvents.get(), &SystemSessionEvents::systemWillPowerOff, this, [this] {
            // A signal handler cannot await, so the end of the session is started here and runs on
            // by itself.
            detached(endSessionIfNeeded(QStringLiteral("system shutdown")));
        });
    }

    // The launch's permission check: ask only for what is missing.
    if (m_permissionManager) {
        // The coroutine holds the manager by shared pointer and never touches the state, so it may
        // outlive the state.
        detached([](std::shared_ptr<PermissionManaging> permissions) -> QCoro::Task<> {
            co_await permissions->checkPermissions();
            if (permissions->status() != 0)
                co_await permissions->requestAllPermissions();
        }(m_permissionManager));
    }
}

// ---- Owner model ---------------------------------------------------------------------------

bool AppState::hasOutstandingRecordingActivity() const
{
    // A start counts as activity from the moment it is pending, well before the service has a
    // session. A start that waits for the system to be unlocked counts too, even if neither the
    // task owner nor the service has anything running at that time. All tests for missing members
    // are needed because this may be asked before they are set.
    return (m_recordingStartTaskOwner && m_recordingStartTaskOwner->hasPendingStart()) || m_pendingLockedStartRecovery
        || m_lockedStartRecoveryTask.has_value() || (m_recordingService && m_recordingService->hasActiveOrPendingSession());
}

MeetingRecordingOwner AppState::currentMeetingRecordingOwner() const
{
    // The ownership record is told whether anything is going on at all, by the same measure that
    // reserveMeetingRecordingStart uses, so both judge by the same facts.
    return m_ownership.current(hasOutstandingRecordingActivity());
}

// Returns false when the start is refused, and the caller must then not start anything. After
// true, the caller has to end the reservation: by completing it on success or by dropping it on
// failure, unless a stop or the locked-start recovery takes it over.
bool AppState::reserveMeetingRecordingStart(const MeetingRecordingOwner &owner)
{
    return m_ownership.reserve(owner, hasOutstandingRecordingActivity());
}

void AppState::completeMeetingRecordingStart(const MeetingRecordingOwner &owner)
{
    m_ownership.complete(owner);
}

// Closes the ownership of a recording and tells the meeting automation why it ended. A manual or
// agent request reports an explicit stop, whoever owned the recording. Any other request resets
// the owned meeting, but only if the detector was the owner. So a detector recording stopped by
// the user takes the first path, the same recording stopped by the detector takes the second, and
// a manual recording that ends without a requester reports nothing.
void AppState::finishMeetingRecordingOwnership(std::optional<MeetingRecordingOwner> requestedBy)
{
    // By value: callers pass the pending stop owner, which is cleared below.
    const MeetingRecordingOwner stopped = m_ownership.finish(m_pendingExplicitStopDetectorContext);
    m_pendingRecordingStopOwner.reset();
    // Cleared only after finish() has been given the context above; clearing it earlier would lose
    // which meeting the stop was about.
    m_pendingExplicitStopDetectorContext.reset();
    if (!meetingAutomation)
        return;
    const auto kind = requestedBy ? requestedBy->kind() : MeetingRecordingOwner::Kind::none;
    if (kind == MeetingRecordingOwner::Kind::manual || kind == MeetingRecordingOwner::Kind::mcp) {
        if (meetingAutomation->recordingDidStopExplicitly)
            meetingAutomation->recordingDidStopExplicitly(stopped.context());
    } else if (stopped.kind() == MeetingRecordingOwner::Kind::detector) {
        if (meetingAutomation->resetOwnedMeeting)
            meetingAutomation->resetOwnedMeeting();
    }
}

// Derives the identifier from the start time in local time, to the second: a start at five past
// two in the afternoon and nine seconds ends in "-140509". performSessionStart parses the same
// pattern, so an identifier of the service survives the way into m_sessionStartTime and back.
std::optional<QString> AppState::currentSessionId() const
{
    if (!m_sessionStartTime)
        return std::nullopt;
    return m_sessionStartTime->toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// ---- Start pipeline ------------------------------------------------------------------------

AppStateRecordingStartDependencies AppState::recordingStartDependencies()
{
    // Works on a copy, so the injected set stays intact for the next start. Each of the five
    // functions filled in below is replaced only if it was left empty, which lets a single one be
    // injected while the rest keep their usual behaviour.
    AppStateRecordingStartDependencies deps = m_injectedRecordingStartDependencies.value_or(AppStateRecordingStartDependencies{});
    QPointer<AppState> self(this);
    if (!deps.modelIsAvailableForUse) {
        deps.modelIsAvailableForUse = [](const QString &identifier) {
            // An identifier that names no known model gives an empty optional and so counts as not
            // available, instead of failing.
            const auto model = core::WhisperModel::fromIdentifier(identifier);
            return model && model->isAvailableForUse();
        };
    }
    if (!deps.awaitBootstrap) {
        deps.awaitBootstrap = [self]() -> QCoro::Task<> {
            // A vanished state is reported as a cancellation, not as an error, so that the start
            // ends quietly. The two steps below do the same.
            if (!self)
                throw CancellationError();
            co_await self->awaitLatestSpeakerServicesBootstrap();
        };
    }
    if (!deps.requirePossession) {
        deps.requirePossession = [self]() -> QCoro::Task<> {
            if (!self)
                throw CancellationError();
            EnvelopeMigrationServicing *migration = self->m_speakerServices->migrationService();
            // Without a migration service there is nothing to prove, and the step simply succeeds.
            if (migration)
                co_await migration->requireMasterKeyPossession();
        };
    }
    if (!deps.initializeSecurity) {
        deps.initializeSecurity = [self]() -> QCoro::Task<> {
            if (!self)
                throw CancellationError();
            // The local shared pointer keeps the security manager alive while its initialisation
            // is awaited, even if the speaker services let go of it.
            const std::shared_ptr<core::BiometricSecurityManager> security = self->m_speakerServices->securityManager();
            if (security)
                co_await security->initialize();
        };
    }
    // Does nothing unless injected. runUserStart awaits it between the end of a start and the
    // handling of its result, so an injected function can hold that moment open.
    if (!deps.awaitUIStartResultHandling)
        deps.awaitUIStartResultHandling = []() -> QCoro::Task<> { co_return; };
    return deps;
}

QCoro::Task<> AppState::resetAgentLiveSession()
{
    if (mcpLiveSessionReset)
        co_await mcpLiveSessionReset();
}

// The part that all starts in this file share, whether they come from the user, an agent or the
// detector. It throws on failure and on cancellation and leaves ownership alone: the caller
// completes or drops its reservation. The arguments are taken by value because the coroutine uses
// them after suspending.
QCoro::Task<> AppState::performSessionStart(core::OrvellaConfiguration configuration, bool isNewSession, bool notifyOnSuccess,
                                            std::function<bool()> authorizeStreamStart, CancellationToken token)
{
    QPointer<AppState> self(this);
    co_await resetAgentLiveSession();
    if (!self)
        throw CancellationError();
    const AppStateRecordingStartDependencies deps = recordingStartDependencies();
    auto startStream = [self, configuration, authorizeStreamStart]() -> QCoro::Task<> {
        // The permission to start is asked here, after the preparations that may have taken a
        // while, and the same function goes on to the service. A detector start whose automation
        // was switched off meanwhile is thereby cancelled before it reaches the service.
        if (!self || !authorizeStreamStart())
            throw CancellationError();
        if (!self->m_recordingService)
            throw OrvellaError(tr("No recording service is available."));
        // The service is shared, so it outlives this state if the state goes mid-start.
        auto service = self->m_recordingService;
        // The configuration passed in is the one copied when the start was reserved, so a change
        // stored later does not alter a start under way.
        service->updateConfiguration(configuration);
        co_await service->start(authorizeStreamStart);
    };
    auto applyPostStartState = [self, isNewSession, notifyOnSuccess] {
        if (!self)
            return;
        // The recording's identifier is the one the library files it under, so that what the
        // user is told names a session that exists.
        QDateTime startTime = self->m_clock->now();
        const auto serviceSessionId = self->m_recordingService ? self->m_recordingService->currentSessionId() : std::nullopt;
        if (serviceSessionId) {
            // The text parses as local time, matching the way currentSessionId formats it. A text
            // of another shape gives an invalid time, and the clock's time is kept.
            const QDateTime filedAt = QDateTime::fromString(*serviceSessionId, QStringLiteral("yyyyMMdd-HHmmss"));
            if (filedAt.isValid())
                startTime = filedAt;
        }
        self->m_sessionStartTime = startTime;
        self->setSessionDuration(0);
        self->startSessionTimer();
        self->startPermissionCheckTimer();
        if (!notifyOnSuccess)
            return;
        // Reads m_sessionStartTime, so it must come after the assignment above. With a new session
        // requested, the message names that identifier; otherwise it only says that listening has
        // started.
        const auto sessionId = self->currentSessionId();
        if (isNewSession && sessionId)
            self->postNotification(NotificationEvent::NewSession{*sessionId});
        else
            self->postNotification(NotificationEvent::ListeningStarted{});
    };
    // Calls with temporary arguments are made before their await: this compiler destroys
    // such temporaries twice when they sit in the awaited expression.
    QCoro::Task<> starting = core::RecordingSessionStart::perform(deps.awaitBootstrap, deps.requirePossession,
                                                                  deps.initializeSecurity, startStream, applyPostStartState, token);
    co_await std::move(starting);
}

// Reads the store directly because configurationChanged arrives through a queued connection: a
// start made right after a change would otherwise still see the old copy.
void AppState::reloadConfiguration()
{
    m_configuration = m_configurationManager->configuration();
    emit configurationChanged();
}

bool AppState::selectedModelIsAvailable(const AppStateRecordingStartDependencies &dependencies)
{
    return dependencies.modelIsAvailableForUse(m_configuration.general.selectedModel);
}

void AppState::prepareModelDownload(const QString &modelIdentifier)
{
    m_modelToDownload = modelIdentifier;
    // A new preparation starts without the last failure. The download waits for the model from
    // now on, so that no report of the download forgets it before it starts.
    m_modelDownloadNote.reset();
    if (m_requiredModelsDownload) {
        // The size of the chosen model is what marks the transcription download as pending in the
        // flow.
        m_requiredModelsDownload->transcriptionPendingSizeMB = core::WhisperModel(modelIdentifier).approximateSizeMB();
        m_requiredModelsDownload->clearTranscriptionError();
    }
    // The signals come last, so a listener that reads the state in response sees the new model and
    // no leftover error.
    emit modelDownloadPrepared(modelIdentifier);
    emit modelDownloadChanged();
}

void AppState::clearModelLoadError()
{
    // With no error present nothing is emitted, which spares listeners a redraw without a change.
    if (!m_modelLoadError)
        return;
    m_modelLoadError.reset();
    emit modelLoadErrorChanged();
}

void AppState::reportModelLoadFailure(const QString &modelIdentifier, const QString &message)
{
    recordingLog().warning(QStringLiteral("Transcription model %1 could not be loaded: %2").arg(modelIdentifier, message));
    // This message survives the call to prepareModelDownload below, which clears the note of the
    // last download but not the load error. The Models tab therefore opens with the model ready
    // for a new download and the reason still available.
    m_modelLoadError = message;
    emit modelLoadErrorChanged();
    prepareModelDownload(modelIdentifier);
    setSelectedSettingsTab(SettingsTab::Models);
    setShouldOpenSettings(true);
}

void AppState::requestModelDownloadBeforeStart()
{
    prepareModelDownload(m_configuration.general.selectedModel);
    // Remembers that a session was wanted. reportModelLoadFailure prepares a download and opens
    // the same tab but leaves this flag as it is.
    m_startSessionAfterDownload = true;
    setSelectedSettingsTab(SettingsTab::Models);
    setShouldOpenSettings(true);
}

void AppState::startSession(bool isNewSession)
{
    reloadConfiguration();
    // Checked before the reservation is made, so this early return leaves no reservation behind to
    // be dropped.
    if (!selectedModelIsAvailable(recordingStartDependencies())) {
        requestModelDownloadBeforeStart();
        return;
    }
    if (!reserveMeetingRecordingStart(MeetingRecordingOwner::manual()))
        return;
    QPointer<AppState> self(this);
    const core::OrvellaConfiguration configuration = m_configuration;
    // The task owner supplies the token through which a stop can cancel the start. The result is
    // not awaited here: runUserStart deals with success and failure itself.
    m_recordingStartTaskOwner->start([self, configuration, isNewSession](CancellationToken token) -> QCoro::Task<> {
        if (!self)
            co_return;
        co_await self->runUserStart(configuration, isNewSession, token);
    });
}

void AppState::startListening()
{
    if (!m_permissionManager) {
        setShouldShowPermissions(true);
        return;
    }
    // The status is watched only while recording: a sound server that went away and came
    // back meanwhile, or a device plugged in, shows only when looked at again.
    detached([](QPointer<AppState> self, std::shared_ptr<PermissionManaging> permissions) -> QCoro::Task<> {
        // The manager was passed by shared pointer, so this check can finish even if the state
        // goes away meanwhile; the state is tested only afterwards.
        co_await permissions->checkPermissions();
        if (!self)
            co_return;
        switch (permissions->status()) {
        case PermissionManaging::allGranted:
            self->startSession(false);
            break;
        case PermissionManaging::soundServerUnavailable:
            // No permission would help: the library window says what is missing.
            self->setSoundServerNotice(permissions->guidanceText());
            self->setShouldOpenLibrary(true);
            break;
        default:
            self->setShouldShowPermissions(true);
            break;
        }
    }(QPointer<AppState>(this), m_permissionManager));
}

// Runs a start of the user to its end and settles everything that follows. Success completes the
// ownership, a cancellation drops the reservation without a message, and a locked system begins
// the recovery. Any other failure drops the reservation and is shown, either through the library's
// set-up window or as an error state.
QCoro::Task<> AppState::runUserStart(core::OrvellaConfiguration configuration, bool isNewSession, CancellationToken token)
{
    QPointer<AppState> self(this);
    const AppStateRecordingStartDependencies deps = recordingStartDependencies();
    // The failure is stored and handled after the try block because C++ does not allow co_await
    // inside a catch handler, and the handling below has to await.
    std::exception_ptr failure;
    try {
        QCoro::Task<> starting = performSessionStart(configuration, isNewSession, true, [] { return true; }, token);
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        // Completed before the next await, so the recording has its owner even while the result
        // handling is held up.
        m_ownership.complete(MeetingRecordingOwner::manual());
        co_await deps.awaitUIStartResultHandling();
        // If the start was cancelled during the wait, the recovery is left as it is; clearing it
        // belongs only to a start that still stands.
        if (self && !token.isCancelled())
            clearLockedStartRecovery();
        co_return;
    }
    if (isCancellation(failure)) {
        m_ownership.dropReservation(MeetingRecordingOwner::manual());
        co_return;
    }
    co_await deps.awaitUIStartResultHandling();
    if (!self || token.isCancelled())
        co_return; // the stop that cancelled the start settles ownership
    // Returns before the reservation is dropped, so the user's claim stays in place while the
    // recovery waits for the system to be unlocked.
    if (isLockedStateStartFailure(failure)) {
        beginLockedStartRecovery();
        co_return;
    }
    m_ownership.dropReservation(MeetingRecordingOwner::manual());
    // The library waits for its set-up ("Not Now" was chosen): the set-up window is what lets
    // the recording start, so it comes back instead of an error the user cannot act on.
    if (isLibraryNotOpen(failure) && showLibrarySetupWindow())
        co_return;
    setServiceState(core::ServiceState::error(errorDescription(failure)));
    try {
        // Rethrown to find out whether a model failed to load, which also prepares its download
        // and opens the Models tab. Other failures need nothing more, as the error state above
        // already shows them.
        std::rethrow_exception(failure);
    } catch (const core::ModelLoadError &error) {
        reportModelLoadFailure(error.modelIdentifier(), error.localizedDescription());
    } catch (...) {
    }
}

void AppState::startNewSession()
{
    if (!m_serviceState.isRunning()) {
        startSession(true);
        return;
    }
    // The stop is announced in the user's name before the coroutine starts, so the finishing code
    // can tell who asked for it.
    beginRecordingStop(MeetingRecordingOwner::manual());
    detached([](QPointer<AppState> self) -> QCoro::Task<> {
        try {
            co_await self->performActiveOrPendingSessionStop();
        } catch (...) {
            // A failed stop ends the whole request: the error is shown and no new session is
            // started on top of the old one.
            if (self)
                self->setServiceState(core::ServiceState::error(errorDescription(std::current_exception())));
            co_return;
        }
        if (!self)
            co_return;
        try {
            QCoro::Task<> pause = self->m_clock->sleep(kNewSessionRestartDelay, CancellationToken::none());
            // A cancelled pause is swallowed on purpose of the flow: it only shortens the wait,
            // and the new session is started all the same.
            co_await std::move(pause);
        } catch (const CancellationError &) {
        }
        if (self)
            self->startSession(true);
    }(QPointer<AppState>(this)));
}

void AppState::postNotification(NotificationEventValue event)
{
    if (!m_notificationService)
        return;
    // Service and event are both held by the coroutine's frame, so the caller does not wait for
    // the delivery and neither can disappear before it is done.
    detached([](std::shared_ptr<NotificationServiceProtocol> service, NotificationEventValue event) -> QCoro::Task<> {
        co_await service->post(std::move(event));
    }(m_notificationService, std::move(event)));
}

// ---- Agents and the meeting detector ---------------------------------------------------------

QCoro::Task<> AppState::startListeningIfNotAlreadyForMCP()
{
    // A request while a recording is running succeeds without doing anything, whoever started that
    // recording.
    if (m_serviceState.isRunning())
        co_return;
    if (m_serviceState.isDownloadingModel())
        throw core::MCPServiceError(QStringLiteral("A model download is in progress. Wait for it to finish and retry."));
    co_await startSessionForMCP();
}

// Works like the user's start, but answers the agent instead of the screen: a missing model, a
// refused reservation and a failed start all become an MCPServiceError, with no window opened and
// no download prepared.
QCoro::Task<> AppState::startSessionForMCP()
{
    reloadConfiguration();
    const AppStateRecordingStartDependencies deps = recordingStartDependencies();
    if (!selectedModelIsAvailable(deps)) {
        const auto model = core::WhisperModel::fromIdentifier(m_configuration.general.selectedModel);
        // An identifier that names no known model has no display name, so the raw identifier is
        // shown instead.
        const QString name = model ? model->displayName() : m_configuration.general.selectedModel;
        throw core::MCPServiceError(QStringLiteral("Required model '") + name
                                    + QStringLiteral("' is not available. Download it in Settings and retry."));
    }
    const MeetingRecordingOwner agent = MeetingRecordingOwner::mcp();
    if (!reserveMeetingRecordingStart(agent))
        throw core::MCPServiceError(QStringLiteral("Recording is already starting or active. Wait for it to finish and retry."));
    QPointer<AppState> self(this);
    const core::OrvellaConfiguration configuration = m_configuration;
    const auto task = m_recordingStartTaskOwner->start([self, configuration, agent](CancellationToken token) -> QCoro::Task<> {
        if (!self)
            throw CancellationError();
        QCoro::Task<> starting = self->performSessionStart(configuration, false, true, [] { return true; }, token);
        co_await std::move(starting);
        // Completed inside the task, so ownership is settled as soon as the recording runs and
        // does not depend on when the waiting code below resumes.
        if (self)
            self->m_ownership.complete(agent);
    });
    std::exception_ptr failure;
    try {
        // Awaiting the result rethrows what the task threw, including a cancellation, so one catch
        // covers each way in which the start can fail.
        co_await task.result();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw core::MCPServiceError(QStringLiteral("App state unavailable"));
    if (!failure) {
        clearLockedStartRecovery();
        co_return;
    }
    m_ownership.dropReservation(agent);
    // No recovery is begun here, unlike for a start of the user: the reservation is already
    // dropped, and the agent is told to try again after the unlock.
    if (isLockedStateStartFailure(failure))
        throw core::MCPServiceError(
            QStringLiteral("Cannot start recording while the system is locked. Unlock this computer and retry start_recording."));
    throw core::MCPServiceError(errorDescription(failure));
}

QCoro::Task<> AppState::stopListeningIfActiveForMCP(std::optional<QString> expectedSessionId, core::MCPCaller caller)
{
    static const QString noLongerActive = QStringLiteral("The requested session is no longer active. Capture was not stopped.");
    auto currentSession = [this] { return m_recordingService ? m_recordingService->currentSessionId() : std::nullopt; };
    // With an expected session given, the stop applies to that session only; a different one, or
    // none at all, is refused. Without it, whatever is running is meant.
    if (expectedSessionId) {
        const auto current = currentSession();
        if (!current || *current != *expectedSessionId)
            throw core::MCPServiceError(noLongerActive);
    }
    // An agent ends only a recording it may end: its own, or what its access level allows,
    // which may mean asking the user. Anything else running stays untouched.
    const MeetingRecordingOwner owner = currentMeetingRecordingOwner();
    // If nobody owns a recording there is nothing to protect, so the permission question is
    // skipped and the stop below runs directly.
    if (!owner.isNone()) {
        const std::optional<QString> session = currentSession();
        // This is the answer when no decision function is set. If one is set, its answer replaces
        // this value, even for a recording that an agent started.
        bool allowed = owner.kind() == MeetingRecordingOwner::Kind::mcp;
        if (agentMayStopRecording) {
            QPointer<AppState> self(this);
            auto deciding = agentMayStopRecording(owner, caller);
            allowed = co_await std::move(deciding);
            if (!self)
                throw core::MCPServiceError(QStringLiteral("App state unavailable"));
            // The question may have taken a while: what the user allowed must still be what runs.
            if (allowed && (!(currentMeetingRecordingOwner() == owner) || currentSession() != session))
                throw core::MCPServiceError(noLongerActive);
        }
        if (!allowed)
            throw core::MCPServiceError(
                QStringLiteral("The recording was not started by an agent. Capture was not stopped."));
    }
    // Nothing is awaited between the last check of owner and session and this call, so on the main
    // thread no other recording can take the place of the one that was allowed.
    beginRecordingStop(MeetingRecordingOwner::mcp());
    co_await performActiveOrPendingSessionStop();
}

// Returns false when the start was not due or not possible: automation switched off, model
// missing, or another recording in the way. It then shows nothing and prepares no download, as
// nobody asked for this start by hand. A start that was tried and failed throws instead, so the
// caller can tell the two apart.
QCoro::Task<bool> AppState::startSessionForMeetingDetector(core::MeetingContext context)
{
    if (!m_configurationManager->configuration().general.isMeetingAutoRecordArmed())
        co_return false;
    reloadConfiguration();
    if (!selectedModelIsAvailable(recordingStartDependencies()))
        co_return false;
    const MeetingRecordingOwner detector = MeetingRecordingOwner::detector(context);
    if (!reserveMeetingRecordingStart(detector))
        co_return false;
    QPointer<AppState> self(this);
    const core::OrvellaConfiguration configuration = m_configuration;
    core::ConfigurationManager *store = m_configurationManager;
    // Captures the store, not the state, and reads it at every call. It is asked when the task
    // begins and again just before the stream starts, so switching the automation off in between
    // still stops the recording from starting.
    const auto armed = [store] { return store->configuration().general.isMeetingAutoRecordArmed(); };
    const auto task = m_recordingStartTaskOwner->start([self, configuration, detector, armed](CancellationToken token) -> QCoro::Task<> {
        if (!self || !armed())
            throw CancellationError();
        QCoro::Task<> starting = self->performSessionStart(configuration, false, true, armed, token);
        co_await std::move(starting);
        if (self)
            self->completeMeetingRecordingStart(detector);
    });
    std::exception_ptr failure;
    try {
        co_await task.result();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (failure) {
        // Also reached after a cancellation: the reservation is released before the exception goes
        // on to the caller, so a later start is not blocked by it.
        m_ownership.dropReservation(detector);
        std::rethrow_exception(failure);
    }
    // The task has completed the ownership by now, but a stop may have ended it before this code
    // resumed. True is returned only if the detector still owns the recording, as the caller will
    // take it for its own.
    if (m_ownership.owner() == detector) {
        clearLockedStartRecovery();
        co_return true;
    }
    m_ownership.dropReservation(detector);
    co_return false;
}

QCoro::Task<> AppState::stopSessionForMeetingDetector(core::MeetingContext context)
{
    const MeetingRecordingOwner detector = MeetingRecordingOwner::detector(context);
    // The detector may end only its own recording. If the user or an agent has become the owner
    // meanwhile, or nothing runs any more, the request is ignored without an error.
    if (!(currentMeetingRecordingOwner() == detector))
        co_return;
    beginRecordingStop(detector);
    co_await performActiveOrPendingSessionStop();
}

} // namespace orvella
