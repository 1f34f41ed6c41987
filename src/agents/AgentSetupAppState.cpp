/*
 * Supplies the agent setup with its paths, credential store and installer. production fills the
 * paths from the running application and the user's folders, and the factories then build a new
 * store or installer on request. A keyring or set of configuration files placed in the environment
 * beforehand is used in place of the default one.
 */
#include "agents/AgentSetupAppState.h"

#include "agents/AgentApplications.h"
#include "core/mcp/MCPManagedCredentialStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace orvella {

std::shared_ptr<core::MCPManagedCredentialStore> AgentSetupEnvironment::makeCredentialStore() const
{
    if (credentialKeychain)
        return std::make_shared<core::MCPManagedCredentialStore>(credentialKeychain);
    return std::make_shared<core::MCPManagedCredentialStore>(runtimeIdentity);
}

core::AgentConfigurationFiles AgentSetupEnvironment::agentConfigurationFiles() const
{
    return configurationFiles ? *configurationFiles : core::AgentConfigurationFiles::standard();
}

core::MCPAgentInstaller AgentSetupEnvironment::makeInstaller(std::shared_ptr<core::MCPManagedCredentialStore> credentials) const
{
    return core::MCPAgentInstaller(resourcesDirectory, runtimeIdentity,
                                   core::MCPAgentInstaller::Environment{agentConfigurationFiles(), std::move(credentials)});
}

AgentSetupEnvironment AgentSetupEnvironment::production(std::shared_ptr<AgentApplications> applications)
{
    AgentSetupEnvironment environment;
    environment.runtimeIdentity = AppRuntimeIdentity::current();
    environment.resourcesDirectory = core::MCPAgentInstaller::bundledResourcesDirectory();
    // The shim's file name comes from the identity, so runtimeIdentity must be set before this
    // line.
    environment.shimPath = QDir(QCoreApplication::applicationDirPath()).filePath(environment.runtimeIdentity.mcpShimIdentifier);
    environment.applicationSupportBase = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    environment.homeDirectory = QDir::homePath();
    environment.applications = std::move(applications);
    // credentialKeychain and configurationFiles stay unset, which makes the factories use their
    // defaults.
    return environment;
}

} // namespace orvella
