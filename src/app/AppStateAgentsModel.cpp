/*
 * Forwards agent-server queries and commands to the application state, which it holds weakly, and
 * keeps no state of its own. Once that object is gone, the getters answer false, null or a default
 * locale, and the setter does nothing.
 */
#include "app/AppStateAgentsModel.h"

#include "app/AppState.h"

namespace orvella {

AppStateAgentsModel::AppStateAgentsModel(AppState *appState, QObject *parent)
    : AgentsAppState(parent)
    , m_appState(appState)
{
    // Qt drops this connection when either object is destroyed, so no disconnect is needed.
    connect(appState, &AppState::mcpServerStateChanged, this, &AgentsAppState::mcpServerStateChanged);
}

bool AppStateAgentsModel::mcpServerEnabled() const
{
    return m_appState && m_appState->canSetUpMCPAgent();
}

void AppStateAgentsModel::setMCPServerEnabled(bool enabled)
{
    if (m_appState)
        m_appState->setMCPServerEnabled(enabled);
}

std::shared_ptr<core::MCPService> AppStateAgentsModel::ensureMCPService()
{
    return m_appState ? m_appState->ensureMCPService() : nullptr;
}

std::shared_ptr<core::MCPService> AppStateAgentsModel::mcpService() const
{
    return m_appState ? m_appState->mcpService() : nullptr;
}

std::shared_ptr<core::MCPPermissionManager> AppStateAgentsModel::mcpPermissionManager() const
{
    return m_appState ? m_appState->mcpPermissionManager() : nullptr;
}

QLocale AppStateAgentsModel::currentLocale() const
{
    return m_appState ? m_appState->currentLocale() : QLocale();
}

} // namespace orvella
