#pragma once
// Where the agent-client tests find the built program's folder and the official client's
// installation (made by the AgentClientSdk.Install step).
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

} // namespace orvella::test
