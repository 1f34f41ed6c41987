#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "platform/KeyboardShortcuts.h"
#include "settings/SettingsTab.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace orvella {

class LegacyArchiveExportModel;

namespace core {
class ConfigurationManager;
}

// What the settings read of the application and ask of it. The application's single state
// implements it (`AppStateSettingsModel`); tests use a double over a real configuration
// store. Main thread.
class SettingsAppState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // ---- Configuration ----------------------------------------------------------------------
    // The application state's copy of the store's configuration, republished on the main
    // thread after every change (`configurationChanged`).
    virtual core::OrvellaConfiguration configuration() const = 0;
    // The store the settings write to.
    virtual core::ConfigurationManager &configurationStore() const = 0;

    // ---- Category ---------------------------------------------------------------------------
    virtual SettingsTab selectedSettingsTab() const = 0;
    virtual void setSelectedSettingsTab(SettingsTab tab) = 0;

    // ---- Older libraries --------------------------------------------------------------------
    virtual std::optional<QString> legacyStorageNotice() const = 0;
    virtual LegacyArchiveExportModel *legacyArchiveExport() const = 0;

    // ---- Models -----------------------------------------------------------------------------
    // The transcription model prepared for download, if any.
    virtual std::optional<QString> modelToDownload() const = 0;

    // ---- Login item -------------------------------------------------------------------------
    // Whether the desktop starts the application at login; none where the application
    // manages no login item. The application alone changes it, following the configuration.
    virtual std::optional<bool> isLoginItemEnabled() const = 0;
    // Why the last change of the login item was refused; none after a success.
    virtual std::optional<QString> loginItemRefusal() const = 0;

    // ---- Interface language -----------------------------------------------------------------
    // The interface language this process started with.
    virtual core::InterfaceLanguage appliedInterfaceLanguage() const = 0;
    // Makes the language the one the next launch starts with.
    virtual void applyInterfaceLanguage(core::InterfaceLanguage language) = 0;

    // ---- Desktop ----------------------------------------------------------------------------
    // Whether the desktop's notification settings can be opened here.
    virtual bool canOpenNotificationSettings() const = 0;
    virtual void openNotificationSettings() = 0;

    // ---- Global shortcuts -------------------------------------------------------------------
    // The facility (none: this application binds no global shortcuts) and the four names in
    // the order the settings list them: start listening, stop listening, new session, open
    // library.
    virtual KeyboardShortcuts *keyboardShortcuts() const = 0;
    virtual QList<KeyboardShortcutName> globalShortcutNames() const = 0;

Q_SIGNALS:
    void configurationChanged();
    void selectedSettingsTabChanged(orvella::SettingsTab tab);
    void legacyStorageNoticeChanged();
    void modelDownloadPrepared(const QString &modelIdentifier);
    void loginItemChanged();
};

} // namespace orvella
