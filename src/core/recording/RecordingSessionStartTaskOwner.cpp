/*
 * Runs start operations one after another by chaining coroutines: `start` hands `run` the task
 * before it, and `run` awaits that task's end before calling its own operation. The task's copies
 * and `run` share one state, which holds the cancel handle, the outcome and the wake-up signal. An
 * ended task leaves the owner's list before its waiters are woken.
 */
#include "core/recording/RecordingSessionStartTaskOwner.h"

#include <QCoroSignal>
#include <QPointer>

#include <algorithm>

namespace orvella::core {

namespace {

// Wakes the callers waiting for one task; a QObject so that they can await its signal.
class StartTaskSignal : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

} // namespace

struct RecordingSessionStartTask::State
{
    TaskHandle handle;
    bool finished = false;
    std::exception_ptr error;
    std::unique_ptr<StartTaskSignal> signal = std::make_unique<StartTaskSignal>();
};

bool RecordingSessionStartTask::isFinished() const { return m_state && m_state->finished; }
bool RecordingSessionStartTask::isCancelled() const { return m_state && m_state->handle.isCancelled(); }

void RecordingSessionStartTask::cancel() const
{
    if (m_state)
        m_state->handle.cancel();
}

QCoro::Task<> RecordingSessionStartTask::result() const
{
    // The local copy keeps the state and its signal alive across the suspension, even if the task
    // object is gone by then.
    const auto state = m_state;
    if (!state)
        co_return;
    // The signal comes once, so the flag is tested first; a caller arriving after the end would
    // otherwise wait forever.
    while (!state->finished) {
        auto signal = qCoro(state->signal.get(), &StartTaskSignal::finished);
        co_await signal;
    }
    if (state->error)
        std::rethrow_exception(state->error);
}

RecordingSessionStartTaskOwner::RecordingSessionStartTaskOwner(QObject *parent)
    : QObject(parent)
{
}

RecordingSessionStartTaskOwner::~RecordingSessionStartTaskOwner()
{
    // Operations still running end at their next suspension point; none of them touches the
    // owner after it is gone.
    for (const auto &task : m_running)
        task.cancel();
}

RecordingSessionStartTask RecordingSessionStartTaskOwner::start(Operation operation)
{
    RecordingSessionStartTask task;
    task.m_state = std::make_shared<RecordingSessionStartTask::State>();
    // Read before `m_latest` is replaced, or the task would wait for itself. With A running, B
    // waits for A and C for B.
    const RecordingSessionStartTask previous = m_latest;
    m_latest = task;
    // List and count are updated before `run`, which executes up to its first suspension at once
    // and may already undo both.
    m_running.push_back(task);
    ++m_pending;
    run(task.m_state, std::move(operation), previous); // runs on; the task object keeps its outcome
    return task;
}

bool RecordingSessionStartTaskOwner::cancelPendingStart()
{
    bool any = false;
    for (const auto &task : m_running) {
        if (!task.isFinished()) {
            // The task stays listed and counted until `run` ends it, so `hasPendingStart()` can
            // still be true afterwards.
            task.cancel();
            any = true;
        }
    }
    return any;
}

QCoro::Task<> RecordingSessionStartTaskOwner::awaitPendingStarts()
{
    QPointer<RecordingSessionStartTaskOwner> self(this);
    while (self && self->m_pending > 0) {
        auto signal = qCoro(self.data(), &RecordingSessionStartTaskOwner::startFinished);
        co_await signal;
    }
}

QCoro::Task<> RecordingSessionStartTaskOwner::run(std::shared_ptr<RecordingSessionStartTask::State> state,
                                                  Operation operation, RecordingSessionStartTask previous)
{
    QPointer<RecordingSessionStartTaskOwner> self(this);
    if (previous.isValid() && !previous.isFinished()) {
        try {
            auto waiting = previous.result();
            co_await waiting;
        } catch (...) {
            // The earlier start's outcome belongs to its own caller.
        }
    }
    try {
        const CancellationToken token = state->handle.token();
        // An operation cancelled while it was queued is never called; its task ends with
        // CancellationError.
        token.checkCancellation();
        auto running = operation(token);
        co_await running;
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
    if (self) {
        auto &running = self->m_running;
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [&](const RecordingSessionStartTask &task) { return task.m_state == state; }),
                      running.end());
        --self->m_pending;
    }
    // Emitted last, so that woken callers find the flag set and the count lowered.
    Q_EMIT state->signal->finished();
    // Tested again because a slot of the signal above may have deleted the owner.
    if (self)
        Q_EMIT self->startFinished();
}

} // namespace orvella::core

#include "RecordingSessionStartTaskOwner.moc"
