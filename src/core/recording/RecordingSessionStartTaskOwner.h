#pragma once

#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QObject>

#include <exception>
#include <functional>
#include <memory>

namespace orvella::core {

// One start operation handed to a `RecordingSessionStartTaskOwner`: its outcome can be
// awaited by any number of callers, and it can be cancelled. Copies share the same task.
class RecordingSessionStartTask
{
public:
    RecordingSessionStartTask() = default;

    bool isValid() const { return bool(m_state); }
    bool isFinished() const;
    bool isCancelled() const;
    // Asks the operation to stop at its next suspension point (idempotent, any thread).
    void cancel() const;
    // Waits for the operation to end; rethrows its failure (CancellationError included).
    QCoro::Task<> result() const;

private:
    friend class RecordingSessionStartTaskOwner;
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs the start operations of recordings one at a time: an operation handed over while
// another is still running waits for it to end first. `hasPendingStart()` is true from the
// hand-over until the last operation has ended. Main thread only.
class RecordingSessionStartTaskOwner : public QObject
{
    Q_OBJECT

public:
    // The operation receives the token of its task; it checks it at its suspension points.
    using Operation = std::function<QCoro::Task<>(CancellationToken token)>;

    explicit RecordingSessionStartTaskOwner(QObject *parent = nullptr);
    ~RecordingSessionStartTaskOwner() override;

    // Starts `operation` (after the running one, if any) and returns its task. The caller may
    // drop the task: the owner keeps the operation alive until it ends.
    RecordingSessionStartTask start(Operation operation);

    bool hasPendingStart() const { return m_pending > 0; }
    // Cancels every operation that has not ended yet and answers whether there was one.
    bool cancelPendingStart();
    // Waits until no operation is pending; never throws.
    QCoro::Task<> awaitPendingStarts();

Q_SIGNALS:
    // An operation ended (successfully or not).
    void startFinished();

private:
    QCoro::Task<> run(std::shared_ptr<RecordingSessionStartTask::State> state, Operation operation,
                      RecordingSessionStartTask previous);

    int m_pending = 0;
    RecordingSessionStartTask m_latest;
    std::vector<RecordingSessionStartTask> m_running;
};

} // namespace orvella::core
