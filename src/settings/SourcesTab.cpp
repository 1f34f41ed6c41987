/*
 * Binds two switches to the capture flags in the settings editor. A click edits one flag in the
 * editor's mirrors, and mirrorsChanged sets the switches to whatever the mirrors hold, so the
 * editor stays the source of their state.
 */
#include "settings/SourcesTab.h"

#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace orvella {

SourcesTab::SourcesTab(SettingsEditor *editor, QWidget *parent)
    : QWidget(parent)
    , m_editor(editor)
{
    // The name follows the raw value Audio, not the shown name Sources.
    setObjectName(QStringLiteral("settings-tab-Audio"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-sources-form"), this);
    layout->addWidget(form);
    QVBoxLayout *section = form->addSection(tr("Sources", "Section header for audio sources"), QStringLiteral("settings-sources"));
    m_microphone = settingSwitch(tr("Transcribe Microphone", "Toggle to enable microphone transcription"),
                                 QStringLiteral("captureMicrophoneSwitch"));
    m_microphone->setToolTip(tr("Transcribe audio from your microphone", "Help text for microphone transcription toggle"));
    m_systemAudio = settingSwitch(tr("Transcribe System Audio", "Toggle to enable system audio transcription"),
                                  QStringLiteral("captureSystemAudioSwitch"));
    m_systemAudio->setToolTip(tr("Transcribe audio playing through your system", "Help text for system audio transcription toggle"));
    section->addWidget(m_microphone);
    section->addWidget(m_systemAudio);

    refresh();
    // Each switch writes its own flag alone, so a click on one cannot overwrite the other.
    connect(m_microphone, &QCheckBox::toggled, this,
            [this](bool on) { m_editor->edit([on](SettingsMirrors &m) { m.captureMicrophone = on; }); });
    connect(m_systemAudio, &QCheckBox::toggled, this,
            [this](bool on) { m_editor->edit([on](SettingsMirrors &m) { m.captureSystemAudio = on; }); });
    connect(m_editor, &SettingsEditor::mirrorsChanged, this, &SourcesTab::refresh);
}

void SourcesTab::refresh()
{
    // setChecked emits toggled when the state changes, so without the blockers merely showing a
    // value would start another edit. They last until the method returns.
    const QSignalBlocker microphone(m_microphone);
    const QSignalBlocker systemAudio(m_systemAudio);
    m_microphone->setChecked(m_editor->mirrors().captureMicrophone);
    m_systemAudio->setChecked(m_editor->mirrors().captureSystemAudio);
}

} // namespace orvella
