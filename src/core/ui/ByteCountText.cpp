/*
 * Clamps a byte count to zero or more; below 1000, where it fits an int, translation words it,
 * otherwise the locale does.
 */
#include "core/ui/ByteCountText.h"

#include <QCoreApplication>

#include <algorithm>

namespace orvella::core {

QString byteCountText(qint64 bytes, const QLocale &locale)
{
    bytes = std::max<qint64>(bytes, 0);
    if (bytes < 1000)
        return QCoreApplication::translate("ByteCount", "%n bytes", "File size under a kilobyte", int(bytes));
    return locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace orvella::core
