#include "BuildConfig.h"
#include "core/exporting/ExportRenderers.h"
#include "core/exporting/SpeakersMap.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace orvella::core::exportrender {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("SessionExporter", text, comment);
}

} // namespace

QByteArray pdf(const Input &in)
{
    // Text goes in through the cursor only, never as markup: whatever was said stays text.
    QTextDocument document;
    document.setUndoRedoEnabled(false);
    QFont base = document.defaultFont();
    base.setPointSizeF(10.5);
    // A PDF carries outlines: hinting them for a pixel grid is wasted work.
    base.setHintingPreference(QFont::PreferNoHinting);
    document.setDefaultFont(base);
    QTextCursor cursor(&document);

    QTextCharFormat titleFormat;
    titleFormat.setFontPointSize(18);
    titleFormat.setFontWeight(QFont::Bold);
    QTextCharFormat labelFormat;
    labelFormat.setFontWeight(QFont::Bold);
    QTextCharFormat plainFormat;
    QTextCharFormat timeFormat;
    timeFormat.setForeground(QColor(0x55, 0x55, 0x55));

    QTextBlockFormat titleBlock;
    titleBlock.setBottomMargin(8);
    cursor.setBlockFormat(titleBlock);
    cursor.insertText(sessionTitle(in.metadata), titleFormat);

    const std::pair<QString, QString> facts[] = {
        {tr("Date:", "Export: label of the session's date"), displayDate(in.metadata.startedAt)},
        {tr("Duration:", "Export: label of the session's duration"), displayDuration(in.metadata.duration)},
        {tr("Speakers:", "Export: label of the session's speakers"),
         exportSpeakerNames(in.entries, in.speakers).join(QStringLiteral(", "))},
    };
    QTextBlockFormat factBlock;
    for (const auto &[label, value] : facts) {
        cursor.insertBlock(factBlock);
        cursor.insertText(label + QLatin1Char(' '), labelFormat);
        cursor.insertText(value, plainFormat);
    }

    QTextBlockFormat entryBlock;
    entryBlock.setTopMargin(6);
    bool first = true;
    for (const auto &entry : in.entries) {
        QTextBlockFormat block = entryBlock;
        if (first)
            block.setTopMargin(18);
        first = false;
        cursor.insertBlock(block);
        cursor.insertText(QLatin1Char('[') + clockTime(entry.start) + QLatin1String("] "), timeFormat);
        cursor.insertText(exportSpeakerName(entry, in.speakers) + QLatin1String(": "), labelFormat);
        // Line breaks inside an utterance stay line breaks of its paragraph.
        cursor.insertText(normalizedText(entry.text).replace(QLatin1Char('\n'), QChar::LineSeparator), plainFormat);
    }

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    const bool letter = QLocale().measurementSystem() == QLocale::ImperialUSSystem;
    writer.setPageLayout(QPageLayout(QPageSize(letter ? QPageSize::Letter : QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter));
    writer.setResolution(300);
    writer.setTitle(sessionTitle(in.metadata));
    writer.setCreator(QStringLiteral(ORVELLA_PRODUCT_NAME " ") + in.appVersion);
    document.print(&writer);
    buffer.close();
    return bytes;
}

} // namespace orvella::core::exportrender
