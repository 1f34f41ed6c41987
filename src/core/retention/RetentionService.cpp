/*
 * Runs retention passes on a timer or on request, one at a time. A pass reads the period, collects
 * the ids of expired sessions from the records provider and hands them in batches to the delete
 * handler. Both come from configureV2SessionCleanup; until it is called, a pass deletes nothing.
 * `m_running` makes passes take turns, `m_schedule` ties a pending tick to the schedule that made
 * it, and cleanupFinished announces a new report and wakes waiting calls.
 */
#include "core/retention/RetentionService.h"

#include "core/config/ConfigurationManager.h"
#include "core/library/BlockingWork.h"
#include "core/library/SessionIndex.h"
#include "platform/Logger.h"

#include <QCoroSignal>
#include <QPointer>
#include <QSet>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("Retention")};
    return logger;
}

} // namespace

RetentionService &RetentionService::shared()
{
    // Held by a plain pointer and never deleted, so no destructor runs for it while the process
    // exits.
    static RetentionService *service = new RetentionService(
        [] { return ConfigurationManager::shared().configuration().transcriptRetentionPeriod; });
    return *service;
}

RetentionService::RetentionService(PeriodProvider period, Clock &clock, std::chrono::milliseconds cleanupInterval,
                                   QObject *parent)
    : QObject(parent)
    , m_period(std::move(period))
    , m_clock(clock)
    , m_interval(cleanupInterval)
{
}

RetentionService::~RetentionService() = default;

void RetentionService::configureV2SessionCleanup(SessionRecordsProvider sessionRecordsProvider, DeleteHandler deleteHandler)
{
    m_provider = std::move(sessionRecordsProvider);
    m_deleteHandler = std::move(deleteHandler);
}

RetentionService::SessionRecordsProvider
RetentionService::sessionIndexRecordsProvider(std::function<std::shared_ptr<SessionIndex>()> index)
{
    return [index = std::move(index)](int limit, int offset) -> QCoro::Task<QList<SessionRecord>> {
        // Asked again for each page, so a library opened or closed in between is noticed. The
        // shared pointer captured below keeps the index alive during the background read.
        const std::shared_ptr<SessionIndex> current = index ? index() : nullptr;
        if (!current)
            co_return QList<SessionRecord>();
        auto future = detail::startBlocking([current, limit, offset] { return current->retentionRecords(limit, offset); });
        co_return (co_await future).take();
    };
}

void RetentionService::startPeriodicCleanup()
{
    if (m_periodic)
        return;
    m_periodic = true;
    ++m_schedule;
    runCleanup(); // runs on; the next tick is scheduled from here
    scheduleNext();
}

void RetentionService::stopPeriodicCleanup()
{
    m_periodic = false;
    ++m_schedule;
}

void RetentionService::scheduleNext()
{
    const quint64 schedule = m_schedule;
    m_clock.schedule(m_interval, this, [this, schedule] {
        // Starting, stopping and starting again takes the number from 1 to 3, so a tick that still
        // holds 1 ends here instead of running beside the new schedule.
        if (!m_periodic || schedule != m_schedule)
            return;
        runCleanup();
        // Does not wait for the pass: if one outlasts the interval, the next call queues up in
        // runCleanup.
        scheduleNext();
    });
}

QCoro::Task<> RetentionService::runCleanup()
{
    // A pass outlives nothing it does not own: a service destroyed meanwhile ends it quietly.
    const QPointer<RetentionService> self(this);
    // A loop, because one signal wakes all waiting calls: the first to resume sets `m_running` and
    // the others must wait again.
    while (m_running) {
        auto finished = qCoro(this, &RetentionService::cleanupFinished);
        co_await std::move(finished);
        if (!self)
            co_return;
    }
    m_running = true;
    CleanupReport report;
    // A pass that throws leaves the report at zeros, and the steps after the handlers still run,
    // so waiting calls are not left hanging.
    try {
        auto pass = runPass();
        report = co_await std::move(pass);
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Retention cleanup failed: %1").arg(error.localizedDescription()));
    } catch (const std::exception &error) {
        log().error(QStringLiteral("Retention cleanup failed: %1").arg(QString::fromUtf8(error.what())));
    }
    if (!self)
        co_return;
    // The report and flag are set before the signal, since whatever it wakes may read lastReport
    // or start a pass at once.
    m_lastReport = report;
    m_running = false;
    emit cleanupFinished();
}

QCoro::Task<RetentionService::CleanupReport> RetentionService::runPass()
{
    CleanupReport report;
    const RetentionPeriod period = m_period ? m_period() : RetentionPeriod::keepForever();
    if (period.isForever())
        co_return report;
    if (!m_provider || !m_deleteHandler) {
        log().notice(QStringLiteral("Retention cleanup skipped: the library is not open"));
        co_return report;
    }
    // Copies, because the handlers can be replaced while the pass is suspended. From the time
    // reading on, the pass touches no members, and every record is tested against the same cutoff.
    const SessionRecordsProvider provider = m_provider;
    const DeleteHandler deleteHandler = m_deleteHandler;
    const QDateTime now = m_clock.now();

    // Every record first, then the deletions: deleting while paging would shift the pages.
    const PastRetentionTest isExpired(period, now);
    QStringList expired;
    QSet<QString> seen;
    // The offset moves by the full page size, repeated records included. With 2,300 records the
    // pages hold 1000, 1000 and 300, and the third ends the loop; with exactly 2,000 an empty
    // third page does.
    for (int offset = 0;;) {
        auto read = provider(recordPageSize, offset);
        const QList<SessionRecord> page = co_await std::move(read);
        int fresh = 0;
        for (const SessionRecord &record : page) {
            if (seen.contains(record.id))
                continue;
            seen.insert(record.id);
            ++fresh;
            if (isExpired(record))
                expired.append(record.id);
        }
        // A short page ends the listing; so does a provider that ignores the offset.
        if (page.size() < recordPageSize || fresh == 0)
            break;
        offset += int(page.size());
    }
    report.examined = int(seen.size());

    // `mid` shortens the last batch: 450 ids go out as 200, 200 and 50. A failed session is
    // counted and logged without stopping the others.
    for (qsizetype start = 0; start < expired.size(); start += deleteBatchSize) {
        auto remove = deleteHandler(expired.mid(start, deleteBatchSize));
        const QList<SessionDeletionResult> results = co_await std::move(remove);
        for (const SessionDeletionResult &result : results) {
            if (result.error) {
                ++report.failed;
                log().warning(QStringLiteral("Retention could not delete session %1: %2")
                                  .arg(result.sessionId, result.error->localizedDescription()));
            } else {
                ++report.deleted;
            }
        }
    }
    if (report.deleted > 0 || report.failed > 0)
        log().info(QStringLiteral("Retention cleanup deleted %1 of %2 expired sessions")
                       .arg(report.deleted)
                       .arg(expired.size()));
    co_return report;
}

} // namespace orvella::core
