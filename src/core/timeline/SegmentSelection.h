#pragma once

#include <QList>
#include <QObject>
#include <QSet>

namespace orvella::core {

// The selected transcript segments (by identifier), shared by the transcript, the speaker
// timeline and the menu commands of one viewer. Main thread.
class SegmentSelection : public QObject
{
    Q_OBJECT
public:
    explicit SegmentSelection(QObject *parent = nullptr);

    const QSet<int> &selectedIDs() const { return m_selectedIDs; }
    bool isEmpty() const { return m_selectedIDs.isEmpty(); }
    bool contains(int id) const { return m_selectedIDs.contains(id); }

    // Exactly these identifiers become the selection.
    void selectAll(const QList<int> &ids);
    void clearSelection();

signals:
    // Only when the set of selected identifiers changed.
    void selectionChanged();

private:
    QSet<int> m_selectedIDs;
};

} // namespace orvella::core
