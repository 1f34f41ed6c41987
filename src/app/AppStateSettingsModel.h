#pragma once

#include "settings/SettingsAppState.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace orvella {

class AppDelegate;
class AppState;
class ProcessRunner;
class UserDefaults;

// The settings' view of the application: the state's configuration and category, the older
// library, the delegate's login item, the interface language of the next launch, the
// desktop's notification settings and the global shortcuts.
class AppStateSettingsModel final : public SettingsAppState
{
    Q_OBJECT
public:
    struct Environment
    {
        AppDelegate *delegate = nullptr;                  // none: no login item
        UserDefaults *defaults = nullptr;                 // where the next launch's language is kept
        std::shared_ptr<ProcessRunner> processRunner;     // the system's when null
        // Finds a program on the path; the system's search when empty.
        std::function<QString(const QString &)> findExecutable;
        QString currentDesktop;                           // XDG_CURRENT_DESKTOP when empty
    };

    AppStateSettingsModel(AppState *appState, Environment environment, QObject *parent = nullptr);

    core::OrvellaConfiguration configuration() const override;
    core::ConfigurationManager &configurationStore() const override;
    SettingsTab selectedSettingsTab() const override;
    void setSelectedSettingsTab(SettingsTab tab) override;
    std::optional<QString> legacyStorageNotice() const override;
    LegacyArchiveExportModel *legacyArchiveExport() const override;
    std::optional<QString> modelToDownload() const override;
    std::optional<bool> isLoginItemEnabled() const override;
    std::optional<QString> loginItemRefusal() const override;
    core::InterfaceLanguage appliedInterfaceLanguage() const override;
    void applyInterfaceLanguage(core::InterfaceLanguage language) override;
    bool canOpenNotificationSettings() const override;
    void openNotificationSettings() override;
    KeyboardShortcuts *keyboardShortcuts() const override;
    QList<KeyboardShortcutName> globalShortcutNames() const override;

private:
    QPointer<AppState> m_appState;
    QPointer<AppDelegate> m_delegate;
    Environment m_env;
};

} // namespace orvella
