/*
 * Turns seconds into display text; both formatters go through wholeSeconds first, so NaN, infinite
 * or negative input reads as zero.
 */
#include "viewer/ViewerClock.h"


#include "core/ui/DurationText.h"
#include <QCoreApplication>

#include <cmath>

namespace orvella::viewerclock {

namespace {
constexpr double kLongestClockSeconds = 3.15576e13; // a million years
}

qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    return qint64(std::trunc(std::min(seconds, kLongestClockSeconds)));
}

QString formatClock(double seconds)
{
    const qint64 n = wholeSeconds(seconds);
    // 3725.9 gives n = 3725, hence 62 minutes and 5 seconds padded to "62:05".
    return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

QString formatDuration(double seconds)
{
    return core::durationText(wholeSeconds(seconds));
}

} // namespace orvella::viewerclock
