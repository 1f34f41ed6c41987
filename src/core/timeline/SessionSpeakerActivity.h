#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

namespace orvella::core {

// One stretch of detected speech with the speaker it belongs to.
struct SessionSpeakerActivity
{
    SpeakerTimelineIdentity speaker;
    SpeakerActivityInterval interval;

    bool operator==(const SessionSpeakerActivity &) const = default;
};

} // namespace orvella::core
