#pragma once

#include "core/library/LibraryWorkspaceLayout.h"

#include <QStyledItemDelegate>

namespace orvella {

class SessionListModel;

// Which of the two metadata lines fits a row: the wide one shows both details, the narrow one
// only the second.
enum class CompactRowMetadataLayout { wide, narrow };
CompactRowMetadataLayout compactRowMetadataLayout(int available, int speakerWidth, int primaryWidth, int secondaryWidth,
                                                  int statusWidth);

// Paints one session row: the title (bold for the primary session) over the speakers, the two
// detail texts and the status marks, with the Ctrl-number hint in the top right corner while it
// is shown. Rows are 40 or 48 pixels high by density.
class CompactSessionRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    CompactSessionRowDelegate(SessionListModel *rows, QObject *parent = nullptr);

    void setDensity(core::LibraryDensity density) { m_density = density; }
    int rowHeight() const { return m_density == core::LibraryDensity::spacious ? 48 : 40; }
    // Where the title line of a row lies inside its rectangle (the rename field goes there).
    static QRect titleRect(const QRect &rowRect, int rowHeight);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    SessionListModel *m_rows;
    core::LibraryDensity m_density = core::LibraryDensity::standard;
};

} // namespace orvella
