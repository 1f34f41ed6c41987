#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/library/LibrarySession.h"

#include <QDateTime>
#include <QList>
#include <QStringList>

#include <optional>

namespace orvella::core {

class SessionIndex;

// The index's record of one stored session, as retention reads it.
using SessionRecord = LibrarySession;

// What changing the transcript retention period would delete.
struct RetentionImpact
{
    int fileCount = 0;                    // sessions whose transcripts would be deleted
    qint64 totalBytes = 0;                // their stored transcript and audio bytes
    std::optional<QDateTime> cutoffDate;  // sessions started before it go; none when keeping forever
    QStringList sessionIds;               // the sessions concerned, oldest first
};

// The start time before which a period deletes sessions; none for keep-forever.
std::optional<QDateTime> retentionCutoff(const RetentionPeriod &period, const QDateTime &now);

// Whether a cleanup under `period` at `now` deletes the session: it started before the cutoff
// and is not the recording in progress.
bool isPastRetention(const SessionRecord &record, const RetentionPeriod &period, const QDateTime &now);

// isPastRetention for many records at one `now`: the cutoff is worked out once and each start
// compared as milliseconds since the epoch (comparing local times converts both, every time).
class PastRetentionTest
{
public:
    PastRetentionTest(const RetentionPeriod &period, const QDateTime &now);
    bool operator()(const SessionRecord &record) const;

private:
    std::optional<qint64> m_cutoff; // none: keep forever
};

// The sessions that `newPeriod` deletes and `currentPeriod` would keep (what the current period
// deletes anyway is not the change's doing).
RetentionImpact calculateRetentionImpact(const RetentionPeriod &currentPeriod, const RetentionPeriod &newPeriod,
                                         const QList<SessionRecord> &sessionRecords, const QDateTime &now);

// Up to `limit` session records from `offset` on, newest first (the library's listing order),
// read in pages the index allows.
QList<SessionRecord> readSessionRecords(const SessionIndex &index, int limit, int offset);

} // namespace orvella::core
