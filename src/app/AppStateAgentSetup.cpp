/*
 * Passes the setup panel's questions about the agent server on to `AppState`, which must outlive
 * this object.
 */
#include "app/AppStateAgentSetup.h"

#include "app/AppState.h"

namespace orvella {

AppStateAgentSetup::AppStateAgentSetup(AppState *appState, AgentSetupEnvironment environment, QObject *parent)
    : AgentSetupAppState(parent)
    , m_appState(appState)
    , m_environment(std::move(environment))
{
    // Signal to signal: listeners hear `changed` when `AppState` reports its server switch.
    connect(appState, &AppState::mcpServerEnabledChanged, this, &AgentSetupAppState::changed);
}

bool AppStateAgentSetup::canSetUpMCPAgent() const { return m_appState->canSetUpMCPAgent(); }

std::shared_ptr<core::MCPService> AppStateAgentSetup::ensureMCPService() { return m_appState->ensureMCPService(); }

} // namespace orvella
