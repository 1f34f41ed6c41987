#pragma once

#include "core/library/LibrarySession.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

enum class SessionSortOrder { dateDescending, dateAscending, durationDescending, durationAscending, speakersDescending, speakersAscending };

QString sessionSortOrderRawValue(SessionSortOrder order); // "date_desc", ...
std::optional<SessionSortOrder> sessionSortOrderFromRawValue(const QString &rawValue);

// Position after the last session of a page in newest-first order: resuming from it is stable
// while sessions are added or removed meanwhile.
struct LibrarySessionCursor
{
    QDateTime startedAt;
    QString sessionId;

    bool operator==(const LibrarySessionCursor &) const = default;
};

// Which folder a query looks in.
struct SessionFolderScope
{
    enum class Kind { allFolders, unfiled, folder };
    Kind kind = Kind::allFolders;
    QString folderId;

    static SessionFolderScope all() { return {}; }
    static SessionFolderScope none() { return {Kind::unfiled, {}}; }
    static SessionFolderScope inFolder(const QString &id) { return {Kind::folder, id}; }
};

// One listing or search of the library. Text is searched in titles, transcripts and speaker
// names; an empty text lists. `make` clamps negative limits and offsets to 0 and refuses a
// limit above `maximumLimit`.
struct SessionQuery
{
    static constexpr int maximumLimit = 1000;

    QString text;
    SessionFolderScope folder;
    SessionSortOrder sort = SessionSortOrder::dateDescending;
    int limit = 50;
    int offset = 0;
    std::optional<LibrarySessionCursor> after; // newest-first paging; used instead of offset
    // A query from outside the program (an agent): its cost is bounded (SessionSearchBounds) and
    // it runs beside the window's own queries, never in their way.
    bool bounded = false;
    // Whether the page tells how many sessions match in all. Counting passes over every match;
    // a walk through all pages that needs no total leaves it off, and `totalCount` is then 0
    // unless the page is the last of an offset walk, where it follows from the rows read.
    bool countsTotal = true;

    static SessionQuery make(const QString &text, SessionFolderScope folder, SessionSortOrder sort, int limit, int offset);
};

struct LibrarySessionPage
{
    QList<LibrarySession> sessions;              // in result order
    int totalCount = 0;                          // sessions that match the query in all
    bool hasMore = false;
    quint64 searchRevision = 0;                  // the index revision the page was read at
    int nextOffset = 0;
    std::optional<LibrarySessionCursor> nextCursor;
    QStringList unreadableSessionIds;            // matched, but their record is damaged
};

} // namespace orvella::core
