/*
 * Sorts the reasons for leaving a session's audio uncompressed into those worth retrying and those
 * that are not, and words them for display or logs. Both functions are plain lookups over the same
 * enum and keep no state.
 */
#include "core/compression/AudioCompressSkipReason.h"

namespace orvella::core {

bool isFinal(AudioCompressSkipReason reason)
{
    switch (reason) {
    case AudioCompressSkipReason::fullFidelityPolicy:
    case AudioCompressSkipReason::noRetainedAudio:
    case AudioCompressSkipReason::alreadyCompressed:
    case AudioCompressSkipReason::sessionNotFound:
        return true;
    case AudioCompressSkipReason::sessionRecording:
    case AudioCompressSkipReason::speakerRefinementRunning:
    case AudioCompressSkipReason::speakerIdentificationRunning:
    case AudioCompressSkipReason::recordingUnfinished:
        return false;
    }
    // Reached when the value matches no enumerator, for example one cast from an integer. Such a
    // reason counts as final, so it does not lead to endless retries.
    return true;
}

QString description(AudioCompressSkipReason reason)
{
    switch (reason) {
    case AudioCompressSkipReason::fullFidelityPolicy: return QStringLiteral("retained audio is kept at full fidelity");
    case AudioCompressSkipReason::noRetainedAudio: return QStringLiteral("the session keeps no audio");
    case AudioCompressSkipReason::sessionRecording: return QStringLiteral("the session is being recorded");
    case AudioCompressSkipReason::alreadyCompressed: return QStringLiteral("the audio is already compressed");
    case AudioCompressSkipReason::sessionNotFound: return QStringLiteral("the session is not in the library");
    case AudioCompressSkipReason::speakerRefinementRunning: return QStringLiteral("its speakers are being refined");
    case AudioCompressSkipReason::speakerIdentificationRunning: return QStringLiteral("its speakers are being identified");
    case AudioCompressSkipReason::recordingUnfinished: return QStringLiteral("its recording has not finished");
    }
    // A value outside the enum yields a null string, so a caller can tell it from a real
    // description with isEmpty().
    return QString();
}

} // namespace orvella::core
