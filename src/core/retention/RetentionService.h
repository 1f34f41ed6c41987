#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/retention/RetentionImpact.h"
#include "platform/Clock.h"
#include "platform/SessionServiceProtocol.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>

namespace orvella::core {

// Deletes the sessions whose transcripts are past the configured retention period, through the
// library's own delete operation (so each session's key is destroyed before its files). One
// pass reads every session record in pages, so a library of any size is covered; the recording
// in progress is never deleted. Main thread.
class RetentionService : public QObject
{
    Q_OBJECT
public:
    // Up to `limit` records from `offset` on, in a stable order (the index's listing).
    using SessionRecordsProvider = std::function<QCoro::Task<QList<SessionRecord>>(int limit, int offset)>;
    // Deletes the sessions through the library; one result per identifier.
    using DeleteHandler = std::function<QCoro::Task<QList<SessionDeletionResult>>(QStringList sessionIds)>;
    using PeriodProvider = std::function<RetentionPeriod()>;

    static constexpr int recordPageSize = 1000;
    static constexpr int deleteBatchSize = 200;
    static constexpr std::chrono::hours defaultCleanupInterval{1};

    struct CleanupReport
    {
        int examined = 0;
        int deleted = 0;
        int failed = 0;
    };

    // The process's service: the period comes from `ConfigurationManager::shared()`.
    static RetentionService &shared();

    explicit RetentionService(PeriodProvider period, Clock &clock = Clock::system(),
                              std::chrono::milliseconds cleanupInterval = defaultCleanupInterval, QObject *parent = nullptr);
    ~RetentionService() override;

    void configureV2SessionCleanup(SessionRecordsProvider sessionRecordsProvider, DeleteHandler deleteHandler);

    // A records provider over the library's index, read off the main thread, with the fields
    // retention reads (`SessionIndex::retentionRecords`); no records while `index` gives none
    // (the library is closed).
    static SessionRecordsProvider sessionIndexRecordsProvider(std::function<std::shared_ptr<SessionIndex>()> index);

    // Runs a pass now and then once every cleanup interval until stopped. Idempotent.
    void startPeriodicCleanup();
    void stopPeriodicCleanup();
    bool isPeriodicCleanupRunning() const { return m_periodic; }

    // One cleanup pass; a call while a pass runs waits for it and then runs its own. Errors are
    // logged, never thrown.
    QCoro::Task<> runCleanup();
    CleanupReport lastReport() const { return m_lastReport; }

signals:
    void cleanupFinished();

private:
    QCoro::Task<CleanupReport> runPass();
    void scheduleNext();

    PeriodProvider m_period;
    Clock &m_clock;
    std::chrono::milliseconds m_interval;
    SessionRecordsProvider m_provider;
    DeleteHandler m_deleteHandler;
    bool m_running = false;
    bool m_periodic = false;
    quint64 m_schedule = 0; // a stopped or restarted schedule drops its pending tick
    CleanupReport m_lastReport;
};

} // namespace orvella::core
