/*
 * Cuts a length in seconds to whole seconds and picks one of three translated patterns by size,
 * filling in numbers already written by the locale.
 */
#include "core/ui/DurationText.h"

#include <QCoreApplication>

#include <cmath>

namespace orvella::core {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("DurationText", text, comment);
}

// Fills "%1" and "%2" of a translated unit text without reading any other "%".
QString filled(QString format, const QString &first, const QString &second = {})
{
    // The second marker is filled first, so the text put in for "%1" is never searched for
    // markers.
    const qsizetype b = format.indexOf(QLatin1String("%2"));
    if (b >= 0)
        format.replace(b, 2, second);
    const qsizetype a = format.indexOf(QLatin1String("%1"));
    if (a >= 0)
        format.replace(a, 2, first);
    return format;
}

} // namespace

QString durationText(double seconds, const QLocale &locale)
{
    if (!std::isfinite(seconds))
        return QStringLiteral("\u2014");
    constexpr double kLongest = 3.15576e13; // a million years
    // The cap keeps the value within qint64, since converting a larger double would be undefined.
    const qint64 s = seconds > 0 ? qint64(std::trunc(std::min(seconds, kLongest))) : 0;
    if (s < 60)
        return filled(tr("%1 s", "Duration under a minute, in seconds"), locale.toString(s));
    if (s < 3600)
        return filled(tr("%1 min", "Duration under an hour, in minutes"), locale.toString(s / 60));
    // 3900 s gives 3900 / 3600 = 1 and 300 / 60 = 5, so "1 h 5 min".
    return filled(tr("%1 h %2 min", "Duration of an hour or more, in hours and minutes"), locale.toString(s / 3600),
                  locale.toString((s % 3600) / 60));
}

} // namespace orvella::core
