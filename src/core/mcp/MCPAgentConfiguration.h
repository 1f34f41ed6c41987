#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace orvella::core {

// An agent's configuration could not be read, does not parse, or could not be written.
class MCPAgentConfigurationError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// The server entries that agent applications start the shim from, and their merging into an
// agent's own configuration file. Everything here is built with a JSON or TOML writer: a shim
// path or token is never pasted into text, so no path can change what the file says.
namespace agentconfiguration {

// The environment variable the shim reads its token from; a token never goes on a command line.
inline constexpr const char *kTokenVariable = "ORVELLA_MCP_TOKEN";

// {"command": shimPath, "env": {"ORVELLA_MCP_TOKEN": token}}: the entry under "mcpServers".
QJsonObject jsonServerEntry(const QString &shimPath, const QString &token);

// The JSON example shown for clients configured by hand: the entry under `serverKey` with the
// literal "<token-from-add-client>" for the user to replace, indented by two spaces, no final
// line feed.
QString configurationExample(const QString &serverKey, const QString &shimPath);

// A whole JSON configuration holding only the entry, as written into the setup folder.
QByteArray jsonConfiguration(const QString &serverKey, const QJsonObject &entry);
// `existing` (an agent's JSON configuration; empty means none) with "mcpServers"/`serverKey`
// set to `entry` and every other member kept. Throws MCPAgentConfigurationError when `existing`
// is not a JSON object or its "mcpServers" is not an object.
QByteArray mergeJsonConfiguration(const QByteArray &existing, const QString &serverKey, const QJsonObject &entry);

// The TOML table [mcp_servers.<serverKey>] with `command` and its `env` table.
QByteArray tomlConfiguration(const QString &serverKey, const QString &shimPath, const QString &token);
// `existing` (an agent's TOML configuration; empty means none) with that table replaced or
// added. The existing text is kept as it stands (comments included) when the table can simply
// be appended or its old sections taken out; otherwise the merged document is written anew.
// Throws MCPAgentConfigurationError when `existing` does not parse or "mcp_servers" is not a
// table.
QByteArray mergeTomlConfiguration(const QByteArray &existing, const QString &serverKey, const QString &shimPath,
                                  const QString &token);

} // namespace agentconfiguration

} // namespace orvella::core
