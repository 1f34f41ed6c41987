#pragma once

#include "core/library/SessionService.h"

#include <chrono>

namespace orvella::test {

// The real session store, with the reads a viewer's load makes (the session record and the
// speaker snapshot) held back while the test says so, so that a test can act while a load is
// known to be waiting for the store.
class GatedSessionService : public core::SessionService
{
public:
    using core::SessionService::SessionService;

    bool holdLookups = false;   // loadSession
    bool holdSnapshots = false; // fetchSpeakerPresentationSnapshot
    int heldReads = 0;          // reads waiting at a gate now

    QCoro::Task<std::optional<core::LibrarySession>> loadSession(QString sessionId) override
    {
        auto waiting = gate(&holdLookups);
        co_await std::move(waiting);
        auto reading = core::SessionService::loadSession(sessionId);
        co_return co_await std::move(reading);
    }
    QCoro::Task<core::SessionSpeakerPresentationSnapshot> fetchSpeakerPresentationSnapshot(QString sessionId) override
    {
        auto waiting = gate(&holdSnapshots);
        co_await std::move(waiting);
        auto reading = core::SessionService::fetchSpeakerPresentationSnapshot(sessionId);
        co_return co_await std::move(reading);
    }

private:
    // The store outlives every read a test starts (the test holds it).
    QCoro::Task<> gate(const bool *hold)
    {
        using namespace std::chrono_literals;
        ++heldReads;
        while (*hold) {
            auto sleeping = cancellableSleep(5ms, CancellationToken::none());
            co_await std::move(sleeping);
        }
        --heldReads;
    }
};

} // namespace orvella::test
