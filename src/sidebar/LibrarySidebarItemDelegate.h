#pragma once

#include "core/library/LibraryWorkspaceLayout.h"

#include <QHash>
#include <QIcon>
#include <QStyledItemDelegate>

#include <functional>

namespace orvella {

// Draws one sidebar row: icon, title (cut at the end), and at the trailing edge the count, or,
// while Ctrl is held, the row's shortcut badge in the count's place. Section headers are set in
// a smaller semibold face in the secondary colour. The spacious density makes rows 36 pixels
// high and the type 2 points larger.
class LibrarySidebarItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit LibrarySidebarItemDelegate(QObject *parent = nullptr);

    void setDensity(core::LibraryDensity density) { m_density = density; }
    // The identifier of the row a drag would land on: drawn with a drop frame.
    void setDropHighlight(std::function<QString()> highlight) { m_dropHighlight = std::move(highlight); }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The icon of a symbol name ("folder", "tray.full", …) from the desktop's theme.
    QIcon symbolIcon(const QString &systemImage) const;

private:
    QFont titleFont(const QFont &base, bool section) const;
    QFont smallFont(const QFont &base) const;

    core::LibraryDensity m_density = core::LibraryDensity::standard;
    std::function<QString()> m_dropHighlight;
    QFont m_badgeFont;
    mutable QHash<QString, QIcon> m_iconCache;
};

} // namespace orvella
