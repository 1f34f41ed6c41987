/*
 * Refills a client's bucket when that client calls, from the time passed since its last call, so
 * no timer is needed.
 */
#include "core/mcp/MCPRateLimiter.h"

#include <cmath>

namespace orvella::core {

MCPRateLimiter::MCPRateLimiter(double capacity, double refillPerSecond, Clock clock)
    : m_capacity(qMax(1.0, capacity))
    , m_refillPerSecond(qMax(0.001, refillPerSecond))
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

MCPRateLimiter::Decision MCPRateLimiter::consume(const QString &client)
{
    const auto now = m_clock();
    QMutexLocker lock(&m_mutex);
    auto it = m_buckets.find(client);
    if (it == m_buckets.end())
        it = m_buckets.insert(client, Bucket{m_capacity, now});
    Bucket &bucket = *it;
    const double elapsed = std::chrono::duration<double>(now - bucket.updatedAt).count();
    if (elapsed > 0)
        bucket.tokens = qMin(m_capacity, bucket.tokens + elapsed * m_refillPerSecond);
    // The clock is read before the lock, so a caller may arrive with an older time; going back
    // would refill the same span twice.
    bucket.updatedAt = qMax(bucket.updatedAt, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return {};
    }
    // With 0.5 tokens at 5 per second the wait is 0.1 s, or 100 ms.
    const double wait = (1 - bucket.tokens) / m_refillPerSecond;
    return {false, std::chrono::milliseconds(qint64(std::ceil(wait * 1000)))};
}

} // namespace orvella::core
