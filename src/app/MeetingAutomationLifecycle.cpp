#include "app/MeetingAutomationLifecycle.h"

#include <QPointer>

#include <exception>

namespace orvella {

namespace {

double secondsBetween(const QDateTime &from, const QDateTime &to) { return from.msecsTo(to) / 1000.0; }

} // namespace

MeetingAutomationLifecycle::MeetingAutomationLifecycle(double confirmationDelay, double signalLossGrace,
                                                       RecordingOwner recordingOwner, StartDetectorSession startDetectorSession,
                                                       StopDetectorSession stopDetectorSession, QObject *parent)
    : QObject(parent)
    , m_confirmationDelay(confirmationDelay)
    , m_signalLossGrace(signalLossGrace)
    , m_recordingOwner(std::move(recordingOwner))
    , m_startDetectorSession(std::move(startDetectorSession))
    , m_stopDetectorSession(std::move(stopDetectorSession))
{
}

QCoro::Task<> MeetingAutomationLifecycle::observe(std::optional<core::MeetingContext> context, QDateTime timestamp)
{
    if (m_lastAcceptedObservationAt && timestamp < *m_lastAcceptedObservationAt)
        co_return;
    m_lastAcceptedObservationAt = timestamp;
    if (m_isProcessingObservation) {
        m_pendingObservation = Observation{context, timestamp};
        co_return;
    }

    QPointer<MeetingAutomationLifecycle> self(this);
    m_isProcessingObservation = true;
    const quint64 generation = m_observationGeneration;
    std::exception_ptr firstError;
    std::optional<Observation> next = Observation{context, timestamp};
    while (next) {
        if (generation != m_observationGeneration) {
            m_pendingObservation.reset();
            break;
        }
        const Observation current = *next;
        m_pendingObservation.reset();
        try {
            if (current.context) {
                auto step = observePresent(*current.context, current.timestamp, generation);
                co_await std::move(step);
            } else {
                auto step = observeSignalLoss(current.timestamp);
                co_await std::move(step);
            }
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
        if (!self)
            co_return;
        next = m_pendingObservation;
    }
    m_isProcessingObservation = false;
    if (firstError)
        std::rethrow_exception(firstError);
}

QCoro::Task<> MeetingAutomationLifecycle::observePresent(core::MeetingContext context, QDateTime timestamp, quint64 generation)
{
    m_signalLostAt.reset();
    if (m_suppressedContext == context) {
        m_candidate.reset();
        co_return;
    }
    if (m_recordingOwner() == MeetingRecordingOwner::detector(context)) {
        m_candidate.reset();
        co_return;
    }
    // A different meeting always restarts the confirmation clock.
    if (!m_candidate || m_candidate->context != context) {
        m_candidate = Candidate{context, timestamp};
        co_return;
    }
    if (secondsBetween(m_candidate->firstObservedAt, timestamp) < m_confirmationDelay)
        co_return;

    m_suppressedContext.reset();
    const MeetingRecordingOwner owner = m_recordingOwner();
    switch (owner.kind()) {
    case MeetingRecordingOwner::Kind::none: {
        auto starting = startConfirmedContext(context, generation);
        co_await std::move(starting);
        break;
    }
    case MeetingRecordingOwner::Kind::manual:
    case MeetingRecordingOwner::Kind::mcp:
        // The candidate stays: once the recording is free the start follows without a new delay.
        break;
    case MeetingRecordingOwner::Kind::detector: {
        const core::MeetingContext recorded = *owner.context();
        if (recorded == context || m_ownedContext != recorded)
            break;
        QPointer<MeetingAutomationLifecycle> self(this);
        auto stopping = m_stopDetectorSession(recorded);
        co_await std::move(stopping);
        if (!self)
            co_return;
        if (generation == m_observationGeneration && m_recordingOwner().isNone()) {
            m_ownedContext.reset();
            auto starting = startConfirmedContext(context, generation);
            co_await std::move(starting);
        }
        break;
    }
    }
}

QCoro::Task<> MeetingAutomationLifecycle::startConfirmedContext(core::MeetingContext context, quint64 generation)
{
    if (generation != m_observationGeneration)
        co_return;
    QPointer<MeetingAutomationLifecycle> self(this);
    auto starting = m_startDetectorSession(context);
    const bool started = co_await std::move(starting);
    if (!self || !started)
        co_return;
    if (generation == m_observationGeneration) {
        m_ownedContext = context;
        m_candidate.reset();
        co_return;
    }
    // An explicit stop or a switch-off came in during the start: undo it.
    if (m_recordingOwner() == MeetingRecordingOwner::detector(context)) {
        auto stopping = m_stopDetectorSession(context);
        co_await std::move(stopping);
    }
}

QCoro::Task<> MeetingAutomationLifecycle::observeSignalLoss(QDateTime timestamp)
{
    // A suppressed meeting whose signal has gone may be recorded again when it returns.
    m_candidate.reset();
    m_suppressedContext.reset();
    const MeetingRecordingOwner owner = m_recordingOwner();
    if (owner.kind() == MeetingRecordingOwner::Kind::detector && m_ownedContext == owner.context()) {
        const core::MeetingContext recorded = *owner.context();
        if (!m_signalLostAt) {
            m_signalLostAt = timestamp;
            co_return;
        }
        if (secondsBetween(*m_signalLostAt, timestamp) < m_signalLossGrace)
            co_return;
        QPointer<MeetingAutomationLifecycle> self(this);
        auto stopping = m_stopDetectorSession(recorded);
        co_await std::move(stopping);
        if (!self || m_recordingOwner() == MeetingRecordingOwner::detector(recorded))
            co_return; // still recording: the next observation tries again
        m_ownedContext.reset();
        m_signalLostAt.reset();
        co_return;
    }
    m_signalLostAt.reset();
}

void MeetingAutomationLifecycle::recordingDidStopExplicitly(const std::optional<core::MeetingContext> &context)
{
    ++m_observationGeneration;
    const auto stopped = context ? context : m_ownedContext;
    if (stopped)
        m_suppressedContext = stopped;
    m_ownedContext.reset();
    m_candidate.reset();
    m_signalLostAt.reset();
}

QCoro::Task<> MeetingAutomationLifecycle::stopObservation()
{
    ++m_observationGeneration;
    const MeetingRecordingOwner owner = m_recordingOwner();
    m_candidate.reset();
    m_signalLostAt.reset();
    m_suppressedContext.reset();
    m_lastAcceptedObservationAt.reset();
    m_pendingObservation.reset();
    m_ownedContext.reset();
    if (owner.kind() == MeetingRecordingOwner::Kind::detector) {
        auto stopping = m_stopDetectorSession(*owner.context());
        co_await std::move(stopping);
    }
}

void MeetingAutomationLifecycle::resetOwnedMeeting()
{
    m_ownedContext.reset();
    m_candidate.reset();
    m_signalLostAt.reset();
}

} // namespace orvella
