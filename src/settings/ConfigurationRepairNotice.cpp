/*
 * Turns the record of a settings repair into a title and a text for the user. An empty list of
 * reset key paths is taken as a file that could not be read at all and gives a fixed message.
 * Otherwise each key path becomes one bullet line, with its name looked up in a table of tabs and
 * labels and its outcome chosen by whether the value was adjusted or reset. The strongest outcome
 * among the lines decides the title.
 */
#include "settings/ConfigurationRepairNotice.h"

#include "core/config/OrvellaConfiguration.h"
#include "settings/SettingsTab.h"

#include <QCoreApplication>
#include <QStringList>

namespace orvella {

namespace {

// Looks a string up in the same translation context that the table's QT_TRANSLATE_NOOP marks use;
// with a different context the table's labels would stay untranslated.
QString text(const char *source, const char *comment = nullptr)
{
    return QCoreApplication::translate("ConfigurationRepairNotice", source, comment);
}

} // namespace

// Searches the table for an exact match. "vadThreshold" gives the Transcription tab's name, " › "
// and the translated label, while "general" has no label and gives "All %1 settings" with the
// tab's name put in.
QString settingDisplayName(const QString &keyPath)
{
    struct Place
    {
        const char *keyPath;
        SettingsTab tab;
        const char *label; // as the tab shows it; none for a whole section
    };
    // Holds untranslated literals, since the table is built once; translation happens at lookup
    // and so uses the translator installed then. The tab comes from the entry and not from the
    // key's prefix: "general.selectedModel" belongs to Models. A label has to match the one its
    // tab shows.
    static const Place places[] = {
        {"general", SettingsTab::General, nullptr},
        {"general.selectedModel", SettingsTab::Models, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Transcription Model")},
        {"general.language", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Speech Language")},
        {"general.interfaceLanguage", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Interface Language")},
        {"general.launchAtLogin", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Launch at Login")},
        {"general.autoTranscribe", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Auto-capture on Launch")},
        {"general.meetingAutoRecordApps", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Meetings")},
        {"general.showNotifications", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Show notifications")},
        {"general.autoShowSpeakerIdentification", SettingsTab::General,
         QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Auto-show speaker identification")},
        {"general.promptForSpeakerConsent", SettingsTab::General,
         QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Prompt for speaker consent")},
        {"general.expectedLanguages", SettingsTab::General, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Expected Languages")},
        {"captureMicrophone", SettingsTab::Audio, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Transcribe Microphone")},
        {"captureSystemAudio", SettingsTab::Audio, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Transcribe System Audio")},
        {"speechDetectionPreset", SettingsTab::Transcription, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Speech Detection")},
        {"responsivenessPreset", SettingsTab::Transcription, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Responsiveness")},
        {"useAdvancedVAD", SettingsTab::Transcription, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Mode")},
        {"vadThreshold", SettingsTab::Transcription, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Speech Detection Threshold")},
        {"transcriptionInterval", SettingsTab::Transcription, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Transcription Interval")},
        {"outputFormat", SettingsTab::Output, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Output Format")},
        {"transcriptRetentionPeriod", SettingsTab::Output, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Transcript Retention")},
        {"retainAudio", SettingsTab::Output, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Retain audio recordings")},
        {"audioRetentionPeriod", SettingsTab::Output, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Audio Retention")},
        {"audioFidelityPolicy", SettingsTab::Output, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Keep full fidelity")},
        {"updates", SettingsTab::Updates, nullptr},
        {"updates.channel", SettingsTab::Updates, QT_TRANSLATE_NOOP("ConfigurationRepairNotice", "Update Channel")},
    };
    for (const Place &place : places) {
        // The whole path is compared, so the section entry "general" does not catch
        // "general.language", and the order of the entries does not matter.
        if (keyPath != QLatin1String(place.keyPath))
            continue;
        const QString tab = settingsTabDisplayName(place.tab);
        return place.label ? tab + QStringLiteral(" › ") + text(place.label) : text("All %1 settings").arg(tab);
    }
    return keyPath;
}

ConfigurationRepairNotice configurationRepairNotice(const core::ConfigurationRepair &repair)
{
    // No key paths means that everything was reset. A caller must therefore pass only a repair
    // that took place, because an empty record would also be announced as a full reset.
    if (repair.resetKeyPaths.isEmpty())
        return {text("Settings Were Reset", "Title of the notice after an unreadable settings file"),
                text("The settings file could not be read, so every setting is back at its default. The file as it "
                     "was is kept at %1.")
                    .arg(repair.setAsidePath)};
    QStringList lines;
    bool anyReset = false;
    for (const QString &keyPath : repair.resetKeyPaths) {
        QString what;
        // Only paths in resetKeyPaths get a line; adjustedKeyPaths merely refines what is said
        // about them. A path missing there went back to its default. An adjusted list lost its bad
        // entries, and any other adjusted value was moved into its range.
        if (!repair.adjustedKeyPaths.contains(keyPath)) {
            anyReset = true;
            what = text("reset to its default", "What happened to a setting the settings file held wrongly");
        } else if (core::OrvellaConfiguration::isListKeyPath(keyPath)) {
            what = text("removed the invalid entries", "What happened to a list the settings file held partly wrongly");
        } else {
            what = text("set to the nearest allowed value", "What happened to a setting that was out of range");
        }
        lines.append(QStringLiteral("• ") + settingDisplayName(keyPath) + QStringLiteral(": ") + what);
    }
    // One full reset is enough for the stronger title. If "vadThreshold" was adjusted and
    // "outputFormat" reset, the title says "Reset"; with "vadThreshold" alone it says "Corrected".
    const QString title = anyReset ? text("Some Settings Were Reset", "Title of the notice after a repaired settings file")
                                   : text("Some Settings Were Corrected", "Title of the notice after a repaired settings file");
    // The arg() call applies to the last sentence alone, so a percent sign in an unknown key path
    // among the lines is not taken for a placeholder.
    return {title, text("The settings file held values that could not be used:") + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))
                       + QLatin1Char('\n')
                       + text("The other settings were kept. The file as it was is kept at %1.").arg(repair.setAsidePath)};
}

} // namespace orvella
