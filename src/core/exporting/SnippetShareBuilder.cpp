/*
 * Selected segments become either text for copying or a WAV file for sharing. wavFileURL builds on
 * wavData: it cuts the audio first, then has SecureTemporaryDirectory make a folder and write the
 * file. After a success the folder remains, and whoever receives the path must clean up its parent
 * folder with the same root.
 */
#include "core/exporting/SnippetShareBuilder.h"

#include "core/exporting/SecureTemporaryDirectory.h"
#include "core/exporting/WaveFile.h"
#include "core/timeline/ActiveTimeline.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

QString timestamp(double seconds)
{
    // Fractions are cut off, not rounded: 75.9 gives 1:15 and 3725 gives 1:02:05. Negative,
    // infinite and NaN times show as 0:00, which also keeps them out of the integer conversion.
    const qint64 whole = std::isfinite(seconds) && seconds > 0 ? qint64(seconds) : 0;
    const qint64 hours = whole / 3600;
    const qint64 minutes = whole / 60 % 60;
    const qint64 rest = whole % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

} // namespace

QString SnippetShareBuilder::shareText(const QList<Segment> &segments)
{
    QStringList lines;
    for (const auto &segment : segments) {
        const QString text = segment.text.trimmed();
        const QString speaker = segment.speakerName ? segment.speakerName->trimmed() : QString();
        QString line = QLatin1Char('[') + timestamp(segment.start) + QStringLiteral("] ");
        if (!speaker.isEmpty())
            line += speaker + QStringLiteral(": ");
        lines.append(line + text);
    }
    return lines.join(QLatin1Char('\n'));
}

std::optional<QByteArray> SnippetShareBuilder::wavData(const SampleBuffer &samples, const QList<Segment> &segments,
                                                       int sampleRate)
{
    if (segments.isEmpty() || sampleRate <= 0)
        return std::nullopt;
    // Segments may come in any order and overlap. Starts of 4 and 1 with durations of 2 and 1 give
    // a span from 1 to 6, including the silence or speech between 2 and 4.
    double start = segments.first().start;
    double end = segments.first().start + segments.first().duration;
    for (const auto &segment : segments) {
        start = std::min(start, segment.start);
        end = std::max(end, segment.start + segment.duration);
    }
    const qsizetype first = ActiveTimeline::sampleIndex(start, sampleRate, samples.size());
    const qsizetype last = ActiveTimeline::sampleIndex(end, sampleRate, samples.size());
    if (!(first < last))
        return std::nullopt;
    // The array borrows the sample memory instead of copying it, so it must not outlive samples.
    // The length is in bytes: 100 samples take 400.
    const QByteArray pcm = QByteArray::fromRawData(reinterpret_cast<const char *>(samples.data() + first),
                                                   (last - first) * qsizetype(sizeof(float)));
    return floatWaveFile(pcm, sampleRate);
}

std::optional<QString> SnippetShareBuilder::wavFileURL(const SampleBuffer &samples, const QList<Segment> &segments,
                                                       const QString &fileName, const QString &root)
{
    const std::optional<QByteArray> wav = wavData(samples, segments, ActiveTimeline::kSampleRate);
    if (!wav)
        return std::nullopt;
    const QString folder = SecureTemporaryDirectory::create(root);
    // Only the last component of fileName is used, so "../a.wav" becomes a.wav inside the new
    // folder.
    const QString path = QDir(folder).filePath(QFileInfo(fileName).fileName());
    try {
        SecureTemporaryDirectory::writePrivateFile(path, *wav);
    } catch (...) {
        // The caller never learns the folder's path when writing fails, so it is removed here
        // before the error is passed on.
        SecureTemporaryDirectory::cleanup(folder, root);
        throw;
    }
    return path;
}

} // namespace orvella::core
