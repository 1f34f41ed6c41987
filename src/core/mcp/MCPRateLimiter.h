#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <chrono>
#include <functional>

namespace orvella::core {

// A token bucket per client: each call takes one token; tokens come back at a steady rate up
// to the bucket's size. A refused call learns how long to wait for the next token.
// Thread-safe; the clock is injected so tests need not wait.
class MCPRateLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Decision
    {
        bool allowed = true;
        std::chrono::milliseconds retryAfter{0}; // when refused
    };

    // 30 calls at once, then 5 per second.
    static constexpr double kDefaultCapacity = 30;
    static constexpr double kDefaultRefillPerSecond = 5;

    explicit MCPRateLimiter(double capacity = kDefaultCapacity, double refillPerSecond = kDefaultRefillPerSecond,
                            Clock clock = {});

    Decision consume(const QString &client);

private:
    struct Bucket
    {
        double tokens = 0;
        std::chrono::steady_clock::time_point updatedAt;
    };

    double m_capacity;
    double m_refillPerSecond;
    Clock m_clock;
    QMutex m_mutex;
    QHash<QString, Bucket> m_buckets;
};

} // namespace orvella::core
