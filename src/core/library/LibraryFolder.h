#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

namespace orvella::core {

// Session folders and speaker folders are separate trees; a folder, its children and the items
// filed in it always share one domain. Stored by their words "sessions" and "speakers".
enum class LibraryFolderDomain { sessions, speakers };
inline constexpr std::array<LibraryFolderDomain, 2> allLibraryFolderDomains{LibraryFolderDomain::sessions,
                                                                            LibraryFolderDomain::speakers};

// A user folder of the library as the store keeps it. Folders nest within their domain; a
// session or a speaker is in at most one folder of its domain.
struct LibraryFolder
{
    QString id;                       // UUID text, lower case
    QString name;
    std::optional<QString> parentId;  // none: top level
    QDateTime createdAt;
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;

    bool operator==(const LibraryFolder &) const = default;
};

} // namespace orvella::core
