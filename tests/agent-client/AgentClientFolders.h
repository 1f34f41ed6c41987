#pragma once
// What the agent-client tests need of the build and of the official client's installation
// (made by the AgentClientSdk.Install step): where they lie, and what is missing.
#include "platform/AppRuntimeIdentity.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>

namespace orvella::test {

inline QString binaryFolder()
{
    return qEnvironmentVariable("ORVELLA_BINARY_DIR");
}

inline QString agentClientFolder()
{
    return binaryFolder() + QStringLiteral("/tests/agent-client");
}

// Node.js, the installed client and the built shim, or why the client cannot run.
struct AgentClientSetUp
{
    QString node;
    QString shim;
    QString missing; // empty when everything is there
};

inline AgentClientSetUp agentClientSetUp()
{
    AgentClientSetUp setUp;
    setUp.node = QStandardPaths::findExecutable(QStringLiteral("node"));
    setUp.shim = binaryFolder() + QStringLiteral("/src/") + AppRuntimeIdentity::current().mcpShimIdentifier;
    if (setUp.node.isEmpty())
        setUp.missing = QStringLiteral("Node.js (node) is not installed");
    else if (!QFile::exists(agentClientFolder() + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json")))
        setUp.missing = QStringLiteral("the Model Context Protocol client is not installed (the AgentClientSdk.Install test does that)");
    return setUp;
}

} // namespace orvella::test
