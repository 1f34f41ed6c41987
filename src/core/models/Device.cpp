/*
 * Reads the processor name from the kernel's text listing and the memory size from sysconf, giving
 * an empty string or 0 when a value cannot be had.
 */
#include "core/models/Device.h"

#include <QFile>

#include <cmath>
#include <unistd.h>

namespace orvella::core {

QString Device::chipName()
{
    QFile cpuInfo(QStringLiteral("/proc/cpuinfo"));
    if (!cpuInfo.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    while (!cpuInfo.atEnd()) {
        const QByteArray line = cpuInfo.readLine();
        if (line.startsWith("model name")) {
            const int colon = line.indexOf(':');
            if (colon >= 0)
                return QString::fromUtf8(line.mid(colon + 1)).trimmed();
        }
    }
    return {};
}

int Device::physicalMemoryGB()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Multiplied as doubles, so the product cannot overflow an integer. 4,063,232 pages of 4096
    // bytes are 15.5 GB, reported as 16.
    const double gigabytes = double(pages) * double(pageSize) / (1024.0 * 1024.0 * 1024.0);
    return int(std::lround(gigabytes));
}

} // namespace orvella::core
