#pragma once

#include <QString>

namespace orvella::viewerclock {

// Whole seconds of a time, truncated toward zero. A time that is not a number, infinite or
// negative counts as 0; one beyond a million years is held there, so no double that cannot be
// an integer is ever converted to one.
qint64 wholeSeconds(double seconds);

// Minutes and two-digit seconds ("62:05"); minutes are not carried into hours.
QString formatClock(double seconds);

// The short duration of the session facts: "59m" below an hour, else "1h 2m".
QString formatDuration(double seconds);

} // namespace orvella::viewerclock
