#include "core/retention/RetentionImpact.h"

#include "core/library/SessionIndex.h"

#include <algorithm>

namespace orvella::core {

std::optional<QDateTime> retentionCutoff(const RetentionPeriod &period, const QDateTime &now)
{
    if (period.isForever())
        return std::nullopt;
    return now.addSecs(-qint64(std::max(0, *period.minutes)) * 60);
}

bool isPastRetention(const SessionRecord &record, const RetentionPeriod &period, const QDateTime &now)
{
    const std::optional<QDateTime> cutoff = retentionCutoff(period, now);
    return cutoff && !record.isActive && record.startedAt < *cutoff;
}

RetentionImpact calculateRetentionImpact(const RetentionPeriod &currentPeriod, const RetentionPeriod &newPeriod,
                                         const QList<SessionRecord> &sessionRecords, const QDateTime &now)
{
    RetentionImpact impact;
    impact.cutoffDate = retentionCutoff(newPeriod, now);
    if (!impact.cutoffDate)
        return impact;
    QList<const SessionRecord *> chosen;
    for (const SessionRecord &record : sessionRecords) {
        if (isPastRetention(record, newPeriod, now) && !isPastRetention(record, currentPeriod, now))
            chosen.append(&record);
    }
    std::sort(chosen.begin(), chosen.end(), [](const SessionRecord *a, const SessionRecord *b) {
        return std::tie(a->startedAt, a->id) < std::tie(b->startedAt, b->id);
    });
    for (const SessionRecord *record : chosen) {
        ++impact.fileCount;
        impact.totalBytes += record->transcriptSize + record->audioSize.value_or(0);
        impact.sessionIds.append(record->id);
    }
    return impact;
}

QList<SessionRecord> readSessionRecords(const SessionIndex &index, int limit, int offset)
{
    QList<SessionRecord> records;
    offset = std::max(0, offset);
    while (records.size() < limit) {
        SessionQuery query;
        query.sort = SessionSortOrder::dateDescending;
        query.limit = std::min<int>(SessionQuery::maximumLimit, limit - int(records.size()));
        query.offset = offset;
        const LibrarySessionPage page = index.sessionPage(query);
        records.append(page.sessions);
        // Damaged rows are left out of the records but keep their place in the order.
        offset = page.nextOffset;
        if (!page.hasMore)
            break;
    }
    return records;
}

} // namespace orvella::core
