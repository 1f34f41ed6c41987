#pragma once

#include "platform/OrvellaError.h"

namespace orvella::core {

// A failure reported to an agent through the agent server. The message is a fixed English
// text meant for the agent, never localized.
class MCPServiceError : public OrvellaError
{
public:
    explicit MCPServiceError(QString message)
        : OrvellaError(std::move(message))
    {
    }
};

} // namespace orvella::core
