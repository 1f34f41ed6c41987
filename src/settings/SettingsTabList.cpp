/*
 * Shows the categories as a list whose current row follows the application state's selected tab. A
 * row the user picks goes to the state through its stored raw value. A change of the state comes
 * back through select, which moves the row silently, so the two directions do not feed each other.
 */
#include "settings/SettingsTabList.h"

#include "platform/SymbolImage.h"
#include "settings/SettingsAppState.h"

#include <QSignalBlocker>

namespace orvella {

SettingsTabList::SettingsTabList(SettingsAppState *appState, QWidget *parent)
    : QListWidget(parent)
    , m_appState(appState)
{
    setObjectName(QStringLiteral("settingsCategories"));
    setAccessibleName(tr("Settings categories", "VoiceOver label for settings sidebar"));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(16, 16));
    const QColor iconColor = palette().color(QPalette::Highlight);
    for (SettingsTab tab : visibleSettingsTabs()) {
        auto *item = new QListWidgetItem(symbolIcon(settingsTabSymbol(tab), iconColor), settingsTabDisplayName(tab), this);
        // The row carries the raw value because its position is no key: Privacy is row 1 here but
        // seventh in the enum.
        item->setData(Qt::UserRole, settingsTabRawValue(tab));
        item->setData(Qt::AccessibleTextRole, settingsTabDisplayName(tab));
        item->setData(Qt::AccessibleDescriptionRole,
                      tr("Shows settings for this category", "VoiceOver hint for settings tab navigation items"));
    }
    select(m_appState->selectedSettingsTab());
    connect(this, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (!item)
            return;
        if (const auto tab = settingsTabFromRawValue(item->data(Qt::UserRole).toString()))
            m_appState->setSelectedSettingsTab(*tab);
    });
    connect(m_appState, &SettingsAppState::selectedSettingsTabChanged, this, &SettingsTabList::select);
}

void SettingsTabList::select(SettingsTab tab)
{
    for (int row = 0; row < count(); ++row) {
        if (item(row)->data(Qt::UserRole).toString() == settingsTabRawValue(tab)) {
            // Without this, setCurrentRow would emit currentItemChanged and write the tab back to
            // the state it came from.
            const QSignalBlocker quiet(this);
            setCurrentRow(row);
            return;
        }
    }
}

} // namespace orvella
