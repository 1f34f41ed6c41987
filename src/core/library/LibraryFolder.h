#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace orvella::core {

// A user folder of the library. Folders nest; a session is in at most one folder.
struct LibraryFolder
{
    QString id;                       // UUID text, lower case
    QString name;
    std::optional<QString> parentId;  // none: top level
    QDateTime createdAt;

    bool operator==(const LibraryFolder &) const = default;
};

} // namespace orvella::core
