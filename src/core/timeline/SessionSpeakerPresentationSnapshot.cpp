/*
 * Turns the stored pieces of a session into one value for display: it rewrites matched speaker
 * labels to stored speaker ids, moves the entries onto the active timeline and gives each activity
 * interval an identity through SessionSpeech::person. The binding and the exclusion ranges are
 * moved into the snapshot only at the end, because the steps before still read them.
 */
#include "core/timeline/SessionSpeakerPresentationSnapshot.h"

#include "core/timeline/ActiveTimeline.h"
#include "core/timeline/SessionSpeech.h"

#include <QHash>

namespace orvella::core {

SessionSpeakerPresentationSnapshot SessionSpeakerPresentationSnapshot::make(
    QList<TranscriptEntry> storedEntries, const std::optional<SessionSpeakerBundle> &bundle,
    LocalUserBinding localUserBinding, QSet<int> microphonePersonSegments, SessionExclusionRanges exclusionRanges)
{
    // The analysis' labels of this session that it matched to stored speakers.
    QHash<QString, QString> matched;
    if (bundle) {
        for (const auto &data : bundle->speakerData) {
            if (data.knownSpeakerId && !data.knownSpeakerId->isNull())
                matched.insert(data.speakerId, data.knownSpeakerId->toString(QUuid::WithoutBraces));
        }
    }
    // A label without a match stays as it is. The ids are written without braces, a form
    // SessionSpeech::person reads back as a stored speaker.
    auto reference = [&](const QString &label) { return matched.value(label, label); };

    for (auto &entry : storedEntries) {
        if (entry.speaker)
            entry.speaker = reference(*entry.speaker);
    }

    SessionSpeakerPresentationSnapshot snapshot;
    snapshot.entries = ActiveTimeline::placeOnActiveTimeline(std::move(storedEntries), exclusionRanges);
    if (bundle) {
        snapshot.speakerActivity.reserve(bundle->activityIntervals.size());
        for (const auto &interval : bundle->activityIntervals) {
            // Left empty for intervals of another kind or without a speaker, which become
            // unassigned unless they come from the microphone.
            std::optional<QString> label;
            if (interval.kind == SpeakerActivityKind::speaker && !interval.speakerId.isEmpty())
                label = reference(interval.speakerId);
            const auto speaker = SessionSpeech::person(interval.source.value_or(AudioSource::systemAudio), label,
                                                       localUserBinding, false);
            snapshot.speakerActivity.append({speaker, interval});
        }
    }
    snapshot.localUserBinding = std::move(localUserBinding);
    snapshot.microphonePersonSegments = std::move(microphonePersonSegments);
    snapshot.exclusionRanges = std::move(exclusionRanges);
    return snapshot;
}

} // namespace orvella::core
