/*
 * A test notification sink whose post stores the event and finishes without suspending, so that a
 * test can count the stored events by variant alternative or read the vector itself.
 */
#pragma once

#include "platform/NotificationServiceProtocol.h"

#include <vector>

namespace orvella::test {

// Keeps every posted notification event, in order.
class FakeNotificationService final : public NotificationServiceProtocol
{
public:
    QCoro::Task<> post(NotificationEventValue event) override
    {
        events.push_back(std::move(event));
        co_return;
    }

    template<typename Event>
    int count() const
    {
        int n = 0;
        for (const auto &event : events)
            n += std::holds_alternative<Event>(event) ? 1 : 0;
        return n;
    }

    std::vector<NotificationEventValue> events;
};

} // namespace orvella::test
