/*
 * Describes the export formats through one constant table, from which names, extensions,
 * file-panel filters and the list of formats are all read. Lookups by format index the table
 * through info, while the lookup by name scans it row by row. The mapping from the configured
 * OutputFormat does not use the table but a switch of its own, so a new output format has to be
 * added there as well.
 */
#include "core/exporting/ExportFormat.h"

namespace orvella::core {

namespace {

struct FormatInfo
{
    ExportFormat format;
    const char *raw;
    const char *extension;
};

// Rows must stand in the order of the enumerators, one for each, because info uses the enum value
// as the index: csv has the value 8 and so must be the ninth row.
constexpr FormatInfo kFormats[] = {
    {ExportFormat::transcriptBundle, "Transcript Bundle", "json"},
    {ExportFormat::pdf, "PDF", "pdf"},
    {ExportFormat::audio, "Audio", "wav"},
    {ExportFormat::toon, "TOON", "toon"},
    {ExportFormat::markdown, "Markdown", "md"},
    {ExportFormat::jsonl, "JSONL", "jsonl"},
    {ExportFormat::srt, "SRT", "srt"},
    {ExportFormat::vtt, "VTT", "vtt"},
    {ExportFormat::csv, "CSV", "csv"},
    {ExportFormat::plainText, "Plain Text", "txt"},
    {ExportFormat::syslog, "Syslog", "log"},
};

const FormatInfo &info(ExportFormat format)
{
    return kFormats[static_cast<int>(format)];
}

} // namespace

const QList<ExportFormat> &allExportFormats()
{
    // Filled on the first call and shared by later ones, so callers may keep the reference.
    static const QList<ExportFormat> formats = [] {
        QList<ExportFormat> list;
        for (const auto &entry : kFormats)
            list.append(entry.format);
        return list;
    }();
    return formats;
}

QString rawValue(ExportFormat format)
{
    return QString::fromLatin1(info(format).raw);
}

std::optional<ExportFormat> exportFormatFromRawValue(const QString &raw)
{
    // The comparison is case-sensitive: "PDF" finds a format, "pdf" does not.
    for (const auto &entry : kFormats) {
        if (raw == QLatin1String(entry.raw))
            return entry.format;
    }
    return std::nullopt;
}

QString fileExtension(ExportFormat format)
{
    return QString::fromLatin1(info(format).extension);
}

QString nameFilter(ExportFormat format)
{
    return QStringLiteral("%1 (*.%2)").arg(rawValue(format), fileExtension(format));
}

ExportFormat exportFormat(OutputFormat format)
{
    // Without a default label, compilers can warn when an output format has no case here.
    switch (format) {
    case OutputFormat::toon: return ExportFormat::toon;
    case OutputFormat::csv: return ExportFormat::csv;
    case OutputFormat::jsonl: return ExportFormat::jsonl;
    case OutputFormat::markdown: return ExportFormat::markdown;
    case OutputFormat::srt: return ExportFormat::srt;
    case OutputFormat::syslog: return ExportFormat::syslog;
    case OutputFormat::vtt: return ExportFormat::vtt;
    case OutputFormat::plainText: return ExportFormat::plainText;
    case OutputFormat::pdf: return ExportFormat::pdf;
    }
    return ExportFormat::markdown;
}

} // namespace orvella::core
