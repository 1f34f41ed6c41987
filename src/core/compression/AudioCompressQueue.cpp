/*
 * Runs queued jobs one after another in a single coroutine that lasts until no session is pending
 * or the queue is destroyed. Enqueuing adds an identifier and, if no loop is active, schedules one
 * on the clock; the loop waits out busy periods, takes the first session and awaits its job.
 * Callers and the loop work on the same state without locks, so everything must stay on one
 * thread. Because the lists can change at each await, the loop looks at them again afterwards.
 */
#include "core/compression/AudioCompressQueue.h"

#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QObject>

namespace orvella::core {

// Shared by the queue and its drain coroutine, so a job that outlives the queue still finds its
// state when it finishes.
struct AudioCompressQueue::State
{
    std::chrono::milliseconds pollInterval;
    BusyTest isBusy;
    std::optional<Logger> logger;
    Run run;
    // Not owned: the clock must outlive the queue.
    Clock *clock;
    // Timers of the queue go through this object, so they die with the queue.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    TaskHandle stop;

    QStringList pending;
    QSet<QString> retried; // sessions that asked for a retry since the last finished job
    std::optional<QString> running;
    bool removedWhileRunning = false;
    // True from the moment a loop is scheduled until it ends, so that two loops never run side by
    // side.
    bool draining = false;

    void log(LogLevel level, const QString &message) const
    {
        // Without a logger of the owner's, only failures are written, under the queue's own
        // category: a job that throws is never dropped silently.
        if (!logger) {
            if (level == LogLevel::Error) {
                static const Logger fallback{QStringLiteral("AudioCompressQueue")};
                fallback.error(message);
            }
            return;
        }
        switch (level) {
        case LogLevel::Error: logger->error(message); break;
        case LogLevel::Debug: logger->debug(message); break;
        default: logger->info(message); break;
        }
    }
};

namespace {

QCoro::Task<> drain(std::shared_ptr<AudioCompressQueue::State> state)
{
    using RunResult = AudioCompressQueue::RunResult;
    const CancellationToken stopped = state->stop.token();
    try {
        while (!stopped.isCancelled() && !state->pending.isEmpty()) {
            // Every session left asked for a retry: let the application move on first.
            if (state->retried.contains(state->pending.first())) {
                // With A and B both answering retry, the order becomes B, A and then A, B. A is
                // now first and marked, so the marks are cleared and one interval passes before A
                // runs again.
                state->retried.clear();
                auto pause = state->clock->sleep(state->pollInterval, stopped);
                co_await std::move(pause);
                continue;
            }
            while (state->isBusy && state->isBusy()) {
                state->log(LogLevel::Debug, QStringLiteral("Audio compression deferred while the application is busy"));
                auto wait = state->clock->sleep(state->pollInterval, stopped);
                co_await std::move(wait);
            }
            // During the waits, remove or the destructor may have emptied the list, and takeFirst
            // needs an element.
            if (state->pending.isEmpty())
                break;
            const QString sessionId = state->pending.takeFirst();
            state->running = sessionId;
            state->removedWhileRunning = false;
            // Stays done if the job throws, so a failed job is logged and not retried.
            RunResult result = RunResult::done;
            try {
                auto job = state->run(sessionId);
                result = co_await std::move(job);
            } catch (const OrvellaError &error) {
                state->log(LogLevel::Error, QStringLiteral("Audio compression job failed for session %1: %2")
                                                .arg(sessionId, error.localizedDescription()));
            } catch (const std::exception &error) {
                state->log(LogLevel::Error, QStringLiteral("Audio compression job failed for session %1: %2")
                                                .arg(sessionId, QString::fromUtf8(error.what())));
            }
            state->running.reset();
            if (result == RunResult::retry && !state->removedWhileRunning) {
                // The running session is not in the pending list, so it may have been enqueued
                // again meanwhile; a second entry would run it twice.
                if (!state->pending.contains(sessionId))
                    state->pending.append(sessionId);
                state->retried.insert(sessionId);
            } else {
                // A finished job may have changed what the others were waiting for, so they get
                // another try without the pause.
                state->retried.clear();
            }
        }
    } catch (const CancellationError &) {
        // The queue was destroyed.
    }
    state->draining = false;
}

void startDraining(const std::shared_ptr<AudioCompressQueue::State> &state)
{
    if (state->draining || state->stop.isCancelled())
        return;
    state->draining = true;
    // Jobs never run inside the caller's enqueue: they start from the event loop.
    std::weak_ptr<AudioCompressQueue::State> weak = state;
    // The callback holds a weak pointer so that a scheduled start does not keep the state alive.
    // The task returned by drain is dropped; the coroutine carries on, holding its own shared
    // pointer.
    state->clock->schedule(std::chrono::milliseconds(0), state->context.get(), [weak] {
        if (auto strong = weak.lock())
            drain(strong);
    });
}

} // namespace

AudioCompressQueue::AudioCompressQueue(std::chrono::milliseconds deferralPollInterval, BusyTest isBusy,
                                       std::optional<Logger> logger, Run run, Clock &clock)
    : m_state(std::make_shared<State>())
{
    m_state->pollInterval = deferralPollInterval;
    m_state->isBusy = std::move(isBusy);
    m_state->logger = std::move(logger);
    m_state->run = std::move(run);
    m_state->clock = &clock;
}

// Cancelling ends the loop at its next check, even if the running job answers retry and is
// appended again. Clearing the list stops a loop that comes out of a busy wait, and dropping the
// context discards a start that is still scheduled.
AudioCompressQueue::~AudioCompressQueue()
{
    m_state->stop.cancel();
    m_state->pending.clear();
    m_state->context.reset();
}

// Empty and already pending identifiers are ignored. A session whose job is running is accepted
// and runs once more afterwards.
QCoro::Task<> AudioCompressQueue::enqueue(QString sessionId)
{
    auto state = m_state;
    if (sessionId.isEmpty() || state->pending.contains(sessionId))
        co_return;
    state->pending.append(sessionId);
    startDraining(state);
}

QCoro::Task<> AudioCompressQueue::remove(QSet<QString> sessionIds)
{
    auto state = m_state;
    state->pending.removeIf([&](const QString &id) { return sessionIds.contains(id); });
    // Without its mark, a session that is enqueued again later counts as new and does not trigger
    // the pause.
    for (const QString &id : sessionIds)
        state->retried.remove(id);
    // The job itself is not interrupted; the flag only makes the loop ignore a retry answer.
    if (state->running && sessionIds.contains(*state->running))
        state->removedWhileRunning = true;
    co_return;
}

QStringList AudioCompressQueue::pendingSessionIds() const { return m_state->pending; }
std::optional<QString> AudioCompressQueue::runningSessionId() const { return m_state->running; }
bool AudioCompressQueue::isActive() const { return !m_state->pending.isEmpty() || m_state->running.has_value(); }

} // namespace orvella::core
