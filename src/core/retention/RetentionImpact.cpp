/*
 * Turns a retention period into a cutoff time and tests session records against it.
 * PastRetentionTest holds the one rule, used both for single records and for the preview of a
 * changed period, which runs it once with the new period and once with the current one. The
 * records can come from readSessionRecords, which gathers them from the index page by page.
 */
#include "core/retention/RetentionImpact.h"

#include "core/library/SessionIndex.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace orvella::core {

std::optional<QDateTime> retentionCutoff(const RetentionPeriod &period, const QDateTime &now)
{
    if (period.isForever())
        return std::nullopt;
    // Negative minutes count as zero, so the cutoff never lies after `now`. The widening comes
    // before the multiplication, which could overflow an int. A period of 1440 minutes goes back
    // 86,400 seconds.
    return now.addSecs(-qint64(std::max(0, *period.minutes)) * 60);
}

namespace {

// A time as milliseconds since the epoch, an invalid one before every valid one (as QDateTime
// orders them).
qint64 epochMilliseconds(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

} // namespace

PastRetentionTest::PastRetentionTest(const RetentionPeriod &period, const QDateTime &now)
{
    if (const std::optional<QDateTime> cutoff = retentionCutoff(period, now))
        m_cutoff = epochMilliseconds(*cutoff);
}

bool PastRetentionTest::operator()(const SessionRecord &record) const
{
    // The comparison is strict: a session started exactly at the cutoff is kept. An invalid start
    // falls before any valid cutoff.
    return m_cutoff && !record.isActive && epochMilliseconds(record.startedAt) < *m_cutoff;
}

bool isPastRetention(const SessionRecord &record, const RetentionPeriod &period, const QDateTime &now)
{
    return PastRetentionTest(period, now)(record);
}

RetentionImpact calculateRetentionImpact(const RetentionPeriod &currentPeriod, const RetentionPeriod &newPeriod,
                                         const QList<SessionRecord> &sessionRecords, const QDateTime &now)
{
    RetentionImpact impact;
    impact.cutoffDate = retentionCutoff(newPeriod, now);
    if (!impact.cutoffDate)
        return impact;
    const PastRetentionTest pastNew(newPeriod, now);
    const PastRetentionTest pastCurrent(currentPeriod, now);
    // Points into `sessionRecords`, so sorting moves small entries instead of whole records.
    struct Chosen
    {
        qint64 startedAt;
        const SessionRecord *record;
    };
    std::vector<Chosen> chosen;
    for (const SessionRecord &record : sessionRecords) {
        if (pastNew(record) && !pastCurrent(record))
            chosen.push_back({epochMilliseconds(record.startedAt), &record});
    }
    // The id settles equal start times, so the result does not depend on the input order.
    std::sort(chosen.begin(), chosen.end(), [](const Chosen &a, const Chosen &b) {
        return std::tie(a.startedAt, a.record->id) < std::tie(b.startedAt, b.record->id);
    });
    impact.sessionIds.reserve(qsizetype(chosen.size()));
    for (const Chosen &c : chosen) {
        ++impact.fileCount;
        impact.totalBytes += c.record->transcriptSize + c.record->audioSize.value_or(0);
        impact.sessionIds.append(c.record->id);
    }
    return impact;
}

QList<SessionRecord> readSessionRecords(const SessionIndex &index, int limit, int offset)
{
    QList<SessionRecord> records;
    offset = std::max(0, offset);
    // A limit of zero or less returns an empty list without a query.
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
