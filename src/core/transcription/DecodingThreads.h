#pragma once

#include <chrono>
#include <optional>

namespace orvella::core {

// Processor time of the calling thread as the scheduler counts it: how long it ran and how
// long it was ready to run but waited for a processor.
struct ThreadSchedulerTimes
{
    std::chrono::nanoseconds running{0};
    std::chrono::nanoseconds waiting{0};

    // Read from the kernel's scheduler statistics; none where the system does not keep them.
    static std::optional<ThreadSchedulerTimes> ofCallingThread();
};

// How many threads a decoder's next decode runs on. A Whisper decode's threads meet at every
// step of the model, and a thread that waits there spins for a few milliseconds before it
// sleeps: while the processors are taken (other programs, the other source's decoder), one
// thread of the team waiting for a processor holds up the others, and their spinning takes
// the processor time the waiting one needs, so a team larger than the processors it gets
// spends most of its time spinning. A decode whose thread waited for a processor about as long
// as it ran (the team outnumbers the processors it got) hands the next decode half its
// threads; a decode that hardly waited gives the next one a thread more, up to the configured
// count. On free processors every decode runs on the configured threads.
class DecodingThreads
{
public:
    explicit DecodingThreads(int configured);

    int configured() const { return m_configured; }
    // Threads for the next decode: between one and the configured count.
    int next() const { return m_next; }
    // What the decode's calling thread went through between its start and its end.
    void noteDecode(const ThreadSchedulerTimes &atStart, const ThreadSchedulerTimes &atEnd);

private:
    int m_configured;
    int m_next;
};

} // namespace orvella::core
