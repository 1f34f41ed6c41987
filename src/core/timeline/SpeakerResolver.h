#pragma once

#include <QString>

namespace orvella::core {

namespace SpeakerResolver {

// The name shown for the person at this computer's microphone.
QString microphoneDisplayName();

} // namespace SpeakerResolver
} // namespace orvella::core
