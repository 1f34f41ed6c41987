/*
 * Pins the names, file extensions and order of the export formats, and the link from output
 * formats to them. The expected tables are matched by position, so adding or moving a format means
 * changing the row at the same index.
 */
#include "core/exporting/ExportFormat.h"

#include <gtest/gtest.h>

using namespace orvella::core;

TEST(ExportFormatTest, RawValuesAndExtensionsInDeclarationOrder)
{
    struct Case
    {
        const char *raw;
        const char *extension;
    };
    const Case expected[] = {
        {"Transcript Bundle", "json"}, {"PDF", "pdf"},  {"Audio", "wav"}, {"TOON", "toon"},
        {"Markdown", "md"},            {"JSONL", "jsonl"}, {"SRT", "srt"}, {"VTT", "vtt"},
        {"CSV", "csv"},                {"Plain Text", "txt"}, {"Syslog", "log"},
    };
    const auto &formats = allExportFormats();
    // Must stop the test on a mismatch, because the loop indexes expected with the positions of
    // formats.
    ASSERT_EQ(formats.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < formats.size(); ++i) {
        // The enum value equals the position in the list: "Syslog", the last of eleven rows, has
        // to be 10.
        EXPECT_EQ(static_cast<int>(formats[i]), i);
        EXPECT_EQ(rawValue(formats[i]), QLatin1String(expected[i].raw));
        EXPECT_EQ(fileExtension(formats[i]), QLatin1String(expected[i].extension));
        EXPECT_EQ(exportFormatFromRawValue(rawValue(formats[i])), formats[i]);
    }
    EXPECT_EQ(nameFilter(ExportFormat::plainText), QStringLiteral("Plain Text (*.txt)"));
}

TEST(ExportFormatTest, OnlyExactRawValuesParse)
{
    // Neither letter case, outer spaces nor doubled inner spaces are forgiven, and a file
    // extension such as "wav" is not a raw value.
    for (const char *text : {"", "pdf", "Pdf", " PDF", "PDF ", "PlainText", "plain text", "Transcript  Bundle", "wav"})
        EXPECT_FALSE(exportFormatFromRawValue(QString::fromLatin1(text)).has_value()) << text;
}

TEST(ExportFormatTest, EveryOutputFormatHasItsExportFormat)
{
    const std::pair<OutputFormat, ExportFormat> mapping[] = {
        {OutputFormat::toon, ExportFormat::toon},       {OutputFormat::csv, ExportFormat::csv},
        {OutputFormat::jsonl, ExportFormat::jsonl},     {OutputFormat::markdown, ExportFormat::markdown},
        {OutputFormat::srt, ExportFormat::srt},         {OutputFormat::syslog, ExportFormat::syslog},
        {OutputFormat::vtt, ExportFormat::vtt},         {OutputFormat::plainText, ExportFormat::plainText},
        {OutputFormat::pdf, ExportFormat::pdf},
    };
    // Nine output formats map onto eleven export formats; "Transcript Bundle" and "Audio" have no
    // counterpart here. The size check also keeps mapping[i] within bounds.
    ASSERT_EQ(allCases<OutputFormat>().size(), qsizetype(std::size(mapping)));
    for (qsizetype i = 0; i < allCases<OutputFormat>().size(); ++i) {
        EXPECT_EQ(allCases<OutputFormat>()[i], mapping[i].first);
        EXPECT_EQ(exportFormat(mapping[i].first), mapping[i].second) << i;
        // The menus show the output format's display name; it names the same format.
        EXPECT_EQ(displayName(mapping[i].first), rawValue(mapping[i].second)) << i;
    }
}
