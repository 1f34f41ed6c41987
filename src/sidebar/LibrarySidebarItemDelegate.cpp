/*
 * Paints one sidebar row and measures it. Painting reads the outline model's roles and works
 * inwards from both ends: background and drop frame first, then the icon at the left, then the
 * count or shortcut badge at the right, and the title in the width that remains. Measuring and
 * painting take their title font from the same helper, so both follow the density. Symbol icons
 * are kept after their first lookup, in a cache that the const paint path fills.
 */
#include "sidebar/LibrarySidebarItemDelegate.h"

#include "sidebar/LibrarySidebarOutlineModel.h"

#include "platform/SymbolImage.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace orvella {

namespace {

constexpr int kIconSize = 14;
constexpr int kSpacing = 8;
constexpr int kLeading = 2;
constexpr int kTrailing = 8;

} // namespace

LibrarySidebarItemDelegate::LibrarySidebarItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
    , m_badgeFont(QFontDatabase::systemFont(QFontDatabase::FixedFont))
{
}

QIcon LibrarySidebarItemDelegate::symbolIcon(const QString &systemImage) const
{
    // Looking a name up in the icon theme is slow; rows are painted often.
    if (const auto cached = m_iconCache.constFind(systemImage); cached != m_iconCache.cend())
        return *cached;
    // Untinted: the row's icon follows its selection and enabled state.
    const QIcon icon = symbolSourceIcon(systemImage);
    // Entries are never dropped, so each name is looked up once in the delegate's life.
    m_iconCache.insert(systemImage, icon);
    return icon;
}

// A font sized in pixels reports a point size of -1, so 10 stands in for it. A 13 point base gives
// 12, or 14 when spacious.
QFont LibrarySidebarItemDelegate::smallFont(const QFont &base) const
{
    QFont font = base;
    const qreal size = (base.pointSizeF() > 0 ? base.pointSizeF() : 10) - 1;
    font.setPointSizeF(size + (m_density == core::LibraryDensity::spacious ? 2 : 0));
    return font;
}

QFont LibrarySidebarItemDelegate::titleFont(const QFont &base, bool section) const
{
    // Headers go through smallFont, which already adds the spacious 2 points; adding them again
    // here would make headers larger than the rows.
    if (section) {
        QFont font = smallFont(base);
        font.setWeight(QFont::DemiBold);
        return font;
    }
    QFont font = base;
    if (m_density == core::LibraryDensity::spacious)
        font.setPointSizeF((base.pointSizeF() > 0 ? base.pointSizeF() : 10) + 2);
    return font;
}

QSize LibrarySidebarItemDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool section = index.data(LibrarySidebarOutlineModel::IsSectionRole).toBool();
    const QFontMetrics metrics(titleFont(option.font, section));
    // A font 15 pixels high gives max(28, 25) = 28, one 20 pixels high gives 30; spacious rows
    // ignore the font.
    const int height = m_density == core::LibraryDensity::spacious ? 36 : std::max(28, metrics.height() + 10);
    // Beyond the title's own width this reserves 14 + 24 + 40 = 78 pixels.
    return {metrics.horizontalAdvance(index.data().toString()) + kIconSize + 3 * kSpacing + 40, height};
}

void LibrarySidebarItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const bool section = index.data(LibrarySidebarOutlineModel::IsSectionRole).toBool();

    // The selection background only; the row's parts are drawn below.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    // Highlighted text needs an active window too: a selected row in an inactive one keeps the
    // ordinary text colours.
    const bool emphasized = (option.state & QStyle::State_Selected) && (option.state & QStyle::State_Active);
    QColor primary = emphasized ? option.palette.color(QPalette::HighlightedText) : option.palette.color(QPalette::Text);
    if (section && !emphasized)
        primary.setAlphaF(0.6);
    QColor secondary = primary;
    // This replaces the alpha rather than multiplying it, so a header's 0.6 stays 0.6 and does not
    // become 0.36.
    secondary.setAlphaF(emphasized ? 0.82 : 0.6);

    // The painter is shared with the rows drawn next, so the pen, brush and font set below must be
    // undone.
    painter->save();
    QRect rect = option.rect.adjusted(kLeading, 1, -kTrailing, -1);

    if (m_dropHighlight && !m_dropHighlight().isEmpty()
        && m_dropHighlight() == index.data(LibrarySidebarOutlineModel::NodeIDRole).toString()) {
        QPen pen(option.palette.color(QPalette::Highlight), 2);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        // The 2 pixel pen is centred on its outline, so insetting by 1 keeps the whole stroke
        // inside the row.
        painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 5, 5);
    }

    const QVariant image = index.data(LibrarySidebarOutlineModel::SystemImageRole);
    if (image.isValid()) {
        const QIcon icon = symbolIcon(image.toString());
        const QRect iconRect(rect.left(), rect.center().y() - kIconSize / 2, kIconSize, kIconSize);
        icon.paint(painter, iconRect, Qt::AlignCenter, emphasized ? QIcon::Selected : QIcon::Normal);
        // QRect::right() is the last pixel inside, hence the + 1: in a row starting at 0 the icon
        // covers 2 to 15 and the title starts at 24.
        rect.setLeft(iconRect.right() + 1 + kSpacing);
    }

    // The count keeps its place while the badge covers it, so the title does not jump.
    const QVariant count = index.data(LibrarySidebarOutlineModel::CountRole);
    const QVariant shortcut = index.data(LibrarySidebarOutlineModel::ShortcutRole);
    QFont countFont = smallFont(option.font);
    countFont.setStyleHint(QFont::Monospace);
    int trailingWidth = 0;
    const QString countText = count.isValid() ? QString::number(count.toInt()) : QString();
    if (!countText.isEmpty())
        trailingWidth = QFontMetrics(countFont).horizontalAdvance(countText);
    if (shortcut.isValid()) {
        QFont sized = m_badgeFont;
        sized.setPointSizeF(countFont.pointSizeF());
        const QString text = QLatin1Char(' ') + shortcut.toString() + QLatin1Char(' ');
        const int width = QFontMetrics(sized).horizontalAdvance(text);
        const int height = QFontMetrics(sized).height() + 2;
        const QRect badge(rect.right() - width, rect.center().y() - height / 2, width, height);
        QColor fill = emphasized ? option.palette.color(QPalette::HighlightedText) : option.palette.color(QPalette::Text);
        fill.setAlphaF(emphasized ? 0.16 : 0.12);
        QPainterPath path;
        path.addRoundedRect(QRectF(badge), 4, 4);
        painter->fillPath(path, fill);
        painter->setFont(sized);
        painter->setPen(secondary);
        painter->drawText(badge, Qt::AlignRight | Qt::AlignVCenter, text);
        trailingWidth = std::max(trailingWidth, width);
    } else if (!countText.isEmpty()) {
        painter->setFont(countFont);
        painter->setPen(secondary);
        painter->drawText(rect, Qt::AlignRight | Qt::AlignVCenter, countText);
    }
    if (trailingWidth > 0)
        rect.setRight(rect.right() - trailingWidth - kSpacing);

    const QFont font = titleFont(option.font, section);
    painter->setFont(font);
    painter->setPen(primary);
    // Folder names are the user's own text: drawn as plain text, never as markup.
    const QString title = QFontMetrics(font).elidedText(index.data().toString(), Qt::ElideRight, rect.width());
    painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
    painter->restore();
}

} // namespace orvella
