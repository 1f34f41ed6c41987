#include "core/transcription/DecodingThreads.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>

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

DecodingThreads::DecodingThreads(int configured)
    : m_configured(std::max(1, configured))
    , m_next(m_configured)
{
}

void DecodingThreads::noteDecode(const ThreadSchedulerTimes &atStart, const ThreadSchedulerTimes &atEnd)
{
    const auto running = atEnd.running - atStart.running;
    const auto waiting = atEnd.waiting - atStart.waiting;
    if (running <= std::chrono::nanoseconds::zero() || waiting < std::chrono::nanoseconds::zero())
        return; // not the same thread's figures
    if (waiting >= running)
        m_next = std::max(1, m_next / 2);
    else if (waiting * 4 <= running)
        m_next = std::min(m_configured, m_next + 1);
}

} // namespace orvella::core
