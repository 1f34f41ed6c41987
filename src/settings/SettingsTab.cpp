/*
 * Defines the settings categories and turns each into its texts: a raw value for data and lookup,
 * a translated name for display and a symbol name for the icon. The list in declaration order
 * feeds both the visible order and the lookup by raw value, so a category left out of it could not
 * be found by its text.
 */
#include "settings/SettingsTab.h"

#include <QCoreApplication>

namespace orvella {

const QList<SettingsTab> &allSettingsTabs()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that loop over it.
    static const QList<SettingsTab> tabs{SettingsTab::General, SettingsTab::Audio,     SettingsTab::Transcription,
                                         SettingsTab::Output,  SettingsTab::Models,    SettingsTab::Shortcuts,
                                         SettingsTab::Privacy, SettingsTab::Updates};
    return tabs;
}

// These texts are not translated, and they have to stay distinct, because the lookup by raw value
// returns the first match.
QString settingsTabRawValue(SettingsTab tab)
{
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
    return QString();
}

QList<SettingsTab> visibleSettingsTabs()
{
    // After General and Privacy the loop adds Audio, Transcription, Output, Models, Shortcuts and
    // Updates, skipping the two already there.
    QList<SettingsTab> tabs{SettingsTab::General, SettingsTab::Privacy};
    for (SettingsTab tab : allSettingsTabs()) {
        if (!tabs.contains(tab))
            tabs.append(tab);
    }
    return tabs;
}

QString settingsTabDisplayName(SettingsTab tab)
{
    // The comment is part of the translation's key, so changing it loses the existing translations
    // of that text.
    const auto text = [](const char *source, const char *comment) {
        return QCoreApplication::translate("SettingsTab", source, comment);
    };
    switch (tab) {
    case SettingsTab::General: return text("General", "Settings tab: General");
    case SettingsTab::Audio: return text("Sources", "Settings tab: Sources");
    case SettingsTab::Transcription: return text("Transcription", "Settings tab: Transcription");
    case SettingsTab::Output: return text("Output", "Settings tab: Output");
    case SettingsTab::Models: return text("Models", "Settings tab: Models");
    case SettingsTab::Shortcuts: return text("Shortcuts", "Settings tab: Shortcuts");
    case SettingsTab::Privacy: return text("AI Apps", "Settings tab for connecting AI applications");
    case SettingsTab::Updates: return text("Updates", "Settings tab: Updates");
    }
    return {};
}

QString settingsTabSymbol(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::General: return QStringLiteral("gearshape");
    case SettingsTab::Audio: return QStringLiteral("waveform.circle");
    case SettingsTab::Transcription: return QStringLiteral("waveform");
    case SettingsTab::Output: return QStringLiteral("clock.arrow.circlepath");
    case SettingsTab::Models: return QStringLiteral("cpu");
    case SettingsTab::Shortcuts: return QStringLiteral("keyboard");
    case SettingsTab::Privacy: return QStringLiteral("link");
    case SettingsTab::Updates: return QStringLiteral("arrow.triangle.2.circlepath");
    }
    return {};
}

std::optional<SettingsTab> settingsTabFromRawValue(const QString &rawValue)
{
    // The comparison is exact and case-sensitive: "Audio" gives Audio, while "audio" and the shown
    // name "Sources" give none.
    for (SettingsTab tab : allSettingsTabs()) {
        if (settingsTabRawValue(tab) == rawValue)
            return tab;
    }
    return std::nullopt;
}

} // namespace orvella
