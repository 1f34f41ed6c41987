/*
 * Builds the application's state object in a fixed order, ends its speaker work on destruction and
 * holds its observable values. The shorter constructors funnel into the one taking an Environment,
 * whose setup steps share that environment by reference and fill the members later steps read. The
 * library bootstrap and the agent server sync start last, once those steps have run. Afterwards
 * the setters carry changes: a new value is stored first and then signalled, so a directly
 * connected slot that reads the state back already sees it.
 */
#include "app/AppState.h"

#include "core/speakers/PendingSpeakerConfirmationStore.h"

#include "core/models/WhisperModel.h"

#include "app/AppStateKeyboardShortcuts.h"
#include "app/AppStateMeetingDetection.h"
#include "app/LatestEncryptionBootstrapTaskOwner.h"
#include "app/RepeatingTimer.h"
#include "core/recording/RecordingSessionStartTaskOwner.h"
#include "platform/AppStateRecordingSessionService.h"
#include "platform/PermissionManaging.h"
#include "platform/Clock.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QPointer>

namespace orvella {

namespace {
// The delegate continues the launch on this notification, after the constructor's own work
// and its first tasks have had a turn of the main loop.
constexpr std::chrono::milliseconds kReadyDelay{500};
} // namespace

AppState::AppState(NotificationCenter *notificationCenter, Clock *clock, QObject *parent)
    : AppState(nullptr, std::nullopt, notificationCenter, clock, parent)
{
}

AppState::AppState(std::unique_ptr<SpeakerServices> speakerServices,
                   std::optional<AppStateEncryptionBootstrapDependencies> encryptionBootstrapDependencies,
                   NotificationCenter *notificationCenter, Clock *clock, QObject *parent)
    : AppState(Environment{std::move(speakerServices), std::move(encryptionBootstrapDependencies), notificationCenter, clock},
               parent)
{
}

// The speaker services exist before the body runs, because the production bootstrap dependencies
// are built from a raw pointer to them.
AppState::AppState(Environment environment, QObject *parent)
    : QObject(parent)
    , m_speakerServices(environment.speakerServices ? std::move(environment.speakerServices) : std::make_unique<SpeakerServices>())
    , m_speakerServicesBootstrapOwner(std::make_unique<LatestEncryptionBootstrapTaskOwner>())
    , m_pendingSpeakerConfirmationStore(std::make_shared<core::PendingSpeakerConfirmationStore>())
{
    NotificationCenter *notificationCenter = environment.notificationCenter;
    Clock *clock = environment.clock;
    m_encryptionBootstrapDependencies = environment.encryptionBootstrapDependencies
        ? std::move(*environment.encryptionBootstrapDependencies)
        : AppStateEncryptionBootstrapDependencies::production(m_speakerServices.get());
    // The library's readiness and failure text are the bootstrap owner's, for the life of the state.
    connect(m_speakerServicesBootstrapOwner.get(), &LatestEncryptionBootstrapTaskOwner::isInitializedChanged, this,
            &AppState::setLibraryIsReady);
    // Both connections are made before the first bootstrap is scheduled at the end of the
    // constructor, so its reports reach the setters.
    connect(m_speakerServicesBootstrapOwner.get(), &LatestEncryptionBootstrapTaskOwner::failureDescriptionChanged,
            this, &AppState::setLibraryInitializationError);

    NotificationCenter *center = notificationCenter ? notificationCenter : &NotificationCenter::defaultCenter();
    m_notificationCenter = center;
    Clock &readyClock = clock ? *clock : Clock::system();
    // The centre is not owned and may be destroyed within the 500 ms, hence the guarded pointer:
    // the notification is then dropped. The state itself is used unchecked in the callback, which
    // relies on it being the context object given to schedule.
    QPointer<NotificationCenter> guardedCenter(center);
    readyClock.schedule(kReadyDelay, this, [this, guardedCenter] {
        if (guardedCenter)
            guardedCenter->post(NotificationNames::appStateReady(), QVariant::fromValue<QObject *>(this));
    });

    m_clock = &readyClock;
    // The order matters. attachDesktopServices dereferences m_configurationManager, which starts
    // null, so a setup before it must have set it. It also moves the session service and the
    // meeting contexts out of the environment, so no later step may read those two from there.
    setupRecording(environment);
    setupAudioImport(environment);
    setupImportObservers();
    attachDesktopServices(environment);
    setupLegacyStorage();
    setupRequiredModels(environment);
    // What interrupted downloads left behind, and models the catalog no longer lists.
    core::WhisperModel::pruneOldModels();
    setupAgentServer(environment);

    scheduleSpeakerServicesBootstrap();
    // Runs the agent server from launch when its switch was left on.
    syncMCPServerState();
}

AppState::~AppState()
{
    // The pass stops before the state it reports to goes; preparations stop at their next step.
    if (m_speakerRefinementQueue) {
        // Left to ordinary member destruction, the queue would outlive m_speakerRefinement, which
        // is declared after it and so destroyed earlier. Unsubscribing and resetting here ends the
        // queue while all members still exist.
        m_speakerRefinementQueue->unsubscribe(m_speakerRefinementSubscription);
        m_speakerRefinementQueue.reset();
    }
    for (auto &[id, task] : m_speakerAttributionPreparationTasks)
        task.cancel();
}

void AppState::attachDesktopServices(Environment &environment)
{
    m_injectedSessionService = std::move(environment.sessionService);
    // Either setting is enough. With only readsDesktopMeetingSignals set, an empty optional is
    // passed on; with neither, m_meetingDetection stays null.
    if (environment.meetingReadContexts || environment.readsDesktopMeetingSignals)
        m_meetingDetection = AppStateMeetingDetection::attach(*this, *m_configurationManager, m_clock,
                                                              std::move(environment.meetingReadContexts));
    if (environment.keyboardShortcuts) {
        m_keyboardShortcuts = environment.keyboardShortcuts;
        UserDefaults &defaults = environment.keyboardShortcutDefaults ? *environment.keyboardShortcutDefaults
                                                                      : UserDefaults::standard();
        attachKeyboardShortcuts(*this, *environment.keyboardShortcuts, defaults, *m_notificationCenter);
    }
}

void AppState::shutdownMeetingDetection()
{
    // Does nothing when detection was never attached, so callers need not check first.
    if (m_meetingDetection)
        m_meetingDetection->shutdownMeetingDetection();
}

void AppState::setShouldOpenLibrary(bool value)
{
    // An equal value emits nothing: two requests in a row give one signal, and a new request is
    // heard only after the flag was cleared. A slot may clear it during the emit; slots called
    // later then still receive true as argument while the getter answers false.
    if (m_shouldOpenLibrary == value)
        return;
    m_shouldOpenLibrary = value;
    emit shouldOpenLibraryChanged(value);
}

void AppState::setShouldOpenSettings(bool value)
{
    if (m_shouldOpenSettings == value)
        return;
    m_shouldOpenSettings = value;
    emit shouldOpenSettingsChanged(value);
}

void AppState::setShouldShowPermissions(bool value)
{
    if (m_shouldShowPermissions == value)
        return;
    m_shouldShowPermissions = value;
    emit shouldShowPermissionsChanged(value);
}

void AppState::setShouldShowEncryptionMigration(bool value)
{
    if (m_shouldShowEncryptionMigration == value)
        return;
    m_shouldShowEncryptionMigration = value;
    emit shouldShowEncryptionMigrationChanged(value);
}

void AppState::setShouldShowMasterCarriageWait(bool value)
{
    if (m_shouldShowMasterCarriageWait == value)
        return;
    m_shouldShowMasterCarriageWait = value;
    emit shouldShowMasterCarriageWaitChanged(value);
}

void AppState::setSelectedSettingsTab(SettingsTab tab)
{
    // Unlike the window flags, the tab is kept after use. It starts at General, so selecting
    // General first emits nothing.
    if (m_selectedSettingsTab == tab)
        return;
    m_selectedSettingsTab = tab;
    emit selectedSettingsTabChanged(tab);
}

void AppState::setServiceState(const core::ServiceState &state)
{
    // On a change, directly connected slots run before the recording's own reaction. That reaction
    // takes no argument, so it works from the stored state, including anything a slot has set
    // meanwhile.
    if (m_serviceState != state) {
        m_serviceState = state;
        emit serviceStateChanged(m_serviceState);
    }
    // The recording reacts to every report, also a repeated one.
    handleServiceStateChanged();
}

QLocale AppState::currentLocale() const
{
    // Worked out at each call from the current configuration, so there is no cached locale to
    // refresh after a language change.
    return interfaceLocale(m_configuration.general.interfaceLanguage).value_or(QLocale::system());
}

std::optional<QLocale> interfaceLocale(core::InterfaceLanguage language)
{
    // The switch has no default branch, which lets a compiler warn when a new language is not
    // handled. For example, german returns "de" at once, while swedish leaves the switch and gets
    // "sv" below.
    switch (language) {
    case core::InterfaceLanguage::system:
        return std::nullopt;
    case core::InterfaceLanguage::english:
        return QLocale(QStringLiteral("en"));
    case core::InterfaceLanguage::german:
        return QLocale(QStringLiteral("de"));
    case core::InterfaceLanguage::french:
        return QLocale(QStringLiteral("fr"));
    case core::InterfaceLanguage::spanish:
        return QLocale(QStringLiteral("es"));
    case core::InterfaceLanguage::swedish:
        break;
    }
    // Every stored value beyond the listed languages means Swedish.
    return QLocale(QStringLiteral("sv"));
}

} // namespace orvella
