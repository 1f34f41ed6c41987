#pragma once

#include "core/mcp/MCPSetupClient.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/OrvellaError.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>

namespace orvella::core {

class MCPManagedCredentialStore;

// An agent's setup could not be written: a folder or file could not be made private or written,
// the profile does not belong to the agent, or the agent's configuration could not be merged.
class MCPAgentInstallerError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Where each agent application reads its server entries.
struct AgentConfigurationFiles
{
    QString claude; // $XDG_CONFIG_HOME/Claude/claude_desktop_config.json
    QString cursor; // ~/.cursor/mcp.json
    QString codex;  // $CODEX_HOME/config.toml, else ~/.codex/config.toml

    // The files of this user, from the environment.
    static AgentConfigurationFiles standard();
    // The file of `client` ("chatgpt", "claude", "cursor"); empty for another name.
    QString forClient(const QString &client) const;
};

// Writes what an agent application needs to start the shim with a profile's token. The setup
// folder of a profile and the files in it are private to the user (0700, 0600): the server entry
// carries the token in the shim's environment entry, never as an argument, and the entry is
// merged into the agent's own configuration, whose other entries stay as they are. The URLs
// handed on name files only and never carry the token.
class MCPAgentInstaller
{
public:
    struct Artifact
    {
        QUrl handoffURL;      // the agent's server entry in the setup folder
        QUrl instructionsURL; // the listening skill for the agent
    };

    struct Environment
    {
        // Where the agents' configurations are; none: this user's standard files.
        std::optional<AgentConfigurationFiles> configurationFiles;
        // Where profiles' tokens are read; none: the keyring of the build's flavour.
        std::shared_ptr<MCPManagedCredentialStore> credentials;
    };

    // The folder of the files shipped with the application for agents (the listening skill).
    static QString bundledResourcesDirectory();
    // The names of the files in a profile's setup folder.
    static QString entryFileName(const MCPSetupClient &client);
    static QString instructionsFileName() { return QStringLiteral("listening-skill.md"); }

    MCPAgentInstaller(QString resourcesDirectory, AppRuntimeIdentity runtimeIdentity, Environment environment = {});
    ~MCPAgentInstaller();

    // Writes the agent's entry and the listening skill into `destinationDirectory` (made 0700,
    // like its parent), then merges the entry into the agent's configuration. The token is the
    // profile's, read from the keyring. A configuration that does not parse is left untouched and
    // the error says so; the files already written in the setup folder stay.
    QCoro::Task<Artifact> generate(MCPSetupClient client, QUuid profileID, QString installedShimPath,
                                   QString destinationDirectory);
    // The URLs of a profile's artefact, computed only.
    Artifact artifact(const MCPSetupClient &client, const QUuid &profileID, const QString &installedShimPath,
                      const QString &directory) const;
    // Writes the listening skill as a local Cursor plug-in (no token) under `localPluginsDirectory`
    // and returns the plug-in's folder.
    QString installCursorPlugin(const QString &localPluginsDirectory) const;

    const AgentConfigurationFiles &configurationFiles() const { return m_files; }

private:
    QByteArray resource(const QString &name) const;
    QByteArray listeningSkill() const;

    QString m_resources;
    AppRuntimeIdentity m_identity;
    AgentConfigurationFiles m_files;
    std::shared_ptr<MCPManagedCredentialStore> m_credentials;
};

// Whether Claude's configuration already holds a setup artefact's server entry unchanged.
class ClaudeInstalledExtensions
{
public:
    ClaudeInstalledExtensions(QString configurationFile, QString serverKey);
    // This user's Claude configuration and the build's server key.
    static const ClaudeInstalledExtensions &current();

    // `artifactURL`: the handoff URL of a Claude artefact. False when either file is missing or
    // does not parse, or the entries differ in any way.
    bool hasEnabledInstall(const QUrl &artifactURL) const;

private:
    QString m_configurationFile;
    QString m_serverKey;
};

} // namespace orvella::core
