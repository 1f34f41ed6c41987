#pragma once

#include "core/mcp/MCPAgentInstaller.h"
#include "platform/AppRuntimeIdentity.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace orvella {

class AgentApplications;
class KeychainStoring;

namespace core {
class MCPService;
class MCPManagedCredentialStore;
}

// Where the agent setup keeps and writes things, and how it reaches the agent applications.
// Production takes this user's folders, keyring and desktop; tests put temporary ones in.
struct AgentSetupEnvironment
{
    AppRuntimeIdentity runtimeIdentity;
    // The keyring of the credential profiles; none: the identity's agent-client service.
    std::shared_ptr<KeychainStoring> credentialKeychain;
    // The agents' own configuration files; none: this user's standard ones.
    std::optional<core::AgentConfigurationFiles> configurationFiles;
    // The files shipped for agents.
    QString resourcesDirectory;
    // The shim beside the application.
    QString shimPath;
    // The generic data folder, which holds the application's own folder of agent setups.
    QString applicationSupportBase;
    // The user's home folder, which holds Cursor's local plug-ins.
    QString homeDirectory;
    std::shared_ptr<AgentApplications> applications;

    // A new store over the credential keyring.
    std::shared_ptr<core::MCPManagedCredentialStore> makeCredentialStore() const;
    // An installer writing into the configuration files, reading tokens from `credentials`.
    core::MCPAgentInstaller makeInstaller(std::shared_ptr<core::MCPManagedCredentialStore> credentials) const;
    // The agents' configuration files as the installer sees them.
    core::AgentConfigurationFiles agentConfigurationFiles() const;

    // This build's identity, resources, shim and folders, the desktop's applications started
    // by `applications`.
    static AgentSetupEnvironment production(std::shared_ptr<AgentApplications> applications);
};

// What the "Connect an app" panel reads of the application and asks of it. The application's
// single state implements it; `changed` tells the panel to look again (the switch moved).
class AgentSetupAppState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the "Allow AI apps" switch is on, so an agent may be connected.
    virtual bool canSetUpMCPAgent() const = 0;
    // The agent server, built on first use.
    virtual std::shared_ptr<core::MCPService> ensureMCPService() = 0;
    virtual const AgentSetupEnvironment &agentSetupEnvironment() const = 0;

Q_SIGNALS:
    void changed();
};

} // namespace orvella
