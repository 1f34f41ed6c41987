#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace orvella {

class ExpectedLanguagesSheet;
class SettingsAppState;
class SettingsEditor;

// The meeting-app list with `identifier` armed (appended when missing) or disarmed (every
// copy removed); other identifiers keep their order.
QStringList withMeetingAppArmed(QStringList apps, const QString &identifier, bool armed);

// The General category: languages, notifications, login, auto-capture, meeting apps,
// speaker options and the older libraries.
class GeneralTab : public QWidget
{
    Q_OBJECT
public:
    GeneralTab(SettingsEditor *editor, SettingsAppState *appState, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void refreshLoginItem();
    void showLanguageChangeAlert();
    void showLanguagePicker();

    SettingsEditor *m_editor;
    SettingsAppState *m_appState;
    QComboBox *m_interfaceLanguage;
    QComboBox *m_speechLanguage;
    QWidget *m_expectedLanguagesRow;
    QPushButton *m_expectedLanguages;
    QCheckBox *m_showNotifications;
    QToolButton *m_notificationSettings;
    QCheckBox *m_launchAtLogin;
    QLabel *m_loginItemRefusal;
    QCheckBox *m_autoTranscribe;
    QCheckBox *m_zoom;
    QCheckBox *m_teams;
    QCheckBox *m_autoShowSpeakerIdentification;
    QLabel *m_retentionRequired;
    QCheckBox *m_promptForSpeakerConsent;
    QPointer<ExpectedLanguagesSheet> m_sheet;
};

} // namespace orvella
