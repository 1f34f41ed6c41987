#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace orvella::core {

// One audited request of an agent client. Stored as it comes.
struct MCPAuditEvent
{
    QDateTime occurredAt;
    QString clientId;
    QString clientName;
    QString action;                         // tool or operation name
    std::optional<QString> sessionId;
    QString outcome;                        // e.g. "allowed", "denied", "failed"
    QString detail;

    bool operator==(const MCPAuditEvent &) const = default;
};

} // namespace orvella::core
