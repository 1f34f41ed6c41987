/*
 * Measures how busy the processors were around a decode and sizes the next decode's team of
 * threads from it. The two readers return running totals kept by the kernel, so a single reading
 * says nothing: `noteDecode` works on the difference between one taken at the start and one at the
 * end. It looks at the idle processors first and falls back on the calling thread's own waits when
 * no whole processor was idle or those figures are missing.
 */
#include "core/transcription/DecodingThreads.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace orvella::core {

std::optional<ThreadSchedulerTimes> ThreadSchedulerTimes::ofCallingThread()
{
    // "<running ns> <waiting ns> <time slices>"
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool runningOk = false;
    bool waitingOk = false;
    const qint64 running = fields.at(0).toLongLong(&runningOk);
    const qint64 waiting = fields.at(1).toLongLong(&waitingOk);
    if (!runningOk || !waitingOk)
        return std::nullopt;
    return ThreadSchedulerTimes{std::chrono::nanoseconds(running), std::chrono::nanoseconds(waiting)};
}

std::optional<ProcessorIdleTime> ProcessorIdleTime::ofAllowedProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return std::nullopt;
    // Monotonic, so that setting the system's clock during a decode does not distort the time
    // between two readings.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Lines "cpuN user nice system idle iowait ..." in clock ticks; idle and iowait are time
    // the processor had nothing to run.
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0)
        return std::nullopt;
    qint64 idleTicks = 0;
    bool found = false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Keeps the numbered processors. The line that starts with "cpu" and a blank is the sum of
        // them all and would count every processor twice, those outside the affinity mask
        // included.
        if (!line.startsWith("cpu") || line.size() < 4 || line.at(3) < '0' || line.at(3) > '9')
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6)
            continue;
        bool numbered = false;
        const int processor = fields.at(0).mid(3).toInt(&numbered);
        if (!numbered || processor < 0 || processor >= CPU_SETSIZE || !CPU_ISSET(processor, &allowed))
            continue;
        idleTicks += fields.at(4).toLongLong() + fields.at(5).toLongLong();
        found = true;
    }
    if (!found)
        return std::nullopt;
    // At 100 ticks per second a tick is 10,000,000 ns, so 250 idle ticks become 2.5 s.
    return ProcessorIdleTime{std::chrono::nanoseconds(idleTicks * (1'000'000'000 / ticksPerSecond)),
                             std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)};
}

// Starts at the full count; a configured count below one becomes one, so a decode has at least one
// thread.
DecodingThreads::DecodingThreads(int configured)
    : m_configured(std::max(1, configured))
    , m_next(m_configured)
{
}

void DecodingThreads::noteDecode(const DecodeConditions &decode)
{
    const auto running = decode.threadAtEnd.running - decode.threadAtStart.running;
    const auto waiting = decode.threadAtEnd.waiting - decode.threadAtStart.waiting;
    if (running <= std::chrono::nanoseconds::zero() || waiting < std::chrono::nanoseconds::zero())
        return; // not the same thread's figures
    if (decode.idleAtStart && decode.idleAtEnd) {
        const auto wall = decode.idleAtEnd->at - decode.idleAtStart->at;
        const auto idle = decode.idleAtEnd->idle - decode.idleAtStart->idle;
        // The idle time is summed over the processors and can exceed the elapsed time: 5 s idle in
        // a decode of 2 s is 2.5 processors, rounded down to 2, so 3 threads become 5 if that many
        // are configured.
        if (wall > std::chrono::nanoseconds::zero() && idle >= wall) {
            // Whole processors stood idle: whatever the thread waited for, it was not them.
            const int idleProcessors = int(std::floor(double(idle.count()) / double(wall.count())));
            m_next = std::min(m_configured, m_next + idleProcessors);
            return;
        }
    }
    // After 4 s of running, a wait of 4 s or more turns 8 threads into 4, and one of 1 s or less
    // adds a thread. Waits in between leave the count alone, so it does not swing at every decode.
    if (waiting >= running)
        m_next = std::max(1, m_next / 2);
    else if (waiting * 4 <= running)
        m_next = std::min(m_configured, m_next + 1);
}

} // namespace orvella::core
