#pragma once

#include <QLocale>
#include <QString>

namespace orvella::core {

// A size as file managers show it (decimal units, one decimal from kB on). Under a kilobyte
// the count of bytes takes its plural form ("1 byte", "12 bytes"): the locale's own unit
// name is always plural.
QString byteCountText(qint64 bytes, const QLocale &locale = QLocale());

} // namespace orvella::core
