#pragma once

#include "core/library/LibraryFolder.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

namespace orvella::core {

// The vocabulary of the library window's sidebar: two sections, each with two smart views and a
// tree of folders of its own domain, plus the settings mode. Identifiers spell the first value
// of a section and of a domain "sessions", the second "speakers", and the smart views "all" and
// "unfiled".

enum class LibrarySection { sessions, speakers };
inline constexpr std::array<LibrarySection, 2> allLibrarySections{LibrarySection::sessions, LibrarySection::speakers};

enum class LibrarySmartViewKind { all, unfiled };
inline constexpr std::array<LibrarySmartViewKind, 2> allLibrarySmartViewKinds{LibrarySmartViewKind::all,
                                                                              LibrarySmartViewKind::unfiled};

// The three panes of the library window: what the content and detail columns show.
enum class LibraryWorkspacePane { sessions, speakers, settings };

QString librarySectionWord(LibrarySection section);                // "sessions", "speakers"
QString librarySmartViewKindWord(LibrarySmartViewKind kind);       // "all", "unfiled"
QString libraryFolderDomainWord(LibraryFolderDomain domain);       // "sessions", "speakers"
std::optional<LibrarySection> librarySectionFromWord(const QString &word);
std::optional<LibrarySmartViewKind> librarySmartViewKindFromWord(const QString &word);
std::optional<LibraryFolderDomain> libraryFolderDomainFromWord(const QString &word);

// The section's display title ("Sessions", "Speakers"), localized.
QString librarySectionTitle(LibrarySection section);

// The folder domain a section shows, and the section a domain belongs to (same position).
constexpr LibraryFolderDomain folderDomain(LibrarySection section)
{
    return section == LibrarySection::sessions ? LibraryFolderDomain::sessions : LibraryFolderDomain::speakers;
}
constexpr LibrarySection librarySection(LibraryFolderDomain domain)
{
    return domain == LibraryFolderDomain::sessions ? LibrarySection::sessions : LibrarySection::speakers;
}

// One selectable entry of the sidebar: a smart view of a section, a folder of a domain, or the
// settings item (which the outline never shows; the settings are reached by route).
class LibrarySidebarItem
{
public:
    enum class Kind { smartView, folder, settings };

    // The smart view "all" of the sessions section: the default item.
    LibrarySidebarItem() = default;

    static LibrarySidebarItem smartView(LibrarySection section, LibrarySmartViewKind kind);
    static LibrarySidebarItem folder(LibraryFolderDomain domain, QString folderId);
    static LibrarySidebarItem settings();

    Kind kind() const { return m_kind; }
    bool isSmartView() const { return m_kind == Kind::smartView; }
    bool isFolder() const { return m_kind == Kind::folder; }
    bool isSettings() const { return m_kind == Kind::settings; }

    // The section of a smart view or of a folder's domain; none for the settings item.
    std::optional<LibrarySection> section() const;
    // The smart view's kind (meaningful for smart views only).
    LibrarySmartViewKind smartViewKind() const { return m_smartViewKind; }
    // The folder domain of a folder, or of a smart view's section; none for the settings item.
    std::optional<LibraryFolderDomain> domain() const;
    // The folder's identifier; empty for the other kinds.
    const QString &folderId() const { return m_folderId; }

    LibraryWorkspacePane pane() const;

    // A stable text form: "smart:<section>:<kind>", "folder:<domain>:<folder id>" (the folder
    // identifier verbatim, whatever it holds) or "settings". It is also the identifier of the
    // sidebar row that shows the item.
    QString identifier() const;
    // Reads `identifier()` back; none for any other text.
    static std::optional<LibrarySidebarItem> fromIdentifier(const QString &identifier);

    friend bool operator==(const LibrarySidebarItem &a, const LibrarySidebarItem &b)
    {
        return a.m_kind == b.m_kind && a.m_section == b.m_section && a.m_smartViewKind == b.m_smartViewKind
            && a.m_domain == b.m_domain && a.m_folderId == b.m_folderId;
    }
    friend bool operator!=(const LibrarySidebarItem &a, const LibrarySidebarItem &b) { return !(a == b); }
    friend size_t qHash(const LibrarySidebarItem &item, size_t seed = 0) { return qHash(item.identifier(), seed); }

private:
    Kind m_kind = Kind::smartView;
    LibrarySection m_section = LibrarySection::sessions;
    LibrarySmartViewKind m_smartViewKind = LibrarySmartViewKind::all;
    LibraryFolderDomain m_domain = LibraryFolderDomain::sessions;
    QString m_folderId;
};

// The model's record of one folder, as the sidebar, the menus and the folder operations see it.
// `parentId` is the folder's effective parent: a folder whose stored parent is missing, of
// another domain or closes a cycle is reported at the top level (see libraryFolderTree).
struct FolderTreeNode
{
    QString id;      // unique within the domain (lower-case UUID text)
    QString name;
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
    std::optional<QString> parentId;
    QDateTime createdAt;

    bool operator==(const FolderTreeNode &) const = default;
};

} // namespace orvella::core
