#pragma once

#include "core/config/OrvellaConfiguration.h"

#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// The formats a session, a folder or the library can be exported in, in their stable order.
// The raw values are also the names shown in menus and travel through menus as identifiers.
enum class ExportFormat {
    transcriptBundle,
    pdf,
    audio,
    toon,
    markdown,
    jsonl,
    srt,
    vtt,
    csv,
    plainText,
    syslog,
};

const QList<ExportFormat> &allExportFormats();

// "Transcript Bundle", "PDF", "Audio", "TOON", "Markdown", "JSONL", "SRT", "VTT", "CSV",
// "Plain Text", "Syslog".
QString rawValue(ExportFormat format);
// The format whose raw value is exactly `raw`; none for any other text.
std::optional<ExportFormat> exportFormatFromRawValue(const QString &raw);

// The file-name extension without its dot ("md", "wav", ...).
QString fileExtension(ExportFormat format);
// The file-panel filter for the format ("Markdown (*.md)").
QString nameFilter(ExportFormat format);

// The export format of the configured output format (every output format has one).
ExportFormat exportFormat(OutputFormat format);

} // namespace orvella::core
