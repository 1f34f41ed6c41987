#pragma once

#include "core/library/SessionSpeakerBundle.h"
#include "core/library/TranscriptEntry.h"
#include "core/timeline/LocalUserBinding.h"
#include "core/timeline/SessionExclusionRange.h"
#include "core/timeline/SessionSpeakerActivity.h"

#include <QList>
#include <QSet>

#include <optional>

namespace orvella::core {

// What the viewer shows of a session's speech, read in one go from the store.
struct SessionSpeakerPresentationSnapshot
{
    // The stored entries (live and final alike) placed on the active timeline; a speaker label
    // that the speaker analysis matched to a stored speaker names that speaker.
    QList<TranscriptEntry> entries;
    // Detected speaker activity, in source time.
    QList<SessionSpeakerActivity> speakerActivity;
    LocalUserBinding localUserBinding;
    QSet<int> microphonePersonSegments;
    // Valid, ascending, not overlapping; source time.
    SessionExclusionRanges exclusionRanges;

    bool operator==(const SessionSpeakerPresentationSnapshot &) const = default;

    // Builds the snapshot from what the store keeps. `exclusionRanges` must already be
    // validated (ActiveTimeline::validatedStoredRanges).
    static SessionSpeakerPresentationSnapshot make(QList<TranscriptEntry> storedEntries,
                                                   const std::optional<SessionSpeakerBundle> &bundle,
                                                   LocalUserBinding localUserBinding, QSet<int> microphonePersonSegments,
                                                   SessionExclusionRanges exclusionRanges);
};

} // namespace orvella::core
