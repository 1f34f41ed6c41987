/*
 * Builds date and time texts by editing the locale's long date pattern and then formatting with
 * the result. The medium pattern is derived from the long one, so a change to the weekday removal
 * reaches every style. Texts with a time go through one helper, which converts to the given zone,
 * or else to local time, before splitting date from time.
 */
#include "core/ui/DateText.h"

#include <QRegularExpression>

#include <optional>

namespace orvella::core {

namespace {

QString dateAndTime(const QDateTime &date, const QLocale &locale, const QString &dateFormat,
                    const std::optional<QTimeZone> &zone = std::nullopt)
{
    const QDateTime local = zone ? date.toTimeZone(*zone) : date.toLocalTime();
    return locale.toString(local.date(), dateFormat) + QStringLiteral(", ") + locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace

QString longDateFormat(const QLocale &locale)
{
    // The weekday with the separator that joins it to the rest, wherever the locale puts it.
    static const QRegularExpression weekday(QStringLiteral("^dddd[,.\\s]*|[,\\s]*dddd"));
    QString format = locale.dateFormat(QLocale::LongFormat);
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", and "d MMMM yyyy, dddd" becomes "d MMMM yyyy".
    format.remove(weekday);
    return format.trimmed();
}

QString mediumDateFormat(const QLocale &locale)
{
    QString format = longDateFormat(locale);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format;
}

QString mediumDateShortTimeText(const QDateTime &date, const QLocale &locale)
{
    return dateAndTime(date, locale, mediumDateFormat(locale));
}

QString mediumDateShortTimeText(const QDateTime &date, const QLocale &locale, const QTimeZone &zone)
{
    return dateAndTime(date, locale, mediumDateFormat(locale), zone);
}

QString mediumDateText(const QDateTime &date, const QLocale &locale)
{
    // Conversion comes before the day is taken: 23:30 UTC already belongs to the next day at
    // UTC+1.
    return locale.toString(date.toLocalTime().date(), mediumDateFormat(locale));
}

QString longDateShortTimeText(const QDateTime &date, const QLocale &locale)
{
    return dateAndTime(date, locale, longDateFormat(locale));
}

QString longDateText(const QDateTime &date, const QLocale &locale)
{
    return locale.toString(date.toLocalTime().date(), longDateFormat(locale));
}

} // namespace orvella::core
