#include "core/library/SessionQuery.h"

#include "core/library/LibraryErrors.h"

#include <array>
#include <utility>

namespace orvella::core {

namespace {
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

} // namespace orvella::core
