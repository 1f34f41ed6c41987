#include "viewer/ViewerClock.h"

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
    return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

QString formatDuration(double seconds)
{
    const qint64 n = wholeSeconds(seconds);
    // As the inspector beside it says it: "0m" read as an empty recording.
    if (n < 60)
        return QCoreApplication::translate("SessionDetailView", "< 1 minute", "Duration less than a minute");
    const qint64 minutes = (n % 3600) / 60;
    if (n < 3600)
        return QStringLiteral("%1m").arg(minutes);
    return QStringLiteral("%1h %2m").arg(n / 3600).arg(minutes);
}

} // namespace orvella::viewerclock
