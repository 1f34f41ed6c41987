#pragma once

#include "core/library/TranscriptEntry.h"
#include "core/timeline/LocalUserBinding.h"
#include "core/timeline/SpeakerNameDirectory.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QDateTime>
#include <QList>
#include <QSet>

#include <optional>

namespace orvella::core {

// A piece of evidence attached to an utterance (where an attribution came from). The
// transcript store records none yet, so presented utterances carry an empty list.
struct EvidenceCitation
{
    QString source;
    QString detail;

    bool operator==(const EvidenceCitation &) const = default;
};

// One utterance of a session as the viewer presents it.
struct PresentedUtterance
{
    SpeakerTimelineIdentity speakerIdentity;
    std::optional<QString> speakerName;
    QString text;
    double relativeTime = 0; // seconds from the session start, as the entries are placed
    double duration = 0;
    AudioSource source = AudioSource::microphone;
    int id = 0;
    QList<EvidenceCitation> evidence;
};

struct SessionSpeechProjection
{
    QList<PresentedUtterance> utterances;
};

// Who said what in a stored session.
namespace SessionSpeech {

// The identity of speech from `source` carrying `speakerLabel`. Microphone speech and speech
// marked as the microphone person's is the local user's. Otherwise a label naming a stored
// speaker (a UUID, bare or as "uuid:…") is that speaker, or the local user when the session's
// local user is bound to that speaker; any other label ("name:…" without its prefix) is a
// session label; no label, or a blank one, is unassigned.
SpeakerTimelineIdentity person(AudioSource source, const std::optional<QString> &speakerLabel,
                               const LocalUserBinding &localUser, bool microphonePerson);

// One utterance per entry, in the entries' order: identity from `person`, the display name
// from `names` (none for unassigned speech or a stored speaker the directory does not know),
// times from the entry's start and duration (an entry whose start is not a number is placed by
// its time stamp relative to `sessionStart`).
SessionSpeechProjection project(const QList<TranscriptEntry> &entries, const QDateTime &sessionStart,
                                const LocalUserBinding &localUser, const SpeakerNameDirectory &names,
                                const QSet<int> &microphonePersonSegments);

} // namespace SessionSpeech
} // namespace orvella::core
