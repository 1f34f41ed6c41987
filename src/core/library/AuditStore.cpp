/*
 * Runs audit reads and writes of the session index on a pool thread; the awaiting coroutine gets
 * the value or the original exception.
 */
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
    // This copy keeps the index alive if the store is destroyed meanwhile.
    auto index = m_index;
    auto future = detail::startBlocking([index, event = std::move(event)] { index->appendAuditEvent(event); });
    (co_await future).take();
}

QCoro::Task<QList<MCPAuditEvent>> AuditStore::events(int limit)
{
    auto index = m_index;
    auto future = detail::startBlocking([index, limit] { return index->auditEvents(limit); });
    co_return (co_await future).take();
}

} // namespace orvella::core
