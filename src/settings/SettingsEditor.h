#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/config/SpeechLanguage.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvella {

class SettingsAppState;

// The settings' editable copies of the configuration fields that the tabs edit.
struct SettingsMirrors
{
    QString selectedModel;
    core::TranscriptionLanguage language = core::TranscriptionLanguage::automatic();
    core::InterfaceLanguage interfaceLanguage = core::InterfaceLanguage::system;
    bool launchAtLogin = false;
    bool autoTranscribe = false;
    QStringList meetingAutoRecordApps;
    bool showNotifications = true;
    bool autoShowSpeakerIdentification = true;
    bool promptForSpeakerConsent = true;
    QSet<core::SpeechLanguage> expectedLanguages;
    bool captureMicrophone = true;
    bool captureSystemAudio = true;
    core::UpdateChannel updateChannel = core::UpdateChannel::stable;
    core::SpeechDetectionPreset speechDetectionPreset = core::SpeechDetectionPreset::standard;
    core::ResponsivenessPreset responsivenessPreset = core::ResponsivenessPreset::balanced;
    bool useAdvancedVAD = false;
    double vadThreshold = 0.01;
    double transcriptionInterval = 3.0;

    // The mirrors of a configuration; stored expected-language codes that name no language
    // are dropped.
    static SettingsMirrors read(const core::OrvellaConfiguration &configuration);
    // The stored form of the expected languages: their codes in ascending order.
    QStringList expectedLanguageCodes() const;
    // Writes into `target` the fields whose mirror differs from what `base` (the record the
    // mirrors were read from, with the editor's own saves since) holds.
    void writeChanged(const core::OrvellaConfiguration &base, core::OrvellaConfiguration &target) const;

    friend bool operator==(const SettingsMirrors &, const SettingsMirrors &) = default;
};

// The editing model of the settings: the mirrors, their saving and their reload. A change by
// the user (`edit` and the setters) is saved at once; only the fields that changed are
// written, onto the store's current record, so a writer elsewhere (the tray, an agent, the
// update channel) keeps what it stored. An outside change of the configuration reloads every
// mirror and runs no reaction of a change by the user, except that a speech language the
// selected model cannot transcribe still brings the recommended model. Main thread.
class SettingsEditor : public QObject
{
    Q_OBJECT
public:
    explicit SettingsEditor(SettingsAppState *appState, QObject *parent = nullptr);

    const SettingsMirrors &mirrors() const { return m_mirrors; }

    // Applies a change by the user to the mirrors and saves.
    void edit(const std::function<void(SettingsMirrors &)> &change);
    // The speech language: saved, then the selected model is replaced by the recommended one
    // when it cannot transcribe the new language (saved again).
    void setLanguage(const core::TranscriptionLanguage &language);
    // The interface language: another one than this process started with is applied for the
    // next launch and `interfaceLanguageNeedsRestart` asks to say so. Saved in every case.
    void setInterfaceLanguage(core::InterfaceLanguage language);
    // The speaker-consent switch: written by its own key path, only when the store holds
    // another value.
    void saveSpeakerConsentPrompt(bool value);

    // Writes the changed mirrors and persists.
    void saveSettings();
    // Writes fields that have no mirror (the Output tab's, one per action) onto the store's
    // current record and persists; a failure shows in the same notice as the mirrors' saves.
    void saveFields(const std::function<void(core::OrvellaConfiguration &)> &change);
    // Reads the application state's configuration into the mirrors.
    void reload();

    // Why the last save failed; none once a save was written.
    const std::optional<QString> &saveError() const { return m_saveError; }

Q_SIGNALS:
    // The mirrors were replaced (a reload, a model follow-up): views show them again without
    // treating the new values as the user's changes.
    void mirrorsChanged();
    void saveErrorChanged();
    void interfaceLanguageNeedsRestart();

private:
    void followLanguageWithModel();
    void setSaveError(const std::optional<QString> &error);

    SettingsAppState *m_appState;
    SettingsMirrors m_mirrors;
    // What the store holds of the mirrored fields as far as this editor knows: the record the
    // mirrors were read from, with this editor's saves applied.
    core::OrvellaConfiguration m_base;
    std::optional<QString> m_saveError;
};

} // namespace orvella
