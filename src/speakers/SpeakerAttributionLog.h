#pragma once

#include "platform/Logger.h"

namespace orvella {

// The speaker review's log (category "SpeakerAttribution"): identifiers and counts, never the
// names people were given.
const Logger &speakerAttributionLog();

} // namespace orvella
