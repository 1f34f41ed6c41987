#pragma once

#include "sidebar/LibrarySidebarOutlineNode.h"

#include <QAbstractItemModel>

#include <functional>

namespace orvella {

// The item model of the sidebar's outline over one built tree. `setTree` replaces the tree in
// one reset (the full update); `refreshShortcutLabels` only announces that the rows' shortcut
// labels changed (the light path, no reset). Section rows cannot be selected; folder rows can
// be dragged; smart-view and folder rows take drops (the outline decides what it accepts).
class LibrarySidebarOutlineModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Role {
        CountRole = Qt::UserRole + 1, // the row's count, or an invalid value
        ShortcutRole,                 // the jump-shortcut label shown in place of the count
        SystemImageRole,              // the icon's symbol name
        IsSectionRole,                // true for section headers
        NodeIDRole,                   // the row identifier
    };

    explicit LibrarySidebarOutlineModel(QObject *parent = nullptr);

    void setTree(LibrarySidebarTree tree);
    const LibrarySidebarTree &tree() const { return m_tree; }
    // The label of a row while Ctrl is held (none without one).
    void setShortcutLabelProvider(std::function<std::optional<QString>(const LibrarySidebarOutlineNode &)> provider)
    {
        m_shortcutLabel = std::move(provider);
    }
    void refreshShortcutLabels();

    static const LibrarySidebarOutlineNode *nodeAt(const QModelIndex &index);
    QModelIndex indexOf(const LibrarySidebarOutlineNode *node) const;
    QModelIndex indexOf(const QString &nodeID) const { return indexOf(m_tree.node(nodeID)); }

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

private:
    void announceShortcuts(const QModelIndex &parent);

    LibrarySidebarTree m_tree;
    std::function<std::optional<QString>(const LibrarySidebarOutlineNode &)> m_shortcutLabel;
};

} // namespace orvella
