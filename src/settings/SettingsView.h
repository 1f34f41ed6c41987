#pragma once

#include "settings/SettingsTab.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace orvella {

class SettingsAppState;
class SettingsEditor;
class UpdaterController;

// The detail column of the settings mode: the tab of the selected category over the editor
// of the configuration, with a notice above it while saving fails.
class SettingsView : public QWidget
{
    Q_OBJECT
public:
    // The tabs that other parts of the program provide, each made when its category is shown.
    // An unset one shows a placeholder that says the category is not available yet.
    struct TabFactories
    {
        std::function<QWidget *(SettingsEditor &editor)> output;
        std::function<QWidget *(SettingsEditor &editor)> models;
        std::function<QWidget *()> privacy; // the AI Apps page
    };

    SettingsView(SettingsAppState *appState, UpdaterController *updaterController, TabFactories tabs = {},
                 QWidget *parent = nullptr);

    SettingsEditor *editor() const { return m_editor; }
    // The tab shown now.
    QWidget *currentTab() const { return m_tab; }

    // The view of one category, handed what it needs.
    QWidget *settingsContent(SettingsTab tab);

private:
    void showTab(SettingsTab tab);
    void refreshSaveFailure();
    QWidget *placeholder(SettingsTab tab);

    SettingsAppState *m_appState;
    QPointer<UpdaterController> m_updaterController;
    TabFactories m_tabs;
    SettingsEditor *m_editor;
    QLabel *m_saveFailure;
    QVBoxLayout *m_layout;
    QWidget *m_tab = nullptr;
};

} // namespace orvella
