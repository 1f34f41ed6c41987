/*
 * Runs queued speaker jobs one after another in a single coroutine, drain, while callers on other
 * threads change the queue. The shared State holds everything, and drain keeps its own reference
 * to it, so a suspended job can finish its bookkeeping after the queue object is destroyed. An
 * offer gets a ticket, enters the pending list and starts drain if none is active; drain then
 * looks at the first entry, defers it while the busy test says so, runs it and releases whoever
 * waited for it. Observers and joiners are called after the mutex is released, so they can call
 * back into the queue.
 */
#include "core/speakers/SpeakerRefinementQueue.h"

#include "platform/OrvellaError.h"

#include <QCoroFuture>
#include <QHash>
#include <QMutexLocker>
#include <QObject>
#include <QPromise>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvella::core {

namespace {

struct Entry
{
    SpeakerRefinementQueue::Job job;
    // Tells apart successive offers of the same session; compared with State::owners to see
    // whether a newer offer has taken over.
    quint64 ticket = 0;
    bool joined = false; // someone waits for it: it runs next, busy or not
};

using Joiner = std::shared_ptr<QPromise<void>>;

} // namespace

// The mutex guards the members from `pending` on. The settings above it are filled in by the
// constructor before any job can start.
struct SpeakerRefinementQueue::State
{
    std::chrono::milliseconds pollInterval;
    BusyTest isBusy;
    std::optional<Logger> logger;
    Refine refine;
    Clock *clock = nullptr;
    // Timers of the queue go through this object, so they die with the queue.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    TaskHandle stop;

    mutable QMutex mutex;
    QList<Entry> pending;
    std::optional<Entry> running;
    // Replaced for each job, so cancelling it affects the current job and not the ones after it.
    TaskHandle runningHandle;
    QDateTime runningSince;
    QHash<QString, quint64> owners; // session -> the ticket of the offer that owns it
    quint64 nextTicket = 1;
    TaskHandle deferral; // cancelled to cut a wait for the recording short
    QHash<QString, std::vector<Joiner>> joiners;
    Progress progress;
    QHash<int, ProgressObserver> observers;
    int nextObserver = 1;
    // Set while a drain is scheduled or active, which keeps two loops from running jobs side by
    // side.
    bool draining = false;

    void log(LogLevel level, const QString &message) const
    {
        if (!logger) {
            // Without the owner's logger only failures are written, under the queue's category.
            if (level == LogLevel::Error) {
                static const Logger fallback{QStringLiteral("SpeakerRefinementQueue")};
                fallback.error(message);
            }
            return;
        }
        // Any level other than Error is written as debug.
        level == LogLevel::Error ? logger->error(message) : logger->debug(message);
    }

    // With the lock held: the session's joiners, to release once the lock is gone, unless a
    // job of the session still runs (they wait for its end).
    std::vector<Joiner> takeJoinersLocked(const QString &sessionId, bool evenIfRunning = false)
    {
        if (!evenIfRunning && running && running->job.sessionId == sessionId)
            return {};
        return joiners.take(sessionId);
    }

    // Must be called without the lock: finishing a promise can run a waiter's continuation at
    // once, and the mutex is not recursive, so a call back into the queue would deadlock.
    static void release(std::vector<Joiner> released)
    {
        for (auto &joiner : released)
            joiner->finish();
    }

    // Stores the value and notifies from a copy of the observer list, so an observer may subscribe
    // or unsubscribe during its call. For the same reason, one removed meanwhile on another thread
    // can still receive this value. A value equal to the current one is not sent again.
    void publish(Progress value)
    {
        QList<ProgressObserver> current;
        {
            QMutexLocker lock(&mutex);
            if (progress == value)
                return;
            progress = value;
            current = observers.values();
        }
        for (const auto &observer : current)
            observer(value);
    }
};

namespace {

using State = SpeakerRefinementQueue::State;
using Progress = SpeakerRefinementQueue::Progress;

// Takes the state by value: the coroutine frame then keeps it alive across every suspension.
QCoro::Task<> drain(std::shared_ptr<State> state)
{
    const CancellationToken stopped = state->stop.token();
    try {
        while (!stopped.isCancelled()) {
            std::optional<Entry> next;
            {
                QMutexLocker lock(&state->mutex);
                // The entry is only looked at, not removed, so that while the busy test runs the
                // job can still be replaced, joined or cancelled like any queued one.
                if (!state->pending.isEmpty())
                    next = state->pending.first();
            }
            if (!next)
                break;

            // A joined job skips the test, and an empty isBusy means nothing is ever deferred.
            if (!next->joined && state->isBusy) {
                auto asking = state->isBusy();
                const bool busy = co_await std::move(asking);
                // The queue may have been destroyed during the suspension; nothing more may start
                // then.
                if (stopped.isCancelled())
                    break;
                if (busy) {
                    state->publish({Progress::Phase::waitingForRecording, next->job.sessionId, 0, 0});
                    state->log(LogLevel::Debug, QStringLiteral("Speaker refinement deferred while recording"));
                    CancellationToken wait;
                    {
                        QMutexLocker lock(&state->mutex);
                        // Each wait gets a token of its own, which joinBackgroundPass and the
                        // destructor cancel through `deferral` to end the sleep early.
                        wait = state->deferral.reset();
                    }
                    try {
                        auto sleeping = state->clock->sleep(state->pollInterval, wait);
                        co_await std::move(sleeping);
                    } catch (const CancellationError &) {
                        // Cut short by a joiner (or the queue's end, checked above).
                    }
                    // Back to the top rather than on to the job: the first entry may differ by
                    // now, and the busy test has to be asked again unless that entry is joined.
                    continue;
                }
            }

            Entry entry;
            {
                QMutexLocker lock(&state->mutex);
                // The queue may have changed while the busy test ran: ask again for a job that
                // is no longer first.
                if (state->pending.isEmpty() || state->pending.first().ticket != next->ticket)
                    continue;
                entry = state->pending.takeFirst();
                // The token made at the offer is replaced by one tied to runningHandle; this is
                // what lets cancelJobs and the destructor reach the job.
                state->runningHandle = TaskHandle();
                entry.job.token = state->runningHandle.token();
                state->running = entry;
                state->runningSince = state->clock->now();
            }
            // Before any report arrives the time left is guessed from the length: a session of
            // 3600 s starts at 360 s. A negative length counts as zero.
            state->publish({Progress::Phase::running, entry.job.sessionId,
                            std::max(0.0, entry.job.duration) * SpeakerRefinementQueue::kInitialSecondsPerSessionSecond, 0});
            // Failures end here and are logged, so one bad job does not stop the loop or leave its
            // joiners waiting.
            try {
                auto refining = state->refine(entry.job);
                co_await std::move(refining);
            } catch (const CancellationError &) {
                // Cancelled with its session.
            } catch (const OrvellaError &error) {
                state->log(LogLevel::Error, QStringLiteral("Speaker refinement job failed for session %1: %2")
                                                .arg(entry.job.sessionId, error.localizedDescription()));
            } catch (const std::exception &error) {
                state->log(LogLevel::Error, QStringLiteral("Speaker refinement job failed for session %1: %2")
                                                .arg(entry.job.sessionId, QString::fromUtf8(error.what())));
            }
            std::vector<Joiner> released;
            {
                QMutexLocker lock(&state->mutex);
                state->running.reset();
                // A new offer made during the run has already stored its own ticket, and that
                // ownership must survive. If the session has no owner, value() gives 0, which
                // matches no entry because tickets start at 1.
                if (state->owners.value(entry.job.sessionId) == entry.ticket)
                    state->owners.remove(entry.job.sessionId);
                released = state->takeJoinersLocked(entry.job.sessionId, true);
            }
            State::release(std::move(released));
            // Published between jobs too, which also resets the fraction; reportProgress would
            // otherwise measure the next job's reports against the last job's value.
            state->publish(Progress::idle());
        }
    } catch (const CancellationError &) {
        // The queue is gone.
    }
    {
        QMutexLocker lock(&state->mutex);
        state->draining = false;
    }
    state->publish(Progress::idle());
}

// Does nothing while a loop is scheduled or active, or once the queue has stopped, so it can be
// called after each offer.
void startDraining(const std::shared_ptr<State> &state)
{
    {
        QMutexLocker lock(&state->mutex);
        if (state->draining || state->stop.isCancelled())
            return;
        state->draining = true;
    }
    // Jobs never run inside the caller's offer: they start from the executor's event loop.
    std::weak_ptr<State> weak = state;
    // The callback holds a weak reference so that a start still waiting does not keep the state
    // alive. The task that drain returns is dropped on purpose: a QCoro task starts at once and
    // runs on without its handle.
    state->clock->schedule(std::chrono::milliseconds(0), state->context.get(), [weak] {
        if (auto strong = weak.lock())
            drain(strong);
    });
}

} // namespace

// The clock is kept as a plain pointer and has to outlive the queue as well as a drain that is
// still finishing.
SpeakerRefinementQueue::SpeakerRefinementQueue(std::chrono::milliseconds deferralPollInterval, BusyTest isBusy,
                                               std::optional<Logger> logger, Refine refine, Clock &clock)
    : m_state(std::make_shared<State>())
{
    m_state->pollInterval = deferralPollInterval;
    m_state->isBusy = std::move(isBusy);
    m_state->logger = std::move(logger);
    m_state->refine = std::move(refine);
    m_state->clock = &clock;
}

// Stopping, emptying the lists and collecting the joiners happen under one lock, so no offer can
// slip in between. With the observers cleared, the idle value that a finishing drain publishes
// reaches nobody. The context goes last and takes a scheduled start with it.
SpeakerRefinementQueue::~SpeakerRefinementQueue()
{
    std::vector<Joiner> released;
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stop.cancel();
        m_state->deferral.cancel();
        m_state->runningHandle.cancel();
        m_state->pending.clear();
        m_state->owners.clear();
        m_state->observers.clear();
        for (auto &waiting : m_state->joiners)
            std::move(waiting.begin(), waiting.end(), std::back_inserter(released));
        m_state->joiners.clear();
    }
    State::release(std::move(released));
    m_state->context.reset();
}

QCoro::Task<bool> SpeakerRefinementQueue::enqueue(QString sessionId, double duration)
{
    auto state = m_state;
    if (sessionId.isEmpty())
        co_return false;
    {
        QMutexLocker lock(&state->mutex);
        if (state->stop.isCancelled())
            co_return false;
        Entry entry;
        entry.job = {sessionId, duration, CancellationToken()};
        entry.ticket = state->nextTicket++;
        // The new offer replaces the session's queued job (keeping its place for a joiner)
        // and takes ownership from a running one.
        for (qsizetype i = 0; i < state->pending.size(); ++i) {
            // One entry at most can match, since each offer removes the previous one. With A, B
            // queued, offering A again gives B, A; if A was joined, it goes back to the front as
            // A, B.
            if (state->pending.at(i).job.sessionId == sessionId) {
                entry.joined = state->pending.at(i).joined;
                state->pending.removeAt(i);
                break;
            }
        }
        state->owners.insert(sessionId, entry.ticket);
        if (entry.joined)
            state->pending.prepend(entry);
        else
            state->pending.append(entry);
    }
    startDraining(state);
    co_return true;
}

bool SpeakerRefinementQueue::holdsPublicationOwnership(const QString &sessionId) const
{
    QMutexLocker lock(&m_state->mutex);
    const auto &running = m_state->running;
    // Both conditions matter: with ticket 5 running and the session offered again as ticket 6, the
    // job still runs but may no longer publish.
    return running && running->job.sessionId == sessionId && m_state->owners.value(sessionId) == running->ticket;
}

// A running job is not cancelled; it only loses the right to publish. Its joiners therefore stay
// registered until drain sees it end.
void SpeakerRefinementQueue::endOwnership(const QString &sessionId)
{
    std::vector<Joiner> released;
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->owners.remove(sessionId);
        m_state->pending.removeIf([&](const Entry &entry) { return entry.job.sessionId == sessionId; });
        released = m_state->takeJoinersLocked(sessionId);
    }
    State::release(std::move(released));
}

void SpeakerRefinementQueue::cancelJobs(const QSet<QString> &sessionIds)
{
    std::vector<Joiner> released;
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->pending.removeIf([&](const Entry &entry) { return sessionIds.contains(entry.job.sessionId); });
        for (const QString &sessionId : sessionIds) {
            m_state->owners.remove(sessionId);
            // For a session whose job is running this returns nothing; those joiners are released
            // when the cancelled job has actually ended.
            auto taken = m_state->takeJoinersLocked(sessionId);
            std::move(taken.begin(), taken.end(), std::back_inserter(released));
        }
        if (m_state->running && sessionIds.contains(m_state->running->job.sessionId))
            m_state->runningHandle.cancel();
    }
    State::release(std::move(released));
}

// Checking for the job and registering the joiner share one lock. Otherwise the job could end in
// between, and nothing would be left to finish the promise.
QCoro::Task<> SpeakerRefinementQueue::joinBackgroundPass(QString sessionId)
{
    auto state = m_state;
    QFuture<void> ended;
    {
        QMutexLocker lock(&state->mutex);
        const bool isRunning = state->running && state->running->job.sessionId == sessionId;
        qsizetype queuedAt = -1;
        for (qsizetype i = 0; i < state->pending.size(); ++i) {
            if (state->pending.at(i).job.sessionId == sessionId) {
                queuedAt = i;
                break;
            }
        }
        if (!isRunning && queuedAt < 0)
            co_return;
        // If the session is both running and queued again, the caller waits for the running job
        // and the queued one keeps its place.
        if (!isRunning) {
            Entry entry = state->pending.takeAt(queuedAt);
            entry.joined = true;
            // Goes ahead of entries joined earlier, so the most recent join runs first.
            state->pending.prepend(entry);
            // A wait for the recording ends now: this job does not wait for it.
            state->deferral.cancel();
        }
        auto joiner = std::make_shared<QPromise<void>>();
        joiner->start();
        ended = joiner->future();
        state->joiners[sessionId].push_back(std::move(joiner));
    }
    co_await ended;
}

void SpeakerRefinementQueue::reportProgress(double fraction)
{
    Progress value;
    {
        QMutexLocker lock(&m_state->mutex);
        // A late report from a job that has ended, or one made before its running phase is
        // published, is dropped.
        if (!m_state->running || m_state->progress.phase != Progress::Phase::running)
            return;
        // A value that is not finite becomes 0 and is dropped by the next check. That check also
        // ensures `clamped` is above zero, which the division below needs.
        const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
        // Reports come from separate tasks and may arrive out of order: never step back.
        if (clamped <= m_state->progress.fraction)
            return;
        value = m_state->progress;
        value.fraction = clamped;
        // The maximum covers a clock that was set back during the job.
        const double elapsed = std::max(0.0, m_state->runningSince.msecsTo(m_state->clock->now()) / 1000.0);
        // Assumes the rest goes at the pace so far: 30 s elapsed at 0.25 gives 30 * 0.75 / 0.25 =
        // 90 s left.
        value.estimatedSecondsRemaining = elapsed * (1.0 - clamped) / clamped;
    }
    m_state->publish(value);
}

// The observer is not told the current value, just later changes; progress() gives the starting
// point. Tokens count up and are not reused.
int SpeakerRefinementQueue::subscribe(ProgressObserver observer)
{
    QMutexLocker lock(&m_state->mutex);
    const int token = m_state->nextObserver++;
    m_state->observers.insert(token, std::move(observer));
    return token;
}

void SpeakerRefinementQueue::unsubscribe(int token)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->observers.remove(token);
}

SpeakerRefinementQueue::Progress SpeakerRefinementQueue::progress() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->progress;
}

// In the order the jobs would run. A job deferred by the busy test is still listed here; the
// running one has left the list.
QStringList SpeakerRefinementQueue::pendingSessionIds() const
{
    QMutexLocker lock(&m_state->mutex);
    QStringList ids;
    for (const auto &entry : m_state->pending)
        ids.append(entry.job.sessionId);
    return ids;
}

std::optional<QString> SpeakerRefinementQueue::runningSessionId() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->running ? std::optional<QString>(m_state->running->job.sessionId) : std::nullopt;
}

} // namespace orvella::core
