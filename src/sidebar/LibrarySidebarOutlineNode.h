#pragma once

#include "core/library/LibrarySidebarItem.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// One row of the library sidebar: a section header, a smart view of a section, or a folder of a
// domain with the model's whole folder record. Rows are built whole and never edited; a change
// of the model builds a new tree. Rows are told apart by `id()`, which stays the same across
// rebuilds.
struct LibrarySidebarTree;

class LibrarySidebarOutlineNode
{
public:
    enum class Kind { section, smartView, folder };

    static std::unique_ptr<LibrarySidebarOutlineNode> section(core::LibrarySection section, QString title,
                                                              std::optional<QString> systemImage);
    static std::unique_ptr<LibrarySidebarOutlineNode> smartView(core::LibrarySection section, core::LibrarySmartViewKind kind,
                                                                QString title, std::optional<QString> systemImage,
                                                                std::optional<int> count);
    static std::unique_ptr<LibrarySidebarOutlineNode> folder(core::FolderTreeNode folder, QString title,
                                                             std::optional<QString> systemImage, std::optional<int> count);

    Kind kind() const { return m_kind; }
    bool isSection() const { return m_kind == Kind::section; }
    bool isSmartView() const { return m_kind == Kind::smartView; }
    bool isFolder() const { return m_kind == Kind::folder; }
    // The section of a header or smart view, or of a folder's domain.
    core::LibrarySection section() const { return m_section; }
    core::LibrarySmartViewKind smartViewKind() const { return m_smartViewKind; }
    // The folder's domain, or the domain shown by the row's section.
    core::LibraryFolderDomain domain() const { return core::folderDomain(m_section); }
    // The folder record (meaningful for folder rows only).
    const core::FolderTreeNode &folder() const { return m_folder; }

    const QString &title() const { return m_title; }
    const std::optional<QString> &systemImage() const { return m_systemImage; }
    const std::optional<int> &count() const { return m_count; }

    // "section:<section>", "smart:<section>:<kind>" or "folder:<domain>:<folder id>" (the folder
    // identifier verbatim).
    QString id() const;
    // The selectable item the row stands for; none for a section header.
    std::optional<core::LibrarySidebarItem> item() const;

    const std::vector<std::unique_ptr<LibrarySidebarOutlineNode>> &children() const { return m_children; }
    LibrarySidebarOutlineNode *parent() const { return m_parent; }
    // The row's position among its parent's children (or among the section rows).
    int row() const { return m_row; }
    void appendChild(std::unique_ptr<LibrarySidebarOutlineNode> child);

    // The row itself, then each child's list in order (depth first, parents before children).
    QList<const LibrarySidebarOutlineNode *> flattened() const;

private:
    friend struct LibrarySidebarTree;
    LibrarySidebarOutlineNode() = default;
    void flattenInto(QList<const LibrarySidebarOutlineNode *> &out) const;

    Kind m_kind = Kind::section;
    core::LibrarySection m_section = core::LibrarySection::sessions;
    core::LibrarySmartViewKind m_smartViewKind = core::LibrarySmartViewKind::all;
    core::FolderTreeNode m_folder;
    QString m_title;
    std::optional<QString> m_systemImage;
    std::optional<int> m_count;
    std::vector<std::unique_ptr<LibrarySidebarOutlineNode>> m_children;
    LibrarySidebarOutlineNode *m_parent = nullptr;
    int m_row = 0;
};

// The identifier of the row that shows an item: "smart:…", "folder:…", or "settings" (which no
// row has).
QString librarySidebarNodeID(const core::LibrarySidebarItem &item);

// The sidebar's rows built from the library model: per section the header, the "all" and
// "unfiled" smart views and the section's folders, nested; and an index of every row by its
// identifier.
struct LibrarySidebarTree
{
    std::vector<std::unique_ptr<LibrarySidebarOutlineNode>> rootNodes;
    QHash<QString, LibrarySidebarOutlineNode *> nodesByID;

    static LibrarySidebarTree build(const core::LibraryViewModel &model);
    static std::unique_ptr<LibrarySidebarOutlineNode> buildSectionNode(const core::LibraryViewModel &model,
                                                                       core::LibrarySection section);
    static std::vector<std::unique_ptr<LibrarySidebarOutlineNode>>
    buildFolderNodes(const core::LibraryViewModel &model, core::LibraryFolderDomain domain,
                     const std::optional<QString> &parentFolderId);

    const LibrarySidebarOutlineNode *node(const QString &id) const { return nodesByID.value(id); }
};

} // namespace orvella
