/*
 * Draws a session row as two lines of text over a background drawn by the widget's style. The
 * title fills the upper line; on the lower one the status marks and details are placed from the
 * right edge inwards and the speakers get what is left. compactRowMetadataLayout() decides
 * beforehand, from measured widths, whether both details fit. Its gaps and the ones paint() uses
 * belong together and must change together.
 */
#include "sessions/CompactSessionRowDelegate.h"

#include "platform/SymbolImage.h"
#include "sessions/SessionListModel.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace orvella {

namespace {

constexpr int horizontalInset = 8;
constexpr int iconExtent = 12;

// Without a default case a compiler can warn about a new status that has no symbol here.
QString statusSymbol(core::CompactSessionRowStatus status)
{
    switch (status) {
    case core::CompactSessionRowStatus::active:
        return QStringLiteral("waveform");
    case core::CompactSessionRowStatus::systemAudioCaptureIncomplete:
        return QStringLiteral("exclamationmark.triangle.fill");
    case core::CompactSessionRowStatus::transcriptionIncomplete:
        return QStringLiteral("exclamationmark.bubble.fill");
    }
    return {};
}

QColor statusColor(core::CompactSessionRowStatus status)
{
    return status == core::CompactSessionRowStatus::active ? QColor(Qt::red) : QColor(255, 149, 0);
}

// Fonts sized in pixels report a point size of -1, so they are scaled in whole pixels and not
// below 9: 13 gives 11, and 10 gives 9 instead of 8.
QFont captionFont(const QFont &base)
{
    QFont font = base;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.85);
    else
        font.setPixelSize(std::max(9, font.pixelSize() * 85 / 100));
    return font;
}

} // namespace

// Widths of 100, 50 and 60 with 28 of marks need 100 + 8 + 50 + 8 + 60 + 8 + 28 = 262, so 262
// available is wide and 261 is narrow. Without marks their gap goes too and 226 is enough.
CompactRowMetadataLayout compactRowMetadataLayout(int available, int speakerWidth, int primaryWidth, int secondaryWidth,
                                                  int statusWidth)
{
    // Wide: the speakers, at least 8 of space, both details and the marks, 8 apart.
    const int wide = speakerWidth + 8 + primaryWidth + 8 + secondaryWidth + (statusWidth > 0 ? 8 + statusWidth : 0);
    return wide <= available ? CompactRowMetadataLayout::wide : CompactRowMetadataLayout::narrow;
}

CompactSessionRowDelegate::CompactSessionRowDelegate(SessionListModel *rows, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_rows(rows)
{
}

// A 40 pixel row gives a line of 34 / 2 + 2 = 19 pixels, a 48 pixel row one of 23, both starting 2
// below the top.
QRect CompactSessionRowDelegate::titleRect(const QRect &rowRect, int rowHeight)
{
    const int lineHeight = (rowHeight - 6) / 2 + 2;
    return QRect(rowRect.left() + horizontalInset, rowRect.top() + 2, rowRect.width() - 2 * horizontalInset, lineHeight);
}

QSize CompactSessionRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // The width falls back to 200 when the option carries an empty rectangle.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 200, rowHeight());
}

void CompactSessionRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The selection background only; the texts are drawn below.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const int row = index.row();
    const core::CompactSessionRowPresentation shown = m_rows->presentation(row);
    const bool primary = index.data(SessionListModel::IsPrimaryRole).toBool();
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette::ColorGroup group = option.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
    const QColor ink = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = ink;
    secondary.setAlphaF(0.65);

    painter->save();
    // The clip keeps the drawing out of neighbouring rows; restore() at the end lifts it, along
    // with the changes to pen and font.
    painter->setClipRect(option.rect);
    const QRect title = titleRect(option.rect, rowHeight());
    QFont titleFont = option.font;
    titleFont.setWeight(primary ? QFont::DemiBold : QFont::Normal);
    painter->setFont(titleFont);
    painter->setPen(ink);
    const QFontMetrics titleMetrics(titleFont);
    painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter, titleMetrics.elidedText(shown.titleText, Qt::ElideRight, title.width()));

    const QFont caption = captionFont(option.font);
    const QFontMetrics metrics(caption);
    painter->setFont(caption);
    painter->setPen(secondary);
    // QRect::bottom() is the last pixel inside. In a 40 pixel row at 0 the title covers 2 to 20,
    // so this line starts at 22 and is 39 - 20 - 3 = 16 high.
    const QRect meta(title.left(), title.bottom() + 2, title.width(), option.rect.bottom() - title.bottom() - 3);
    const QString speakers = m_rows->speakerDisplayText(row);
    // A mark takes its extent and a gap of 4, less the gap after the last one: two marks need 2 *
    // 16 - 4 = 28.
    const int statusWidth = shown.statuses.isEmpty() ? 0 : int(shown.statuses.size()) * (iconExtent + 4) - 4;
    const CompactRowMetadataLayout layout =
        compactRowMetadataLayout(meta.width(), iconExtent + 4 + metrics.horizontalAdvance(speakers),
                                 metrics.horizontalAdvance(shown.primaryDetail), metrics.horizontalAdvance(shown.secondaryDetail),
                                 statusWidth);
    const int spacing = layout == CompactRowMetadataLayout::wide ? 8 : 6;

    // From the right: the marks, the second detail, then the first in the wide layout.
    int right = meta.right();
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Runs backwards because drawing goes from right to left; the marks then read in list order.
    for (qsizetype i = shown.statuses.size() - 1; i >= 0; --i) {
        const QPixmap mark = symbolPixmap(statusSymbol(shown.statuses[i]), statusColor(shown.statuses[i]), iconExtent, ratio);
        painter->drawPixmap(QRect(right - iconExtent + 1, meta.center().y() - iconExtent / 2, iconExtent, iconExtent), mark);
        right -= iconExtent + 4;
    }
    // The loop has left a gap of 4 beside the leftmost mark; this widens it to the full spacing, 8
    // or 6.
    if (!shown.statuses.isEmpty())
        right -= spacing - 4;
    // The variable right is the last free pixel, hence the + 1; each text moves it left by its own
    // width and one gap.
    auto drawRight = [&](const QString &text) {
        const int width = metrics.horizontalAdvance(text);
        painter->drawText(QRect(right - width + 1, meta.top(), width, meta.height()), Qt::AlignRight | Qt::AlignVCenter, text);
        right -= width + spacing;
    };
    drawRight(shown.secondaryDetail);
    if (layout == CompactRowMetadataLayout::wide)
        drawRight(shown.primaryDetail);

    const QPixmap person = symbolPixmap(QStringLiteral("person.2"), secondary, iconExtent, ratio);
    painter->drawPixmap(QRect(meta.left(), meta.center().y() - iconExtent / 2, iconExtent, iconExtent), person);
    const int speakerLeft = meta.left() + iconExtent + 4;
    // drawRight() has already taken spacing off right, so it is added back and 8 or 4 taken
    // instead. With right at 150 and speakerLeft at 24 that gives 126 in the wide layout and 128
    // in the narrow one. The floor of 0 covers rows too short for the details.
    const int speakerWidth = std::max(0, right - speakerLeft - (layout == CompactRowMetadataLayout::wide ? 8 : 4) + spacing);
    painter->drawText(QRect(speakerLeft, meta.top(), speakerWidth, meta.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(speakers, Qt::ElideRight, speakerWidth));

    // The Ctrl-number hint, top right, over everything.
    const QString hint = index.data(SessionListModel::ShortcutHintRole).toString();
    if (!hint.isEmpty()) {
        // Scaled down a second time: a 10 point base gives 8.5 for the caption and 7.225 here.
        QFont hintFont = captionFont(caption);
        hintFont.setStyleHint(QFont::Monospace);
        hintFont.setFamily(QStringLiteral("monospace"));
        const QFontMetrics hintMetrics(hintFont);
        const QSize size(hintMetrics.horizontalAdvance(hint) + 8, hintMetrics.height() + 2);
        // Leaves 4 pixels free at the right; the + 1 is there because right() is itself inside the
        // row.
        const QRect box(option.rect.right() - 4 - size.width() + 1, option.rect.top() + 2, size.width(), size.height());
        QPainterPath path;
        path.addRoundedRect(box, 4, 4);
        QColor fill = option.palette.color(QPalette::Text);
        fill.setAlphaF(0.12);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(path, fill);
        painter->setFont(hintFont);
        painter->setPen(ink);
        painter->drawText(box, Qt::AlignCenter, hint);
    }
    painter->restore();
}

} // namespace orvella
