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

// Idle time of the processors the calling thread may run on, added up, and when it was read.
struct ProcessorIdleTime
{
    std::chrono::nanoseconds idle{0};
    std::chrono::nanoseconds at{0}; // a steady clock's reading

    // Read from the kernel's processor statistics, for the processors of the thread's affinity
    // mask; none where the system does not keep them.
    static std::optional<ProcessorIdleTime> ofAllowedProcessors();
};

// What a decode went through: its calling thread's scheduler times and the allowed processors'
// idle time, at its start and at its end. The idle figures may be missing.
struct DecodeConditions
{
    ThreadSchedulerTimes threadAtStart;
    ThreadSchedulerTimes threadAtEnd;
    std::optional<ProcessorIdleTime> idleAtStart;
    std::optional<ProcessorIdleTime> idleAtEnd;
};

// How many threads a decoder's next decode runs on. A Whisper decode's threads meet at every
// step of the model, and a thread that waits there spins for a few milliseconds before it
// sleeps: while the processors are taken (other programs, the other source's decoder), one
// thread of the team waiting for a processor holds up the others, and their spinning takes
// the processor time the waiting one needs, so a team larger than the processors it gets
// spends most of its time spinning.
//
// The calling thread's own waits alone do not tell that the processors are taken: the team's
// other threads and the program's own threads make it wait now and then while processors sit
// idle, and a team that shrank on such waits would stay small on a free computer. So a decode
// during which a whole processor was idle on average gives the next one as many more threads
// as processors were idle, up to the configured count; only a decode that left no processor
// idle and whose thread waited for a processor about as long as it ran (the team outnumbers
// the processors it got) hands the next decode half its threads; one that hardly waited gives
// the next one a thread more. On free processors every decode runs on the configured threads.
class DecodingThreads
{
public:
    explicit DecodingThreads(int configured);

    int configured() const { return m_configured; }
    // Threads for the next decode: between one and the configured count.
    int next() const { return m_next; }
    // What the decode went through between its start and its end.
    void noteDecode(const DecodeConditions &decode);

private:
    int m_configured;
    int m_next;
};

} // namespace orvella::core
