/*
 * Lists the settings tabs in a fixed order and converts between a tab and its text name. Reading a
 * name back walks that list, so a tab missing from it could be written as text but not recognized
 * again.
 */
#include "app/SettingsTab.h"

namespace orvella {

const QList<SettingsTab> &allSettingsTabs()
{
    static const QList<SettingsTab> tabs{SettingsTab::General, SettingsTab::Audio,     SettingsTab::Transcription,
                                         SettingsTab::Output,  SettingsTab::Models,    SettingsTab::Shortcuts,
                                         SettingsTab::Privacy, SettingsTab::Updates};
    return tabs;
}

QString settingsTabRawValue(SettingsTab tab)
{
    // There is no default case, so compilers that check enum switches can point out a new tab
    // without a name.
    switch (tab) {
    case SettingsTab::General:
        return QStringLiteral("General");
    case SettingsTab::Audio:
        return QStringLiteral("Audio");
    case SettingsTab::Transcription:
        return QStringLiteral("Transcription");
    case SettingsTab::Output:
        return QStringLiteral("Output");
    case SettingsTab::Models:
        return QStringLiteral("Models");
    case SettingsTab::Shortcuts:
        return QStringLiteral("Shortcuts");
    case SettingsTab::Privacy:
        return QStringLiteral("Privacy");
    case SettingsTab::Updates:
        return QStringLiteral("Updates");
    }
    // Reached only for a value that matches none of the cases.
    return QString();
}

// The match is exact and case-sensitive: "Audio" gives the tab, while "audio" or an empty string
// gives no value.
std::optional<SettingsTab> settingsTabFromRawValue(const QString &rawValue)
{
    for (SettingsTab tab : allSettingsTabs()) {
        if (settingsTabRawValue(tab) == rawValue)
            return tab;
    }
    return std::nullopt;
}

} // namespace orvella
