/*
 * Holds the settings' working copy of the configuration and saves it as a set of differences. A
 * change by the user goes into the mirrors; `saveSettings` then compares them with `m_base` and
 * writes the differing fields onto the store's current record, after which the base takes the same
 * fields. Save results come back as queued signals that set or clear the notice. An outside change
 * enters through `reload`, which replaces the base and the mirrors together: a base left behind
 * would make old values look like edits by the user.
 */
#include "settings/SettingsEditor.h"

#include "core/config/ConfigurationManager.h"
#include "core/models/Device.h"
#include "core/models/WhisperModel.h"
#include "platform/Logger.h"
#include "settings/SettingsAppState.h"

#include <QTextStream>

#include <algorithm>

namespace orvella {

namespace {

const Logger &settingsLogger()
{
    static const Logger logger(QStringLiteral("SettingsView"));
    return logger;
}

} // namespace

// Codes that name no language are left out of the set, so a stored list of one known and one
// unknown code gives a set of one. `expectedLanguageCodes` then no longer equals the stored list,
// and the next `saveSettings`, whatever caused it, rewrites it.
SettingsMirrors SettingsMirrors::read(const core::OrvellaConfiguration &configuration)
{
    const core::GeneralConfig &general = configuration.general;
    SettingsMirrors mirrors;
    mirrors.selectedModel = general.selectedModel;
    mirrors.language = core::TranscriptionLanguage(general.language);
    mirrors.interfaceLanguage = general.interfaceLanguage;
    mirrors.launchAtLogin = general.launchAtLogin;
    mirrors.autoTranscribe = general.autoTranscribe;
    mirrors.meetingAutoRecordApps = general.meetingAutoRecordApps;
    mirrors.showNotifications = general.showNotifications;
    mirrors.autoShowSpeakerIdentification = general.autoShowSpeakerIdentification;
    mirrors.promptForSpeakerConsent = general.promptForSpeakerConsent;
    for (const QString &code : general.expectedLanguages) {
        if (const auto language = core::SpeechLanguage::fromRawValue(code))
            mirrors.expectedLanguages.insert(*language);
    }
    mirrors.captureMicrophone = configuration.captureMicrophone;
    mirrors.captureSystemAudio = configuration.captureSystemAudio;
    mirrors.updateChannel = configuration.updates.channel;
    mirrors.speechDetectionPreset = configuration.speechDetectionPreset;
    mirrors.responsivenessPreset = configuration.responsivenessPreset;
    mirrors.useAdvancedVAD = configuration.useAdvancedVAD;
    mirrors.vadThreshold = configuration.vadThreshold;
    mirrors.transcriptionInterval = configuration.transcriptionInterval;
    return mirrors;
}

// A QSet iterates in no fixed order. Without the sort, two equal sets could give different lists,
// and `writeChanged` would take an untouched field for an edited one.
QStringList SettingsMirrors::expectedLanguageCodes() const
{
    QStringList codes;
    for (const core::SpeechLanguage &language : expectedLanguages)
        codes.append(language.rawValue());
    std::sort(codes.begin(), codes.end());
    return codes;
}

void SettingsMirrors::writeChanged(const core::OrvellaConfiguration &base, core::OrvellaConfiguration &target) const
{
    // The comparison is exact for the doubles too, which works because an untouched mirror is a
    // plain copy of the base's value.
    const auto write = [](const auto &mirror, const auto &baseValue, auto &targetValue) {
        if (mirror != baseValue)
            targetValue = mirror;
    };
    const core::GeneralConfig &from = base.general;
    core::GeneralConfig &to = target.general;
    write(selectedModel, from.selectedModel, to.selectedModel);
    write(language.rawValue(), from.language, to.language);
    write(interfaceLanguage, from.interfaceLanguage, to.interfaceLanguage);
    write(launchAtLogin, from.launchAtLogin, to.launchAtLogin);
    write(autoTranscribe, from.autoTranscribe, to.autoTranscribe);
    write(meetingAutoRecordApps, from.meetingAutoRecordApps, to.meetingAutoRecordApps);
    write(showNotifications, from.showNotifications, to.showNotifications);
    write(autoShowSpeakerIdentification, from.autoShowSpeakerIdentification, to.autoShowSpeakerIdentification);
    write(promptForSpeakerConsent, from.promptForSpeakerConsent, to.promptForSpeakerConsent);
    // The stored list is rewritten in ascending order, without codes that name no language.
    write(expectedLanguageCodes(), from.expectedLanguages, to.expectedLanguages);
    write(captureMicrophone, base.captureMicrophone, target.captureMicrophone);
    write(captureSystemAudio, base.captureSystemAudio, target.captureSystemAudio);
    write(updateChannel, base.updates.channel, target.updates.channel);
    write(speechDetectionPreset, base.speechDetectionPreset, target.speechDetectionPreset);
    write(responsivenessPreset, base.responsivenessPreset, target.responsivenessPreset);
    write(useAdvancedVAD, base.useAdvancedVAD, target.useAdvancedVAD);
    write(vadThreshold, base.vadThreshold, target.vadThreshold);
    write(transcriptionInterval, base.transcriptionInterval, target.transcriptionInterval);
}

SettingsEditor::SettingsEditor(SettingsAppState *appState, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
{
    // Base and mirrors start from the same snapshot, so apart from the list of expected languages
    // no field counts as changed until an edit.
    m_base = m_appState->configuration();
    m_mirrors = SettingsMirrors::read(m_base);
    core::ConfigurationManager *store = &m_appState->configurationStore();
    // The store reports its writes on its writer thread; the notice follows on this one.
    connect(store, &core::ConfigurationManager::saveFailed, this,
            [this](const QString &reason) { setSaveError(reason); }, Qt::QueuedConnection);
    connect(store, &core::ConfigurationManager::saveSucceeded, this, [this] { setSaveError(std::nullopt); },
            Qt::QueuedConnection);
    connect(m_appState, &SettingsAppState::configurationChanged, this, &SettingsEditor::reload);
    // The mirror now differs from the base, which is how the next `saveSettings` picks the model
    // up. A `reload` that comes first puts the stored model back.
    connect(m_appState, &SettingsAppState::modelDownloadPrepared, this, [this](const QString &model) {
        // Written by the next save, not for this.
        if (m_mirrors.selectedModel == model)
            return;
        m_mirrors.selectedModel = model;
        emit mirrorsChanged();
    });
}

// The change runs on a copy, so one that ends with the same values causes no save.
// `mirrorsChanged` is not emitted here.
void SettingsEditor::edit(const std::function<void(SettingsMirrors &)> &change)
{
    SettingsMirrors changed = m_mirrors;
    change(changed);
    if (changed == m_mirrors)
        return;
    m_mirrors = std::move(changed);
    saveSettings();
}

// The language is saved before the model is looked at, so it is written even when the model stays.
void SettingsEditor::setLanguage(const core::TranscriptionLanguage &language)
{
    if (m_mirrors.language == language)
        return;
    m_mirrors.language = language;
    saveSettings();
    followLanguageWithModel();
}

// Ends without a save in two cases: the model is among those filtered for the language, or the
// recommended model is the selected one already. The second keeps a recommendation outside the
// filtered list from being saved again at each call.
void SettingsEditor::followLanguageWithModel()
{
    const QString code = m_mirrors.language.rawValue();
    if (core::WhisperModel::filtered(code).contains(core::WhisperModel(m_mirrors.selectedModel)))
        return;
    const core::WhisperModel recommended =
        core::WhisperModel::recommended(core::Device::chipName(), core::Device::physicalMemoryGB(), code);
    if (recommended.identifier() == m_mirrors.selectedModel)
        return;
    m_mirrors.selectedModel = recommended.identifier();
    emit mirrorsChanged();
    saveSettings();
}

void SettingsEditor::setInterfaceLanguage(core::InterfaceLanguage language)
{
    if (m_mirrors.interfaceLanguage == language)
        return;
    m_mirrors.interfaceLanguage = language;
    if (language != m_appState->appliedInterfaceLanguage()) {
        m_appState->applyInterfaceLanguage(language);
        emit interfaceLanguageNeedsRestart();
    }
    saveSettings();
}

// The comparison is with the store and not with the mirror, so a mirror that already holds the
// value does not stop a needed write.
void SettingsEditor::saveSpeakerConsentPrompt(bool value)
{
    m_mirrors.promptForSpeakerConsent = value;
    core::ConfigurationManager &store = m_appState->configurationStore();
    if (store.configuration().general.promptForSpeakerConsent == value)
        return;
    try {
        store.setValue(value, QStringLiteral("general.promptForSpeakerConsent"));
        // Reached only when `setValue` did not throw. After a refused value the base keeps the old
        // one, the mirror still differs, and the next `saveSettings` tries the field again.
        m_base.general.promptForSpeakerConsent = value;
        store.saveConfiguration();
    } catch (const core::ConfigurationError &error) {
        QTextStream(stdout) << "Failed to save speaker consent setting: " << error.localizedDescription() << Qt::endl;
        setSaveError(error.localizedDescription());
    }
}

void SettingsEditor::saveSettings()
{
    core::ConfigurationManager &store = m_appState->configurationStore();
    // Copies, so that both calls of `writeChanged` below compare the same two records even if a
    // reload replaces the members in between.
    const SettingsMirrors mirrors = m_mirrors;
    const core::OrvellaConfiguration base = m_base;
    store.updateFields([&](core::OrvellaConfiguration &current) { mirrors.writeChanged(base, current); });
    // The base follows the store's record, not the outcome of persisting it: it advances even when
    // `saveConfiguration` throws below, and a later save does not count these fields as changed
    // again.
    mirrors.writeChanged(base, m_base);
    try {
        store.saveConfiguration();
    } catch (const core::ConfigurationError &error) {
        setSaveError(error.localizedDescription()); // logged there
    }
}

// Leaves `m_base` and the mirrors alone. A mirrored field changed through here would stay outdated
// in both until the next `reload`.
void SettingsEditor::saveFields(const std::function<void(core::OrvellaConfiguration &)> &change)
{
    core::ConfigurationManager &store = m_appState->configurationStore();
    store.updateFields(change);
    try {
        store.saveConfiguration();
    } catch (const core::ConfigurationError &error) {
        setSaveError(error.localizedDescription());
    }
}

void SettingsEditor::reload()
{
    const core::OrvellaConfiguration configuration = m_appState->configuration();
    const SettingsMirrors reloaded = SettingsMirrors::read(configuration);
    // Replaced even when the mirrors turn out equal, since the records can still differ, for
    // example in the order of the stored language codes, which the set does not show.
    m_base = configuration;
    if (reloaded == m_mirrors)
        return;
    // Has to be worked out before the mirrors are overwritten. The follow-up can save a new model;
    // the reload after that save finds the same language and stops there.
    const bool otherLanguage = !(reloaded.language == m_mirrors.language);
    m_mirrors = reloaded;
    emit mirrorsChanged();
    if (otherLanguage)
        followLanguageWithModel();
}

// Each failure is logged, also a repeated one, but the signal goes out only when the text changes.
// `nullopt` clears the notice.
void SettingsEditor::setSaveError(const std::optional<QString> &error)
{
    if (error)
        settingsLogger().error(QStringLiteral("Failed to save settings configuration: ") + *error);
    if (m_saveError == error)
        return;
    m_saveError = error;
    emit saveErrorChanged();
}

} // namespace orvella
