#pragma once

#include "platform/OrvellaError.h"

namespace orvella::core {

// A failure of transcription or of its model: the model could not be loaded, a download
// could not be verified, the engine refused the audio.
class TranscriptionError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

} // namespace orvella::core
