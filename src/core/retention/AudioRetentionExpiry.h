#pragma once

#include "core/config/OrvellaConfiguration.h"

#include <QDateTime>

#include <optional>

namespace orvella::core {

// When a session's retained audio falls to the audio time limit: its start plus the configured
// days, the same instant the retention cleanup compares against (audio of sessions started
// before now minus the days is deleted). None without a time limit.
std::optional<QDateTime> audioRetentionExpiry(const QDateTime &startedAt, const AudioRetentionPeriod &limit);

} // namespace orvella::core
