// The sound check helper: asks the sound server what it offers and writes the answer on
// standard output (os/permissions/SoundServerProbe.h), then ends. The program's permission
// check runs it so that the sound server's client library, and the codec libraries that
// library loads, stay out of the program while it sits idle.
//
//   orvella-sound-check
//
// A client library that cannot be loaded is reported on standard error and answered as a
// server that cannot be reached.
#include "os/permissions/SoundServerProbe.h"
#include "platform/PulseAudioClient.h"

#include <cstdio>

int main()
{
    orvella::os::AudioDeviceAvailability availability;
    try {
        availability = orvella::os::askSoundServer(orvella::pulseAudioClient());
    } catch (const orvella::PulseAudioClientUnavailable &error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    const QByteArray answer = orvella::os::encodeAvailability(availability);
    return std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout) == size_t(answer.size()) && std::fflush(stdout) == 0
               ? 0
               : 1;
}
