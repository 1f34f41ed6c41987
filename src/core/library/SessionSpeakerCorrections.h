#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/library/TranscriptEntry.h"
#include "core/timeline/LocalUserBinding.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

#include <optional>

namespace orvella::core {

// The user's corrections of who spoke in one session, kept apart from the transcript and the
// speaker analysis so that a new analysis of the session never undoes them:
// - segment speakers: a segment moved to a stored speaker, or to nobody (unassigned);
// - the local user: the stored speaker who is the person at this computer's microphone;
// - microphone-person segments: system-audio segments the user marked as their own speech;
// - session-only merges: stored speakers whose speech in this session is the local user's.
struct SessionSpeakerCorrections
{
    QHash<int, std::optional<QUuid>> segmentSpeakers; // none: unassigned
    std::optional<QUuid> localUser;
    QSet<int> microphonePersonSegments;
    QHash<QUuid, QUuid> mergedSpeakers; // merged speaker -> the speaker it joined

    bool operator==(const SessionSpeakerCorrections &) const = default;

    bool isEmpty() const
    {
        return segmentSpeakers.isEmpty() && !localUser && microphonePersonSegments.isEmpty() && mergedSpeakers.isEmpty();
    }
    LocalUserBinding localUserBinding() const
    {
        return localUser ? LocalUserBinding::boundSpeaker(*localUser) : LocalUserBinding::unbound();
    }

    // The speaker label a transcript entry carries for a stored speaker.
    static QString speakerLabel(const QUuid &speakerId) { return speakerId.toString(QUuid::WithoutBraces); }

    // Gives every entry of a corrected segment its corrected speaker label (none when
    // unassigned); any other label naming a merged speaker names the speaker it joined.
    void applyTo(QList<TranscriptEntry> &entries) const;
    // The analysis' speakers matched to a merged stored speaker are the speaker it joined.
    void applyTo(SessionSpeakerBundle &bundle) const;

    // The stored form (JSON). Reading refuses anything else with EncryptedContentCorruptedError.
    QByteArray encode() const;
    static SessionSpeakerCorrections decode(const QByteArray &json);
};

} // namespace orvella::core
