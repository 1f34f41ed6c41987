#pragma once

#include "core/library/LibrarySession.h"

#include <QHash>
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

// Every session of the library, newest first, as the listing's pages give them one after the
// other, with each session's place in that list by its identifier.
struct LibrarySessionListing
{
    QList<LibrarySession> sessions;
    QStringList unreadableSessionIds;
    QHash<QString, qsizetype> indexById; // a duplicated identifier names its last place

    // The query of the next page to read: the largest page, newest first, after the last one
    // appended, without a total; none once the last page is in.
    std::optional<SessionQuery> nextQuery() const;
    void append(LibrarySessionPage page);
    // Joins the pages appended into `sessions`, once all are read (a list grown page by page
    // would move tens of thousands of records again at each growth), and fills `indexById`.
    void finish();

private:
    bool m_complete = false;
    std::optional<LibrarySessionCursor> m_after;
    QList<QList<LibrarySession>> m_pages;
};

} // namespace orvella::core
