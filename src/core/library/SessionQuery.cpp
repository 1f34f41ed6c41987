/*
 * Converts sort orders to and from their text form, builds checked queries, and gathers the whole
 * library page by page. For that walk a caller alternates nextQuery and append until no query
 * comes back, then calls finish. Until then the records wait in m_pages and `sessions` is not
 * filled.
 */
#include "core/library/SessionQuery.h"

#include "core/library/LibraryErrors.h"

#include <array>
#include <utility>

namespace orvella::core {

namespace {
// Both conversions search this table, so an order added to the enum needs a row here: without one
// it would be written as "date_desc" and read back as newest first.
constexpr std::array<std::pair<SessionSortOrder, const char *>, 6> rawValues{{
    {SessionSortOrder::dateDescending, "date_desc"},
    {SessionSortOrder::dateAscending, "date_asc"},
    {SessionSortOrder::durationDescending, "duration_desc"},
    {SessionSortOrder::durationAscending, "duration_asc"},
    {SessionSortOrder::speakersDescending, "speakers_desc"},
    {SessionSortOrder::speakersAscending, "speakers_asc"},
}};
} // namespace

QString sessionSortOrderRawValue(SessionSortOrder order)
{
    for (const auto &[value, raw] : rawValues)
        if (value == order)
            return QString::fromLatin1(raw);
    return QStringLiteral("date_desc");
}

std::optional<SessionSortOrder> sessionSortOrderFromRawValue(const QString &rawValue)
{
    for (const auto &[value, raw] : rawValues)
        if (rawValue == QLatin1String(raw))
            return value;
    return std::nullopt;
}

SessionQuery SessionQuery::make(const QString &text, SessionFolderScope folder, SessionSortOrder sort, int limit, int offset)
{
    // Checked before the clamping below: 1001 throws, while -5 passes and becomes 0.
    if (limit > maximumLimit)
        throw SessionServiceError(QStringLiteral("At most %1 sessions can be listed at once.").arg(maximumLimit));
    SessionQuery query;
    query.text = text;
    query.folder = std::move(folder);
    query.sort = sort;
    query.limit = qMax(0, limit);
    query.offset = qMax(0, offset);
    return query;
}

std::optional<SessionQuery> LibrarySessionListing::nextQuery() const
{
    if (m_complete)
        return std::nullopt;
    SessionQuery query;
    query.limit = SessionQuery::maximumLimit;
    // Nothing here needs the total, and counting it would pass over the library at every page.
    query.countsTotal = false;
    query.after = m_after;
    return query;
}

void LibrarySessionListing::append(LibrarySessionPage page)
{
    m_pages.append(std::move(page.sessions));
    unreadableSessionIds += page.unreadableSessionIds;
    m_after = page.nextCursor;
    // A page that reports more but gives no cursor also ends the walk: with m_after empty,
    // nextQuery would ask for the first page again.
    m_complete = !page.hasMore || !page.nextCursor;
}

void LibrarySessionListing::finish()
{
    // A single page is taken over whole, without moving its records one by one.
    if (m_pages.size() == 1) {
        sessions = std::move(m_pages.first());
    } else {
        qsizetype count = 0;
        for (const QList<LibrarySession> &read : std::as_const(m_pages))
            count += read.size();
        // Pages of 1000, 1000 and 300 records reserve 2300 places at once.
        sessions.reserve(count);
        for (QList<LibrarySession> &read : m_pages)
            sessions.append(std::move(read));
    }
    m_pages.clear();
    indexById.clear();
    indexById.reserve(sessions.size());
    for (qsizetype i = 0; i < sessions.size(); ++i)
        indexById.insert(sessions.at(i).id, i);
}

} // namespace orvella::core
