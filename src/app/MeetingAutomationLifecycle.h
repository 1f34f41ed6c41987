#pragma once

#include "app/MeetingRecordingOwner.h"
#include "core/meetings/MeetingContext.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>

#include <functional>
#include <optional>

namespace orvella {

// Turns the stream of meeting observations into recording decisions: a meeting seen without
// interruption for the confirmation delay starts a recording owned by the meeting detector;
// one gone for the signal-loss grace stops it. It never starts while someone else owns or is
// starting a recording, never stops a recording it does not own, and never restarts a meeting
// that the user or an agent stopped while that meeting goes on. Main thread.
class MeetingAutomationLifecycle : public QObject
{
    Q_OBJECT
public:
    using RecordingOwner = std::function<MeetingRecordingOwner()>;
    // True when a recording owned by the detector for the meeting is running.
    using StartDetectorSession = std::function<QCoro::Task<bool>(core::MeetingContext context)>;
    using StopDetectorSession = std::function<QCoro::Task<>(core::MeetingContext context)>;

    struct Candidate
    {
        core::MeetingContext context;
        QDateTime firstObservedAt;

        friend bool operator==(const Candidate &, const Candidate &) = default;
    };

    struct Observation
    {
        std::optional<core::MeetingContext> context;
        QDateTime timestamp;
    };

    // Durations in seconds.
    MeetingAutomationLifecycle(double confirmationDelay, double signalLossGrace, RecordingOwner recordingOwner,
                               StartDetectorSession startDetectorSession, StopDetectorSession stopDetectorSession,
                               QObject *parent = nullptr);

    // One observation: the meeting in progress, or none. Observations arriving while one is
    // processed are coalesced to the newest. Throws the first error of a detector start or
    // stop, after the queued work is done.
    QCoro::Task<> observe(std::optional<core::MeetingContext> context, QDateTime timestamp);
    // A recording was stopped by the user or an agent; `context` is the detector's meeting
    // that was being recorded, if any.
    void recordingDidStopExplicitly(const std::optional<core::MeetingContext> &context);
    // Meeting automation is switched off: forget everything and stop a detector recording.
    QCoro::Task<> stopObservation();
    // A detector recording ended without an explicit stop.
    void resetOwnedMeeting();

    double confirmationDelay() const { return m_confirmationDelay; }
    double signalLossGrace() const { return m_signalLossGrace; }
    const std::optional<Candidate> &candidate() const { return m_candidate; }
    const std::optional<QDateTime> &signalLostAt() const { return m_signalLostAt; }
    const std::optional<core::MeetingContext> &ownedContext() const { return m_ownedContext; }
    const std::optional<core::MeetingContext> &suppressedContext() const { return m_suppressedContext; }
    quint64 observationGeneration() const { return m_observationGeneration; }
    const std::optional<QDateTime> &lastAcceptedObservationAt() const { return m_lastAcceptedObservationAt; }
    bool isProcessingObservation() const { return m_isProcessingObservation; }
    const std::optional<Observation> &pendingObservation() const { return m_pendingObservation; }

private:
    QCoro::Task<> observePresent(core::MeetingContext context, QDateTime timestamp, quint64 generation);
    QCoro::Task<> observeSignalLoss(QDateTime timestamp);
    QCoro::Task<> startConfirmedContext(core::MeetingContext context, quint64 generation);

    double m_confirmationDelay;
    double m_signalLossGrace;
    RecordingOwner m_recordingOwner;
    StartDetectorSession m_startDetectorSession;
    StopDetectorSession m_stopDetectorSession;
    std::optional<Candidate> m_candidate;
    std::optional<QDateTime> m_signalLostAt;
    std::optional<core::MeetingContext> m_ownedContext;
    std::optional<core::MeetingContext> m_suppressedContext;
    quint64 m_observationGeneration = 0;
    std::optional<QDateTime> m_lastAcceptedObservationAt;
    bool m_isProcessingObservation = false;
    std::optional<Observation> m_pendingObservation;
};

} // namespace orvella
