#include "core/library/AuditStore.h"

#include "core/library/BlockingWork.h"
#include "core/library/SessionIndex.h"

namespace orvella::core {

AuditStore::AuditStore(std::shared_ptr<SessionIndex> index)
    : m_index(std::move(index))
{
}

QCoro::Task<> AuditStore::append(MCPAuditEvent event)
{
    auto index = m_index;
    co_await detail::runBlocking([index, event = std::move(event)] { index->appendAuditEvent(event); });
}

QCoro::Task<QList<MCPAuditEvent>> AuditStore::events(int limit)
{
    auto index = m_index;
    co_return co_await detail::runBlocking([index, limit] { return index->auditEvents(limit); });
}

} // namespace orvella::core
