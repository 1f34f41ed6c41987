#pragma once

#include "core/timeline/LocalUserBinding.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QList>
#include <QUuid>

namespace orvella::core {

// What "This is me" does with the selected speech, decided from the speakers of the selection
// and how the session's local user is bound.
class LocalUserChoice
{
public:
    enum class Kind : quint8 {
        bindStoredSpeaker,    // the stored speaker `speakerId()` is the local user
        markMicrophonePerson, // the speech is the local user's, who is bound to nobody
        confirmMerge,         // merge the selection's stored speaker into the bound local user
        ambiguous,            // the selection holds more than one stored speaker
    };

    static LocalUserChoice bindStoredSpeaker(const QUuid &speakerId) { return {Kind::bindStoredSpeaker, speakerId}; }
    static LocalUserChoice markMicrophonePerson() { return {Kind::markMicrophonePerson, {}}; }
    static LocalUserChoice confirmMerge() { return {Kind::confirmMerge, {}}; }
    static LocalUserChoice ambiguous() { return {Kind::ambiguous, {}}; }

    Kind kind() const { return m_kind; }
    // The speaker to bind (null for the other outcomes).
    const QUuid &speakerId() const { return m_speakerId; }

    bool operator==(const LocalUserChoice &) const = default;

    // - more than one stored speaker among `selected`: ambiguous;
    // - one stored speaker X: bind X while nobody or X is bound, else merge X into the bound user;
    // - no stored speaker (session labels, unassigned, the local user): bind the speaker the
    //   local user is bound to again (so the speech moves to them), or mark the speech as the
    //   microphone person's while nobody is bound.
    // Pure.
    static LocalUserChoice resolve(const QList<SpeakerTimelineIdentity> &selected, const LocalUserBinding &current);

private:
    LocalUserChoice(Kind kind, QUuid speakerId)
        : m_kind(kind)
        , m_speakerId(speakerId)
    {
    }

    Kind m_kind;
    QUuid m_speakerId;
};

} // namespace orvella::core
