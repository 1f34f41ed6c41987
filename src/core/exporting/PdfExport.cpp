#include "BuildConfig.h"
#include "core/exporting/ExportRenderers.h"
#include "core/exporting/SpeakersMap.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>

// The resolution Qt's text layout takes frame margins in (exported by Qt GUI).
Q_GUI_EXPORT int qt_defaultDpiX();
Q_GUI_EXPORT int qt_defaultDpiY();

namespace orvella::core::exportrender {

namespace {

QString tr(const char *text, const char *comment)
{
    return QCoreApplication::translate("SessionExporter", text, comment);
}

} // namespace

QByteArray pdf(const Input &in)
{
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

    // The document is laid out once, for the writer's pages, as it is filled: printing a
    // document made for the screen would copy it and lay it out for the screen first, which
    // costs as much as the pages themselves.
    QTextDocument document;
    document.setUndoRedoEnabled(false);
    QFont base = document.defaultFont();
    base.setPointSizeF(10.5);
    // A PDF carries outlines: hinting them for a pixel grid is wasted work.
    base.setHintingPreference(QFont::PreferNoHinting);
    document.setDefaultFont(base);
    document.documentLayout()->setPaintDevice(&writer);
    // 2 cm around the text inside the page margins, in the units the layout scales to the device.
    const int horizontalMargin = int(2 / 2.54 * qt_defaultDpiX());
    const int verticalMargin = int(2 / 2.54 * qt_defaultDpiY());
    QTextFrameFormat frame = document.rootFrame()->frameFormat();
    frame.setLeftMargin(horizontalMargin);
    frame.setRightMargin(horizontalMargin);
    frame.setTopMargin(verticalMargin);
    frame.setBottomMargin(verticalMargin);
    document.rootFrame()->setFrameFormat(frame);
    const QSizeF page(writer.width(), writer.height());
    document.setPageSize(page);

    // Text goes in through the cursor only, never as markup: whatever was said stays text.
    QTextCursor cursor(&document);
    // One edit: the layout runs once, over the whole text, when it ends.
    cursor.beginEditBlock();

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
    cursor.endEditBlock();

    QPainter painter(&writer);
    if (!painter.isActive())
        return {};
    // Each page shows its slice of the laid-out text, its number at the bottom right, below the
    // text's margin.
    const QPointF numberAt(page.width() - horizontalMargin * (writer.logicalDpiX() / qreal(qt_defaultDpiX())),
                           page.height() - verticalMargin * (writer.logicalDpiY() / qreal(qt_defaultDpiY()))
                               + QFontMetrics(document.defaultFont(), &writer).ascent() + 5 * writer.logicalDpiY() / 72.0);
    const QFont numberFont(document.defaultFont());
    const int pages = document.pageCount();
    for (int index = 0; index < pages; ++index) {
        if (index > 0 && !writer.newPage())
            return {};
        const QRectF view(0, index * page.height(), page.width(), page.height());
        painter.save();
        painter.translate(0, -view.top());
        painter.setClipRect(view);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = view;
        context.palette.setColor(QPalette::Text, Qt::black);
        document.documentLayout()->draw(&painter, context);
        painter.setClipping(false);
        painter.setFont(numberFont);
        const QString number = QString::number(index + 1);
        painter.drawText(qRound(numberAt.x() - painter.fontMetrics().horizontalAdvance(number)),
                         qRound(numberAt.y() + view.top()), number);
        painter.restore();
    }
    painter.end();
    buffer.close();
    return bytes;
}

} // namespace orvella::core::exportrender
