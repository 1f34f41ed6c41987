/*
 * Shows one settings tab at a time, chosen by the application state's selected category, with a
 * warning strip on top while the editor reports a save error. Tabs are thrown away on each switch,
 * but the editor lives as long as the view, so one tab's edits are still there for the next.
 * Signals from the state rebuild the tab; the editor's saveErrorChanged refreshes the strip alone.
 */
#include "settings/SettingsView.h"

#include "menubar/UpdaterController.h"
#include "settings/GeneralTab.h"
#include "settings/SettingsAppState.h"
#include "settings/SettingsEditor.h"
#include "settings/ShortcutsTab.h"
#include "settings/SourcesTab.h"
#include "settings/TranscriptionTab.h"
#include "settings/UpdatesTab.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orvella {

SettingsView::SettingsView(SettingsAppState *appState, UpdaterController *updaterController, TabFactories tabs,
                           QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
    , m_updaterController(updaterController)
    , m_tabs(std::move(tabs))
    , m_editor(new SettingsEditor(appState, this))
{
    setObjectName(QStringLiteral("settingsView"));
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_saveFailure = new QLabel(this);
    m_saveFailure->setObjectName(QStringLiteral("settingsSaveFailure"));
    m_saveFailure->setTextFormat(Qt::PlainText);
    m_saveFailure->setWordWrap(true);
    m_saveFailure->setMargin(10);
    m_saveFailure->setStyleSheet(QStringLiteral("#settingsSaveFailure { background-color: rgba(255, 149, 0, 40); }"));
    m_layout->addWidget(m_saveFailure);
    refreshSaveFailure();

    // Needs the layout and the editor to exist: showTab adds the tab to the one, and tabs such as
    // General are built on the other.
    showTab(m_appState->selectedSettingsTab());
    connect(m_appState, &SettingsAppState::selectedSettingsTabChanged, this, &SettingsView::showTab);
    connect(m_editor, &SettingsEditor::saveErrorChanged, this, &SettingsView::refreshSaveFailure);
    // The older-library notice decides where its section stands: the General tab is made again.
    connect(m_appState, &SettingsAppState::legacyStorageNoticeChanged, this, [this] {
        // Another tab needs no rebuild, since General is made afresh the next time it is selected.
        if (m_appState->selectedSettingsTab() == SettingsTab::General)
            showTab(SettingsTab::General);
    });
}

// The tabs built here get no parent; showTab sets it, and another caller has to take ownership
// itself. An unset factory leads to the placeholder, but one that is set has to return a widget,
// since showTab uses the result unchecked.
QWidget *SettingsView::settingsContent(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::General:
        return new GeneralTab(m_editor, m_appState);
    case SettingsTab::Audio:
        return new SourcesTab(m_editor);
    case SettingsTab::Transcription:
        return new TranscriptionTab(m_editor);
    case SettingsTab::Output:
        return m_tabs.output ? m_tabs.output(*m_editor) : placeholder(tab);
    case SettingsTab::Models:
        return m_tabs.models ? m_tabs.models(*m_editor) : placeholder(tab);
    case SettingsTab::Shortcuts:
        return new ShortcutsTab(m_appState->keyboardShortcuts(), m_appState->globalShortcutNames());
    case SettingsTab::Privacy:
        return m_tabs.privacy ? m_tabs.privacy() : placeholder(tab);
    case SettingsTab::Updates:
        return new UpdatesTab(m_editor, m_updaterController);
    }
    return placeholder(tab);
}

void SettingsView::showTab(SettingsTab tab)
{
    // Each category's tab is made when it is shown; the editor and its mirrors stay.
    if (m_tab) {
        // deleteLater keeps the old tab alive until control returns to the event loop, so a
        // handler of that tab which caused the switch can still finish. Taking it out of the
        // layout and hiding it stops it from sharing the space with the new tab until then.
        m_layout->removeWidget(m_tab);
        m_tab->deleteLater();
        m_tab->hide();
    }
    m_tab = settingsContent(tab);
    m_tab->setParent(this);
    m_layout->addWidget(m_tab, 1);
    m_tab->show();
}

void SettingsView::refreshSaveFailure()
{
    const std::optional<QString> &error = m_editor->saveError();
    // The reason is put in whole; it is never read as a format.
    const QString text = error ? tr("Settings could not be saved: %1. They apply until Orvella quits.")
                                     .replace(QLatin1String("%1"), *error)
                               : QString();
    // Without an error the text is empty and the label hidden, so it takes no space in the layout.
    m_saveFailure->setText(text);
    m_saveFailure->setAccessibleName(text);
    m_saveFailure->setVisible(error.has_value());
}

QWidget *SettingsView::placeholder(SettingsTab tab)
{
    auto *page = new QWidget;
    // Uses the raw value, so the name is the same in every language; the text below uses the shown
    // name, for example "AI Apps" for settings-tab-Privacy.
    page->setObjectName(QStringLiteral("settings-tab-") + settingsTabRawValue(tab));
    auto *layout = new QVBoxLayout(page);
    auto *label = new QLabel(page);
    label->setObjectName(QStringLiteral("settingsPlaceholder"));
    label->setTextFormat(Qt::PlainText);
    const QString text = tr("The %1 settings are not available in this version yet.")
                             .replace(QLatin1String("%1"), settingsTabDisplayName(tab));
    label->setText(text);
    label->setAccessibleName(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    return page;
}

} // namespace orvella
