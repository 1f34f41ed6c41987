#pragma once

#include "platform/PowerAssertions.h"

#include <atomic>

namespace orvella::test {

// Says that one process (named now or later) runs a given vendor's application; every other
// process is unknown. Read from any thread.
class FixedProcessIdentityReader : public ProcessCodeIdentityReading
{
public:
    FixedProcessIdentityReader(qint32 process, ProcessIdentity identity)
        : m_process(process)
        , m_identity(std::move(identity))
    {
    }

    void setProcess(qint32 process) { m_process = process; }

    std::optional<ProcessIdentity> identity(qint32 processIdentifier) override
    {
        return processIdentifier == m_process.load() ? std::optional(m_identity) : std::nullopt;
    }

private:
    std::atomic<qint32> m_process;
    const ProcessIdentity m_identity;
};

} // namespace orvella::test
