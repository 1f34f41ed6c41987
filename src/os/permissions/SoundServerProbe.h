#pragma once

#include "platform/PulseAudioClient.h"

#include <QByteArray>

#include <optional>

namespace orvella::os {

// What the sound server offers right now.
struct AudioDeviceAvailability
{
    bool soundServerReachable = false;
    bool microphone = false;   // a default input that is a real source, not a monitor
    bool systemAudio = false;  // the default output has a monitor source
};

// Asks the sound server (PulseAudio, or PipeWire's Pulse server) through the client library
// `pa`: whether it answers, whether its default input is a real source and whether its default
// output has a monitor. Blocking, at most about two seconds.
AudioDeviceAvailability askSoundServer(const PulseAudioClient &pa);

// The sound check helper's answer on its standard output ("1 1 0\n": reachable, microphone,
// system audio), and the answer read back; none when the text is not such an answer.
QByteArray encodeAvailability(const AudioDeviceAvailability &availability);
std::optional<AudioDeviceAvailability> decodeAvailability(const QByteArray &answer);

} // namespace orvella::os
