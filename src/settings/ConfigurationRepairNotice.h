#pragma once

#include "core/config/ConfigurationManager.h"

#include <QString>

namespace orvella {

// What the user is told after the settings file had to be repaired while it was read: the
// settings named as the Settings window names them ("Transcription › Speech Detection
// Threshold"), each with what happened to it. Pure; shown as a notification and in the library
// window.
struct ConfigurationRepairNotice
{
    QString title;
    QString text;

    bool operator==(const ConfigurationRepairNotice &) const = default;
};

ConfigurationRepairNotice configurationRepairNotice(const core::ConfigurationRepair &repair);

// A stored setting's place in the Settings window, "<tab> › <label>"; an unknown key path
// stands as it is.
QString settingDisplayName(const QString &keyPath);

} // namespace orvella
