/*
 * Keeps a set of segment identifiers and emits its signal after each real change, so listeners
 * already read the new set.
 */
#include "core/timeline/SegmentSelection.h"

namespace orvella::core {

SegmentSelection::SegmentSelection(QObject *parent)
    : QObject(parent)
{
}

void SegmentSelection::selectAll(const QList<int> &ids)
{
    // Duplicates collapse here, and order plays no part in the comparison.
    QSet<int> selected(ids.begin(), ids.end());
    if (selected == m_selectedIDs)
        return;
    m_selectedIDs = std::move(selected);
    emit selectionChanged();
}

void SegmentSelection::clearSelection()
{
    if (m_selectedIDs.isEmpty())
        return;
    m_selectedIDs.clear();
    emit selectionChanged();
}

} // namespace orvella::core
