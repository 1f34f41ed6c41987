#pragma once

#include <QString>

#include <functional>

namespace orvella::core {

// Receives every transcript entry of a running recording as it is written: the session's
// identifier first, then the entry as compact JSON: "id", "timestamp" (ISO 8601, UTC),
// "source" ("microphone" or "systemAudio"), "phase", "start" and "duration" (seconds of the
// recording), "text", "words" ([text, start, end] each) and "speaker" when known. Called on
// the main thread; must not block.
using LiveEntryPublisher = std::function<void(const QString &sessionId, const QString &entryJson)>;

} // namespace orvella::core
