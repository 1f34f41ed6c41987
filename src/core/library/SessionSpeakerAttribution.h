#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/timeline/SessionSpeakerPresentationSnapshot.h"
#include "core/timeline/SpeakerTimelineColorToken.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace orvella::core {

// A speaker's colour in the review: the colour it keeps on the timeline and the speaker pages.
using SpeakerColor = SpeakerTimelineColorToken;

// One detected speaker while the user reviews a session's speakers.
//
// The computed members follow these rules:
// - `displayName`: the name typed (trimmed) when there is one; otherwise the local user's name
//   ("Me") for the speaker marked as the user of this computer; otherwise the stored speaker's
//   name when the speaker is confidently recognised; otherwise "Speaker n" (n = its entry in the
//   analysis, from 1).
// - `totalDuration`: the seconds of all its segments (a segment that ends before it starts, or
//   is not finite, counts 0).
// - `representsPerson`: named, identified as a stored speaker or marked as the local user; or
//   else heard speaking and not marked unconfirmed by the analysis (too little speech to tell
//   a voice from noise).
// - `isConfidentlyRecognized`: the analysis matched it confidently to a stored speaker and it is
//   still identified as that speaker.
// - `sampleSegment`: the longest segment with words (the longest of all when none has words);
//   the earlier one of equal length; none without segments.
// - `canRememberVoice`: a name or an identity to remember it under, at least
//   `minimumRememberedSpeech` seconds of speech, and a voice embedding from the analysis.
struct UnidentifiedSpeaker
{
    static constexpr double minimumRememberedSpeech = 5.0;

    QString id;
    int speakerIndex = 0;
    std::optional<QString> name;
    bool rememberVoice = false;
    QList<SpeakerSegment> segments;
    SpeakerColor color;
    std::optional<KnownSpeakerMatch> knownSpeakerMatch;
    bool isUnconfirmed = false;
    std::optional<QUuid> knownSpeakerId;
    bool isLocalUser = false;
    QSet<QString> mergedSpeakerIds;
    // The analysis holds a voice embedding for this speaker.
    bool hasEmbedding = false;

    QString displayName() const;
    double totalDuration() const;
    bool representsPerson() const;
    bool isConfidentlyRecognized() const;
    std::optional<SpeakerSegment> sampleSegment() const;
    bool canRememberVoice() const;

    bool operator==(const UnidentifiedSpeaker &) const = default;
};

// The editable attribution of one session under review.
struct SessionSpeakerAttribution
{
    QString sessionId;
    QDateTime date;        // the session's start, from its identifier
    double duration = 0;   // seconds: up to the end of the last speech the analysis found
    QList<UnidentifiedSpeaker> speakers; // in the analysis' order

    // One speaker per entry of the bundle's speaker data, in order: its segments, the
    // analysis' suggestion and, for a confident match, the stored speaker it is, named as
    // stored. Speech heard on the microphone is the user of this computer's, as everywhere
    // else: the first microphone speaker is marked as the local user and any further one is
    // merged into it. Nobody else is named or marked yet. Speaker identifiers are the
    // analysis' labels; an empty or repeated label is made unique, since every review
    // operation finds a speaker by it. `sessionDuration` is the session's recorded length;
    // the duration is the longer of it and the end of the last speech found.
    static SessionSpeakerAttribution fromBundle(const SessionSpeakerBundle &bundle, double sessionDuration = 0);
    // The review of a session as its viewer shows it. `shown` is the store's presentation of
    // the session (none: the analysis alone, as for a fresh analysis under preview): a line the
    // user gave to a stored speaker or to themselves leaves the voice it was heard in and goes
    // to that person; a stored speaker gets a card of their own when no voice is theirs yet. A speaker that
    // is a stored speaker carries its stored name (`storedNames`), and every speaker the viewer
    // has a lane for takes that lane's colour.
    static SessionSpeakerAttribution asShown(const SessionSpeakerBundle &bundle,
                                             const std::optional<SessionSpeakerPresentationSnapshot> &shown,
                                             const QHash<QUuid, QString> &storedNames, double sessionDuration = 0);
    // The review's identifier of each entry of the bundle's speaker data, in order.
    static QStringList speakerIds(const SessionSpeakerBundle &bundle);

    // Marks the speaker with this identifier as the user of this computer; no other speaker
    // stays marked, since one computer has one user. An unknown identifier changes nothing.
    void markMicrophoneUser(const QString &id);

    bool operator==(const SessionSpeakerAttribution &) const = default;
};

} // namespace orvella::core
