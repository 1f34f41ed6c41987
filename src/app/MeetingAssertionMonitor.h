#pragma once

#include "core/meetings/MeetingContext.h"
#include "platform/Logger.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

class Clock;
class RepeatingTimer;

// Samples once a second which supported meeting is in progress and reports it (or none) to an
// observer. The read runs off the main thread; everything else here is main-thread state.
class MeetingAssertionMonitor : public QObject
{
    Q_OBJECT
public:
    // One full read. Must not touch main-thread state; checks `token` while it reads.
    using ReadContexts = std::function<QCoro::Task<QList<core::MeetingContext>>(CancellationToken token)>;
    // Called once per completed sample, on the main thread; the next read waits for it.
    using Observe = std::function<QCoro::Task<>(std::optional<core::MeetingContext> context, QDateTime timestamp)>;

    static constexpr std::chrono::milliseconds sampleInterval{1000};

    // Without a logger the monitor logs under its own category. `clock` drives the timer and
    // the timestamps (the system clock when null). Creating a monitor starts nothing.
    MeetingAssertionMonitor(ReadContexts readContexts, std::optional<Logger> logger, Observe observe, Clock *clock = nullptr,
                            QObject *parent = nullptr);
    ~MeetingAssertionMonitor() override;

    // Runs a blocking read on a worker thread.
    static ReadContexts offMainThread(std::function<QList<core::MeetingContext>(CancellationToken token)> read);

    void start();
    void stop();
    // One tick; the monitor's own timer calls it.
    QCoro::Task<> sample();

    bool isRunning() const { return m_timer != nullptr; }
    bool isReadInFlight() const { return m_sampleTask.has_value(); }
    const std::optional<core::MeetingContext> &selectedContext() const { return m_selectedContext; }
    int consecutiveReadFailureCount() const { return m_consecutiveReadFailureCount; }
    quint64 observationGeneration() const { return m_observationGeneration; }

private:
    void tick();
    QCoro::Task<> observe(std::optional<core::MeetingContext> context);

    ReadContexts m_readContexts;
    Observe m_observe;
    Logger m_logger;
    Clock *m_clock;
    std::unique_ptr<RepeatingTimer> m_timer;
    std::optional<TaskHandle> m_sampleTask;
    std::optional<core::MeetingContext> m_selectedContext;
    int m_consecutiveReadFailureCount = 0;
    quint64 m_observationGeneration = 0;
};

} // namespace orvella
