/*
 * Translates sidebar sections, smart views and folder domains to fixed words and back, and builds
 * sidebar items whose section and domain agree. An item's text form is put together from those
 * words, and reading it back splits the text and goes through the same factories, so the writing
 * and reading halves must change together. Hashing uses the text form too, while equality compares
 * the fields.
 */
#include "core/library/LibrarySidebarItem.h"

#include <QCoreApplication>

namespace orvella::core {

// The words are part of stored-form identifiers and are not translated. Whatever is not `sessions`
// is written as "speakers", so a further section would need a branch here and in the reader.
QString librarySectionWord(LibrarySection section)
{
    return section == LibrarySection::sessions ? QStringLiteral("sessions") : QStringLiteral("speakers");
}

QString librarySmartViewKindWord(LibrarySmartViewKind kind)
{
    return kind == LibrarySmartViewKind::all ? QStringLiteral("all") : QStringLiteral("unfiled");
}

QString libraryFolderDomainWord(LibraryFolderDomain domain)
{
    return domain == LibraryFolderDomain::sessions ? QStringLiteral("sessions") : QStringLiteral("speakers");
}

// The match is exact and respects case: "Sessions" gives none.
std::optional<LibrarySection> librarySectionFromWord(const QString &word)
{
    if (word == QLatin1String("sessions"))
        return LibrarySection::sessions;
    if (word == QLatin1String("speakers"))
        return LibrarySection::speakers;
    return std::nullopt;
}

std::optional<LibrarySmartViewKind> librarySmartViewKindFromWord(const QString &word)
{
    if (word == QLatin1String("all"))
        return LibrarySmartViewKind::all;
    if (word == QLatin1String("unfiled"))
        return LibrarySmartViewKind::unfiled;
    return std::nullopt;
}

std::optional<LibraryFolderDomain> libraryFolderDomainFromWord(const QString &word)
{
    if (word == QLatin1String("sessions"))
        return LibraryFolderDomain::sessions;
    if (word == QLatin1String("speakers"))
        return LibraryFolderDomain::speakers;
    return std::nullopt;
}

// Display text that varies with the language, so it cannot stand in for the section word in an
// identifier.
QString librarySectionTitle(LibrarySection section)
{
    return section == LibrarySection::sessions
        ? QCoreApplication::translate("LibrarySection", "Sessions", "Library sidebar section title")
        : QCoreApplication::translate("LibrarySection", "Speakers", "Library sidebar section title");
}

// The domain is derived from the section so the two cannot disagree. The folder identifier stays
// empty, which matters because equality compares every field, used or not.
LibrarySidebarItem LibrarySidebarItem::smartView(LibrarySection section, LibrarySmartViewKind kind)
{
    LibrarySidebarItem item;
    item.m_kind = Kind::smartView;
    item.m_section = section;
    item.m_smartViewKind = kind;
    item.m_domain = folderDomain(section);
    return item;
}

// The smart view kind keeps its default, so two items for the same folder compare equal. An empty
// `folderId` is not refused here, but the resulting text would not be read back by
// `fromIdentifier()`.
LibrarySidebarItem LibrarySidebarItem::folder(LibraryFolderDomain domain, QString folderId)
{
    LibrarySidebarItem item;
    item.m_kind = Kind::folder;
    item.m_domain = domain;
    item.m_section = librarySection(domain);
    item.m_folderId = std::move(folderId);
    return item;
}

LibrarySidebarItem LibrarySidebarItem::settings()
{
    LibrarySidebarItem item;
    item.m_kind = Kind::settings;
    return item;
}

// The settings item still holds the default section in its field; this test keeps that value from
// being taken for a real one.
std::optional<LibrarySection> LibrarySidebarItem::section() const
{
    if (m_kind == Kind::settings)
        return std::nullopt;
    return m_section;
}

std::optional<LibraryFolderDomain> LibrarySidebarItem::domain() const
{
    if (m_kind == Kind::settings)
        return std::nullopt;
    return m_domain;
}

LibraryWorkspacePane LibrarySidebarItem::pane() const
{
    if (m_kind == Kind::settings)
        return LibraryWorkspacePane::settings;
    return m_section == LibrarySection::sessions ? LibraryWorkspacePane::sessions : LibraryWorkspacePane::speakers;
}

QString LibrarySidebarItem::identifier() const
{
    switch (m_kind) {
    case Kind::smartView:
        return QStringLiteral("smart:") + librarySectionWord(m_section) + QLatin1Char(':') + librarySmartViewKindWord(m_smartViewKind);
    case Kind::folder:
        return QStringLiteral("folder:") + libraryFolderDomainWord(m_domain) + QLatin1Char(':') + m_folderId;
    // Leaves the switch for the final return, which also gives the function a value on every path.
    case Kind::settings:
        break;
    }
    return QStringLiteral("settings");
}

std::optional<LibrarySidebarItem> LibrarySidebarItem::fromIdentifier(const QString &identifier)
{
    if (identifier == QLatin1String("settings"))
        return settings();
    if (identifier.startsWith(QLatin1String("smart:"))) {
        const QStringList parts = identifier.mid(6).split(QLatin1Char(':'));
        // "smart:sessions:unfiled" leaves two parts after the prefix. A missing or additional ":"
        // gives another count and is refused.
        if (parts.size() != 2)
            return std::nullopt;
        const auto section = librarySectionFromWord(parts.at(0));
        const auto kind = librarySmartViewKindFromWord(parts.at(1));
        if (!section || !kind)
            return std::nullopt;
        return smartView(*section, *kind);
    }
    if (identifier.startsWith(QLatin1String("folder:"))) {
        // The folder identifier is everything after the domain word, ":" included.
        const QString rest = identifier.mid(7);
        // Only the first ":" separates: "folder:speakers:a:b" gives the domain "speakers" and the
        // folder identifier "a:b".
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return std::nullopt;
        const auto domain = libraryFolderDomainFromWord(rest.left(colon));
        const QString folderId = rest.mid(colon + 1);
        if (!domain || folderId.isEmpty())
            return std::nullopt;
        return folder(*domain, folderId);
    }
    return std::nullopt;
}

} // namespace orvella::core
