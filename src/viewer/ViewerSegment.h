#pragma once

#include "core/library/TranscriptEntry.h"
#include "core/timeline/SessionSpeech.h"
#include "core/timeline/SpeakerTimelineIdentity.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvella {

// One transcript segment as the viewer shows it. Times are seconds on the active timeline.
// Deliberately without equality: a list of segments is republished as a whole.
struct ViewerSegment
{
    int id = 0;                 // the transcript entry's identifier
    QDateTime timestamp;        // the session's start plus `relativeTime`
    double relativeTime = 0;
    double duration = 0;
    QString text;
    std::optional<QString> speakerName;
    core::SpeakerTimelineIdentity speakerIdentity;
    core::AudioSource source = core::AudioSource::microphone;
    bool isSystemAudio = false; // exactly when `source` is system audio
    QList<core::EvidenceCitation> evidence;
};

} // namespace orvella
