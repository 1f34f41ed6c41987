#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace orvella {

// The settings categories of the library window's settings mode, in display order. The raw
// value is the stable text form.
enum class SettingsTab { General, Audio, Transcription, Output, Models, Shortcuts, Privacy, Updates };

// All categories in display order.
const QList<SettingsTab> &allSettingsTabs();
QString settingsTabRawValue(SettingsTab tab);
// The category with that raw value; none for any other text.
std::optional<SettingsTab> settingsTabFromRawValue(const QString &rawValue);

inline size_t qHash(SettingsTab tab, size_t seed = 0) { return ::qHash(settingsTabRawValue(tab), seed); }

} // namespace orvella

Q_DECLARE_METATYPE(orvella::SettingsTab)
