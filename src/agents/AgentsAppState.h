#pragma once

#include <QLocale>
#include <QObject>

#include <memory>

namespace orvella::core {
class MCPPermissionManager;
class MCPService;
} // namespace orvella::core

namespace orvella {

// What the "AI Apps" category reads of the application and asks of it: the agent server's
// switch, the server itself and the clients' access levels. The application's single state
// implements it (`AppStateAgentsModel`). Main thread.
class AgentsAppState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The stored "Allow AI apps" value ("mcpServerEnabled"; absent reads as false).
    virtual bool mcpServerEnabled() const = 0;
    // Stores the value; the server follows it (`mcpServerStateChanged` once it has).
    virtual void setMCPServerEnabled(bool enabled) = 0;
    // The agent server, built on first use whether or not it runs.
    virtual std::shared_ptr<core::MCPService> ensureMCPService() = 0;
    // The agent server if one is built; none otherwise.
    virtual std::shared_ptr<core::MCPService> mcpService() const = 0;
    virtual std::shared_ptr<core::MCPPermissionManager> mcpPermissionManager() const = 0;
    // The interface locale, for dates.
    virtual QLocale currentLocale() const = 0;

Q_SIGNALS:
    // The server started, failed to start, stopped or was replaced.
    void mcpServerStateChanged();
};

} // namespace orvella
