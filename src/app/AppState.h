#pragma once

#include "app/MeetingAssertionMonitor.h"
#include "app/MeetingRecordingOwner.h"
#include "app/SettingsTab.h"
#include "app/SpeakerServices.h"
#include "settings/ConfigurationRepairNotice.h"
#include "core/compression/AudioCompressQueue.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/mcp/MCPService.h"
#include "core/library/LibraryFolder.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SpeakerAttributionPresentation.h"
#include "core/library/StoredSpeaker.h"
#include "core/recording/ServiceState.h"
#include "core/speakers/SpeakerRefinementQueue.h"
#include "platform/NotificationServiceProtocol.h"
#include "platform/TaskHandle.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace orvella {

class Clock;
class LatestEncryptionBootstrapTaskOwner;
class NotificationCenter;

namespace core {
class AuditStore;
class ImportedAudioPlaybackProvider;
class MCPPermissionManager;
class MCPService;
class MCPTokenStore;
class SessionIndex;
class SpeakerMatchingService;
class PendingSpeakerConfirmationStore;
} // namespace core
class KeychainStoring;
class ProcessCodeIdentityReading;

class AppStateMeetingDetection;
class AppStateRecordingSessionService;
class AudioImportServiceProtocol;
class AudioPlaybackProviding;
class SessionDiarizationServiceProtocol;
class AgentConsentPrompt;
class DialogPresenter;
class GDPRComplianceServiceProtocol;
class ImportProgressTracker;
class KeyboardShortcuts;
class LegacyArchiveExportModel;
class RequiredModelsDownloadFlow;
class SessionServiceProtocol;
class UserDefaults;
class NotificationServiceProtocol;
class PermissionManaging;
class RepeatingTimer;
class SystemSessionEvents;

namespace core {
class ConfigurationManager;
class RecordingSessionStartTaskOwner;
} // namespace core

// The hooks a recording start runs before the stream opens. Absent hooks take the
// application state's own defaults (production never replaces them).
struct AppStateRecordingStartDependencies
{
    // Whether the transcription model with this identifier can be used now.
    std::function<bool(const QString &modelIdentifier)> modelIsAvailableForUse;
    std::function<QCoro::Task<>()> awaitBootstrap;
    std::function<QCoro::Task<>()> requirePossession;
    std::function<QCoro::Task<>()> initializeSecurity;
    std::function<QCoro::Task<>()> awaitUIStartResultHandling;
};

// The application's single model object, on the main thread for the life of the process.
// The menu, every window and the application object observe it. Windows are requested by
// setting one of the window flags to true; the application object opens the window and
// clears the flag.
class AppState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool shouldOpenLibrary READ shouldOpenLibrary WRITE setShouldOpenLibrary NOTIFY shouldOpenLibraryChanged)
    Q_PROPERTY(bool shouldOpenSettings READ shouldOpenSettings WRITE setShouldOpenSettings NOTIFY shouldOpenSettingsChanged)
    Q_PROPERTY(bool shouldShowPermissions READ shouldShowPermissions WRITE setShouldShowPermissions NOTIFY shouldShowPermissionsChanged)
    Q_PROPERTY(bool shouldShowEncryptionMigration READ shouldShowEncryptionMigration WRITE setShouldShowEncryptionMigration NOTIFY shouldShowEncryptionMigrationChanged)
    Q_PROPERTY(bool shouldShowMasterCarriageWait READ shouldShowMasterCarriageWait WRITE setShouldShowMasterCarriageWait NOTIFY shouldShowMasterCarriageWaitChanged)
    Q_PROPERTY(orvella::SettingsTab selectedSettingsTab READ selectedSettingsTab WRITE setSelectedSettingsTab NOTIFY selectedSettingsTabChanged)
    Q_PROPERTY(orvella::core::ServiceState serviceState READ serviceState WRITE setServiceState NOTIFY serviceStateChanged)
    Q_PROPERTY(bool libraryIsReady READ libraryIsReady NOTIFY libraryIsReadyChanged)
    Q_PROPERTY(bool libraryRecoveryNeedsAttention READ libraryRecoveryNeedsAttention NOTIFY libraryRecoveryNeedsAttentionChanged)
    Q_PROPERTY(bool libraryRecoveryHasMissingFolderKeys READ libraryRecoveryHasMissingFolderKeys NOTIFY libraryRecoveryHasMissingFolderKeysChanged)

public:
    // `notificationCenter`: where `appStateReady` is posted (the default centre when null).
    // `clock`: times the ready notification (the system clock when null).
    explicit AppState(NotificationCenter *notificationCenter = nullptr, Clock *clock = nullptr, QObject *parent = nullptr);
    // `speakerServices`: the library's services (built over the keyring and the data folder
    // when null). `encryptionBootstrapDependencies`: the bootstrap's probe and opening (those
    // of the speaker services when none).
    AppState(std::unique_ptr<SpeakerServices> speakerServices,
             std::optional<AppStateEncryptionBootstrapDependencies> encryptionBootstrapDependencies,
             NotificationCenter *notificationCenter = nullptr, Clock *clock = nullptr, QObject *parent = nullptr);
    ~AppState() override;

    // Window flags. Each is true only between a request and its handling.
    bool shouldOpenLibrary() const { return m_shouldOpenLibrary; }
    void setShouldOpenLibrary(bool value);
    // Opens the model-download window, not a settings window.
    bool shouldOpenSettings() const { return m_shouldOpenSettings; }
    void setShouldOpenSettings(bool value);
    bool shouldShowPermissions() const { return m_shouldShowPermissions; }
    void setShouldShowPermissions(bool value);
    bool shouldShowEncryptionMigration() const { return m_shouldShowEncryptionMigration; }
    // A first library is being set up: nothing older waits to move under the new key.
    bool libraryAwaitsFirstSetup() const
    {
        return m_libraryAwaitingSetup == core::FreshRecoveryBootstrapDecision::encryptionSetupRequired;
    }
    void setShouldShowEncryptionMigration(bool value);
    bool shouldShowMasterCarriageWait() const { return m_shouldShowMasterCarriageWait; }
    void setShouldShowMasterCarriageWait(bool value);

    // Routing of the next library opening; not observed.
    QStringList pendingLibrarySessionIds;
    std::optional<SettingsTab> pendingLibrarySettingsTab;

    SettingsTab selectedSettingsTab() const { return m_selectedSettingsTab; }
    void setSelectedSettingsTab(SettingsTab tab);

    const core::ServiceState &serviceState() const { return m_serviceState; }
    void setServiceState(const core::ServiceState &state);

    const core::OrvellaConfiguration &configuration() const { return m_configuration; }
    // The store the configuration is read from and written to.
    core::ConfigurationManager &configurationStore() const { return *m_configurationManager; }

    // The interface locale chosen in the configuration: the system's locale for the system
    // choice, otherwise the chosen language's.
    QLocale currentLocale() const;

    // ---- Older library storage ----
    // "An older library folder was found at <path>." while the older storage exists; none
    // otherwise. Set at construction and by `updateLegacyStorageNotice`.
    const std::optional<QString> &legacyStorageNotice() const { return m_legacyStorageNotice; }
    void updateLegacyStorageNotice();
    // The one export of the older library as an archive, kept for the life of the state.
    LegacyArchiveExportModel *legacyArchiveExport() const { return m_legacyArchiveExport; }
    // Where the export asks for its folders; without one it opens its own panels.
    void setLegacyArchiveDialogPresenter(DialogPresenter *presenter);

    // Library bootstrap.
    SpeakerServices *speakerServices() const { return m_speakerServices.get(); }
    LatestEncryptionBootstrapTaskOwner *speakerServicesBootstrapOwner() const { return m_speakerServicesBootstrapOwner.get(); }
    bool libraryIsReady() const { return m_libraryIsReady; }
    const std::optional<QString> &libraryInitializationError() const { return m_libraryInitializationError; }
    bool libraryRecoveryNeedsAttention() const { return m_libraryRecoveryNeedsAttention; }
    bool libraryRecoveryHasMissingFolderKeys() const { return m_libraryRecoveryHasMissingFolderKeys; }
    // Absent until the library opens.
    const std::shared_ptr<core::SessionIndex> &sessionIndex() const { return m_sessionIndex; }
    const std::shared_ptr<core::AuditStore> &auditStore() const { return m_auditStore; }
    // Recognises voices across sessions; absent until the library opens.
    const std::shared_ptr<core::SpeakerMatchingService> &speakerMatchingService() const { return m_speakerMatchingService; }

    // ---- Speaker identification services ----
    // The bundles waiting for the user's identification, in memory for the life of the state.
    const std::shared_ptr<core::PendingSpeakerConfirmationStore> &pendingSpeakerConfirmationStore() const
    {
        return m_pendingSpeakerConfirmationStore;
    }
    // A new analysis of stored sessions at every call: their stored audio, the speaker
    // labelling at 0.72, the shipped turn finder (none when the program ships none) and, once
    // the library is open, the matching against the voice profiles.
    std::shared_ptr<const SessionDiarizationServiceProtocol> diarizationService() const;

    // ---- Speaker identification -------------------------------------------------------------
    // Sessions whose speakers still need naming, in the order they were added. Memory only:
    // the library's stored confirmations bring them back at the next start.
    const QStringList &sessionsNeedingSpeakerIdentification() const { return m_sessionsNeedingSpeakerIdentification; }
    // Audio is retained and sessions wait; the count is 0 while audio is not retained.
    bool hasPendingSpeakerIdentification() const;
    int pendingSpeakerIdentificationCount() const;
    // A session's detected speakers: kept, persisted, confident matches filed, the session put
    // on the pending list, then the review shown or the unknown-speakers notification posted
    // as the user's setting says. `requiresRefinementOwnership`: a background refinement's
    // result, published only while the refinement still owns the session.
    QCoro::Task<> handleSessionEndWithSpeakers(core::SessionSpeakerBundle bundle, bool requiresRefinementOwnership,
                                               CancellationToken token = CancellationToken::none());
    // Rebuilds the pending list from the library's stored confirmations once it is open.
    QCoro::Task<> scanForPendingSpeakersOnStartup(CancellationToken token = CancellationToken::none());
    // Forgets every pending identification (audio is no longer retained). Nothing stored changes.
    void clearPendingSpeakerIdentificationState();
    void removeDeletedSessionsFromPendingSpeakerIdentification(const QSet<QString> &sessionIds);
    // The review saved or skipped the session: off the list, its confirmation and its
    // refinement's publication ownership end.
    void markSessionIdentified(const QString &sessionId);

    // What the identification sheet shows. `requestRevision` grows by one at every request.
    struct SpeakerAnalysisWarning
    {
        QUuid id;
        QString sessionID;
        core::LibraryWorkspaceRoute route;
        core::SpeakerAnalysisRevision analysisRevision;
        quint64 requestRevision = 0;
        bool operator==(const SpeakerAnalysisWarning &) const = default;
    };
    const core::SpeakerAttributionPresentation &speakerAttributionPresentation() const { return m_speakerAttributionPresentation; }
    void setSpeakerAttributionPresentation(const core::SpeakerAttributionPresentation &presentation);
    bool isPreparingSpeakerAttribution() const { return m_isPreparingSpeakerAttribution; }
    double speakerAttributionProgress() const { return m_speakerAttributionProgress; }
    const std::optional<QString> &speakerAttributionPrepareError() const { return m_speakerAttributionPrepareError; }
    void setSpeakerAttributionPrepareError(const std::optional<QString> &error);
    const std::optional<SpeakerAnalysisWarning> &speakerAnalysisWarning() const { return m_speakerAnalysisWarning; }
    bool speakerAnalysisWarningPresented() const { return m_speakerAnalysisWarningPresented; }
    quint64 speakerAttributionRequestRevision() const { return m_speakerAttributionRequestRevision; }
    // Preparations not yet ended (a cancelled one winds down by itself).
    int speakerAttributionPreparationCount() const { return int(m_speakerAttributionPreparationTasks.size()); }
    // Identification of the first pending session (the tray's row, a notification without a
    // session).
    void openFirstPendingSpeakerAttribution();
    // Opens the session's identification in the library window: the bundle at hand at once,
    // otherwise a preparation (a running background pass, the stored analysis or a fresh
    // one, after a question when only compressed audio is left).
    void requestSpeakerAttribution(const QString &sessionID, const core::LibraryWorkspaceRoute &route,
                                   std::optional<core::SessionSpeakerBundle> bundle = std::nullopt, bool rerun = false,
                                   std::optional<core::SpeakerAnalysisRevision> acceptedLowerFidelityRevision = std::nullopt);
    void setSpeakerAnalysisWarningPresented(bool presented, std::optional<QUuid> id);
    void respondToSpeakerAnalysisWarning(QUuid id, bool proceed);

    // The background speaker pass over finished recordings and imports, built on first use.
    core::SpeakerRefinementQueue &speakerRefinementQueue();
    bool hasSpeakerRefinementQueue() const { return m_speakerRefinementQueue != nullptr; }
    const core::SpeakerRefinementQueue::Progress &speakerRefinement() const { return m_speakerRefinement; }
    // Audio is retained and a turn finder ships with the program.
    bool canRefineSpeakers() const;
    // One job of the pass: the whole stored session analysed again and published as a
    // second bundle.
    QCoro::Task<> refineSessionSpeakers(core::SpeakerRefinementQueue::Job job);
    // The tray's and footer's line while the pass waits or runs.
    std::optional<QString> speakerRefinementLabel() const;

    // Starts a new attempt to open the library; a running attempt is superseded.
    void scheduleSpeakerServicesBootstrap();
    // The domains that still need folder repair: the missing-folder-keys flags (here and in the
    // speaker services) follow whether there are any, and recovery wants attention while they
    // or the library's other recovery issues remain.
    void refreshFolderRepairAvailability(const QSet<core::LibraryFolderDomain> &domains);
    // Called when the encryption windows are done: drops the key-wait request and tries again.
    void retryEncryptionBootstrap();
    // Opens again the window at which the latest bootstrap stopped (encryption set-up or the
    // wait for the key); false when the library waits for none.
    bool showLibrarySetupWindow();
    // Waits for the latest bootstrap; after a failed one schedules a new attempt and throws
    // the failure. Throws LibraryInitializationError while the library is not open.
    QCoro::Task<> awaitLatestSpeakerServicesBootstrap();


    // ---- Recording control ---------------------------------------------------------------
    // Everything the recording control reaches outside itself; production passes none of the
    // optional parts, tests put doubles in.
    struct Environment
    {
        std::unique_ptr<SpeakerServices> speakerServices;
        std::optional<AppStateEncryptionBootstrapDependencies> encryptionBootstrapDependencies;
        NotificationCenter *notificationCenter = nullptr;   // the default centre when null
        Clock *clock = nullptr;                             // the system clock when null
        std::shared_ptr<AppStateRecordingSessionService> streamingService; // the recording engine
        std::shared_ptr<NotificationServiceProtocol> notificationService;
        std::shared_ptr<PermissionManaging> permissionManager;
        std::shared_ptr<SystemSessionEvents> systemEvents;
        core::ConfigurationManager *configurationManager = nullptr; // the shared store when null
        std::optional<AppStateRecordingStartDependencies> recordingStartDependencies;
        // The import of audio and video files and the reader of sessions' stored audio; both
        // are built over the library when absent.
        std::shared_ptr<AudioImportServiceProtocol> audioImportService;
        std::shared_ptr<AudioPlaybackProviding> audioPlaybackProvider;
        // Meeting detection is attached when either is set: `meetingReadContexts` replaces the
        // read of the desktop's inhibitors that `readsDesktopMeetingSignals` asks for.
        std::optional<MeetingAssertionMonitor::ReadContexts> meetingReadContexts;
        bool readsDesktopMeetingSignals = false;
        // The global shortcuts to bind, with the user defaults of their one-time migration
        // (the standard defaults when null); none binds no shortcuts.
        KeyboardShortcuts *keyboardShortcuts = nullptr;
        UserDefaults *keyboardShortcutDefaults = nullptr;
        // The model files: presence and downloads (the catalog's and the speaker-model
        // manager's when absent).
        struct ModelFiles
        {
            std::function<bool(const QString &modelIdentifier)> transcriptionIsDownloaded;
            std::function<QCoro::Task<>(QString modelIdentifier, std::function<void(double)> progress, CancellationToken token)>
                downloadTranscription;
            std::function<bool()> speakerModelIsDownloaded;
            std::function<QCoro::Task<>(std::function<void(double)> progress, CancellationToken token)> downloadSpeakerModel;
            std::function<void()> deleteSpeakerModel; // throws when the files cannot be removed
        };
        std::optional<ModelFiles> modelFiles;
        // The session store that compression uses instead of a new one over the library.
        std::shared_ptr<SessionServiceProtocol> sessionService;
        // The agent server: the clients' access levels (a manager over the standard user
        // defaults when null), the keyring of their tokens (the flavour's service when null),
        // the user defaults of its switch (the standard ones when null), what proves which
        // application started the shim, and the server's own options (its socket, ...).
        std::shared_ptr<core::MCPPermissionManager> mcpPermissionManager;
        std::shared_ptr<KeychainStoring> mcpKeychain;
        UserDefaults *mcpDefaults = nullptr;
        std::shared_ptr<ProcessCodeIdentityReading> agentCodeIdentityReader;
        std::optional<core::MCPService::Options> mcpServiceOptions;
        // Speaker identification's replacements for tests; absent in production. The first
        // replaces the session lookups and the analysis of an identification request, the
        // second the load and analysis of a background refinement job; the observer hears
        // every answer of a refinement-ownership check.
        std::function<QCoro::Task<core::SessionSpeakerBundle>(QString sessionId, std::function<void(double)> progress,
                                                              CancellationToken token)>
            speakerAttributionPreparation;
        std::function<QCoro::Task<core::SessionSpeakerBundle>(core::SpeakerRefinementQueue::Job job,
                                                              std::function<void(double)> progress)>
            speakerRefinementPreparation;
        // Test seam: told, before a refinement publishes, whether this state still owns the
        // session. Production leaves it empty.
        std::function<QCoro::Task<>(QString sessionId, bool holdsOwnership)> speakerRefinementPublicationOwnershipObserver;

        // The real services: the library over the keyring and the data folder, the
        // recording engine on the sound server, desktop notifications, the sound devices as
        // permissions and the login manager's session events.
        // `speakerServices`: another library (the build's keyring and data folder when null).
        static Environment production(NotificationCenter *notificationCenter = nullptr, Clock *clock = nullptr,
                                      std::unique_ptr<SpeakerServices> speakerServices = nullptr);
    };
    explicit AppState(Environment environment, QObject *parent = nullptr);

    AppStateRecordingSessionService *recordingService() const { return m_recordingService.get(); }
    NotificationServiceProtocol *notificationService() const { return m_notificationService.get(); }
    // What the user is told about a settings file repaired at start, until the library window
    // has shown it (it is a notification too, which a desktop without one never shows).
    std::optional<ConfigurationRepairNotice> takeConfigurationRepairNotice() { return std::exchange(m_configurationRepairNotice, std::nullopt); }
    PermissionManaging *permissionManager() const { return m_permissionManager.get(); }
    core::RecordingSessionStartTaskOwner *recordingStartTaskOwner() const { return m_recordingStartTaskOwner.get(); }
    // Imports files into the library; an import waits for the library to open and for a
    // recording to end.
    AudioImportServiceProtocol *audioImportService() const { return m_audioImportService.get(); }
    // The same service, for the models that keep it (the library window's).
    const std::shared_ptr<AudioImportServiceProtocol> &sharedAudioImportService() const { return m_audioImportService; }
    // Sessions' stored audio, recorded or imported; reads only once the library is open.
    const std::shared_ptr<AudioPlaybackProviding> &audioPlaybackProvider() const { return m_audioPlaybackProvider; }
    // The import service's progress as the menu shows it; none without an import service.
    ImportProgressTracker *importProgressTracker() const { return m_importProgressTracker; }
    // The global shortcuts bound to the state's operations; none when none were bound.
    KeyboardShortcuts *keyboardShortcuts() const { return m_keyboardShortcuts; }

    double sessionDuration() const { return m_sessionDuration; }
    int utteranceCount() const { return m_utteranceCount; }
    const std::optional<QString> &captureWarningText() const { return m_captureWarningText; }
    void setCaptureWarningText(const std::optional<QString> &text);
    bool hasNotifiedRecordingAttention() const { return m_hasNotifiedRecordingAttention; }
    const std::optional<QDateTime> &sessionStartTime() const { return m_sessionStartTime; }
    bool hasSessionTimer() const { return m_sessionTimer != nullptr; }
    bool hasPermissionCheckTimer() const { return m_permissionCheckTimer != nullptr; }
    // The recording's identifier ("yyyyMMdd-HHmmss", local time) from its start time; kept
    // after a stop until the next start.
    std::optional<QString> currentSessionId() const;

    // Ownership (who started the recording) and the stop requests in progress.
    const MeetingRecordingOwner &meetingRecordingOwner() const { return m_ownership.owner(); }
    const std::optional<MeetingRecordingOwner> &pendingMeetingRecordingOwner() const { return m_ownership.reservation(); }
    const std::optional<MeetingRecordingOwner> &pendingRecordingStopOwner() const { return m_pendingRecordingStopOwner; }
    const std::optional<core::MeetingContext> &pendingExplicitStopDetectorContext() const { return m_pendingExplicitStopDetectorContext; }
    int recordingStopRequestCount() const { return m_recordingStopRequestCount; }
    MeetingRecordingOwner currentMeetingRecordingOwner() const;
    bool reserveMeetingRecordingStart(const MeetingRecordingOwner &owner);
    void completeMeetingRecordingStart(const MeetingRecordingOwner &owner);
    void finishMeetingRecordingOwnership(std::optional<MeetingRecordingOwner> requestedBy);
    // A start, a locked-keychain recovery or a session of the recording service is under way.
    bool hasOutstandingRecordingActivity() const;

    // The meeting automation's share of ownership changes; set once meeting automation is
    // configured, absent before.
    struct MeetingAutomationHooks
    {
        // A user's or agent's stop ended a recording; the context is the detector's meeting
        // when the detector owned it.
        std::function<void(const std::optional<core::MeetingContext> &context)> recordingDidStopExplicitly;
        // The detector's own recording ended: forget the owned meeting, the candidate and the
        // time its signal was lost.
        std::function<void()> resetOwnedMeeting;
    };
    std::optional<MeetingAutomationHooks> meetingAutomation;
    // The agent server's live-session reset; set while the agent server exists.
    std::function<QCoro::Task<>()> mcpLiveSessionReset;

    // ---- Agent server ----------------------------------------------------------------------
    // The "Allow AI apps" switch, under "mcpServerEnabled"; the server follows its last value.
    void setMCPServerEnabled(bool enabled);
    bool canSetUpMCPAgent() const;
    // Makes the server's running state follow the switch. Runs one at a time: a call made while
    // one runs waits for it and for one more round with the newest value. Never throws.
    QCoro::Task<> syncMCPServerState();
    // The server, built on first use (not started) over the library as it is now.
    std::shared_ptr<core::MCPService> ensureMCPService();
    const std::shared_ptr<core::MCPService> &mcpService() const { return m_mcpService; }
    // Creates the library's folders and makes the data folder private; its path.
    QString ensureMCPSupportDirectory();
    core::MCPStatusSnapshot makeMCPStatusSnapshot() const;
    // Stored speakers that are not withdrawn: lower-case UUID text to name. Empty on a failure.
    QCoro::Task<QHash<QString, QString>> speakerLookupByIdLowercased();
    static QStringList resolvedSessionSpeakerNames(const QStringList &references, const QHash<QString, QString> &speakersById);
    // A page of the library as an agent's listing (empty text) or search gets it, newest first,
    // the speakers' names resolved with `speakerNames`. Runs on the caller's thread.
    static QCoro::Task<core::MCPSessionQueryResult> mcpSessionQuery(std::shared_ptr<SessionServiceProtocol> store, QString text,
                                                                    int limit, int offset,
                                                                    std::function<QCoro::Task<QHash<QString, QString>>()> speakerNames);
    const std::shared_ptr<core::MCPPermissionManager> &mcpPermissionManager() const { return m_mcpPermissionManager; }
    const std::shared_ptr<core::MCPTokenStore> &mcpTokenStore() const { return m_mcpTokenStore; }

    // ---- Agent tools that change the library ------------------------------------------------
    // The question whether an agent may go ahead with a change it cannot undo; the application
    // object gives it its dialogs.
    AgentConsentPrompt *agentConsent() const { return m_agentConsent; }
    // Names a session's speakers from a list of names (first speaker first) and answers the
    // naming as compact JSON. All or nothing: a failure leaves the session's speakers as they
    // were and removes the speakers this request created.
    QCoro::Task<QString> identifySpeakersViaMCP(QString sessionId, QStringList names,
                                                std::shared_ptr<SessionServiceProtocol> sessionService);
    // Moves one segment to a stored speaker that is not withdrawn; compact JSON.
    QCoro::Task<QString> reassignSegmentSpeakerViaMCP(QString sessionId, int segmentId, QString speakerId,
                                                      std::shared_ptr<SessionServiceProtocol> sessionService);
    struct ResolvedSpeaker
    {
        core::StoredSpeaker speaker;
        bool created = false;
    };
    // The known speaker of that name (trimmed, letter case ignored, withdrawn ones skipped), or
    // a new one with a name-made placeholder voice that is never compared with a voice; a new
    // one is appended to `existingSpeakers`.
    QCoro::Task<ResolvedSpeaker> resolveOrCreateSpeakerViaMCP(QString name, double speechDuration,
                                                              QList<core::StoredSpeaker> *existingSpeakers);
    // The segment numbers of `entries` in `requestedSpeakerCount` groups: by distinct speaker
    // label when there are enough labelled voices, else split evenly in segment order.
    static QList<QList<int>> speakerSegmentGroups(const QList<core::TranscriptEntry> &entries, int requestedSpeakerCount);
    // A unit vector made from `seed` alone: the same text always gives the same vector.
    static QList<float> deterministicSpeakerEmbedding(const QString &seed, int dimension);
    // Destructive agent requests: each asks the user at Enabled, stores its audit row before it
    // changes anything, and refuses what the recording is writing.
    QCoro::Task<> removeSpeakerViaMCP(QString speakerId, core::MCPCaller caller,
                                      std::shared_ptr<GDPRComplianceServiceProtocol> gdpr);
    // Returns how many sessions went with the speaker.
    QCoro::Task<int> forgetSpeakerViaMCP(QString speakerId, core::MCPCaller caller,
                                         std::shared_ptr<GDPRComplianceServiceProtocol> gdpr,
                                         std::shared_ptr<SessionServiceProtocol> sessionService);
    QCoro::Task<> deleteSessionViaMCP(QString sessionId, core::MCPCaller caller,
                                      std::shared_ptr<SessionServiceProtocol> sessionService);
    // Tells the windows that an agent changed the library, as their own changes do
    // (`sessionDataDidChange`, with the one session changed when there is one that stays).
    void announceAgentChange(const std::optional<QString> &sessionId = std::nullopt);
    // Asks the user when `caller` is Enabled (Trusted goes ahead) and stores the decision in the
    // audit log; throws MCPConsentDeclinedError when the user did not allow it. A change that
    // `cannotBeUndone` is refused when its decision could not be stored; any other goes ahead
    // with the failure logged.
    QCoro::Task<> authorizeAgentChange(core::MCPCaller caller, QString action, std::optional<QString> sessionId,
                                       QString message, QString detail, bool cannotBeUndone = true);

    // What the recording hands to speaker identification and the model checks; set by those
    // subsystems once they exist. While a hook is absent its step is skipped (a refinement
    // offer is then declined).
    struct SpeakerIdentificationHooks
    {
        // A saved session's detected speakers, with whether refinement ownership is required.
        std::function<QCoro::Task<>(core::SessionSpeakerBundle bundle, bool requiresRefinementOwnership)> handleSessionEndWithSpeakers;
        std::function<bool()> canRefineSpeakers;
        // The background speaker pass's offer; answers whether it took the session.
        std::function<QCoro::Task<bool>(QString sessionId, double value)> offerForRefinement;
        // The pending-confirmation store keeps an accepted session as in flight.
        std::function<void(const QString &sessionId)> rememberInFlight;
    };
    std::optional<SpeakerIdentificationHooks> speakerIdentification;
    // The launch's required-model check; it acts once per launch.
    std::function<void()> checkMissingModelsOnLaunch;

    // Starts.
    AppStateRecordingStartDependencies recordingStartDependencies();
    QCoro::Task<> performSessionStart(core::OrvellaConfiguration configuration, bool isNewSession, bool notifyOnSuccess,
                                      std::function<bool()> authorizeStreamStart, CancellationToken token);
    void startSession(bool isNewSession);
    // "Start Listening" of the menu and the library window: the permissions are looked at
    // again first (a sound server back since the last look, a microphone plugged in), then the
    // recording starts. Without a sound server the library window says so (`soundServerNotice`);
    // another missing permission opens the permissions window.
    void startListening();
    void startNewSession();
    // What the library window says about the sound server: that none runs for a start, or
    // that it stopped and so ended a recording; none when there is nothing to say. It stays
    // until a recording starts or the user puts it away.
    const std::optional<QString> &soundServerNotice() const { return m_soundServerNotice; }
    void dismissSoundServerNotice() { setSoundServerNotice(std::nullopt); }
    // The transcription model a start waits for; the download itself is the model-download
    // flow's.
    const std::optional<QString> &modelToDownload() const { return m_modelToDownload; }
    bool startSessionAfterDownload() const { return m_startSessionAfterDownload; }
    void setStartSessionAfterDownload(bool value) { m_startSessionAfterDownload = value; }
    void prepareModelDownload(const QString &modelIdentifier);
    // Why the configured transcription model could not be loaded (its file damaged, cut short
    // or not a model at all), shown in the model-download window that offers it again; none
    // once it is downloaded again, dismissed, or another model is chosen.
    const std::optional<QString> &modelLoadError() const { return m_modelLoadError; }
    // A start failed because the model did not load: the error is recorded against the model,
    // which waits for download in the model-download window.
    void reportModelLoadFailure(const QString &modelIdentifier, const QString &message);
    void clearModelLoadError();

    // Locked-keychain start recovery.
    static bool isLockedStateStartFailure(const std::exception_ptr &error);
    bool pendingLockedStartRecovery() const { return m_pendingLockedStartRecovery; }
    bool hasLockedStartRecoveryTask() const { return m_lockedStartRecoveryTask.has_value(); }
    int lockedStartRecoveryAttemptCount() const { return m_lockedStartRecoveryAttemptCount; }
    std::chrono::milliseconds lockedStartRetryBackoff() const { return m_lockedStartRetryBackoff; }
    void beginLockedStartRecovery();
    void scheduleLockedStartRecoveryAttempt(const QString &source, std::chrono::milliseconds delay);
    QCoro::Task<> attemptLockedStartRecovery(QString source);
    void clearLockedStartRecovery();
    void failLockedStartRecovery();

    // Stops.
    void pauseSession();
    void beginRecordingStop(const MeetingRecordingOwner &requestedBy);
    QCoro::Task<> performActiveOrPendingSessionStop();
    QString pendingSaveWarning() const;
    // Why the recording could not be saved and what to do, in the user's words; present from a
    // failed save until the recording is saved or given up. The library window's notice shows it.
    const std::optional<QString> &recordingSaveFailure() const { return m_recordingSaveFailure; }
    static QString recordingSaveFailureText(const OrvellaError &failure);
    // Stops and saves before a quit; throws when the quit would lose a recording.
    QCoro::Task<> prepareForTermination();
    // The save-before-quit: answers whether the quit may go ahead. After a refused quit
    // whose save failed again, the user may choose "Quit Anyway", which gives up only what
    // was not saved (the recording's written chunks stay in the library).
    QCoro::Task<bool> saveBeforeQuit(DialogPresenter *presenter);
    int quitSaveFailureCount() const { return m_quitSaveFailureCount; }
    // At termination or power-off: ends a running recording and waits for its save, holding
    // off the power-off meanwhile.
    QCoro::Task<> endSessionIfNeeded(QString reason);

    // Recording-service callbacks, timers and the permission watch.
    void setupServiceObservers();
    void notifyRecordingAttentionIfNeeded();
    void startSessionTimer();
    void startPermissionCheckTimer();
    void handlePermissionChange();
    QCoro::Task<> stopDueToPermissionRevoked(QString reason = QStringLiteral("Permissions revoked"));
    void setSoundServerNotice(const std::optional<QString> &text);
    // The recording ends because the sound server went away; the window says so.
    void endRecordingForLostSoundServer();
    // A model download's own state; it reaches `serviceState` only while no recording is
    // under way, so a download never hides a running recording.
    void applyModelDownloadServiceState(const core::ServiceState &state);
    const std::optional<core::ServiceState> &modelDownloadServiceState() const { return m_modelDownloadServiceState; }

    // Agents and the meeting detector.
    QCoro::Task<> startListeningIfNotAlreadyForMCP();
    QCoro::Task<> startSessionForMCP();
    QCoro::Task<> stopListeningIfActiveForMCP(std::optional<QString> expectedSessionId, core::MCPCaller caller = {});
    // Whether the agent `caller` may end the recording of `owner`; may ask the user first and
    // throws when the user did not allow it. Unset, agents end only their own recordings. Set
    // at construction to follow the caller's access level (agentStopDecision) with the consent
    // prompt.
    std::function<QCoro::Task<bool>(MeetingRecordingOwner owner, core::MCPCaller caller)> agentMayStopRecording;
    QCoro::Task<bool> startSessionForMeetingDetector(core::MeetingContext context);
    QCoro::Task<> stopSessionForMeetingDetector(core::MeetingContext context);
    // ---- Required models ------------------------------------------------------------------
    // The combined download of the transcription and speaker-recognition models; its
    // service state goes through applyModelDownloadServiceState().
    RequiredModelsDownloadFlow *requiredModelsDownload() const { return m_requiredModelsDownload; }
    void prepareSpeakerModelDownload();
    void startRequiredModelsDownloadFlow();
    void cancelRequiredModelsDownloadFlow();
    // Forgets the waiting transcription model and stops its download if one runs (the whole
    // combined run: the speaker model waiting with it is forgotten as well).
    void cancelModelDownload();
    void cancelSpeakerModelDownload();
    // The transcription model's download as the settings show it, a view over the combined
    // download: one started in the model-download window shows in the settings and back.
    bool isDownloadingModel() const;
    double modelDownloadProgress() const; // 0...1 of the transcription model's own download
    // The last failed download of the waiting model, else what another part recorded (a
    // failed removal), else why the waiting model did not load; none after a new preparation
    // or start.
    std::optional<QString> modelDownloadError() const;
    void setModelDownloadError(const std::optional<QString> &message);
    // Downloads the waiting transcription model (with the speaker model if that waits too, as
    // the model-download window does); nothing waits: nothing happens.
    void startModelDownload();
    // Downloads the waiting speaker model alone. While a transcription download runs it is
    // left to run (a restart would begin it again from nothing) and the speaker model waits.
    void startSpeakerModelDownload();
    // Asked of the speaker-model files each time.
    bool isSpeakerModelDownloaded() const;
    // Removes the speaker model's files in a later turn of the main thread; a refusal is
    // logged. A success is announced by `modelDownloadChanged`.
    void deleteSpeakerModel();
    // The launch's check; acts once, after the permissions are granted.
    void runLaunchModelCheck();
    void handleLaunchModelAvailability(const QString &whisperModel, bool whisperMissing, bool speakerMissing);
    bool hasAttemptedInitialMissingModelPrompt() const { return m_hasAttemptedInitialMissingModelPrompt; }
    bool hasAttemptedStartupModelPreload() const { return m_hasAttemptedStartupModelPreload; }

    // Present when the environment asked for meeting detection; the delegate shuts it down at
    // termination.
    AppStateMeetingDetection *meetingDetection() const { return m_meetingDetection; }
    void shutdownMeetingDetection();

    // ---- Retained-audio compression ------------------------------------------------------
    // What the speaker subsystems report of their work on sessions; an absent function counts
    // as no work.
    struct SpeakerActivityHooks
    {
        // The speaker refinement is waiting for a recording to end or running.
        std::function<bool()> isRefinementActive;
        // Whether the speaker refinement has the session queued or is analysing it: its audio
        // is read by a pass still to come.
        std::function<bool(const QString &)> isRefinementHolding;
        // The session the speaker-identification sheet names, whether it is presented, and
        // whether its preparation runs.
        std::function<std::optional<QString>()> attributionSessionId;
        std::function<bool()> isAttributionPresented;
        std::function<bool()> isPreparingSpeakerAttribution;
    };
    SpeakerActivityHooks speakerActivity;
    // Sessions deleted during this run: never enqueued or compressed again.
    QSet<QString> deletedSessionIDs;
    // Made on first use, kept for the life of the state.
    core::AudioCompressQueue &audioCompressQueue();
    // True while compression must wait: a recording or model download, a speaker refinement,
    // or the user identifying speakers.
    bool isAudioCompressionBusy() const;
    bool isEditingSpeakers(const QString &sessionId) const;
    QCoro::Task<core::AudioCompressQueue::RunResult> compressSessionAudio(QString sessionId);
    // Enqueues the library's sessions whose retained audio may still be compressed, except
    // deleted ones and the one being recorded.
    QCoro::Task<> enqueuePendingAudioCompressionOnStartup();
    // The injected session store, else a new one over the open library; none while it is closed.
    std::shared_ptr<SessionServiceProtocol> makeSessionService() const;

signals:
    void shouldOpenLibraryChanged(bool value);
    void shouldOpenSettingsChanged(bool value);
    void shouldShowPermissionsChanged(bool value);
    void shouldShowEncryptionMigrationChanged(bool value);
    void shouldShowMasterCarriageWaitChanged(bool value);
    void selectedSettingsTabChanged(orvella::SettingsTab tab);
    void serviceStateChanged(const orvella::core::ServiceState &state);
    void libraryIsReadyChanged(bool value);
    void libraryInitializationErrorChanged(const std::optional<QString> &value);
    void libraryRecoveryNeedsAttentionChanged(bool value);
    void libraryRecoveryHasMissingFolderKeysChanged(bool value);
    // The agent server started, failed to start or stopped after the switch or a bootstrap.
    void mcpServerStateChanged();

    void sessionDurationChanged(double seconds);
    void utteranceCountChanged(int count);
    void captureWarningTextChanged(const std::optional<QString> &text);
    void soundServerNoticeChanged();
    void recordingSaveFailureChanged(const std::optional<QString> &text);
    void configurationChanged();
    // The "Allow AI apps" switch was set.
    void mcpServerEnabledChanged();
    void modelDownloadServiceStateChanged();
    void modelLoadErrorChanged();
    // A transcription model was prepared for download (`modelToDownload` names it).
    void modelDownloadPrepared(const QString &modelIdentifier);
    // Any of the download members above changed (a run's progress, its end, a preparation,
    // an error written, the speaker model removed).
    void modelDownloadChanged();
    void legacyStorageNoticeChanged();
    // The permission manager announced a change.
    void permissionsChanged();
    // Speaker identification: one signal per published member.
    void sessionsNeedingSpeakerIdentificationChanged();
    void speakerAttributionPresentationChanged();
    void isPreparingSpeakerAttributionChanged(bool value);
    void speakerAttributionProgressChanged(double value);
    void speakerAttributionPrepareErrorChanged();
    void speakerAnalysisWarningChanged();
    void speakerAnalysisWarningPresentedChanged(bool value);
    void speakerRefinementChanged();

private:
    QCoro::Task<> applySpeakerServicesBootstrap(core::FreshRecoveryBootstrapDecision decision, CancellationToken token);
    QCoro::Task<> applySpeakerServicesBootstrapFailure(std::exception_ptr error, CancellationToken token);
    void setLibraryIsReady(bool value);
    void setLibraryInitializationError(const std::optional<QString> &value);
    void setLibraryRecoveryNeedsAttention(bool value);
    void setLibraryRecoveryHasMissingFolderKeys(bool value);
    // Hands the configured audio limit to the open library, which dates each session's audio
    // expiry from it.
    void applyAudioRetentionToLibrary();

    QPointer<NotificationCenter> m_notificationCenter;
    std::unique_ptr<SpeakerServices> m_speakerServices;
    std::unique_ptr<LatestEncryptionBootstrapTaskOwner> m_speakerServicesBootstrapOwner;
    std::shared_ptr<core::PendingSpeakerConfirmationStore> m_pendingSpeakerConfirmationStore;
    AppStateEncryptionBootstrapDependencies m_encryptionBootstrapDependencies;
    bool m_libraryIsReady = false;
    std::optional<QString> m_libraryInitializationError;
    bool m_libraryRecoveryNeedsAttention = false;
    bool m_libraryRecoveryHasMissingFolderKeys = false;
    // The latest bootstrap stopped at one of the set-up windows: the library waits for it.
    std::optional<core::FreshRecoveryBootstrapDecision> m_libraryAwaitingSetup;
    std::shared_ptr<core::SessionIndex> m_sessionIndex;
    std::shared_ptr<core::AuditStore> m_auditStore;
    std::shared_ptr<core::SpeakerMatchingService> m_speakerMatchingService;
    bool m_shouldOpenLibrary = false;
    bool m_shouldOpenSettings = false;
    bool m_shouldShowPermissions = false;
    bool m_shouldShowEncryptionMigration = false;
    bool m_shouldShowMasterCarriageWait = false;
    SettingsTab m_selectedSettingsTab = SettingsTab::General;
    core::ServiceState m_serviceState;
    core::OrvellaConfiguration m_configuration;

    // Recording control.
    void setupRecording(Environment &environment);
    void setSessionDuration(double seconds);
    void setUtteranceCount(int count);
    void reloadConfiguration();
    bool selectedModelIsAvailable(const AppStateRecordingStartDependencies &dependencies);
    void requestModelDownloadBeforeStart();
    void invalidateRecordingTimers();
    void handleServiceStateChanged();
    void postNotification(NotificationEventValue event);
    void setRecordingSaveFailure(const std::optional<QString> &text);
    QCoro::Task<> runUserStart(core::OrvellaConfiguration configuration, bool isNewSession, CancellationToken token);
    QCoro::Task<> runStopAndReport();
    QCoro::Task<> resetAgentLiveSession();

    Clock *m_clock = nullptr;
    core::ConfigurationManager *m_configurationManager = nullptr;
    std::shared_ptr<AppStateRecordingSessionService> m_recordingService;
    std::shared_ptr<NotificationServiceProtocol> m_notificationService;
    std::optional<ConfigurationRepairNotice> m_configurationRepairNotice;
    std::shared_ptr<PermissionManaging> m_permissionManager;
    std::shared_ptr<SystemSessionEvents> m_systemEvents;
    std::unique_ptr<core::RecordingSessionStartTaskOwner> m_recordingStartTaskOwner;
    std::optional<AppStateRecordingStartDependencies> m_injectedRecordingStartDependencies;
    MeetingRecordingOwnership m_ownership;
    std::optional<MeetingRecordingOwner> m_pendingRecordingStopOwner;
    std::optional<core::MeetingContext> m_pendingExplicitStopDetectorContext;
    int m_recordingStopRequestCount = 0;
    bool m_stoppingForQuit = false; // the stops started now are a quit's
    bool m_pendingLockedStartRecovery = false;
    std::optional<TaskHandle> m_lockedStartRecoveryTask;
    int m_lockedStartRecoveryAttemptCount = 0;
    std::chrono::milliseconds m_lockedStartRetryBackoff{1000};
    double m_sessionDuration = 0;
    int m_utteranceCount = 0;
    std::optional<QString> m_captureWarningText;
    std::optional<QString> m_soundServerNotice;
    bool m_endingForLostSoundServer = false;
    std::optional<QString> m_recordingSaveFailure;
    bool m_hasNotifiedRecordingAttention = false;
    std::optional<QDateTime> m_sessionStartTime;
    std::unique_ptr<RepeatingTimer> m_sessionTimer;
    std::unique_ptr<RepeatingTimer> m_permissionCheckTimer;
    std::optional<QString> m_modelToDownload;
    std::optional<QString> m_modelLoadError;
    bool m_startSessionAfterDownload = false;
    std::optional<core::ServiceState> m_modelDownloadServiceState;
    int m_quitSaveFailureCount = 0;

    // Audio import and playback.
    void setupAudioImport(Environment &environment);
    void setupImportObservers();
    std::shared_ptr<AudioImportServiceProtocol> m_audioImportService;
    ImportProgressTracker *m_importProgressTracker = nullptr; // child
    std::shared_ptr<AudioPlaybackProviding> m_audioPlaybackProvider;
    // The built provider, which follows the library's index; none when one was injected.
    std::shared_ptr<core::ImportedAudioPlaybackProvider> m_importedAudioPlaybackProvider;

    void attachDesktopServices(Environment &environment);
    void setupLegacyStorage();
    std::optional<QString> m_legacyStorageNotice;
    LegacyArchiveExportModel *m_legacyArchiveExport = nullptr; // child
    DialogPresenter *m_legacyArchiveDialogs = nullptr;
    KeyboardShortcuts *m_keyboardShortcuts = nullptr;
    void setupRequiredModels(Environment &environment);
    Environment::ModelFiles m_modelFiles;
    RequiredModelsDownloadFlow *m_requiredModelsDownload = nullptr;
    std::optional<QString> m_modelDownloadNote; // written by others (a failed removal)
    bool m_hasAttemptedInitialMissingModelPrompt = false;
    bool m_hasAttemptedStartupModelPreload = false;
    void enqueueSavedRecordingForCompression(const QString &sessionId);
    AppStateMeetingDetection *m_meetingDetection = nullptr;
    std::shared_ptr<SessionServiceProtocol> m_injectedSessionService;

    // Agent server.
    void setupAgentServer(Environment &environment);
    QCoro::Task<> syncMCPServerStateOnce();
    QCoro::Task<> restartMCPServer(CancellationToken token);
    std::shared_ptr<core::MCPPermissionManager> m_mcpPermissionManager;
    std::shared_ptr<core::MCPTokenStore> m_mcpTokenStore;
    std::shared_ptr<core::MCPService> m_mcpService;
    AgentConsentPrompt *m_agentConsent = nullptr;
    UserDefaults *m_mcpDefaults = nullptr;
    std::shared_ptr<ProcessCodeIdentityReading> m_agentCodeIdentityReader;
    std::optional<core::MCPService::Options> m_mcpServiceOptions;
    QFuture<void> m_mcpSync;
    bool m_mcpSyncAgain = false;
    std::unique_ptr<core::AudioCompressQueue> m_audioCompressQueue;

    // Speaker identification.
    void setupSpeakerIdentification(Environment &environment);
    void observeSessionDeletions(NotificationCenter *center);
    QCoro::Task<bool> canPublishSpeakerBundle(QString sessionID, std::shared_ptr<SessionServiceProtocol> sessionService,
                                              bool requiresRefinementOwnership, CancellationToken token);
    QCoro::Task<bool> checkRefinementOwnership(const QString &sessionID);
    void setSessionsNeedingSpeakerIdentification(const QStringList &sessions);
    void appendPendingSession(const QString &sessionId);
    void setPresentationCleared();
    void setPreparingSpeakerAttribution(bool value);
    void setSpeakerAttributionProgress(double value);
    void setSpeakerAnalysisWarning(const std::optional<SpeakerAnalysisWarning> &warning);
    void setSpeakerAnalysisWarningPresentedValue(bool value);
    void setSpeakerRefinement(const core::SpeakerRefinementQueue::Progress &progress);
    bool isCurrentSpeakerAttributionPreparation(const QUuid &id, const QString &sessionID, const CancellationToken &token) const;
    void cancelSpeakerAttributionPreparation();
    void finishSpeakerAttributionPreparation(const QUuid &id);
    struct SpeakerAttributionPreparationInputs;
    QCoro::Task<> runSpeakerAttributionPreparation(SpeakerAttributionPreparationInputs inputs);
    std::function<void(double)> speakerAttributionProgressCallback(const QUuid &id, const QString &sessionID,
                                                                   const CancellationToken &token);
    QStringList m_sessionsNeedingSpeakerIdentification;
    core::SpeakerAttributionPresentation m_speakerAttributionPresentation;
    bool m_isPreparingSpeakerAttribution = false;
    double m_speakerAttributionProgress = 0;
    std::optional<QString> m_speakerAttributionPrepareError;
    std::optional<SpeakerAnalysisWarning> m_speakerAnalysisWarning;
    bool m_speakerAnalysisWarningPresented = false;
    std::map<QUuid, TaskHandle> m_speakerAttributionPreparationTasks;
    std::optional<QUuid> m_speakerAttributionPreparationID;
    quint64 m_speakerAttributionRequestRevision = 0;
    decltype(Environment::speakerAttributionPreparation) m_speakerAttributionPreparation;
    decltype(Environment::speakerRefinementPreparation) m_speakerRefinementPreparation;
    decltype(Environment::speakerRefinementPublicationOwnershipObserver) m_speakerRefinementPublicationOwnershipObserver;
    std::unique_ptr<core::SpeakerRefinementQueue> m_speakerRefinementQueue;
    core::SpeakerRefinementQueue::Progress m_speakerRefinement;
    int m_speakerRefinementSubscription = -1;
};

// The locale of an interface language: none for the system's own choice.
std::optional<QLocale> interfaceLocale(core::InterfaceLanguage language);

} // namespace orvella
