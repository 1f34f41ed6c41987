#include "app/AppState.h"

#include "platform/Clock.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"

#include <QPointer>

namespace orvella {

namespace {
// The delegate continues the launch on this notification, after the constructor's own work
// and its first tasks have had a turn of the main loop.
constexpr std::chrono::milliseconds kReadyDelay{500};
} // namespace

AppState::AppState(NotificationCenter *notificationCenter, Clock *clock, QObject *parent)
    : QObject(parent)
{
    NotificationCenter *center = notificationCenter ? notificationCenter : &NotificationCenter::defaultCenter();
    Clock &readyClock = clock ? *clock : Clock::system();
    QPointer<NotificationCenter> guardedCenter(center);
    readyClock.schedule(kReadyDelay, this, [this, guardedCenter] {
        if (guardedCenter)
            guardedCenter->post(NotificationNames::appStateReady(), QVariant::fromValue<QObject *>(this));
    });
}

AppState::~AppState() = default;

void AppState::setShouldOpenLibrary(bool value)
{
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
    if (m_selectedSettingsTab == tab)
        return;
    m_selectedSettingsTab = tab;
    emit selectedSettingsTabChanged(tab);
}

void AppState::setServiceState(const core::ServiceState &state)
{
    if (m_serviceState == state)
        return;
    m_serviceState = state;
    emit serviceStateChanged(m_serviceState);
}

QLocale AppState::currentLocale() const
{
    return interfaceLocale(m_configuration.general.interfaceLanguage).value_or(QLocale::system());
}

void AppState::retryEncryptionBootstrap()
{
    // Scheduling the library bootstrap again belongs here too; it arrives with the bootstrap.
    setShouldShowMasterCarriageWait(false);
}

std::optional<QLocale> interfaceLocale(core::InterfaceLanguage language)
{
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
