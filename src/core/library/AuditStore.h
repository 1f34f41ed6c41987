#pragma once

#include "core/library/MCPAuditEvent.h"

#include <QCoroTask>
#include <QList>

#include <memory>

namespace orvella::core {

class SessionIndex;

// The audit log of agent requests, kept in the encrypted library index. Appends and reads run
// off the calling thread; entries are stored as they come.
class AuditStore
{
public:
    explicit AuditStore(std::shared_ptr<SessionIndex> index);

    QCoro::Task<> append(MCPAuditEvent event);
    QCoro::Task<QList<MCPAuditEvent>> events(int limit);

private:
    std::shared_ptr<SessionIndex> m_index;
};

} // namespace orvella::core
