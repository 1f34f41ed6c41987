/*
 * Shows a built tree of sidebar nodes to Qt's views as a one-column item model. Each index carries
 * a raw pointer to its node, so reads go from index to node without a search, and an index is good
 * only until setTree replaces the tree. Shortcut labels are not kept in the nodes: data asks a
 * callback for them, and views learn of a change once refreshShortcutLabels announces it.
 */
#include "sidebar/LibrarySidebarOutlineModel.h"

namespace orvella {

LibrarySidebarOutlineModel::LibrarySidebarOutlineModel(QObject *parent)
    : QAbstractItemModel(parent)
{
}

void LibrarySidebarOutlineModel::setTree(LibrarySidebarTree tree)
{
    // The assignment destroys the old nodes, so it must stand inside the reset, which makes views
    // and persistent indexes drop their pointers to them.
    beginResetModel();
    m_tree = std::move(tree);
    endResetModel();
}

void LibrarySidebarOutlineModel::refreshShortcutLabels() { announceShortcuts({}); }

void LibrarySidebarOutlineModel::announceShortcuts(const QModelIndex &parent)
{
    const int rows = rowCount(parent);
    if (rows == 0)
        return;
    // A dataChanged range must lie under one parent, so each group of siblings gets its own
    // signal. Two sections with two childless rows each make three signals.
    Q_EMIT dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), {ShortcutRole, CountRole});
    for (int row = 0; row < rows; ++row)
        announceShortcuts(index(row, 0, parent));
}

const LibrarySidebarOutlineNode *LibrarySidebarOutlineModel::nodeAt(const QModelIndex &index)
{
    return index.isValid() ? static_cast<const LibrarySidebarOutlineNode *>(index.internalPointer()) : nullptr;
}

QModelIndex LibrarySidebarOutlineModel::indexOf(const LibrarySidebarOutlineNode *node) const
{
    if (!node)
        return {};
    // The node's stored row must match its place among its siblings, or this index would differ
    // from the one index() makes for the same node.
    return createIndex(node->row(), 0, const_cast<LibrarySidebarOutlineNode *>(node));
}

QModelIndex LibrarySidebarOutlineModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid()) {
        if (row >= int(m_tree.rootNodes.size()))
            return {};
        return createIndex(row, 0, m_tree.rootNodes[size_t(row)].get());
    }
    const auto *node = nodeAt(parent);
    if (!node || row >= int(node->children().size()))
        return {};
    return createIndex(row, 0, node->children()[size_t(row)].get());
}

QModelIndex LibrarySidebarOutlineModel::parent(const QModelIndex &child) const
{
    const auto *node = nodeAt(child);
    if (!node || !node->parent())
        return {};
    return indexOf(node->parent());
}

int LibrarySidebarOutlineModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_tree.rootNodes.size());
    if (parent.column() != 0)
        return 0;
    const auto *node = nodeAt(parent);
    return node ? int(node->children().size()) : 0;
}

int LibrarySidebarOutlineModel::columnCount(const QModelIndex &) const { return 1; }

bool LibrarySidebarOutlineModel::hasChildren(const QModelIndex &parent) const { return rowCount(parent) > 0; }

QVariant LibrarySidebarOutlineModel::data(const QModelIndex &index, int role) const
{
    const auto *node = nodeAt(index);
    if (!node)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return node->title();
    // Both values go into one arg call, so a title that itself contains %2 stays as it is. The
    // title Work with a count of 3 reads "Work, 3".
    case Qt::AccessibleTextRole:
        // A screen reader hears the count with the title; the shortcut is the Go menu's own.
        return node->count() ? tr("%1, %2", "Sidebar row read aloud: title, then its count")
                                   .arg(node->title(), QString::number(*node->count()))
                             : node->title();
    case CountRole:
        return node->count() ? QVariant(*node->count()) : QVariant();
    case ShortcutRole: {
        const auto label = m_shortcutLabel ? m_shortcutLabel(*node) : std::nullopt;
        return label ? QVariant(*label) : QVariant();
    }
    case SystemImageRole:
        return node->systemImage() ? QVariant(*node->systemImage()) : QVariant();
    case IsSectionRole:
        return node->isSection();
    case NodeIDRole:
        return node->id();
    default:
        return {};
    }
}

Qt::ItemFlags LibrarySidebarOutlineModel::flags(const QModelIndex &index) const
{
    const auto *node = nodeAt(index);
    // An invalid index stands for the root, so the space outside the rows counts as a drop place
    // too.
    if (!node)
        return Qt::ItemIsDropEnabled;
    if (node->isSection())
        return Qt::ItemIsEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
    if (node->isFolder())
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

} // namespace orvella
