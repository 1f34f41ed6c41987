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

// The user did not allow an agent's request (declined, closed the question or left it
// unanswered); nothing was changed.
class MCPConsentDeclinedError : public MCPServiceError
{
public:
    using MCPServiceError::MCPServiceError;
};

} // namespace orvella::core
