#pragma once

#include "agents/AgentsAppState.h"

#include <QPointer>

namespace orvella {

class AppState;

// The "AI Apps" category's view of the application state: its agent-server switch, server
// and client permissions.
class AppStateAgentsModel final : public AgentsAppState
{
    Q_OBJECT
public:
    explicit AppStateAgentsModel(AppState *appState, QObject *parent = nullptr);

    bool mcpServerEnabled() const override;
    void setMCPServerEnabled(bool enabled) override;
    std::shared_ptr<core::MCPService> ensureMCPService() override;
    std::shared_ptr<core::MCPService> mcpService() const override;
    std::shared_ptr<core::MCPPermissionManager> mcpPermissionManager() const override;
    QLocale currentLocale() const override;

private:
    QPointer<AppState> m_appState;
};

} // namespace orvella
