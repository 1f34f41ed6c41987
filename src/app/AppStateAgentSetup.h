#pragma once

#include "agents/AgentSetupAppState.h"

namespace orvella {

class AppState;

// The application state as the "Connect an app" panel sees it: the agent-server switch and
// server of `AppState`, and where the setup keeps and writes things.
class AppStateAgentSetup final : public AgentSetupAppState
{
    Q_OBJECT
public:
    AppStateAgentSetup(AppState *appState, AgentSetupEnvironment environment, QObject *parent = nullptr);

    bool canSetUpMCPAgent() const override;
    std::shared_ptr<core::MCPService> ensureMCPService() override;
    const AgentSetupEnvironment &agentSetupEnvironment() const override { return m_environment; }

private:
    AppState *m_appState;
    AgentSetupEnvironment m_environment;
};

} // namespace orvella
