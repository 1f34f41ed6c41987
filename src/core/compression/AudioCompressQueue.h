#pragma once

#include "platform/Clock.h"
#include "platform/Logger.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvella::core {

// Runs retained-audio compression one session at a time, in enqueue order, whenever the
// application is not busy. Before each job it asks the busy test; while that answers true it
// asks again after the deferral poll interval. A job answering `retry` is put at the back and
// run again later; once every session left has asked for a retry the queue waits one poll
// interval before the next round, so a session that stays unready never spins.
//
// The queue keeps its own serial order on the thread it was made on (the main thread): enqueue
// and remove may be called at any time, including while a job runs; a session is pending at
// most once; a session removed while its job runs is not retried. The job itself should move
// its heavy work off that thread (the session store does).
class AudioCompressQueue
{
public:
    enum class RunResult { done, retry };
    using BusyTest = std::function<bool()>;
    using Run = std::function<QCoro::Task<RunResult>(QString sessionId)>;

    AudioCompressQueue(std::chrono::milliseconds deferralPollInterval, BusyTest isBusy, std::optional<Logger> logger,
                       Run run, Clock &clock = Clock::system());
    // Stops: no further job starts; a job that is running finishes on its own.
    ~AudioCompressQueue();
    AudioCompressQueue(const AudioCompressQueue &) = delete;
    AudioCompressQueue &operator=(const AudioCompressQueue &) = delete;

    QCoro::Task<> enqueue(QString sessionId);
    QCoro::Task<> remove(QSet<QString> sessionIds);

    QStringList pendingSessionIds() const;
    std::optional<QString> runningSessionId() const;
    // True while sessions are pending or a job runs.
    bool isActive() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace orvella::core
