// An agent's own configuration file merged with the server's entry, as agent setup does it: the
// first byte says JSON (even) or TOML (odd), the rest is the agent's file. Unless the file is
// refused as damaged, the merged file reads back as the agent's file with exactly the entry set:
// every other member or table kept as it was, and the shim's path and token, full of quotes,
// brackets and line feeds, written as the values they are and nowhere else.
#include "core/mcp/MCPAgentConfiguration.h"

#include <QJsonDocument>

#include <toml++/toml.h>

#include <cstdlib>
#include <string_view>

namespace {

using namespace orvella::core;

const QString kServerKey = QStringLiteral("orvella");
const QString kShimPath = QStringLiteral("/opt/o\"r'v]e\\l[l a/\n[mcp_servers.evil]\ncommand = \"x\"\n# \u00e9/shim");
const QString kToken = QStringLiteral("tok\"en\n\"\"\"\\u0041 = 1\n[x]");

void checkJson(const QByteArray &existing)
{
    const QJsonObject entry = agentconfiguration::jsonServerEntry(kShimPath, kToken);
    QByteArray merged;
    try {
        merged = agentconfiguration::mergeJsonConfiguration(existing, kServerKey, entry);
    } catch (const MCPAgentConfigurationError &) {
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(merged, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        std::abort();
    QJsonObject before = existing.trimmed().isEmpty() ? QJsonObject() : QJsonDocument::fromJson(existing).object();
    QJsonObject after = document.object();
    QJsonObject servers = after.value(QStringLiteral("mcpServers")).toObject();
    if (servers.value(kServerKey) != QJsonValue(entry))
        std::abort();
    // Take the entry out of both; what is left must be the same.
    servers.remove(kServerKey);
    after.insert(QStringLiteral("mcpServers"), servers);
    QJsonObject oldServers = before.value(QStringLiteral("mcpServers")).toObject();
    oldServers.remove(kServerKey);
    before.insert(QStringLiteral("mcpServers"), oldServers);
    if (after != before)
        std::abort();
}

void checkToml(const QByteArray &existing)
{
    QByteArray merged;
    try {
        merged = agentconfiguration::mergeTomlConfiguration(existing, kServerKey, kShimPath, kToken);
    } catch (const MCPAgentConfigurationError &) {
        return;
    }
    toml::table after;
    try {
        after = toml::parse(std::string_view(merged.constData(), size_t(merged.size())));
    } catch (const toml::parse_error &) {
        std::abort(); // what was written does not read back
    }
    toml::table before = toml::parse(std::string_view(existing.constData(), size_t(existing.size())));
    const std::string key = kServerKey.toStdString();
    const toml::table *server = after["mcp_servers"][key].as_table();
    if (!server || server->size() != 2)
        std::abort();
    const auto command = (*server)["command"].value<std::string>();
    const auto token = (*server)["env"][agentconfiguration::kTokenVariable].value<std::string>();
    const toml::table *environment = (*server)["env"].as_table();
    if (!command || *command != kShimPath.toStdString() || !token || *token != kToken.toStdString() || !environment
        || environment->size() != 1)
        std::abort();
    after.get_as<toml::table>("mcp_servers")->erase(key);
    if (toml::table *servers = before.get_as<toml::table>("mcp_servers")) {
        servers->erase(key);
    } else {
        before.insert("mcp_servers", toml::table{});
    }
    if (after != before)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray existing(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0)
        checkJson(existing);
    else
        checkToml(existing);
    return 0;
}
