#include "FakeRecordingSessionService.h"

#include <QCoroSignal>

#include <coroutine>
#include <utility>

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

// A held preload, resumed at once by a release or by the engine's end (a signal's queued
// delivery would be dropped with the engine, leaving the preload suspended for ever).
struct FakeRecordingSessionService::HeldPreload
{
    std::coroutine_handle<> waiter;
    bool released = false;
};

namespace {

// Awaits what a shared state tells (a held preload here). The task may copy what it awaits:
// the copies share the state.
template<typename Held> class SharedAwaiter
{
public:
    explicit SharedAwaiter(std::shared_ptr<Held> held)
        : m_held(std::move(held))
    {
    }
    bool await_ready() const noexcept { return m_held->released; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { m_held->waiter = handle; }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<Held> m_held;
};

} // namespace

FakeRecordingSessionService::~FakeRecordingSessionService()
{
    releasePreloads();
}

void FakeRecordingSessionService::releasePreloads()
{
    for (const auto &held : std::exchange(m_heldPreloads, {})) {
        held->released = true;
        if (const auto waiter = std::exchange(held->waiter, {}))
            waiter.resume();
    }
}

QCoro::Task<> FakeRecordingSessionService::preloadModelIfNeeded()
{
    ++m_preloadCalls;
    if (!m_holdPreloads)
        co_return;
    const auto held = std::make_shared<HeldPreload>();
    m_heldPreloads.push_back(held);
    co_await SharedAwaiter(held); // nothing of the engine is touched after it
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
        m_saveFailure = m_saveError ? m_saveError : std::make_shared<OrvellaError>(QStringLiteral("disk full"));
        report(core::ServiceState::idle());
        co_return;
    }
    m_saveFailure.reset();
    m_active = false;
    m_unsaved = false;
    report(core::ServiceState::idle());
}

QCoro::Task<> FakeRecordingSessionService::stopForQuit()
{
    ++m_quitStopCalls;
    auto stopping = stop();
    co_await std::move(stopping);
}

QCoro::Task<> FakeRecordingSessionService::stopDueToError(QString reason)
{
    m_stopReasons << reason;
    m_active = false;
    report(core::ServiceState::error(reason));
    co_return;
}

} // namespace orvella::test
