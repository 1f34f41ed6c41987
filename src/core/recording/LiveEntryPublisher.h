#pragma once

#include <QString>

#include <functional>

namespace orvella::core {

// Receives every transcript entry of a running recording as it is written: the session's
// identifier first, then the entry as compact JSON (keys "id", "source", "start",
// "duration", "text", "timestamp"). Called on the main thread; must not block.
using LiveEntryPublisher = std::function<void(const QString &sessionId, const QString &entryJson)>;

} // namespace orvella::core
