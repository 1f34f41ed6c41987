/*
 * Stands in for the application state behind the settings window, keeping its own copy of the
 * configuration beside the real store. Store changes reach that copy and the signal through a
 * queued connection, so a test has to let events run before the copy catches up. The remaining
 * answers come from public fields that a test fills in, and requests such as opening the
 * notification settings are only recorded.
 */
#pragma once

// The application state as the settings see it, over a real configuration store: the store's
// changes are republished on the main loop as the application's state does, and the rest is
// set by the test.

#include "core/config/ConfigurationManager.h"
#include "settings/SettingsAppState.h"

#include <functional>
#include <optional>

namespace orvella::test {

class FakeSettingsAppState final : public SettingsAppState
{
public:
    // The store is held by reference and has to outlive this object. The copy starts from the
    // store's current configuration, so configuration() is right before any change arrives.
    explicit FakeSettingsAppState(core::ConfigurationManager &store)
        : m_store(store)
        , m_configuration(store.configuration())
    {
        // As the application's state: the newest configuration, republished on the main loop.
        QObject::connect(&store, &core::ConfigurationManager::configurationChanged, this,
                         [this](const core::OrvellaConfiguration &configuration) {
                             // The copy is replaced before the signal goes out, so a handler that
                             // calls configuration() reads the new values.
                             m_configuration = configuration;
                             emit configurationChanged();
                         },
                         Qt::QueuedConnection);
    }

    core::OrvellaConfiguration configuration() const override { return m_configuration; }
    core::ConfigurationManager &configurationStore() const override { return m_store; }
    SettingsTab selectedSettingsTab() const override { return m_tab; }
    void setSelectedSettingsTab(SettingsTab tab) override
    {
        // Choosing the current tab again emits nothing, which keeps a view that writes its tab
        // back on the signal from going round in a loop.
        if (tab == m_tab)
            return;
        m_tab = tab;
        emit selectedSettingsTabChanged(tab);
    }
    std::optional<QString> legacyStorageNotice() const override { return notice; }
    LegacyArchiveExportModel *legacyArchiveExport() const override { return exportModel; }
    std::optional<QString> modelToDownload() const override { return preparedModel; }
    // While no function is set the answer is an empty optional, which is distinct from a plain
    // false.
    std::optional<bool> isLoginItemEnabled() const override { return loginItemEnabled ? loginItemEnabled() : std::nullopt; }
    std::optional<QString> loginItemRefusal() const override { return loginItemRefusalText ? loginItemRefusalText() : std::nullopt; }
    core::InterfaceLanguage appliedInterfaceLanguage() const override { return applied; }
    // Leaves applied as it is, since the choice counts from the next launch, and keeps the
    // requests in order so that a test can also see that none was made.
    void applyInterfaceLanguage(core::InterfaceLanguage language) override { appliedForNextLaunch.append(language); }
    bool canOpenNotificationSettings() const override { return notificationSettingsExist; }
    void openNotificationSettings() override { ++notificationSettingsOpened; }
    KeyboardShortcuts *keyboardShortcuts() const override { return shortcuts; }
    QList<KeyboardShortcutName> globalShortcutNames() const override { return shortcutNames; }

    // Stores the model before emitting, so modelToDownload() already returns it inside a handler.
    void prepareModel(const QString &model)
    {
        preparedModel = model;
        emit modelDownloadPrepared(model);
    }

    std::optional<QString> notice;
    LegacyArchiveExportModel *exportModel = nullptr;
    std::optional<QString> preparedModel;
    std::function<std::optional<bool>()> loginItemEnabled;
    std::function<std::optional<QString>()> loginItemRefusalText;
    core::InterfaceLanguage applied = core::InterfaceLanguage::system;
    QList<core::InterfaceLanguage> appliedForNextLaunch;
    bool notificationSettingsExist = true;
    int notificationSettingsOpened = 0;
    KeyboardShortcuts *shortcuts = nullptr;
    QList<KeyboardShortcutName> shortcutNames;

private:
    core::ConfigurationManager &m_store;
    core::OrvellaConfiguration m_configuration;
    SettingsTab m_tab = SettingsTab::General;
};

} // namespace orvella::test
