#pragma once

#include "settings/SettingsTab.h"

#include <QListWidget>

namespace orvella {

class SettingsAppState;

// The list of settings categories; its selection is the application state's selected
// category, both ways.
class SettingsTabList : public QListWidget
{
    Q_OBJECT
public:
    explicit SettingsTabList(SettingsAppState *appState, QWidget *parent = nullptr);

private:
    void select(SettingsTab tab);

    SettingsAppState *m_appState;
};

} // namespace orvella
