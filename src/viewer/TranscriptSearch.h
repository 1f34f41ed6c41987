#pragma once

#include "core/library/LibraryWorkspaceLayout.h"
#include "core/timeline/SpeakerTimelineColorToken.h"
#include "core/timeline/SpeakerTimelineIdentity.h"
#include "core/timeline/TimeRange.h"
#include "viewer/ViewerSegment.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace orvella {

// The search of the transcript pane.
namespace TranscriptSearch {
// The segments whose text or speaker name contains the query, trimmed, ignoring letter case but
// not accents; inner spaces match as typed. A blank query keeps every segment.
QList<ViewerSegment> filter(const QList<ViewerSegment> &segments, const QString &query);
} // namespace TranscriptSearch

// Everything the transcript text view draws, taken from the model in one value; the view
// rebuilds its text only when the session or the rows change.
struct NativeTranscriptViewSnapshot
{
    // One line. It carries the duration, so a segment whose length changed is laid out again
    // (the spans hold the durations that map clicks to times).
    struct Row
    {
        int id = 0;
        QString text;
        std::optional<QString> speakerName;
        double relativeTime = 0;
        double duration = 0;
        core::SpeakerTimelineIdentity speakerIdentity;

        bool operator==(const Row &) const = default;
    };

    std::optional<QString> sessionID;
    std::optional<int> activeSegmentID;
    QSet<int> speakingSegmentIDs;
    quint64 playbackPositionRevision = 0;
    bool autoScrollEnabled = true;
    QString searchText; // as typed
    core::LibraryDensity density = core::LibraryDensity::standard;
    bool reduceMotion = false;
    QList<Row> rows;
    QHash<core::SpeakerTimelineIdentity, core::SpeakerTimelineColorToken> colors;

    bool operator==(const NativeTranscriptViewSnapshot &) const = default;
};

// The selection shared by the transcript, the timeline and the model.
struct NativeTranscriptSelectionSnapshot
{
    QSet<int> selectedIDs;
    std::optional<core::ClosedTimeRange> timeRange;
    std::optional<core::SpeakerTimelineIdentity> selectedSpeaker;

    bool operator==(const NativeTranscriptSelectionSnapshot &) const = default;
};

} // namespace orvella
