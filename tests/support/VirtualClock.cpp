#include "VirtualClock.h"

#include <QObject>

#include <algorithm>

namespace orvella {

VirtualClock::VirtualClock(QDateTime start)
    : m_now(std::move(start))
{
}

VirtualClock::~VirtualClock()
{
    m_ending = true;
    // A sleeper that catches the cancellation and sleeps again is woken again, a bounded
    // number of times.
    for (int round = 0; round < 100; ++round) {
        std::vector<Pending> sleepers;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->token) {
                sleepers.push_back(std::move(*it));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        if (sleepers.empty())
            break;
        std::sort(sleepers.begin(), sleepers.end(), [](const Pending &a, const Pending &b) { return a.sequence < b.sequence; });
        for (Pending &sleeper : sleepers)
            sleeper.callback();
    }
}

void VirtualClock::SleepAwaiter::await_suspend(std::coroutine_handle<> handle)
{
    clock->add(duration, nullptr, [handle] { handle.resume(); }, token);
}

QCoro::Task<> VirtualClock::sleep(std::chrono::milliseconds duration, CancellationToken token)
{
    token.checkCancellation();
    // A named awaiter: GCC 12 destroys a temporary awaiter of a co_await expression twice,
    // which releases the token's shared flag once too often.
    SleepAwaiter awaiter{this, duration, token};
    co_await awaiter;
    if (m_ending)
        throw CancellationError();
    token.checkCancellation();
}

void VirtualClock::schedule(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback)
{
    add(delay, context, std::move(callback), std::nullopt);
}

void VirtualClock::add(std::chrono::milliseconds delay, QObject *context, std::function<void()> callback,
                       std::optional<CancellationToken> token)
{
    const auto due = m_now.addMSecs(std::max<qint64>(0, delay.count()));
    m_pending.push_back(Pending{due, m_sequence++, context != nullptr, QPointer<QObject>(context), std::move(callback), std::move(token)});
}

int VirtualClock::waitingCount() const
{
    return int(std::count_if(m_pending.begin(), m_pending.end(),
                             [](const Pending &p) { return !p.hasContext || !p.context.isNull(); }));
}

void VirtualClock::advance(std::chrono::milliseconds duration)
{
    const QDateTime target = m_now.addMSecs(std::max<qint64>(0, duration.count()));
    for (;;) {
        // Cancelled sleepers wake first, at the current time, in scheduling order.
        auto next = std::find_if(m_pending.begin(), m_pending.end(),
                                 [](const Pending &p) { return p.token && p.token->isCancelled(); });
        if (next == m_pending.end()) {
            next = std::min_element(m_pending.begin(), m_pending.end(), [](const Pending &a, const Pending &b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
            if (next == m_pending.end() || next->due > target)
                break;
            m_now = next->due;
        }
        Pending entry = std::move(*next);
        m_pending.erase(next);
        if (entry.hasContext && entry.context.isNull())
            continue;
        // The callback may schedule more work or advance again; nothing here refers to
        // m_pending after this point.
        entry.callback();
    }
    // A nested advance from a callback may already have moved past the target.
    if (m_now < target)
        m_now = target;
}

} // namespace orvella
