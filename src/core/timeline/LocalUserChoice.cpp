/*
 * Boils the selection down to one distinct stored speaker, if it has one, and weighs that against
 * the session's current binding.
 */
#include "core/timeline/LocalUserChoice.h"

namespace orvella::core {

LocalUserChoice LocalUserChoice::resolve(const QList<SpeakerTimelineIdentity> &selected, const LocalUserBinding &current)
{
    std::optional<QUuid> stored;
    for (const auto &identity : selected) {
        // Labels and unassigned speech neither conflict with a stored speaker nor count towards
        // ambiguity.
        if (!identity.isStoredSpeaker())
            continue;
        if (stored && *stored != identity.speakerId())
            return ambiguous();
        stored = identity.speakerId();
    }
    const std::optional<QUuid> &bound = current.boundSpeakerId();
    if (stored) {
        if (!bound || *bound == *stored)
            return bindStoredSpeaker(*stored);
        return confirmMerge();
    }
    if (bound)
        return bindStoredSpeaker(*bound);
    return markMicrophonePerson();
}

} // namespace orvella::core
