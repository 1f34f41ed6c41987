/*
 * Builds the General page of the settings and keeps its controls in step with two sources: the
 * editor's mirrors, which hold the values being edited, and the application state, which supplies
 * the configuration, the login item and the legacy archive notice. User input goes from a
 * control's signal to the editor, and mirrorsChanged brings the result back through refresh().
 * Controls are set with their signals blocked, so showing a value does not save it. The login
 * switch differs from the rest: it shows the desktop's answer where there is one, and the saved
 * setting is brought into line each time the tab is shown.
 */
#include "settings/GeneralTab.h"

#include "core/config/ConfigurationManager.h"
#include "platform/SymbolImage.h"
#include "settings/ExpectedLanguagesSheet.h"
#include "settings/LegacyArchiveSettingsSection.h"
#include "settings/SettingsAppState.h"
#include "settings/SettingsEditor.h"
#include "settings/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

// These are the identifiers stored in meetingAutoRecordApps, so changing one would make an already
// saved choice appear switched off.
const QString kZoom = QStringLiteral("zoom");
const QString kTeams = QStringLiteral("teams");

} // namespace

// Works on its own copy and returns it; identifiers other than the given one keep their place.
// Arming "teams" in ["zoom"] gives ["zoom", "teams"], and arming it again changes nothing.
// Disarming removes every occurrence, so a list that held duplicates ends up without the app too.
QStringList withMeetingAppArmed(QStringList apps, const QString &identifier, bool armed)
{
    if (armed) {
        if (!apps.contains(identifier))
            apps.append(identifier);
    } else {
        apps.removeAll(identifier);
    }
    return apps;
}

GeneralTab::GeneralTab(SettingsEditor *editor, SettingsAppState *appState, QWidget *parent)
    : QWidget(parent)
    , m_editor(editor)
    , m_appState(appState)
{
    setObjectName(QStringLiteral("settings-tab-General"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *form = new SettingsForm(QStringLiteral("settings-general-form"), this);
    layout->addWidget(form);

    // "Older Libraries" comes first while there is a notice, last otherwise: the export also
    // serves folders the user picks.
    const std::optional<QString> notice = m_appState->legacyStorageNotice();
    // The notice is read once, here, and the same value is tested again at the end of the form.
    // Exactly one section is therefore added, and its place stays fixed for the life of the tab.
    if (notice)
        form->addSectionWidget(new LegacyArchiveSettingsSection(m_appState->legacyArchiveExport(), notice));

    // Language.
    QVBoxLayout *language = form->addSection(tr("Language"), QStringLiteral("settings-language"));
    auto *languageRows = new QFormLayout;
    const QString interfaceLabel = tr("Interface Language");
    m_interfaceLanguage = new QComboBox;
    m_interfaceLanguage->setObjectName(QStringLiteral("interfaceLanguagePicker"));
    m_interfaceLanguage->setAccessibleName(interfaceLabel);
    // The raw value travels as item data, so selecting and reading a choice depends neither on its
    // translated name nor on its position.
    for (core::InterfaceLanguage choice : core::allCases<core::InterfaceLanguage>())
        m_interfaceLanguage->addItem(core::displayName(choice), core::rawValue(choice));
    languageRows->addRow(interfaceLabel, m_interfaceLanguage);
    const QString speechLabel = tr("Speech Language");
    // Left empty here; refresh() fills it, because its choices depend on the stored language.
    m_speechLanguage = new QComboBox;
    m_speechLanguage->setObjectName(QStringLiteral("speechLanguagePicker"));
    m_speechLanguage->setAccessibleName(speechLabel);
    m_speechLanguage->setToolTip(
        tr("Auto is recommended. English Only uses specialized English models for lower-powered systems."));
    languageRows->addRow(speechLabel, m_speechLanguage);
    // The label and the button share one container widget, so refresh() can hide the whole row
    // with a single call.
    m_expectedLanguagesRow = new QWidget;
    m_expectedLanguagesRow->setObjectName(QStringLiteral("expectedLanguagesRow"));
    m_expectedLanguagesRow->setToolTip(tr("Select languages you expect to hear. Improves accuracy for multilingual content."));
    auto *expectedLayout = new QHBoxLayout(m_expectedLanguagesRow);
    expectedLayout->setContentsMargins(0, 0, 0, 0);
    auto *expectedTitle = new QLabel(tr("Expected Languages"));
    m_expectedLanguages = new QPushButton;
    m_expectedLanguages->setObjectName(QStringLiteral("expectedLanguagesButton"));
    m_expectedLanguages->setFlat(true);
    m_expectedLanguages->setIcon(symbolIcon(QStringLiteral("chevron.up.chevron.down"), secondaryLabelColor(palette()), 10));
    m_expectedLanguages->setLayoutDirection(Qt::RightToLeft); // the chevron after the text
    expectedLayout->addWidget(expectedTitle);
    expectedLayout->addStretch(1);
    expectedLayout->addWidget(m_expectedLanguages);
    language->addLayout(languageRows);
    language->addWidget(m_expectedLanguagesRow);

    // Notifications, login, auto-capture.
    QVBoxLayout *startup = form->addSection(QString(), QStringLiteral("settings-startup"), tr("Notifications and startup"));
    auto *notificationsRow = new QHBoxLayout;
    m_showNotifications = settingSwitch(tr("Show notifications"), QStringLiteral("showNotificationsSwitch"));
    m_notificationSettings = new QToolButton;
    m_notificationSettings->setObjectName(QStringLiteral("openNotificationSettings"));
    m_notificationSettings->setAutoRaise(true);
    m_notificationSettings->setIcon(symbolIcon(QStringLiteral("gear"), palette().color(QPalette::ButtonText)));
    m_notificationSettings->setAccessibleName(tr("Open Notification Settings"));
    m_notificationSettings->setToolTip(tr("Open System Notification Settings"));
    // Only where the desktop's own notification settings exist.
    m_notificationSettings->setVisible(m_appState->canOpenNotificationSettings());
    notificationsRow->addWidget(m_showNotifications);
    notificationsRow->addWidget(m_notificationSettings);
    notificationsRow->addStretch(1);
    startup->addLayout(notificationsRow);
    startup->addWidget(settingCaption(tr("Shows a notification when recording starts, stops, or needs attention."),
                                      QStringLiteral("showNotificationsCaption")));
    m_launchAtLogin = settingSwitch(tr("Launch at Login"), QStringLiteral("launchAtLoginSwitch"));
    startup->addWidget(m_launchAtLogin);
    // Starts without text; refreshLoginItem() fills and shows it only while there is a refusal to
    // report.
    m_loginItemRefusal = settingCaption(QString(), QStringLiteral("launchAtLoginRefusal"));
    startup->addWidget(m_loginItemRefusal);
    m_autoTranscribe = settingSwitch(tr("Auto-capture on Launch"), QStringLiteral("autoTranscribeSwitch"));
    startup->addWidget(m_autoTranscribe);
    startup->addWidget(settingCaption(tr("Starts recording and transcribing as soon as Orvella opens."),
                                      QStringLiteral("autoTranscribeCaption")));

    // Meetings.
    QVBoxLayout *meetings = form->addSection(tr("Meetings"), QStringLiteral("settings-meetings"));
    meetings->addWidget(settingCaption(tr("Starts and stops recording when a selected native app is in a call."),
                                       QStringLiteral("meetingsCaption")));
    // The product names are not passed through tr(), so they read the same in every interface
    // language.
    m_zoom = settingSwitch(QStringLiteral("Zoom"), QStringLiteral("meetingSwitch_zoom"));
    m_teams = settingSwitch(QStringLiteral("Microsoft Teams"), QStringLiteral("meetingSwitch_teams"));
    meetings->addWidget(m_zoom);
    meetings->addWidget(m_teams);

    // Speakers.
    QVBoxLayout *speakers = form->addSection(tr("Speakers"), QStringLiteral("settings-speakers"));
    m_autoShowSpeakerIdentification =
        settingSwitch(tr("Auto-show speaker identification"), QStringLiteral("autoShowSpeakerIdentificationSwitch"));
    speakers->addWidget(m_autoShowSpeakerIdentification);
    speakers->addWidget(settingCaption(tr("Opens speaker identification as soon as a recording ends. When off, the session "
                                          "waits in your library until you open it."),
                                       QStringLiteral("autoShowSpeakerIdentificationCaption")));
    // Explains why the switch above is disabled; refresh() shows it only while audio is not
    // retained.
    m_retentionRequired = settingCaption(tr("Audio retention is required for this option."),
                                         QStringLiteral("speakerIdentificationRequiresRetention"));
    speakers->addWidget(m_retentionRequired);
    m_promptForSpeakerConsent =
        settingSwitch(tr("Prompt for speaker consent"), QStringLiteral("promptForSpeakerConsentSwitch"));
    speakers->addWidget(m_promptForSpeakerConsent);
    speakers->addWidget(settingCaption(tr("Asks for confirmation before saving a new speaker's voice profile. Without one, "
                                          "they appear as \"Unknown\" in transcripts."),
                                       QStringLiteral("promptForSpeakerConsentCaption")));

    if (!notice)
        form->addSectionWidget(new LegacyArchiveSettingsSection(m_appState->legacyArchiveExport(), std::nullopt));

    // Runs before the handlers are connected. Filling the interface language box has already
    // selected its first item, and with the handler in place that would have been saved as a
    // choice of the user.
    refresh();

    connect(m_interfaceLanguage, &QComboBox::currentIndexChanged, this, [this] {
        // The item data is checked on its way back to a language; a value that is none of the
        // known ones leaves the setting alone.
        const auto choice = core::interfaceLanguageFromRawValue(m_interfaceLanguage->currentData().toInt());
        if (!choice)
            return;
        // Goes through its own editor call rather than edit(). If the editor then signals that a
        // restart is needed, the alert connected below appears.
        m_editor->setInterfaceLanguage(*choice);
    });
    connect(m_editor, &SettingsEditor::interfaceLanguageNeedsRestart, this, &GeneralTab::showLanguageChangeAlert);
    // The refresh afterwards shows or hides the expected languages row, which depends on whether
    // the new choice is automatic. It also refills this very box; the blocker in refresh() keeps
    // that from entering this handler again.
    connect(m_speechLanguage, &QComboBox::currentIndexChanged, this, [this] {
        m_editor->setLanguage(core::TranscriptionLanguage(m_speechLanguage->currentData().toString()));
        refresh();
    });
    connect(m_expectedLanguages, &QPushButton::clicked, this, &GeneralTab::showLanguagePicker);
    connect(m_showNotifications, &QCheckBox::toggled, this,
            [this](bool on) { m_editor->edit([on](SettingsMirrors &m) { m.showNotifications = on; }); });
    connect(m_notificationSettings, &QToolButton::clicked, this, [this] { m_appState->openNotificationSettings(); });
    // The application changes the login item as the saved setting says; the switch then shows
    // what the desktop answers.
    connect(m_launchAtLogin, &QCheckBox::toggled, this,
            [this](bool on) { m_editor->edit([on](SettingsMirrors &m) { m.launchAtLogin = on; }); });
    connect(m_autoTranscribe, &QCheckBox::toggled, this,
            [this](bool on) { m_editor->edit([on](SettingsMirrors &m) { m.autoTranscribe = on; }); });
    for (auto [box, identifier] : {std::pair{m_zoom, kZoom}, std::pair{m_teams, kTeams}}) {
        // The handler runs long after the loop has ended, so it captures its own copy of the
        // identifier.
        const QString app = identifier;
        connect(box, &QCheckBox::toggled, this, [this, app](bool on) {
            // Starts from the list as it is at the moment of the toggle, not from the state of the
            // two switches, so the other app and identifiers that have no switch here are kept.
            m_editor->edit([&](SettingsMirrors &m) { m.meetingAutoRecordApps = withMeetingAppArmed(m.meetingAutoRecordApps, app, on); });
        });
    }
    connect(m_autoShowSpeakerIdentification, &QCheckBox::toggled, this,
            [this](bool on) { m_editor->edit([on](SettingsMirrors &m) { m.autoShowSpeakerIdentification = on; }); });
    // The consent prompt is saved through a separate editor call, unlike the plain switches, and
    // can be locked by management; refresh() then disables the switch.
    connect(m_promptForSpeakerConsent, &QCheckBox::toggled, this, [this](bool on) { m_editor->saveSpeakerConsentPrompt(on); });

    connect(m_editor, &SettingsEditor::mirrorsChanged, this, &GeneralTab::refresh);
    // The audio-retention switch and the managed consent follow the configuration.
    connect(m_appState, &SettingsAppState::configurationChanged, this, &GeneralTab::refresh);
    // A change of the login item touches only its own row, so the other controls are not set
    // again.
    connect(m_appState, &SettingsAppState::loginItemChanged, this, &GeneralTab::refreshLoginItem);
}

// Sets every control from the mirrors and the configuration and writes nothing back. It may
// therefore be called at any time, also from within a control's own handler.
void GeneralTab::refresh()
{
    const SettingsMirrors &mirrors = m_editor->mirrors();
    // Setting a value or refilling a box emits the same signals as the user's input, and without
    // the blockers it would be written back as an edit. The login switch is missing here because
    // refreshLoginItem() blocks it itself.
    const QSignalBlocker b1(m_interfaceLanguage), b2(m_speechLanguage), b3(m_showNotifications), b4(m_autoTranscribe),
        b5(m_zoom), b6(m_teams), b7(m_autoShowSpeakerIdentification), b8(m_promptForSpeakerConsent);

    // findData() returns -1 for a value that is not offered, which leaves the box without a
    // selection instead of showing a wrong language.
    m_interfaceLanguage->setCurrentIndex(m_interfaceLanguage->findData(core::rawValue(mirrors.interfaceLanguage)));

    // The offered choices, and a code stored by another writer shown as its language.
    QList<core::TranscriptionLanguage> choices = core::TranscriptionLanguage::allCases();
    // Without this a stored language outside the usual choices would find no item below and the
    // box would look empty.
    if (!choices.contains(mirrors.language))
        choices.append(mirrors.language);
    // The box is refilled each time because the extra item depends on the stored value: once the
    // user picks a regular choice, the foreign one disappears with the next refresh.
    m_speechLanguage->clear();
    for (const core::TranscriptionLanguage &choice : choices)
        m_speechLanguage->addItem(choice.displayName(), choice.rawValue());
    m_speechLanguage->setCurrentIndex(m_speechLanguage->findData(mirrors.language.rawValue()));
    const QString expectedLabel = expectedLanguagesLabel(mirrors.expectedLanguages);
    m_expectedLanguages->setText(expectedLabel);
    m_expectedLanguages->setAccessibleName(tr("Expected Languages") + QStringLiteral(": ") + expectedLabel);
    // Expected languages count only while the speech language is automatic. The row is merely
    // hidden, so the selection is still there on return to automatic.
    m_expectedLanguagesRow->setVisible(mirrors.language.isAutomatic());

    m_showNotifications->setChecked(mirrors.showNotifications);
    m_autoTranscribe->setChecked(mirrors.autoTranscribe);
    m_zoom->setChecked(mirrors.meetingAutoRecordApps.contains(kZoom));
    m_teams->setChecked(mirrors.meetingAutoRecordApps.contains(kTeams));

    const core::OrvellaConfiguration configuration = m_appState->configuration();
    const bool identificationAvailable = configuration.retainAudio;
    // The switch keeps showing the stored choice even while it is disabled. Turning audio
    // retention off and on again thus brings the earlier choice back without a new edit.
    m_autoShowSpeakerIdentification->setChecked(mirrors.autoShowSpeakerIdentification);
    m_autoShowSpeakerIdentification->setEnabled(identificationAvailable);
    m_retentionRequired->setVisible(!identificationAvailable);
    const bool consentEditable = m_appState->configurationStore().isSpeakerConsentPromptControlEnabled();
    m_promptForSpeakerConsent->setChecked(mirrors.promptForSpeakerConsent);
    m_promptForSpeakerConsent->setEnabled(consentEditable);
    // The tooltip is emptied again when the control becomes editable, or the note about management
    // would stay behind.
    m_promptForSpeakerConsent->setToolTip(consentEditable ? QString() : tr("Managed by your organization"));
    refreshLoginItem();
}

void GeneralTab::refreshLoginItem()
{
    // The value shown may come from the desktop rather than from the user. Unblocked, a difference
    // would emit toggled and be saved as if the switch had been clicked.
    const QSignalBlocker quiet(m_launchAtLogin);
    // What the desktop will do at login; the saved setting where the application manages no
    // login item.
    m_launchAtLogin->setChecked(m_appState->isLoginItemEnabled().value_or(m_editor->mirrors().launchAtLogin));
    const std::optional<QString> refusal = m_appState->loginItemRefusal();
    // With no refusal the text and the accessible name are cleared as well as hidden, so an old
    // reason does not linger in the label.
    m_loginItemRefusal->setText(refusal.value_or(QString()));
    m_loginItemRefusal->setAccessibleName(refusal.value_or(QString()));
    m_loginItemRefusal->setVisible(refusal.has_value());
}

void GeneralTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The setting follows what the desktop does at login.
    const std::optional<bool> enabled = m_appState->isLoginItemEnabled();
    // Writes only on a real difference, so merely opening the tab saves nothing. If the desktop
    // answers false while the setting is true, the setting becomes false. No answer means the
    // application manages no login item, and the setting stays as it is.
    if (enabled && *enabled != m_editor->mirrors().launchAtLogin) {
        const bool system = *enabled;
        m_editor->edit([system](SettingsMirrors &m) { m.launchAtLogin = system; });
    }
    // Needed even when nothing was edited, since the desktop's answer may have changed while the
    // tab was hidden.
    refreshLoginItem();
}

void GeneralTab::showLanguageChangeAlert()
{
    auto *alert = new QMessageBox(QMessageBox::Information, tr("Language Changed"),
                                  tr("Quit and reopen Orvella to apply the new language."), QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("languageChangedAlert"));
    alert->setAccessibleName(tr("Language Changed"));
    alert->setTextFormat(Qt::PlainText);
    // open() returns at once, so the alert has to live on the heap after this method ends; this
    // attribute deletes it when the user closes it.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void GeneralTab::showLanguagePicker()
{
    // Allows one sheet at a time: a second click brings the open one to the front. The sheet
    // deletes itself on closing, so this test relies on m_sheet reading null from then on.
    if (m_sheet) {
        m_sheet->raise();
        return;
    }
    m_sheet = new ExpectedLanguagesSheet(m_editor, this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet->setWindowModality(Qt::WindowModal);
    // finished is emitted however the sheet is closed, so the button's label is brought up to date
    // both after "Done" and after Escape.
    connect(m_sheet, &ExpectedLanguagesSheet::finished, this, &GeneralTab::refresh);
    m_sheet->open();
}

} // namespace orvella
