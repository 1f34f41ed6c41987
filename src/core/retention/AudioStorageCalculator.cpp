/*
 * Looks for one audio file in each direct subfolder of the sessions directory, adds up their sizes
 * and turns the sum into display text. A root that does not exist leaves the totals at zero, which
 * reads "0 KB".
 */
#include "core/retention/AudioStorageCalculator.h"

#include "core/library/SessionService.h"
#include "core/library/TranscriptDirectories.h"
#include "core/ui/ByteCountText.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <cmath>

namespace orvella::core {

AudioStorageCalculator::StorageInfo AudioStorageCalculator::calculateStorageInfo() const
{
    StorageInfo info;
    const QDir root(sessionsDirectory.value_or(TranscriptDirectories::sessions()));
    if (root.exists()) {
        for (const QFileInfo &folder : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            const QFileInfo audio(QDir(folder.filePath()).filePath(SessionService::audioFileName()));
            if (audio.isFile()) {
                info.totalBytes += audio.size();
                ++info.fileCount;
            }
        }
    }
    info.formattedSize = formatByteCount(info.totalBytes);
    return info;
}

QString AudioStorageCalculator::formatByteCount(qint64 bytes)
{
    const QLocale locale;
    if (bytes <= 0)
        return QStringLiteral("0 KB");
    if (bytes < 1000)
        return byteCountText(bytes, locale);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 KB").arg(locale.toString(std::llround(double(bytes) / 1000.0)));
    static const char *const units[] = {"MB", "GB", "TB"};
    double value = double(bytes) / 1e6;
    int unit = 0;
    // Stops at TB, the last unit in the table, so larger values just keep growing there. For
    // example, 2,500,000,000 bytes start as 2500 MB and become "2.5 GB" in an English locale.
    while (value >= 1000 && unit < 2) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(locale.toString(value, 'f', 1), QLatin1String(units[unit]));
}

} // namespace orvella::core
