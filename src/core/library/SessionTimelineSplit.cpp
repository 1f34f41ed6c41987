/*
 * Cuts a session's timed data in two at one moment, or puts the data of two sessions on one
 * timeline. A split moves the later part back by the split time, and a join moves the second
 * session on by the offset. Corrections refer to transcript segments by id, which fixes the order
 * of calls: splitCorrections needs the later entries from splitEntries, and joinCorrections needs
 * the renumbering from joinEntries. Everything works on copies in memory and leaves the inputs
 * unchanged.
 */
#include "core/library/SessionTimelineSplit.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/timeline/ActiveTimeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace orvella::core {

namespace SessionTimelineSplit {

namespace {

// Words carry times on the same clock as their entry, so they have to move with it.
TranscriptEntry shifted(TranscriptEntry entry, double by)
{
    entry.start += by;
    for (auto &word : entry.words) {
        word.start += by;
        word.end += by;
    }
    return entry;
}

// The stretch [start, end) cut to [from, to) and moved by `by`; none when nothing is left.
template<typename T> std::optional<T> clipped(T piece, double from, double to, double by)
{
    // Cut at 60, a piece from 50 to 70 leaves 50 to 60 for the earlier part and, moved by -60, 0
    // to 10 for the later one. A piece ending exactly at 60 leaves nothing for the later part.
    const double start = std::max(piece.start, from);
    const double end = std::min(piece.end, to);
    if (!(start < end))
        return std::nullopt;
    piece.start = start + by;
    piece.end = end + by;
    return piece;
}

SessionExclusionRanges canonicalOrEmpty(SessionExclusionRanges ranges)
{
    return ranges.isEmpty() ? ranges : ActiveTimeline::canonicalRanges(std::move(ranges));
}

// The total is summed again from the given segments; otherwise each part would claim the speech
// time of the whole.
SpeakerSessionData withSegments(SpeakerSessionData data, QList<SpeakerSegment> segments)
{
    double total = 0;
    for (const auto &segment : segments)
        total += segment.duration();
    data.segments = std::move(segments);
    data.totalSpeechDuration = total;
    return data;
}

// As a limit for clipped this leaves that side of a piece uncut.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

} // namespace

Parts<QList<TranscriptEntry>> splitEntries(const QList<TranscriptEntry> &entries, double at)
{
    // The start a reader sees for each segment decides its part, for all of its phases.
    QSet<int> late;
    for (const auto &entry : deduplicateEntries(entries)) {
        // A segment starting exactly at the split time belongs to the later part.
        if (entry.start >= at)
            late.insert(entry.id);
    }
    Parts<QList<TranscriptEntry>> parts;
    for (const auto &entry : entries) {
        // Entries without a phase are no segment's; their own start places them.
        const bool isLate = entry.phase ? late.contains(entry.id) : entry.start >= at;
        if (isLate)
            parts.after.append(shifted(entry, -at));
        else
            parts.before.append(entry);
    }
    return parts;
}

QList<TranscriptEntry> joinEntries(const QList<TranscriptEntry> &before, const QList<TranscriptEntry> &after, double offset,
                                   QHash<int, int> *renumbered)
{
    QSet<int> taken;
    int highest = 0;
    for (const auto &entry : before) {
        taken.insert(entry.id);
        highest = std::max(highest, entry.id);
    }
    // The second session's ids count too, so that a new id cannot meet one that a later entry
    // keeps. With ids 1, 2, 3 before and 2, 5 after, the highest is 5: the second 2 becomes 6 and
    // 5 stays.
    for (const auto &entry : after)
        highest = std::max(highest, entry.id);
    QHash<int, int> ids;
    QList<TranscriptEntry> joined = before;
    for (const auto &entry : after) {
        TranscriptEntry moved = shifted(entry, offset);
        if (taken.contains(entry.id)) {
            // Several entries can share an id as phases of one segment. The first one met draws
            // the new id and the others reuse it, so the segment stays whole.
            auto it = ids.find(entry.id);
            if (it == ids.end())
                it = ids.insert(entry.id, ++highest);
            moved.id = it.value();
        }
        joined.append(std::move(moved));
    }
    // Holds only the ids that changed; an id missing from it was kept.
    if (renumbered)
        *renumbered = ids;
    return joined;
}

Parts<SessionExclusionRanges> splitRanges(const SessionExclusionRanges &ranges, double at)
{
    Parts<SessionExclusionRanges> parts;
    for (const auto &range : ranges) {
        // The lower limit is 0 here, not open as in splitBundle, so any stretch of a range before
        // the session's start is dropped.
        if (const auto first = clipped(range, 0, at, 0))
            parts.before.append(*first);
        if (const auto second = clipped(range, at, kUnbounded, -at))
            parts.after.append(*second);
    }
    parts.before = canonicalOrEmpty(std::move(parts.before));
    parts.after = canonicalOrEmpty(std::move(parts.after));
    return parts;
}

SessionExclusionRanges joinRanges(const SessionExclusionRanges &before, const SessionExclusionRanges &after, double offset)
{
    SessionExclusionRanges joined = before;
    for (const auto &range : after)
        joined.append({range.start + offset, range.end + offset});
    return canonicalOrEmpty(std::move(joined));
}

Parts<std::optional<SessionSpeakerBundle>> splitBundle(const SessionSpeakerBundle &bundle, double at, const QString &beforeId,
                                                      const QString &afterId)
{
    // Both parts begin as full copies, so the bundle's other fields carry over to each. Only the
    // speaker and activity lists are emptied and filled again.
    SessionSpeakerBundle first = bundle;
    SessionSpeakerBundle second = bundle;
    first.sessionId = beforeId;
    second.sessionId = afterId;
    first.speakerData.clear();
    second.speakerData.clear();
    first.activityIntervals.clear();
    second.activityIntervals.clear();

    // Who is active on each side is collected first, because a speaker may belong to a part
    // through activity intervals alone, without a segment there.
    QSet<QString> activeBefore;
    QSet<QString> activeAfter;
    for (const auto &interval : bundle.activityIntervals) {
        if (const auto piece = clipped(interval, -kUnbounded, at, 0)) {
            first.activityIntervals.append(*piece);
            activeBefore.insert(interval.speakerId);
        }
        if (const auto piece = clipped(interval, at, kUnbounded, -at)) {
            second.activityIntervals.append(*piece);
            activeAfter.insert(interval.speakerId);
        }
    }
    for (const auto &data : bundle.speakerData) {
        QList<SpeakerSegment> early;
        QList<SpeakerSegment> late;
        for (const auto &segment : data.segments) {
            if (const auto piece = clipped(segment, -kUnbounded, at, 0))
                early.append(*piece);
            if (const auto piece = clipped(segment, at, kUnbounded, -at))
                late.append(*piece);
        }
        // True for a speaker with neither segments nor activity anywhere. Nothing places such a
        // speaker on one side, so both parts keep the entry.
        const bool noSpeechKept = data.segments.isEmpty() && !activeBefore.contains(data.speakerId)
                                  && !activeAfter.contains(data.speakerId);
        // A speaker without segments is copied unchanged, because withSegments would set the
        // stored total to 0. One who has segments, but only activity on this side, is kept with an
        // empty list and a total of 0.
        if (!early.isEmpty() || activeBefore.contains(data.speakerId) || noSpeechKept)
            first.speakerData.append(data.segments.isEmpty() ? data : withSegments(data, early));
        if (!late.isEmpty() || activeAfter.contains(data.speakerId) || noSpeechKept)
            second.speakerData.append(data.segments.isEmpty() ? data : withSegments(data, late));
    }
    Parts<std::optional<SessionSpeakerBundle>> parts;
    if (!first.isEmpty())
        parts.before = std::move(first);
    if (!second.isEmpty())
        parts.after = std::move(second);
    return parts;
}

std::optional<SessionSpeakerBundle> joinBundles(const std::optional<SessionSpeakerBundle> &before,
                                                const std::optional<SessionSpeakerBundle> &after, double offset,
                                                const QString &sessionId)
{
    if (!before && !after)
        return std::nullopt;
    SessionSpeakerBundle joined = before ? *before : SessionSpeakerBundle{};
    joined.sessionId = sessionId;
    if (!after)
        return joined;
    // These two flags follow the first session and come from the second only when the first has no
    // bundle. The two flags below hold when either side has them.
    if (!before) {
        joined.analyzedDuringRecording = after->analyzedDuringRecording;
        joined.usedVoiceTurns = after->usedVoiceTurns;
    }
    joined.analyzedCompressedAudio = joined.analyzedCompressedAudio || after->analyzedCompressedAudio;
    joined.audioWasIncomplete = joined.audioWasIncomplete || after->audioWasIncomplete;
    for (const auto &interval : after->activityIntervals) {
        SpeakerActivityInterval moved = interval;
        moved.start += offset;
        moved.end += offset;
        joined.activityIntervals.append(std::move(moved));
    }
    for (const auto &data : after->speakerData) {
        QList<SpeakerSegment> segments;
        for (SpeakerSegment segment : data.segments) {
            segment.start += offset;
            segment.end += offset;
            segments.append(std::move(segment));
        }
        // Speakers are matched by speakerId. On a match the first session's entry keeps its other
        // fields and only gains speech, which brings a speaker cut by splitBundle back together:
        // totals of 10 and 10 become 20 again.
        auto same = std::find_if(joined.speakerData.begin(), joined.speakerData.end(),
                                 [&](const SpeakerSessionData &kept) { return kept.speakerId == data.speakerId; });
        if (same == joined.speakerData.end()) {
            SpeakerSessionData moved = data;
            moved.segments = std::move(segments);
            joined.speakerData.append(std::move(moved));
        } else {
            // The same analysis' speaker on both sides: one speaker again, with all its speech.
            same->segments.append(segments);
            same->totalSpeechDuration += data.totalSpeechDuration;
        }
    }
    return joined;
}

Parts<SessionSpeakerCorrections> splitCorrections(const SessionSpeakerCorrections &attribution,
                                                  const QList<TranscriptEntry> &afterEntries)
{
    // These must be the later entries of splitEntries. A correction whose segment is not among
    // them goes to the earlier part.
    QSet<int> late;
    for (const auto &entry : afterEntries)
        late.insert(entry.id);
    // Both parts start as copies and so share the local user and the merged speakers, which
    // concern the whole session. Only the corrections tied to a segment are divided.
    Parts<SessionSpeakerCorrections> parts{attribution, attribution};
    parts.before.segmentSpeakers.clear();
    parts.after.segmentSpeakers.clear();
    parts.before.microphonePersonSegments.clear();
    parts.after.microphonePersonSegments.clear();
    for (auto it = attribution.segmentSpeakers.cbegin(); it != attribution.segmentSpeakers.cend(); ++it)
        (late.contains(it.key()) ? parts.after : parts.before).segmentSpeakers.insert(it.key(), it.value());
    for (int segmentId : attribution.microphonePersonSegments)
        (late.contains(segmentId) ? parts.after : parts.before).microphonePersonSegments.insert(segmentId);
    return parts;
}

SessionSpeakerCorrections joinCorrections(const SessionSpeakerCorrections &before, const SessionSpeakerCorrections &after,
                                           const QHash<int, int> &renumbered)
{
    SessionSpeakerCorrections joined = before;
    // An id without a new number stands for itself. If joinEntries turned the second session's 2
    // into 6, its correction is stored under 6 and leaves the first session's correction of 2
    // intact.
    for (auto it = after.segmentSpeakers.cbegin(); it != after.segmentSpeakers.cend(); ++it)
        joined.segmentSpeakers.insert(renumbered.value(it.key(), it.key()), it.value());
    for (int segmentId : after.microphonePersonSegments)
        joined.microphonePersonSegments.insert(renumbered.value(segmentId, segmentId));
    // Where both sessions name a local user, the first one's choice stands.
    if (!joined.localUser)
        joined.localUser = after.localUser;
    for (auto it = after.mergedSpeakers.cbegin(); it != after.mergedSpeakers.cend(); ++it) {
        // insert would replace an existing entry, so the check lets the first session's merge win
        // when both merged the same speaker.
        if (!joined.mergedSpeakers.contains(it.key()))
            joined.mergedSpeakers.insert(it.key(), it.value());
    }
    return joined;
}

// Keeps the first list as it is and adds unseen labels in the second's order. The comparison is
// exact, so "Work" and "work" both remain.
QStringList joinLabels(const QStringList &first, const QStringList &second)
{
    QStringList joined = first;
    for (const QString &label : second) {
        if (!joined.contains(label))
            joined.append(label);
    }
    return joined;
}

} // namespace SessionTimelineSplit


} // namespace orvella::core
