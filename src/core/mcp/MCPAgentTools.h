#pragma once

#include "core/mcp/MCPService.h"

namespace orvella::core {

// The tools that change the recording or the library: start and stop a recording, name a
// session's speakers, move a segment, and remove or forget a speaker or delete a session. Each
// needs an Enabled client; the last three also a token client, and at Enabled the application
// asks the user before they run.
void addMCPAgentTools(MCPToolRegistry &registry, const MCPService::Dependencies &dependencies);

// The caller of a tool as the application's callbacks see it.
MCPCaller mcpCallerOf(const MCPToolCall &call);

} // namespace orvella::core
