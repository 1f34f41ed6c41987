#pragma once

#include "app/SettingsTab.h"
#include "app/SpeakerServices.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/recording/ServiceState.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace orvella {

class Clock;
class LatestEncryptionBootstrapTaskOwner;
class NotificationCenter;

namespace core {
class AuditStore;
class SessionIndex;
} // namespace core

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

    // The interface locale chosen in the configuration: the system's locale for the system
    // choice, otherwise the chosen language's.
    QLocale currentLocale() const;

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

    // Starts a new attempt to open the library; a running attempt is superseded.
    void scheduleSpeakerServicesBootstrap();
    // Called when the encryption windows are done: drops the key-wait request and tries again.
    void retryEncryptionBootstrap();
    // Waits for the latest bootstrap; after a failed one schedules a new attempt and throws
    // the failure. Throws LibraryInitializationError while the library is not open.
    QCoro::Task<> awaitLatestSpeakerServicesBootstrap();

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

private:
    QCoro::Task<> applySpeakerServicesBootstrap(core::FreshRecoveryBootstrapDecision decision, CancellationToken token);
    QCoro::Task<> applySpeakerServicesBootstrapFailure(std::exception_ptr error, CancellationToken token);
    void setLibraryIsReady(bool value);
    void setLibraryInitializationError(const std::optional<QString> &value);
    void setLibraryRecoveryNeedsAttention(bool value);
    void setLibraryRecoveryHasMissingFolderKeys(bool value);

    QPointer<NotificationCenter> m_notificationCenter;
    std::unique_ptr<SpeakerServices> m_speakerServices;
    std::unique_ptr<LatestEncryptionBootstrapTaskOwner> m_speakerServicesBootstrapOwner;
    AppStateEncryptionBootstrapDependencies m_encryptionBootstrapDependencies;
    bool m_libraryIsReady = false;
    std::optional<QString> m_libraryInitializationError;
    bool m_libraryRecoveryNeedsAttention = false;
    bool m_libraryRecoveryHasMissingFolderKeys = false;
    std::shared_ptr<core::SessionIndex> m_sessionIndex;
    std::shared_ptr<core::AuditStore> m_auditStore;
    bool m_shouldOpenLibrary = false;
    bool m_shouldOpenSettings = false;
    bool m_shouldShowPermissions = false;
    bool m_shouldShowEncryptionMigration = false;
    bool m_shouldShowMasterCarriageWait = false;
    SettingsTab m_selectedSettingsTab = SettingsTab::General;
    core::ServiceState m_serviceState;
    core::OrvellaConfiguration m_configuration;
};

// The locale of an interface language: none for the system's own choice.
std::optional<QLocale> interfaceLocale(core::InterfaceLanguage language);

} // namespace orvella
