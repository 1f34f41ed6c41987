/*
 * Passes the settings window's reads and writes on to the application state and the delegate, and
 * repeats their change signals as its own. Both are held as guarded pointers, so after either is
 * destroyed its methods return defaults, empty optionals or null. Notification settings are
 * handled here instead: the desktop name and a program search give a command, which the process
 * runner starts. The constructor fills in whatever the environment leaves out, so later methods
 * use those members without testing them.
 */
#include "app/AppStateSettingsModel.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/AppStateKeyboardShortcuts.h"
#include "core/config/ConfigurationManager.h"
#include "core/config/SpeechLanguage.h"
#include "os/NotificationSettingsCommand.h"
#include "os/SystemProcessRunner.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"

#include <QStandardPaths>

namespace orvella {

// Methods use m_delegate and not the raw pointer kept in m_env, because only the guarded one turns
// null when the delegate is destroyed.
AppStateSettingsModel::AppStateSettingsModel(AppState *appState, Environment environment, QObject *parent)
    : SettingsAppState(parent)
    , m_appState(appState)
    , m_delegate(environment.delegate)
    , m_env(std::move(environment))
{
    // openNotificationSettings calls the runner without a null test, so one must be in place from
    // here on.
    if (!m_env.processRunner)
        m_env.processRunner = std::make_shared<os::SystemProcessRunner>();
    if (!m_env.findExecutable)
        m_env.findExecutable = [](const QString &program) { return QStandardPaths::findExecutable(program); };
    // Read once, at construction; a later change of the variable is not noticed.
    if (m_env.currentDesktop.isEmpty())
        m_env.currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    connect(appState, &AppState::configurationChanged, this, &SettingsAppState::configurationChanged);
    connect(appState, &AppState::selectedSettingsTabChanged, this, &SettingsAppState::selectedSettingsTabChanged);
    connect(appState, &AppState::legacyStorageNoticeChanged, this, &SettingsAppState::legacyStorageNoticeChanged);
    connect(appState, &AppState::modelDownloadPrepared, this, &SettingsAppState::modelDownloadPrepared);
    // The delegate is optional, and without it the login item methods return an empty optional.
    if (m_delegate)
        connect(m_delegate, &AppDelegate::loginItemChanged, this, &SettingsAppState::loginItemChanged);
}

core::OrvellaConfiguration AppStateSettingsModel::configuration() const
{
    return m_appState ? m_appState->configuration() : core::OrvellaConfiguration();
}

core::ConfigurationManager &AppStateSettingsModel::configurationStore() const
{
    return m_appState ? m_appState->configurationStore() : core::ConfigurationManager::shared();
}

SettingsTab AppStateSettingsModel::selectedSettingsTab() const
{
    return m_appState ? m_appState->selectedSettingsTab() : SettingsTab::General;
}

void AppStateSettingsModel::setSelectedSettingsTab(SettingsTab tab)
{
    if (m_appState)
        m_appState->setSelectedSettingsTab(tab);
}

std::optional<QString> AppStateSettingsModel::legacyStorageNotice() const
{
    return m_appState ? m_appState->legacyStorageNotice() : std::nullopt;
}

LegacyArchiveExportModel *AppStateSettingsModel::legacyArchiveExport() const
{
    return m_appState ? m_appState->legacyArchiveExport() : nullptr;
}

std::optional<QString> AppStateSettingsModel::modelToDownload() const
{
    return m_appState ? m_appState->modelToDownload() : std::nullopt;
}

std::optional<bool> AppStateSettingsModel::isLoginItemEnabled() const
{
    return m_delegate ? m_delegate->isLoginItemEnabled() : std::nullopt;
}

std::optional<QString> AppStateSettingsModel::loginItemRefusal() const
{
    return m_delegate ? m_delegate->loginItemRefusal() : std::nullopt;
}

core::InterfaceLanguage AppStateSettingsModel::appliedInterfaceLanguage() const { return core::appliedInterfaceLanguage(); }

void AppStateSettingsModel::applyInterfaceLanguage(core::InterfaceLanguage language)
{
    // A store given in the environment takes precedence, so the choice can be written somewhere
    // other than the standard defaults.
    core::applyToSystem(language, m_env.defaults ? *m_env.defaults : UserDefaults::standard());
}

bool AppStateSettingsModel::canOpenNotificationSettings() const
{
    return os::notificationSettingsCommand(m_env.currentDesktop, m_env.findExecutable).has_value();
}

void AppStateSettingsModel::openNotificationSettings()
{
    // Looked up afresh and not remembered from canOpenNotificationSettings, since the program
    // found then may have been removed. Finding nothing is not an error.
    const auto call = os::notificationSettingsCommand(m_env.currentDesktop, m_env.findExecutable);
    if (!call)
        return;
    // A failed start is only logged, and the caller is not told. Exceptions other than
    // OrvellaError still pass through.
    try {
        m_env.processRunner->startDetached(call->program, call->arguments);
    } catch (const OrvellaError &error) {
        Logger(QStringLiteral("SettingsView")).warning(QStringLiteral("Could not open the notification settings: ")
                                                       + error.localizedDescription());
    }
}

KeyboardShortcuts *AppStateSettingsModel::keyboardShortcuts() const
{
    return m_appState ? m_appState->keyboardShortcuts() : nullptr;
}

QList<KeyboardShortcutName> AppStateSettingsModel::globalShortcutNames() const { return KeyboardShortcutNames::all(); }

} // namespace orvella
