#pragma once

#include "platform/Clock.h"
#include "platform/Logger.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvella::core {

// The background speaker pass: re-analyses finished sessions one at a time, in the order they
// were offered, whenever the recording service is not busy.
//
// - Before each job it asks the busy test; while that answers true the job waits (phase
//   waitingForRecording) and the test is asked again every deferral poll interval.
// - A session is queued once: a new offer replaces its queued job, and a running job of the
//   session loses publication ownership to the new one (ownership moves with the offer).
// - `holdsPublicationOwnership` is true only for the running job that owns its session; the
//   job body asks it before publishing its result.
// - `endOwnership` (the user saved or skipped the session's speakers) and `cancelJobs` (the
//   session was deleted) drop the session's queued jobs and take ownership from a running one;
//   `cancelJobs` also cancels the running job's token, so its analysis stops.
// - `joinBackgroundPass` moves the session's queued job to the front, to run next even while
//   the recording service is busy (the user is waiting for it), and returns when that job, or
//   the one already running, has ended; at once when the session has none.
// - Progress goes to every subscriber: the running job's session, an estimate of the seconds
//   left and its fraction, clamped to 0...1 and never moving backwards within a job (reports
//   may arrive out of order).
//
// Jobs, the busy test and the clock run on the thread the queue was made on (its serial
// executor); every member may be called from any thread.
class SpeakerRefinementQueue
{
public:
    struct Job
    {
        QString sessionId;
        double duration = 0; // the offer's value: the session's length in seconds
        CancellationToken token; // cancelled by cancelJobs
    };

    struct Progress
    {
        enum class Phase { waitingForRecording, running, idle };
        Phase phase = Phase::idle;
        std::optional<QString> sessionId;
        double estimatedSecondsRemaining = 0;
        double fraction = 0;

        static Progress idle() { return {}; }
        bool operator==(const Progress &) const = default;
    };

    using BusyTest = std::function<QCoro::Task<bool>()>;
    using Refine = std::function<QCoro::Task<>(Job job)>;
    using ProgressObserver = std::function<void(const Progress &)>;

    // Analysis takes about this share of a session's length before any progress is known.
    static constexpr double kInitialSecondsPerSessionSecond = 0.1;

    SpeakerRefinementQueue(std::chrono::milliseconds deferralPollInterval, BusyTest isBusy, std::optional<Logger> logger,
                           Refine refine, Clock &clock = Clock::system());
    // Stops: no job starts any more; a running job is cancelled and joiners are released.
    ~SpeakerRefinementQueue();
    SpeakerRefinementQueue(const SpeakerRefinementQueue &) = delete;
    SpeakerRefinementQueue &operator=(const SpeakerRefinementQueue &) = delete;

    // Offers a session; answers whether the queue took it (an empty identifier is refused).
    QCoro::Task<bool> enqueue(QString sessionId, double duration);
    bool holdsPublicationOwnership(const QString &sessionId) const;
    void endOwnership(const QString &sessionId);
    void cancelJobs(const QSet<QString> &sessionIds);
    QCoro::Task<> joinBackgroundPass(QString sessionId);
    // The running job's fraction.
    void reportProgress(double fraction);

    // Observers are called with every new progress value, on the thread that changed it.
    int subscribe(ProgressObserver observer);
    void unsubscribe(int token);
    Progress progress() const;

    QStringList pendingSessionIds() const;
    std::optional<QString> runningSessionId() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace orvella::core
