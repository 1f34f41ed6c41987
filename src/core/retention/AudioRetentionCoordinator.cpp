/*
 * Deletes the retained audio of sessions, either what exceeds the configured limit on age or total
 * size, or the audio of every session not marked active. Both paths list the sessions that hold
 * audio through `detail::startBlocking`, join them with the index's records, and hand the chosen
 * identifiers to `SessionService::deleteRetainedAudio`. The selection itself deletes nothing; it
 * works on a snapshot of sizes, start times and active flags. Each `OrThrow` coroutine does the
 * work, and its wrapper logs an `OrvellaError` and gives the caller a plain count.
 */
#include "core/retention/AudioRetentionCoordinator.h"

#include "core/compression/AudioCompressCandidate.h"
#include "core/config/ConfigurationManager.h"
#include "core/library/AudioFileManager.h"
#include "core/library/BlockingWork.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/retention/RetentionImpact.h"
#include "platform/Logger.h"

#include <QHash>

#include <algorithm>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("AudioRetention")};
    return logger;
}

// One session's audio as the selection sees it: size and identifier come from the folder scan,
// start and active flag from the index record when there is one.
struct AudioHolder
{
    QString sessionId;
    QDateTime startedAt;
    qint64 bytes = 0;
    bool isActive = false;
};

// Sessions whose folders hold audio, newest first, with their records' start and state. A
// folder without a record counts by the start its identifier names.
QList<AudioHolder> audioHolders(const QString &sessionsDirectory, const SessionIndex *index)
{
    // Stays empty when `index` is null. Each folder then falls back to its identifier for the
    // start and counts as inactive.
    QHash<QString, SessionRecord> records;
    if (index) {
        for (SessionRecord &record : readSessionRecords(*index, std::numeric_limits<int>::max(), 0))
            records.insert(record.id, std::move(record));
    }
    QList<AudioHolder> holders;
    for (const AudioCompressCandidate &candidate : AudioCompressCandidate::scan(sessionsDirectory)) {
        AudioHolder holder{candidate.sessionId, {}, candidate.audioBytes, false};
        if (const auto it = records.constFind(candidate.sessionId); it != records.cend()) {
            holder.startedAt = it->startedAt;
            holder.isActive = it->isActive;
        } else {
            // An identifier that does not match this pattern gives an invalid date, which the age
            // limit checks for before it compares.
            holder.startedAt = QDateTime::fromString(candidate.sessionId, QStringLiteral("yyyyMMdd-HHmmss"));
        }
        holders.append(holder);
    }
    // The size limit depends on this order, since it keeps audio from the front of the list. Equal
    // starts are ordered by identifier, so the same folders give the same choice on every run.
    std::stable_sort(holders.begin(), holders.end(), [](const AudioHolder &a, const AudioHolder &b) {
        return std::tie(a.startedAt, a.sessionId) > std::tie(b.startedAt, b.sessionId);
    });
    return holders;
}

// Picks the sessions whose audio must go. Active sessions are never picked, and a kind other than
// time or size picks nothing.
QStringList sessionsOverLimit(const QList<AudioHolder> &newestFirst, const AudioRetentionPeriod &limit, const QDateTime &now)
{
    QStringList doomed;
    if (limit.kind == AudioRetentionPeriod::Kind::time) {
        // A negative value counts as 0, which puts the cutoff at `now`. A session that started
        // exactly at the cutoff is kept.
        const QDateTime cutoff = now.addDays(-std::max(0, limit.value));
        for (const AudioHolder &holder : newestFirst)
            if (!holder.isActive && holder.startedAt.isValid() && holder.startedAt < cutoff)
                doomed.append(holder.sessionId);
    } else if (limit.kind == AudioRetentionPeriod::Kind::size) {
        // The value is in units of 1,000,000 bytes. Widening to 64 bits comes before the
        // multiplication because 3000 units, 3,000,000,000 bytes, would overflow a 32-bit int.
        const qint64 budget = qint64(std::max(0, limit.value)) * 1000 * 1000;
        // The recording in progress keeps its audio whatever its size, and its share of the
        // budget comes first.
        qint64 kept = 0;
        for (const AudioHolder &holder : newestFirst)
            if (holder.isActive)
                kept += holder.bytes;
        // With a budget of 500 units, an active session of 100 and others of 300, 200 and 50 from
        // newest to oldest, the 300 fits (400 in all) and the 200 does not (600). The 50 then goes
        // as well, although 450 would have fitted.
        bool full = false;
        for (const AudioHolder &holder : newestFirst) {
            if (holder.isActive)
                continue;
            if (!full && kept + holder.bytes <= budget) {
                kept += holder.bytes;
                continue;
            }
            // Once one session's audio does not fit, older audio goes too: what is kept is
            // always the newest.
            full = true;
            doomed.append(holder.sessionId);
        }
    }
    return doomed;
}

// A failed deletion is logged and left out of the count; it does not stop the results after it
// from being counted.
int countDeleted(const QList<SessionDeletionResult> &results)
{
    int deleted = 0;
    for (const SessionDeletionResult &result : results) {
        if (result.error)
            log().warning(QStringLiteral("Retained audio of session %1 could not be deleted: %2")
                              .arg(result.sessionId, result.error->localizedDescription()));
        else
            ++deleted;
    }
    return deleted;
}

} // namespace

AudioRetentionCoordinator::AudioRetentionCoordinator(ConfigurationManager &configurationManager,
                                                     std::optional<QString> audioDirectory,
                                                     std::shared_ptr<SessionIndex> sessionIndex, QString sessionsDirectory,
                                                     Clock &clock)
    : m_configurationManager(configurationManager)
    , m_audioDirectory(std::move(audioDirectory))
    , m_sessionIndex(std::move(sessionIndex))
    , m_sessionsDirectory(std::move(sessionsDirectory))
    , m_clock(clock)
{
}

QCoro::Task<int> AudioRetentionCoordinator::applyRetentionPolicy()
{
    // Callers only learn a count: a failure is logged and counts what was deleted before it.
    try {
        auto apply = applyRetentionPolicyOrThrow();
        co_return co_await std::move(apply);
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Audio retention could not be applied: %1").arg(error.localizedDescription()));
    }
    co_return 0;
}

QCoro::Task<int> AudioRetentionCoordinator::deleteAllAudio(Progress progress)
{
    int deleted = 0;
    try {
        // The count is written through a pointer to this coroutine's local, so batches finished
        // before an exception are still reported. The local outlives the removal because it is
        // awaited here.
        auto removal = deleteAllAudioOrThrow(std::move(progress), &deleted);
        co_await std::move(removal);
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Retained audio could not all be deleted: %1").arg(error.localizedDescription()));
    }
    co_return deleted;
}

QCoro::Task<int> AudioRetentionCoordinator::applyRetentionPolicyOrThrow()
{
    const AudioRetentionPeriod limit = m_configurationManager.configuration().audioRetentionPeriod;
    if (limit.kind == AudioRetentionPeriod::Kind::unlimited)
        co_return 0;
    if (!m_sessionIndex) {
        log().notice(QStringLiteral("Audio retention not applied: the library is not open"));
        co_return 0;
    }
    // Members are copied into locals before the first suspension, and the worker's lambda captures
    // by value, so neither the worker nor the code after `co_await` reads the coordinator's
    // members.
    const std::shared_ptr<SessionIndex> index = m_sessionIndex;
    const QString sessionsDirectory = m_sessionsDirectory;
    const QDateTime now = m_clock.now();
    auto files = std::make_shared<AudioFileManager>(m_audioDirectory);
    auto future = detail::startBlocking([index, sessionsDirectory, limit, now] {
        return sessionsOverLimit(audioHolders(sessionsDirectory, index.get()), limit, now);
    });
    const QStringList doomed = (co_await future).take();
    if (doomed.isEmpty())
        co_return 0;
    SessionService store(index, nullptr, files, SessionServiceLocations{sessionsDirectory});
    auto removal = store.deleteRetainedAudio(QSet<QString>(doomed.begin(), doomed.end()));
    const int deleted = countDeleted(co_await std::move(removal));
    log().info(QStringLiteral("Audio retention deleted the audio of %1 sessions").arg(deleted));
    co_return deleted;
}

QCoro::Task<> AudioRetentionCoordinator::deleteAllAudioOrThrow(Progress progress, int *deletedCount)
{
    const std::shared_ptr<SessionIndex> index = m_sessionIndex;
    const QString sessionsDirectory = m_sessionsDirectory;
    auto files = std::make_shared<AudioFileManager>(m_audioDirectory);
    auto listing = detail::startBlocking([index, sessionsDirectory] { return audioHolders(sessionsDirectory, index.get()); });
    const QList<AudioHolder> holders = (co_await listing).take();
    QStringList doomed;
    for (const AudioHolder &holder : holders)
        if (!holder.isActive)
            doomed.append(holder.sessionId);

    SessionService store(index, nullptr, files, SessionServiceLocations{sessionsDirectory});
    constexpr qsizetype batch = 16;
    if (progress)
        progress(0.0);
    // Deleting in batches lets progress be reported in between. With 40 sessions the loop reports
    // 0.4, 0.8 and 1.0; with none it is skipped, so the division never sees a zero size.
    for (qsizetype start = 0; start < doomed.size(); start += batch) {
        const QStringList part = doomed.mid(start, batch);
        auto removal = store.deleteRetainedAudio(QSet<QString>(part.begin(), part.end()));
        *deletedCount += countDeleted(co_await std::move(removal));
        if (progress)
            progress(double(std::min(doomed.size(), start + batch)) / double(doomed.size()));
    }
    // Also reached when there was nothing to delete, so the caller still sees the progress
    // completed.
    if (progress)
        progress(1.0);
    if (*deletedCount > 0)
        log().info(QStringLiteral("Deleted the retained audio of %1 sessions").arg(*deletedCount));
}

} // namespace orvella::core
