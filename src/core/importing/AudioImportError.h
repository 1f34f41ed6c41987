#pragma once

#include "platform/OrvellaError.h"

namespace orvella::core {

// Why one file could not be imported. The description is the reason shown for the file.
class AudioImportError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

} // namespace orvella::core
