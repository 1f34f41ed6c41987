/*
 * Turns a flat folder list into a forest that is sure to have no cycles, then answers lookups on
 * it. The constructor does all the repair: it drops unusable entries, detaches folders with bad
 * parents, breaks cycles and only then groups positions by parent. The queries rely on that result
 * and walk links without cycle checks of their own. Siblings keep the order of the given list.
 */
#include "core/library/FolderTreeSnapshot.h"

#include <algorithm>

namespace orvella::core {

FolderTreeSnapshot::FolderTreeSnapshot(const QList<LibraryFolder> &folders)
{
    m_folders.reserve(folders.size());
    for (const auto &folder : folders) {
        // Of entries with the same id the first wins. Empty ids are dropped because the empty
        // string is the key of the top level in `m_children`.
        if (folder.id.isEmpty() || m_index.contains(folder.id))
            continue;
        m_index.insert(folder.id, m_folders.size());
        m_folders.append(folder);
    }

    // A parent that does not exist (or is the folder itself) detaches the folder.
    for (auto &folder : m_folders) {
        if (folder.parentId && (!m_index.contains(*folder.parentId) || *folder.parentId == folder.id)) {
            m_detached.insert(folder.id);
            folder.parentId.reset();
        }
    }

    // Every remaining cycle is broken at one member, the first of the cycle in the given order,
    // so the repair does not depend on where the walk started.
    enum class Mark : quint8 { unvisited, onPath, done };
    QList<Mark> marks(m_folders.size(), Mark::unvisited);
    for (qsizetype start = 0; start < m_folders.size(); ++start) {
        QList<qsizetype> path;
        qsizetype current = start;
        while (marks[current] == Mark::unvisited) {
            marks[current] = Mark::onPath;
            path.append(current);
            const auto &parent = m_folders[current].parentId;
            if (!parent)
                break;
            // Missing parents were reset above, so this lookup finds a real position and not the
            // default 0.
            current = m_index.value(*parent);
        }
        // The walk also stops on path at a top-level folder, which has no parent, and at a folder
        // done in an earlier walk; neither is a new cycle.
        if (marks[current] == Mark::onPath && m_folders[current].parentId) {
            // `current` closes a cycle: the members are the path from `current` onwards.
            const qsizetype from = path.indexOf(current);
            qsizetype first = current;
            // Folders leading into the cycle are left out: with 0 -> 2, 1 -> 2 and 2 -> 1 the path
            // is 0, 2, 1 and `current` is 2, so 1 is detached and 0 keeps its parent.
            for (qsizetype i = from; i < path.size(); ++i)
                first = std::min(first, path[i]);
            m_detached.insert(m_folders[first].id);
            m_folders[first].parentId.reset();
        }
        for (qsizetype position : path)
            marks[position] = Mark::done;
    }

    for (qsizetype i = 0; i < m_folders.size(); ++i)
        m_children[m_folders[i].parentId.value_or(QString())].append(i);
}

std::optional<LibraryFolder> FolderTreeSnapshot::folder(const QString &folderId) const
{
    const auto it = m_index.constFind(folderId);
    if (it == m_index.cend())
        return std::nullopt;
    return m_folders.at(*it);
}

QList<LibraryFolder> FolderTreeSnapshot::children(const std::optional<QString> &parentId) const
{
    QList<LibraryFolder> result;
    if (parentId && !m_index.contains(*parentId))
        return result;
    for (qsizetype position : m_children.value(parentId.value_or(QString())))
        result.append(m_folders.at(position));
    return result;
}

QStringList FolderTreeSnapshot::subtreeIds(const QString &folderId) const
{
    QStringList result;
    if (!m_index.contains(folderId))
        return result;
    result.append(folderId);
    // `result` is also the queue: it grows while it is read, so parents come before their
    // children, level by level.
    for (qsizetype next = 0; next < result.size(); ++next) {
        for (qsizetype position : m_children.value(result.at(next)))
            result.append(m_folders.at(position).id);
    }
    return result;
}

QStringList FolderTreeSnapshot::pathIds(const QString &folderId) const
{
    QStringList result;
    auto it = m_index.constFind(folderId);
    while (it != m_index.cend()) {
        const auto &folder = m_folders.at(*it);
        // Prepending while climbing puts the top-level folder first and `folderId` last; an
        // unknown id gives an empty list.
        result.prepend(folder.id);
        if (!folder.parentId)
            break;
        it = m_index.constFind(*folder.parentId);
    }
    return result;
}

} // namespace orvella::core
