#pragma once

#include "core/config/OrvellaConfiguration.h"

#include <QString>

namespace orvella::core {

// Why the session store did not compress a session's retained audio. The order is part of the
// contract: the first, second, fourth and fifth reasons are final (the session is done with),
// the third and the sixth to eighth are temporary (the session is tried again later).
enum class AudioCompressSkipReason {
    fullFidelityPolicy,           // final: the configuration keeps retained audio uncompressed
    noRetainedAudio,              // final: the session keeps no audio
    sessionRecording,             // temporary: the session is being recorded
    alreadyCompressed,            // final
    sessionNotFound,              // final: the session is not in the library
    speakerRefinementRunning,     // temporary: its speakers are being refined
    speakerIdentificationRunning, // temporary: the user is identifying its speakers
    recordingUnfinished,          // temporary: the library still marks the recording as running
};

bool isFinal(AudioCompressSkipReason reason);
QString description(AudioCompressSkipReason reason);

// What the application knows about a session when it asks for compression.
struct AudioCompressConditions
{
    AudioFidelityPolicy fidelityPolicy = AudioFidelityPolicy::fullFidelity;
    bool isBeingRecorded = false;
    bool isBeingRefined = false;
    bool isIdentifyingSpeakers = false;
};

} // namespace orvella::core
