#pragma once

#include <QWidget>

class QCheckBox;

namespace orvella {

class SettingsEditor;

// The "Sources" category: which audio sources a recording transcribes.
class SourcesTab : public QWidget
{
    Q_OBJECT
public:
    explicit SourcesTab(SettingsEditor *editor, QWidget *parent = nullptr);

private:
    void refresh();

    SettingsEditor *m_editor;
    QCheckBox *m_microphone;
    QCheckBox *m_systemAudio;
};

} // namespace orvella
