#include "FakeRecordingSessionService.h"

#include <QCoroSignal>

namespace orvella::test {

void FakeRecordingSessionService::report(const core::ServiceState &state)
{
    m_state = state;
    if (stateDidChange)
        stateDidChange(state);
}

void FakeRecordingSessionService::endByItself(const core::ServiceState &state)
{
    m_active = false;
    report(state);
}

QCoro::Task<> FakeRecordingSessionService::start(std::function<bool()> authorizeCapture)
{
    ++m_startCalls;
    if (onRecordingAttempt)
        onRecordingAttempt();
    if (m_holdStarts) {
        ++m_heldStarts;
        co_await qCoro(this, &FakeRecordingSessionService::startsReleased);
        --m_heldStarts;
    }
    if (!m_startOutcomes.empty()) {
        auto outcome = m_startOutcomes.front();
        m_startOutcomes.pop_front();
        if (outcome)
            std::rethrow_exception(outcome);
    }
    if (!authorizeCapture())
        throw CancellationError();
    m_active = true;
    report(core::ServiceState::running(false));
}

QCoro::Task<> FakeRecordingSessionService::preloadModelIfNeeded()
{
    ++m_preloadCalls;
    if (m_holdPreloads)
        co_await qCoro(this, &FakeRecordingSessionService::preloadsReleased); // nothing is touched after it
}

QCoro::Task<> FakeRecordingSessionService::stop()
{
    ++m_stopCalls;
    if (m_holdStops) {
        ++m_heldStops;
        co_await qCoro(this, &FakeRecordingSessionService::stopsReleased);
        --m_heldStops;
    }
    if (m_saveFails) {
        m_saveFailure = std::make_shared<OrvellaError>(QStringLiteral("disk full"));
        report(core::ServiceState::idle());
        co_return;
    }
    m_saveFailure.reset();
    m_active = false;
    m_unsaved = false;
    report(core::ServiceState::idle());
}

QCoro::Task<> FakeRecordingSessionService::stopDueToError(QString reason)
{
    m_stopReasons << reason;
    m_active = false;
    report(core::ServiceState::error(reason));
    co_return;
}

} // namespace orvella::test
