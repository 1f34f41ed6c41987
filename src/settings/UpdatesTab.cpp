/*
 * Builds a settings page with two pickers, one for the update channel and one for how updates
 * happen, and keeps them in step with two different sources. The channel is read from the editor's
 * mirrors, and a new choice goes to the updater, if there is one, and then into an edit of the
 * settings. The mode is read from and written to the updater alone. Changes in either source lead
 * back to refresh(), which sets the pickers with their signals blocked, so that showing a value is
 * not mistaken for a choice.
 */
#include "settings/UpdatesTab.h"

#include "menubar/UpdaterController.h"
#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace orvella {

UpdatesTab::UpdatesTab(SettingsEditor *editor, UpdaterController *updaterController, QWidget *parent)
    : QWidget(parent)
    , m_editor(editor)
    , m_updaterController(updaterController)
{
    setObjectName(QStringLiteral("settings-tab-Updates"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-updates-form"), this);
    layout->addWidget(form);
    auto *box = new QGroupBox;
    box->setObjectName(QStringLiteral("settings-updates"));
    box->setAccessibleName(tr("Updates"));
    auto *rows = new QFormLayout(box);

    const QString channelLabel = tr("Update Channel", "Label for update channel selection picker");
    m_channel = new QComboBox;
    m_channel->setObjectName(QStringLiteral("updateChannelPicker"));
    m_channel->setAccessibleName(channelLabel);
    m_channel->setToolTip(tr("Stable: Production releases only. Latest: Includes pre-releases and beta versions.",
                             "Help text for update channel selection"));
    // The raw value travels as the item's data, apart from the visible text. The handlers and
    // refresh() look items up by that data, so a label can be reworded without breaking them.
    for (core::UpdateChannel channel : {core::UpdateChannel::stable, core::UpdateChannel::latest})
        m_channel->addItem(core::displayName(channel), core::rawValue(channel));
    rows->addRow(channelLabel, m_channel);

    const QString modeLabel = tr("Automatic Updates", "Label for automatic updates selection picker");
    m_mode = new QComboBox;
    m_mode->setObjectName(QStringLiteral("automaticUpdatesPicker"));
    m_mode->setAccessibleName(modeLabel);
    m_mode->setToolTip(tr("Manual: Only check when you click 'Check for Updates'. Notify: Check automatically and notify you. "
                          "Automatic: Download and install without prompting.",
                          "Help text for automatic updates selection"));
    m_mode->addItem(QStringLiteral("Check manually"), rawValue(AutomaticUpdateMode::manual));
    m_mode->addItem(QStringLiteral("Notify when available"), rawValue(AutomaticUpdateMode::notify));
    m_mode->addItem(QStringLiteral("Download and install automatically"), rawValue(AutomaticUpdateMode::automatic));
    // This program never installs itself: the system's package manager does.
    if (auto *model = qobject_cast<QStandardItemModel *>(m_mode->model())) {
        // Row 2 is the automatic entry, the third one added above, so adding or reordering modes
        // means changing this index too. The entry is disabled rather than left out, which keeps
        // it visible along with its explanation.
        QStandardItem *automatic = model->item(2);
        automatic->setEnabled(false);
        automatic->setToolTip(tr("Installing is left to your system's package manager."));
    }
    rows->addRow(modeLabel, m_mode);
    // A build without a feed never checks: the tab says so rather than leaving the user to
    // wonder why "Check for Updates…" is grey.
    if (!m_updaterController || !m_updaterController->hasUpdateFeed()) {
        QLabel *noFeed = settingCaption(UpdaterController::noUpdateFeedText(), QStringLiteral("settings-updates-no-feed"));
        noFeed->setAccessibleName(tr("Update checks unavailable", "Accessible name of the note that this build has no update feed"));
        noFeed->setAccessibleDescription(noFeed->text());
        rows->addRow(noFeed);
    }
    form->addSectionWidget(box);

    // Filling an empty combo box already selects its first item. The handlers are connected only
    // after the stored values are shown, so neither step counts as a choice by the user.
    refresh();
    connect(m_channel, &QComboBox::currentIndexChanged, this, [this] {
        const auto channel = core::fromRawValue<core::UpdateChannel>(m_channel->currentData().toString());
        // Stops here when the text maps to no channel or the picker already agrees with the stored
        // value, so no needless edit is made.
        if (!channel || *channel == m_editor->mirrors().updateChannel)
            return;
        const core::UpdateChannel chosen = *channel;
        if (m_updaterController)
            m_updaterController->setChannel(chosen);
        m_editor->edit([chosen](SettingsMirrors &m) { m.updateChannel = chosen; });
    });
    connect(m_mode, &QComboBox::currentIndexChanged, this, [this] {
        const auto mode = automaticUpdateModeFromRawValue(m_mode->currentData().toString());
        // Unlike the channel, the mode has no place in the mirrors: without an updater there is
        // nothing to compare with or write to.
        if (!mode || !m_updaterController || *mode == m_updaterController->automaticUpdateMode())
            return;
        m_updaterController->setAutomaticUpdateModeValue(*mode);
        m_updaterController->setAutomaticUpdateMode(*mode);
    });
    connect(m_editor, &SettingsEditor::mirrorsChanged, this, &UpdatesTab::refresh);
    if (m_updaterController)
        connect(m_updaterController, &UpdaterController::automaticUpdateModeChanged, this, &UpdatesTab::refresh);
}

void UpdatesTab::refresh()
{
    // Both blockers last until the end of the function. Without them a stored automatic mode,
    // shown below as notify, would reach the mode handler as a new choice and be overwritten with
    // notify.
    const QSignalBlocker channel(m_channel);
    const QSignalBlocker mode(m_mode);
    m_channel->setCurrentIndex(m_channel->findData(core::rawValue(m_editor->mirrors().updateChannel)));
    m_mode->setEnabled(m_updaterController != nullptr);
    if (m_updaterController) {
        // A stored automatic mode is shown as what it does: notify.
        AutomaticUpdateMode shown = m_updaterController->automaticUpdateMode();
        if (shown == AutomaticUpdateMode::automatic)
            shown = AutomaticUpdateMode::notify;
        m_mode->setCurrentIndex(m_mode->findData(rawValue(shown)));
    }
}

} // namespace orvella
