#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>

namespace orvella::core {

// The date styles of the library's screens, all taken from the locale so that neighbouring
// screens agree: "long" is the locale's long date without the weekday ("March 14, 2025",
// "14. März 2025"), "medium" the same with the month abbreviated ("Mar 14, 2025"), and the
// time is the locale's short time ("9:00 AM", "09:00"). Dates are shown in local time.
QString longDateFormat(const QLocale &locale);
QString mediumDateFormat(const QLocale &locale);

// When something happened, wherever it is shown (a header, an inspector, a sheet and its
// menus, a confirmation, a speaker page): "Mar 14, 2025, 9:00 AM". Screens next to each other
// use this one style; in `zone` where one is given.
QString mediumDateShortTimeText(const QDateTime &date, const QLocale &locale = QLocale());
QString mediumDateShortTimeText(const QDateTime &date, const QLocale &locale, const QTimeZone &zone);
// A day shown beside such dates: "Mar 14, 2025".
QString mediumDateText(const QDateTime &date, const QLocale &locale = QLocale());
// A date read on its own, and what a screen reader says for a row: "March 14, 2025, 9:00 AM".
QString longDateShortTimeText(const QDateTime &date, const QLocale &locale = QLocale());
// A day: "March 14, 2025".
QString longDateText(const QDateTime &date, const QLocale &locale = QLocale());

} // namespace orvella::core
