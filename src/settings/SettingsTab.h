#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace orvella {

// The settings categories of the library window's settings mode, in declaration order. The
// raw value is the stable text form.
enum class SettingsTab { General, Audio, Transcription, Output, Models, Shortcuts, Privacy, Updates };

// All categories in declaration order.
const QList<SettingsTab> &allSettingsTabs();
// The categories the list shows, in its order: General and AI Apps first, then the others in
// declaration order.
QList<SettingsTab> visibleSettingsTabs();
// The category's name as the list shows it ("Sources" for Audio, "AI Apps" for Privacy).
QString settingsTabDisplayName(SettingsTab tab);
// The name of the icon of the category's row.
QString settingsTabSymbol(SettingsTab tab);
QString settingsTabRawValue(SettingsTab tab);
// The category with that raw value; none for any other text.
std::optional<SettingsTab> settingsTabFromRawValue(const QString &rawValue);

inline size_t qHash(SettingsTab tab, size_t seed = 0) { return ::qHash(settingsTabRawValue(tab), seed); }

} // namespace orvella

Q_DECLARE_METATYPE(orvella::SettingsTab)
