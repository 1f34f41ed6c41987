#pragma once

#include <QWidget>

class QComboBox;

namespace orvella {

class SettingsEditor;
class UpdaterController;

// The "Updates" category: the update channel (stored in the configuration) and how far
// updates happen by themselves (the updater's own switches).
class UpdatesTab : public QWidget
{
    Q_OBJECT
public:
    UpdatesTab(SettingsEditor *editor, UpdaterController *updaterController, QWidget *parent = nullptr);

private:
    void refresh();

    SettingsEditor *m_editor;
    UpdaterController *m_updaterController;
    QComboBox *m_channel;
    QComboBox *m_mode;
};

} // namespace orvella
