/*
 * Builds the sidebar's tree from the library model, from the top down: a header for each section,
 * then two smart views, then the section's folders with their subfolders. Parents own their
 * children, while each child keeps a plain pointer back and its own row number, which the item
 * model relies on. Once all nodes are linked, build walks them again to fill a lookup by
 * identifier. A library item can be turned into the same identifier, which is how an item finds
 * its row.
 */
#include "sidebar/LibrarySidebarOutlineNode.h"

#include "core/library/LibraryViewModel.h"

namespace orvella {

using namespace core;

std::unique_ptr<LibrarySidebarOutlineNode> LibrarySidebarOutlineNode::section(LibrarySection section, QString title,
                                                                              std::optional<QString> systemImage)
{
    std::unique_ptr<LibrarySidebarOutlineNode> node(new LibrarySidebarOutlineNode);
    node->m_kind = Kind::section;
    node->m_section = section;
    node->m_title = std::move(title);
    node->m_systemImage = std::move(systemImage);
    return node;
}

std::unique_ptr<LibrarySidebarOutlineNode> LibrarySidebarOutlineNode::smartView(LibrarySection section, LibrarySmartViewKind kind,
                                                                                QString title,
                                                                                std::optional<QString> systemImage,
                                                                                std::optional<int> count)
{
    std::unique_ptr<LibrarySidebarOutlineNode> node(new LibrarySidebarOutlineNode);
    node->m_kind = Kind::smartView;
    node->m_section = section;
    node->m_smartViewKind = kind;
    node->m_title = std::move(title);
    node->m_systemImage = std::move(systemImage);
    node->m_count = count;
    return node;
}

std::unique_ptr<LibrarySidebarOutlineNode> LibrarySidebarOutlineNode::folder(FolderTreeNode folder, QString title,
                                                                             std::optional<QString> systemImage,
                                                                             std::optional<int> count)
{
    std::unique_ptr<LibrarySidebarOutlineNode> node(new LibrarySidebarOutlineNode);
    node->m_kind = Kind::folder;
    // The section follows from the folder's domain, and it is read before the next line moves the
    // folder away.
    node->m_section = librarySection(folder.domain);
    node->m_folder = std::move(folder);
    node->m_title = std::move(title);
    node->m_systemImage = std::move(systemImage);
    node->m_count = count;
    return node;
}

// The text is put together on each call. The prefix keeps the three kinds apart, and the domain
// word is needed because folder identifiers are unique only within a domain: folder 42 may exist
// in two domains and still gets two row identifiers. The form must stay equal to the one in
// librarySidebarNodeID.
QString LibrarySidebarOutlineNode::id() const
{
    switch (m_kind) {
    case Kind::section:
        return QStringLiteral("section:") + librarySectionWord(m_section);
    case Kind::smartView:
        return QStringLiteral("smart:") + librarySectionWord(m_section) + QLatin1Char(':') + librarySmartViewKindWord(m_smartViewKind);
    case Kind::folder:
        return QStringLiteral("folder:") + libraryFolderDomainWord(m_folder.domain) + QLatin1Char(':') + m_folder.id;
    }
    return {};
}

// A header stands for no library item, so callers must be ready for an empty result.
std::optional<LibrarySidebarItem> LibrarySidebarOutlineNode::item() const
{
    switch (m_kind) {
    case Kind::section:
        return std::nullopt;
    case Kind::smartView:
        return LibrarySidebarItem::smartView(m_section, m_smartViewKind);
    case Kind::folder:
        return LibrarySidebarItem::folder(m_folder.domain, m_folder.id);
    }
    return std::nullopt;
}

// The row is the number of children before the insertion, so the third child gets row 2. Children
// may only be added at the end; placing one between others would leave the stored rows of those
// after it wrong. The child must not be null.
void LibrarySidebarOutlineNode::appendChild(std::unique_ptr<LibrarySidebarOutlineNode> child)
{
    child->m_parent = this;
    child->m_row = int(m_children.size());
    m_children.push_back(std::move(child));
}

QList<const LibrarySidebarOutlineNode *> LibrarySidebarOutlineNode::flattened() const
{
    QList<const LibrarySidebarOutlineNode *> out;
    flattenInto(out);
    return out;
}

// A node comes before its children, and a whole branch before the next sibling. With B inside A
// and C after A, the order is A, B, C, as in a fully expanded outline.
void LibrarySidebarOutlineNode::flattenInto(QList<const LibrarySidebarOutlineNode *> &out) const
{
    out.append(this);
    for (const auto &child : m_children)
        child->flattenInto(out);
}

// Spells the identifier of an item's row without needing the node. Smart views and folders must
// match id() letter for letter, or looking up the item in the tree finds nothing. Settings has an
// identifier too, but build makes no row for it.
QString librarySidebarNodeID(const LibrarySidebarItem &item)
{
    switch (item.kind()) {
    case LibrarySidebarItem::Kind::smartView:
        return QStringLiteral("smart:") + librarySectionWord(*item.section()) + QLatin1Char(':')
            + librarySmartViewKindWord(item.smartViewKind());
    case LibrarySidebarItem::Kind::folder:
        return QStringLiteral("folder:") + libraryFolderDomainWord(*item.domain()) + QLatin1Char(':') + item.folderId();
    case LibrarySidebarItem::Kind::settings:
        return QStringLiteral("settings");
    }
    return {};
}

LibrarySidebarTree LibrarySidebarTree::build(const LibraryViewModel &model)
{
    LibrarySidebarTree tree;
    for (const LibrarySection section : allLibrarySections) {
        auto node = buildSectionNode(model, section);
        // Section rows are top-level rows: their position is their place among the sections.
        node->m_row = int(tree.rootNodes.size());
        tree.rootNodes.push_back(std::move(node));
    }
    // This pass runs after the sections are complete because it reaches folders through their
    // parents. The stored pointers stay good when the tree is moved, since the nodes live on the
    // heap and only their owners move.
    for (const auto &root : tree.rootNodes)
        for (const LibrarySidebarOutlineNode *node : root->flattened())
            // The model keeps folder identifiers unique within a domain; should it ever deliver
            // one twice, the first row keeps the identifier.
            if (!tree.nodesByID.contains(node->id()))
                tree.nodesByID.insert(node->id(), const_cast<LibrarySidebarOutlineNode *>(node));
    return tree;
}

std::unique_ptr<LibrarySidebarOutlineNode> LibrarySidebarTree::buildSectionNode(const LibraryViewModel &model, LibrarySection section)
{
    const LibraryFolderDomain domain = folderDomain(section);
    auto header = LibrarySidebarOutlineNode::section(section, librarySectionTitle(section),
                                                     section == LibrarySection::sessions ? QStringLiteral("clock.arrow.circlepath")
                                                                                         : QStringLiteral("person.2"));
    // The order of the calls is the order of the rows: all at 0, unfiled at 1, and the top-level
    // folders from 2 on.
    header->appendChild(LibrarySidebarOutlineNode::smartView(section, LibrarySmartViewKind::all,
                                                             model.smartViewTitle(section, LibrarySmartViewKind::all),
                                                             QStringLiteral("tray.full"),
                                                             model.smartViewCount(section, LibrarySmartViewKind::all)));
    header->appendChild(LibrarySidebarOutlineNode::smartView(section, LibrarySmartViewKind::unfiled,
                                                             model.smartViewTitle(section, LibrarySmartViewKind::unfiled),
                                                             QStringLiteral("tray"),
                                                             model.smartViewCount(section, LibrarySmartViewKind::unfiled)));
    for (auto &folder : buildFolderNodes(model, domain, std::nullopt))
        header->appendChild(std::move(folder));
    return header;
}

std::vector<std::unique_ptr<LibrarySidebarOutlineNode>>
LibrarySidebarTree::buildFolderNodes(const LibraryViewModel &model, LibraryFolderDomain domain,
                                     const std::optional<QString> &parentFolderId)
{
    std::vector<std::unique_ptr<LibrarySidebarOutlineNode>> nodes;
    // An empty parent asks the model for the top-level folders, and a folder's identifier asks for
    // those inside it. The recursion ends at a folder for which the model returns none.
    for (const FolderTreeNode &folder : model.folders(domain, parentFolderId)) {
        const int count = model.folderCount(domain, folder.id);
        auto children = buildFolderNodes(model, domain, folder.id);
        // The node gets its own copy of the folder, and a count of 0 is stored as a count, not as
        // a missing one.
        auto node = LibrarySidebarOutlineNode::folder(folder, folder.name, QStringLiteral("folder"), count);
        for (auto &child : children)
            node->appendChild(std::move(child));
        nodes.push_back(std::move(node));
    }
    return nodes;
}

} // namespace orvella
