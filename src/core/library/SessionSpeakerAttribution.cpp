/*
 * Turns the result of a speaker analysis into the list of speakers a review works on. fromBundle
 * gives the voices entries with unique ids, folds extra microphone voices into one local user and
 * allots colours. asShown starts from that list and, given the viewer's snapshot, moves speech
 * between entries to agree with the transcript lines, then fills in names and the viewer's
 * colours. speakerIndex ties an entry back to its place in bundle.speakerData, because its
 * position in the list can differ. The UnidentifiedSpeaker methods answer questions about one
 * entry from its current fields.
 */
#include "core/library/SessionSpeakerAttribution.h"

#include "core/library/SessionIdentifier.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/timeline/ActiveTimeline.h"
#include "core/timeline/SessionSpeech.h"
#include "core/timeline/SpeakerResolver.h"
#include "core/timeline/SpeakerTimelineModel.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

// A segment with reversed or non-finite bounds counts as 0 seconds, so one bad segment (start 5,
// end 3, or a NaN) cannot shrink or spoil a total.
double segmentSeconds(const SpeakerSegment &segment)
{
    const double seconds = segment.end - segment.start;
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

} // namespace

// The first usable source wins: the given name, the microphone label, a confident stored match,
// then a numbered placeholder. Blank names are passed over at each step.
QString UnidentifiedSpeaker::displayName() const
{
    if (name && !name->trimmed().isEmpty())
        return name->trimmed();
    if (isLocalUser)
        return SpeakerResolver::microphoneDisplayName();
    if (isConfidentlyRecognized() && !knownSpeakerMatch->speakerName.trimmed().isEmpty())
        return knownSpeakerMatch->speakerName;
    // speakerIndex counts from 0 and the shown number from 1, so the voice at index 0 is speaker
    // 1.
    return SpeakerResolver::unnamedSpeakerName(speakerIndex + 1);
}

double UnidentifiedSpeaker::totalDuration() const
{
    double total = 0;
    for (const auto &segment : segments)
        total += segmentSeconds(segment);
    return total;
}

// A name, a stored identity or being the local user is enough on its own, even without speech. Any
// other voice must be confirmed and have some measurable speech.
bool UnidentifiedSpeaker::representsPerson() const
{
    if ((name && !name->trimmed().isEmpty()) || knownSpeakerId || isLocalUser)
        return true;
    return !isUnconfirmed && totalDuration() > 0;
}

// The match counts only while the entry is still assigned to the speaker it named. Once
// knownSpeakerId is cleared or points to someone else, the old match no longer lends its name.
bool UnidentifiedSpeaker::isConfidentlyRecognized() const
{
    return knownSpeakerMatch && knownSpeakerMatch->isConfident && knownSpeakerId == knownSpeakerMatch->speakerId;
}

std::optional<SpeakerSegment> UnidentifiedSpeaker::sampleSegment() const
{
    const SpeakerSegment *best = nullptr;
    bool bestHasWords = false;
    for (const auto &segment : segments) {
        const bool hasWords = !segment.text.trimmed().isEmpty();
        // Words outrank length, and length decides between equals: 2 seconds with text beat 10
        // seconds without. The comparison is strict, so of two equally good segments the earlier
        // one in the list stays.
        if (!best || (hasWords && !bestHasWords)
            || (hasWords == bestHasWords && segmentSeconds(segment) > segmentSeconds(*best))) {
            best = &segment;
            bestHasWords = hasWords;
        }
    }
    return best ? std::optional<SpeakerSegment>(*best) : std::nullopt;
}

bool UnidentifiedSpeaker::canRememberVoice() const
{
    // Being the local user is not an identity here: a voice can be remembered only under a name or
    // a stored speaker.
    const bool hasIdentity = (name && !name->trimmed().isEmpty()) || knownSpeakerId;
    return hasIdentity && hasEmbedding && totalDuration() >= minimumRememberedSpeech;
}

// Returns one id per entry of speakerData, in the same order, so callers can pair the two lists by
// index. A label keeps its text the first time it appears; empty and repeated labels get a
// numbered suffix.
QStringList SessionSpeakerAttribution::speakerIds(const SessionSpeakerBundle &bundle)
{
    QStringList ids;
    QSet<QString> taken;
    // All original labels are collected first, so that a generated id cannot take one that appears
    // later. For A, A, A#2 the second voice skips A#2 and becomes A#3, and the third keeps its own
    // label.
    for (const auto &data : bundle.speakerData)
        taken.insert(data.speakerId);
    QSet<QString> used;
    for (qsizetype i = 0; i < bundle.speakerData.size(); ++i) {
        QString id = bundle.speakerData.at(i).speakerId;
        if (id.isEmpty() || used.contains(id)) {
            int suffix = int(i) + 1;
            do
                id = QStringLiteral("%1#%2").arg(bundle.speakerData.at(i).speakerId).arg(suffix++);
            while (taken.contains(id) || used.contains(id));
        }
        used.insert(id);
        ids.append(id);
    }
    return ids;
}

void SessionSpeakerAttribution::markMicrophoneUser(const QString &id)
{
    // An unknown id leaves the current local user in place; without this check the loop below
    // would clear the flag on every speaker.
    const bool known = std::any_of(speakers.cbegin(), speakers.cend(), [&](const auto &s) { return s.id == id; });
    if (!known)
        return;
    for (auto &speaker : speakers)
        speaker.isLocalUser = speaker.id == id;
}

SessionSpeakerAttribution SessionSpeakerAttribution::fromBundle(const SessionSpeakerBundle &bundle, double sessionDuration)
{
    SessionSpeakerAttribution attribution;
    attribution.sessionId = bundle.sessionId;
    // An id that yields no start time leaves the date invalid rather than failing.
    attribution.date = SessionIdentifier::startTime(bundle.sessionId).value_or(QDateTime());
    // The duration grows to the latest finite end among the given length, the activity intervals
    // and the segments, so a session length that is too short or 0 is corrected by what was heard.
    const auto reach = [&](double end) {
        if (std::isfinite(end))
            attribution.duration = std::max(attribution.duration, end);
    };
    reach(sessionDuration);
    for (const auto &interval : bundle.activityIntervals)
        reach(interval.end);

    const QStringList ids = speakerIds(bundle);
    // Index into attribution.speakers, not into speakerData; -1 until the first microphone voice
    // has been added.
    qsizetype localUser = -1;
    for (qsizetype i = 0; i < bundle.speakerData.size(); ++i) {
        const SpeakerSessionData &data = bundle.speakerData.at(i);
        for (const auto &segment : data.segments)
            reach(segment.end);
        const bool microphone = data.source == AudioSource::microphone;
        if (microphone && localUser >= 0) {
            // One computer has one user: a second voice the analysis heard on the microphone
            // joins the first, as a merge in the review would.
            UnidentifiedSpeaker &user = attribution.speakers[localUser];
            user.segments += data.segments;
            // The joined segments must be in time order again. The sort is stable, so segments
            // with equal starts keep the first voice's ahead of the second's.
            std::stable_sort(user.segments.begin(), user.segments.end(),
                             [](const auto &a, const auto &b) { return a.start < b.start; });
            // One unconfirmed voice makes the joined user unconfirmed, while a stored identity the
            // first voice already has is kept over the second's.
            user.isUnconfirmed = user.isUnconfirmed || data.isUnconfirmed;
            if (!user.knownSpeakerId)
                user.knownSpeakerId = data.knownSpeakerId;
            user.mergedSpeakerIds.insert(ids.at(i));
            continue;
        }
        UnidentifiedSpeaker speaker;
        speaker.id = ids.at(i);
        // The place in speakerData, which asShown uses to find the voice's label and stream. After
        // a fold it differs from the list position: with two microphone voices and then a system
        // one, the last has index 2 but stands second in the list.
        speaker.speakerIndex = int(i);
        speaker.segments = data.segments;
        speaker.knownSpeakerMatch = data.knownSpeakerMatch;
        speaker.isUnconfirmed = data.isUnconfirmed;
        speaker.knownSpeakerId = data.knownSpeakerId;
        speaker.hasEmbedding = !data.embedding.isEmpty();
        speaker.isLocalUser = microphone;
        // Recognised from a stored voice: the card shows the stored name, as an identification
        // in the review would have set it.
        if (speaker.knownSpeakerId && speaker.knownSpeakerMatch
            && speaker.knownSpeakerMatch->speakerId == *speaker.knownSpeakerId
            && !speaker.knownSpeakerMatch->speakerName.trimmed().isEmpty())
            speaker.name = speaker.knownSpeakerMatch->speakerName;
        // The microphone test comes first, so a local user recognised as a stored speaker still
        // gets the local user's colour. A voice that is neither stays unallocated for the pass
        // below.
        if (microphone)
            speaker.color = SpeakerColor::localUser();
        else if (speaker.knownSpeakerId)
            speaker.color = SpeakerColor::token(SpeakerTimelineIdentity::storedSpeaker(*speaker.knownSpeakerId));
        // Read before the append, when the size is still the index the new entry will get.
        if (microphone)
            localUser = attribution.speakers.size();
        attribution.speakers.append(std::move(speaker));
    }
    // A stored speaker keeps its colour; the voices nobody knows yet take the palette's
    // colours that no speaker of the session has, in order, so that no two look alike while
    // the palette lasts.
    QSet<int> taken;
    for (const auto &speaker : std::as_const(attribution.speakers)) {
        if (speaker.color.kind() == SpeakerColor::Kind::palette)
            taken.insert(speaker.color.paletteIndex());
    }
    int next = 0;
    for (auto &speaker : attribution.speakers) {
        if (speaker.color.kind() != SpeakerColor::Kind::unallocated)
            continue;
        // Skips colours in use: with 0 and 2 taken, the first unknown voice gets 1 and the next
        // gets 3, if the palette reaches that far. The size test ends the search once the whole
        // palette is taken; from then on colours repeat in turn.
        while (taken.contains(next % SpeakerColor::kPaletteSize) && taken.size() < SpeakerColor::kPaletteSize)
            ++next;
        speaker.color = SpeakerColor::palette(next % SpeakerColor::kPaletteSize);
        taken.insert(next % SpeakerColor::kPaletteSize);
        ++next;
    }
    return attribution;
}

SessionSpeakerAttribution SessionSpeakerAttribution::asShown(const SessionSpeakerBundle &bundle,
                                                             const std::optional<SessionSpeakerPresentationSnapshot> &shown,
                                                             const QHash<QUuid, QString> &storedNames, double sessionDuration)
{
    // Without a snapshot only this list, the stored names and the colour fallback apply; no speech
    // is moved.
    SessionSpeakerAttribution review = fromBundle(bundle, sessionDuration);
    const LocalUserBinding binding = shown ? shown->localUserBinding : LocalUserBinding();
    // Who each speaker of the review is on the viewer's timeline, and where its voice was heard.
    const auto identityOf = [&](const UnidentifiedSpeaker &speaker) {
        if (speaker.isLocalUser)
            return SpeakerTimelineIdentity::localUser();
        // A stored speaker the user has bound to themselves counts as the local user, so its entry
        // matches lines shown as the user's.
        if (speaker.knownSpeakerId)
            return binding.boundSpeakerId() == speaker.knownSpeakerId ? SpeakerTimelineIdentity::localUser()
                                                                       : SpeakerTimelineIdentity::storedSpeaker(*speaker.knownSpeakerId);
        // The analysis label is used, not the entry's unique id, since the transcript and the
        // activity know only the labels. Two voices that share a label therefore share an
        // identity.
        if (speaker.speakerIndex >= 0 && speaker.speakerIndex < bundle.speakerData.size())
            return SpeakerTimelineIdentity::sessionLabel(bundle.speakerData.at(speaker.speakerIndex).speakerId);
        return SpeakerTimelineIdentity::sessionLabel(speaker.id);
    };
    const auto sourceOf = [&](const UnidentifiedSpeaker &speaker) -> std::optional<AudioSource> {
        if (speaker.speakerIndex >= 0 && speaker.speakerIndex < bundle.speakerData.size())
            return bundle.speakerData.at(speaker.speakerIndex).source;
        // Speakers added further down have an index past speakerData and so no stream of their
        // own; a line of either stream may cut their segments.
        return std::nullopt;
    };
    const auto byStart = [](const SpeakerSegment &a, const SpeakerSegment &b) { return a.start < b.start; };

    // The lines as the viewer lists them: one per transcript segment.
    const QList<TranscriptEntry> lines = shown ? deduplicateEntries(shown->entries) : QList<TranscriptEntry>();
    if (shown) {
        struct Said
        {
            double start;
            double end;
            std::optional<AudioSource> source;
            QString words;
        };
        QList<Said> said;
        for (const TranscriptEntry &entry : lines) {
            if (!std::isfinite(entry.start) || !std::isfinite(entry.duration) || entry.duration <= 0)
                continue;
            // Transcript times run on the timeline without the excluded ranges, while the
            // analysis' segments use recording time. Lines are converted before the two are
            // compared.
            said.append({ActiveTimeline::sourceTime(entry.start, shown->exclusionRanges, review.duration),
                         ActiveTimeline::sourceTime(entry.start + entry.duration, shown->exclusionRanges, review.duration),
                         entry.source, entry.text.trimmed()});
        }
        // The words of a stretch of a voice, by the rule the analysis gave its segments theirs:
        // the lines of its stream whose middle lies in it.
        const auto wordsWithin = [&](double from, double to, const std::optional<AudioSource> &source) {
            QStringList parts;
            for (const Said &line : std::as_const(said)) {
                // The range includes its start but not its end, so a line falls in just one of two
                // adjoining stretches: a line from 4 to 8 has its middle at 6 and goes to 6–10,
                // not to 0–6. An unknown stream on either side matches both.
                const double middle = (line.start + line.end) / 2;
                if (middle < from || middle >= to || (source && line.source && *line.source != *source))
                    continue;
                if (!line.words.isEmpty())
                    parts << line.words;
            }
            return parts.join(QLatin1Char(' '));
        };
        const auto hasWords = [](const QList<SpeakerSegment> &segments) {
            return std::any_of(segments.cbegin(), segments.cend(), [](const auto &s) { return !s.text.trimmed().isEmpty(); });
        };

        // Runs parallel to review.speakers: a speaker added in the loop below must be appended to
        // both lists, or the lookups by index would name the wrong person.
        QList<SpeakerTimelineIdentity> identities;
        for (const auto &speaker : std::as_const(review.speakers))
            identities.append(identityOf(speaker));
        // What each voice had before any line is moved. These lists cover only the analysis'
        // voices, so the removal pass at the end cannot drop a speaker added for a line.
        QList<bool> heardSpeaking;
        QList<bool> heardWords;
        for (const auto &speaker : std::as_const(review.speakers)) {
            heardSpeaking.append(!speaker.segments.isEmpty());
            heardWords.append(hasWords(speaker.segments));
        }
        for (const TranscriptEntry &entry : lines) {
            const AudioSource source = entry.source.value_or(AudioSource::systemAudio);
            const SpeakerTimelineIdentity person =
                SessionSpeech::person(source, entry.speaker, binding, shown->microphonePersonSegments.contains(entry.id));
            // Only a stored speaker or the user can have been given a line by hand; the
            // analysis' own voices stay as it heard them.
            if (!person.isStoredSpeaker() && !person.isLocalUser())
                continue;
            if (!std::isfinite(entry.start) || !std::isfinite(entry.duration) || entry.duration <= 0)
                continue;
            // The user's own speech is nobody's to name: without a voice of theirs in the
            // analysis, the review has no card for it, and the voices keep what they heard.
            if (person.isLocalUser() && !identities.contains(person))
                continue;
            const double start = ActiveTimeline::sourceTime(entry.start, shown->exclusionRanges, review.duration);
            const double end = ActiveTimeline::sourceTime(entry.start + entry.duration, shown->exclusionRanges, review.duration);
            // The voices' speech within the line is the person's, as the viewer shows the line:
            // a segment reaching over the line's bounds is cut there, and what lies outside
            // stays its voice's with the words of the lines said there.
            double movedFrom = end;
            // The extent starts out reversed (from the line's end to its start) and becomes a real
            // range only when some speech is taken. That is how the test after the loop knows
            // whether anything was cut.
            double movedTo = start;
            for (qsizetype i = 0; i < review.speakers.size(); ++i) {
                if (identities.at(i) == person)
                    continue;
                const std::optional<AudioSource> heard = sourceOf(review.speakers.at(i));
                if (heard && entry.source && *heard != *entry.source)
                    continue; // the other stream's voice, speaking at the same time
                QList<SpeakerSegment> &segments = review.speakers[i].segments;
                QList<SpeakerSegment> kept;
                kept.reserve(segments.size() + 1);
                for (const SpeakerSegment &segment : std::as_const(segments)) {
                    // Segments that only touch the line are left alone. Because the test is
                    // negated, a segment with a NaN bound fails the comparison and is kept
                    // unchanged.
                    if (!(segment.start < end && segment.end > start)) {
                        kept.append(segment);
                        continue;
                    }
                    // Widens one range over all the speech taken from the voices. For a line from
                    // 10 to 20 and segments 8–13 and 15–25, the range becomes 10–20, and 8–10 and
                    // 20–25 stay with their voices; the silence from 13 to 15 is covered too.
                    movedFrom = std::min(movedFrom, std::max(segment.start, start));
                    movedTo = std::max(movedTo, std::min(segment.end, end));
                    QUuid id = segment.id; // the voice's first piece keeps the segment's identity
                    if (segment.start < start) {
                        kept.append({id, segment.start, start, wordsWithin(segment.start, start, heard)});
                        // A segment that reaches past both ends leaves two pieces, and the second
                        // needs its own id: 5–30 cut by a line from 10 to 20 leaves 5–10 under the
                        // old id and 20–30 under a new one. If only the tail is left, it keeps the
                        // old id.
                        id = QUuid::createUuid();
                    }
                    if (segment.end > end)
                        kept.append({id, end, segment.end, wordsWithin(end, segment.end, heard)});
                }
                segments = std::move(kept);
            }
            qsizetype target = identities.indexOf(person);
            SpeakerSegment moved{QUuid::createUuid(), movedFrom, movedTo, entry.text.trimmed()};
            if (!(movedFrom < movedTo)) {
                // No other voice had speech here and the person already has an entry, so there is
                // nothing to move. Without an entry, one is made below from the line's full
                // length, so that the person is not missing from the review.
                if (target >= 0)
                    continue;
                moved.start = start;
                moved.end = end;
            }
            // Only a stored speaker gets here, as a line of a local user without an entry was
            // skipped above. The index lies past the end of speakerData, so it cannot be taken for
            // one of the analysis' voices.
            if (target < 0) {
                UnidentifiedSpeaker added;
                added.speakerIndex = int(bundle.speakerData.size() + review.speakers.size());
                added.id = QStringLiteral("uuid:") + person.speakerId().toString(QUuid::WithoutBraces);
                added.knownSpeakerId = person.speakerId();
                review.speakers.append(std::move(added));
                identities.append(person);
                target = review.speakers.size() - 1;
            }
            // Taken only after the possible append above, which may reallocate the list and leave
            // an earlier reference dangling.
            QList<SpeakerSegment> &segments = review.speakers[target].segments;
            segments.append(std::move(moved));
            std::stable_sort(segments.begin(), segments.end(), byStart);
        }
        // A voice whose every line the viewer shows as someone else's is nobody the viewer
        // shows: its card would be an empty one, or hold only the wordless ends of its cut
        // segments.
        for (qsizetype i = heardSpeaking.size() - 1; i >= 0; --i) {
            // The loop runs backwards so that a removal leaves the lower indexes lined up with
            // identities and the heard lists. Afterwards those lists no longer match
            // review.speakers, which is why the colour steps call identityOf again.
            const auto &segments = review.speakers.at(i).segments;
            const bool lostAll = segments.isEmpty() || (heardWords.at(i) && !hasWords(segments));
            // A voice that had no segments to begin with lost nothing and stays, as do stored
            // speakers and the local user.
            if (heardSpeaking.at(i) && lostAll && !identities.at(i).isStoredSpeaker() && !identities.at(i).isLocalUser())
                review.speakers.removeAt(i);
        }
    }

    for (auto &speaker : review.speakers) {
        // The stored name only fills a gap: a name already taken from the match is kept, and the
        // local user is left without one.
        if (!speaker.isLocalUser && speaker.knownSpeakerId && !(speaker.name && !speaker.name->trimmed().isEmpty())) {
            const auto stored = storedNames.constFind(*speaker.knownSpeakerId);
            if (stored != storedNames.constEnd() && !stored->trimmed().isEmpty())
                speaker.name = *stored;
        }
    }

    // The viewer's colours: its lanes are the transcript's people and the voices the analysis
    // heard, coloured as its speaker timeline colours them.
    if (shown) {
        QList<SpeakerTimelineSegment> spoken;
        for (const TranscriptEntry &entry : lines) {
            const AudioSource source = entry.source.value_or(AudioSource::systemAudio);
            // Bad times are set to 0 here instead of dropping the line, so its person still
            // reaches the colour model.
            const double start = std::isfinite(entry.start) ? std::max(entry.start, 0.0) : 0.0;
            const double length = std::isfinite(entry.duration) && entry.duration > 0 ? entry.duration : 0.0;
            spoken.append({SessionSpeech::person(source, entry.speaker, binding, shown->microphonePersonSegments.contains(entry.id)),
                           source, start, start + length});
        }
        QList<SpeakerTimelineSegment> detected;
        for (const auto &activity : shown->speakerActivity) {
            // Activity is in recording time and is brought onto the transcript's shortened
            // timeline, the reverse of the conversion above. One interval can yield several
            // pieces.
            for (const auto &piece : activity.interval.compacted(shown->exclusionRanges))
                detected.append({activity.speaker, piece.source.value_or(AudioSource::systemAudio), piece.start, piece.end});
        }
        const QHash<SpeakerTimelineIdentity, SpeakerColor> colors = SpeakerTimelineModel(spoken, detected, 0, std::nullopt, {}).colors();
        for (auto &speaker : review.speakers) {
            // A speaker the model does not know keeps the colour it already has.
            const SpeakerColor color = colors.value(identityOf(speaker), SpeakerColor::unallocated());
            if (color.kind() != SpeakerColor::Kind::unallocated)
                speaker.color = color;
        }
    }
    // Speakers added for a line never went through the allocation in fromBundle, so one the model
    // left without a colour gets it here from its identity.
    for (auto &speaker : review.speakers) {
        if (speaker.color.kind() == SpeakerColor::Kind::unallocated)
            speaker.color = speaker.isLocalUser ? SpeakerColor::localUser() : SpeakerColor::token(identityOf(speaker));
    }
    return review;
}

} // namespace orvella::core
