/*
 * Holds a fixed table of agent applications and answers lookups on it. The table is built once, on
 * the first call of allCases, and the other two functions walk it, so an entry added there reaches
 * both the bundle lookup and the list of installations for the code-identity check.
 */
#include "core/mcp/MCPSetupClient.h"

namespace orvella::core {

const QList<MCPSetupClient> &MCPSetupClient::allCases()
{
    // Install locations are the vendors' system-wide packages; a copy in a user's own folder
    // does not pass the code-identity check (anyone could have put it there).
    static const QList<MCPSetupClient> clients{
        {QStringLiteral("chatgpt"), QStringLiteral("ChatGPT"), QStringLiteral("com.openai.codex"),
         {QStringLiteral("com.openai.codex"), QStringLiteral("OpenAI"),
          {QStringLiteral("/usr/lib/node_modules/@openai/codex"), QStringLiteral("/usr/local/lib/node_modules/@openai/codex")},
          {}}},
        {QStringLiteral("claude"), QStringLiteral("Claude"), QStringLiteral("com.anthropic.claudefordesktop"),
         {QStringLiteral("com.anthropic.claudefordesktop"), QStringLiteral("Anthropic"),
          {QStringLiteral("/usr/lib/claude-desktop"), QStringLiteral("/opt/Claude")},
          {}}},
        {QStringLiteral("cursor"), QStringLiteral("Cursor"), QStringLiteral("com.todesktop.230313mzl4w4u92"),
         {QStringLiteral("com.todesktop.230313mzl4w4u92"), QStringLiteral("Anysphere"),
          {QStringLiteral("/opt/Cursor"), QStringLiteral("/usr/share/cursor")},
          {QStringLiteral("com.cursor.Cursor")}}},
    };
    // The reference stays valid until the program ends, because the list is a function-local
    // static that nothing changes after its first use.
    return clients;
}

// Compares the identifier exactly, case included, and returns a copy of the first match; an
// unknown identifier gives nullopt.
std::optional<MCPSetupClient> MCPSetupClient::forBundleIdentifier(const QString &bundleIdentifier)
{
    for (const MCPSetupClient &client : allCases())
        if (client.bundleIdentifier == bundleIdentifier)
            return client;
    return std::nullopt;
}

QList<VendorInstallation> MCPSetupClient::vendorInstallations()
{
    QList<VendorInstallation> installations;
    for (const MCPSetupClient &client : allCases())
        installations.append(client.installation);
    return installations;
}

} // namespace orvella::core
