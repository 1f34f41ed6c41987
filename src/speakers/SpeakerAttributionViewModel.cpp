/*
 * Holds the state of one speaker review and ranks the detected voices against the stored speakers.
 * Construction normalises the session length, derives the unassigned segments and then takes the
 * snapshot that later edits are measured against. Loading the known speakers replaces
 * m_knownSpeakers and empties the per-voice cache; knownSpeakerCandidates fills that cache on
 * demand, confidentIdentifyMatches keeps the strong results, and applyConfidentMatches hands them
 * to identifySpeaker. Until known speakers have been loaded there is nothing to match, so the
 * candidate lists are empty. State changes go out as signals, most of them through the shared
 * assign helper.
 */
#include "speakers/SpeakerAttributionViewModel.h"

#include "core/library/SpeakerMemoryService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "platform/AudioPlaybackProviding.h"
#include "speakers/EnginePreviewPlayer.h"
#include "speakers/SpeakerAttributionLog.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace orvella {

const Logger &speakerAttributionLog()
{
    // Built on the first call rather than at program start, so it does not depend on the
    // initialisation order of statics in other translation units. The language makes this first
    // initialisation thread-safe.
    static const Logger logger{QStringLiteral("SpeakerAttribution")};
    return logger;
}

// Only the duplicate-name and missing-known-speaker cases read m_name; the other messages are
// fixed text.
QString SpeakerAttributionError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::duplicateNames:
        // One substitution of a translated format: the name cannot reach another placeholder.
        return QCoreApplication::translate("SpeakerAttributionViewModel",
                                           "More than one speaker is named '%1'. Each speaker needs a unique name.",
                                           "Error when two detected speakers share a name")
            .arg(m_name);
    case Kind::memoryServiceUnavailable:
        return QStringLiteral("Speaker memory service is not available.");
    case Kind::multipleLocalUsers:
        return QStringLiteral("Only one speaker can be marked as you.");
    case Kind::assignmentTargetUnavailable:
        return QCoreApplication::translate("SpeakerAttributionViewModel", "Couldn\u2019t finish saving speaker attribution.");
    case Kind::knownSpeakerUnavailable:
        return QCoreApplication::translate(
                   "SpeakerAttributionViewModel",
                   "The known speaker '%1' no longer exists. Choose another speaker for the speech identified as them.",
                   "Error when a stored speaker was removed, merged or forgotten while the review was open")
            .arg(m_name);
    }
    // Reached only if m_kind holds a value outside the cases above. Leaving out a default label
    // lets the compiler warn when a new kind has no message.
    return {};
}

namespace {

// The unassigned speech of a bundle, clipped to the session and sorted by start.
QList<core::SpeakerSegment> deriveUnassignedSegments(const std::optional<core::SessionSpeakerBundle> &bundle,
                                                     double duration)
{
    if (!bundle)
        return {};
    // A length that is NaN, infinite, zero or negative becomes 0, so the clipping window below
    // always has finite bounds in ascending order.
    const double end = std::isfinite(duration) && duration > 0 ? duration : 0;
    QList<core::SpeakerActivityInterval> kept;
    for (const auto &interval : bundle->activityIntervals) {
        if (interval.kind != core::SpeakerActivityKind::unassigned)
            continue;
        // With a 60 second session, speech from 55 to 70 is kept as 55 to 60. An interval with no
        // overlap yields no value and is dropped.
        const auto clipped = interval.intersecting(0, end);
        if (!clipped)
            continue;
        // Repeats are compared as clipped: two copies of speech that begins before the
        // session would otherwise both be offered.
        const bool repeated = std::any_of(kept.cbegin(), kept.cend(), [&](const core::SpeakerActivityInterval &k) {
            // The exact comparison of doubles is enough here, because repeats cut at the same
            // session edge get the same bound. Speech from -2 to 3 and from -1 to 3 both become 0
            // to 3, and only the first is kept. Intervals that merely overlap stay separate.
            return k.start == clipped->start && k.end == clipped->end && k.kind == clipped->kind;
        });
        if (!repeated)
            kept.append(*clipped);
    }
    // Stable, so intervals with the same start keep the order they had in the bundle.
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    QList<core::SpeakerSegment> segments;
    segments.reserve(kept.size());
    // Each call makes fresh random identifiers, so deriving the list a second time would leave
    // selections made by the earlier identifiers pointing at nothing.
    for (const auto &interval : kept)
        segments.append(core::SpeakerSegment{QUuid::createUuid(), interval.start, interval.end, QString()});
    return segments;
}

} // namespace

// The bundle, the memory service and the matching service are optional: without them the methods
// that need them return early or give empty lists. An empty preview factory is replaced by the
// engine's own.
SpeakerAttributionViewModel::SpeakerAttributionViewModel(
    core::SessionSpeakerAttribution session, std::optional<core::SessionSpeakerBundle> speakerBundle,
    std::shared_ptr<core::SpeakerMemoryService> speakerMemoryService,
    std::shared_ptr<const core::SpeakerMatchingService> speakerMatchingService,
    std::shared_ptr<const AudioPlaybackProviding> audioProvider, bool audioRetentionEnabled,
    AudioPreviewPlayerFactory previewPlayers, QObject *parent)
    : QObject(parent)
    , m_session(std::move(session))
    , m_audioRetentionEnabled(audioRetentionEnabled)
    , m_speakerBundle(std::move(speakerBundle))
    , m_speakerMemoryService(std::move(speakerMemoryService))
    , m_audioProvider(std::move(audioProvider))
    , m_speakerMatchingService(std::move(speakerMatchingService))
    , m_previewPlayers(previewPlayers ? std::move(previewPlayers) : EnginePreviewPlayer::factory())
{
    // A length that is not a number would make every snapshot differ from itself, so each edit,
    // even one that changes nothing, would count as unsaved and be recorded.
    if (!std::isfinite(m_session.duration))
        m_session.duration = 0;
    m_unassignedSegments = deriveUnassignedSegments(m_speakerBundle, m_session.duration);
    // Must come last: the snapshot is the baseline for detecting unsaved edits, so it has to see
    // the normalised length.
    m_initialEditSnapshot = editSnapshot();
}

SpeakerAttributionViewModel::~SpeakerAttributionViewModel()
{
    // Cancels the read of a preview still being prepared and silences one playing.
    if (m_playbackTask)
        m_playbackTask->handle.cancel();
    if (m_audioPlayer)
        m_audioPlayer->stop();
}

void SpeakerAttributionViewModel::setSession(core::SessionSpeakerAttribution session)
{
    assign(m_session, std::move(session), &SpeakerAttributionViewModel::sessionChanged);
}

void SpeakerAttributionViewModel::setShowUnassignedSpeech(bool show)
{
    assign(m_showUnassignedSpeech, show, &SpeakerAttributionViewModel::showUnassignedSpeechChanged);
}

void SpeakerAttributionViewModel::setSelectedUnassignedSegmentIDs(const QSet<QUuid> &ids)
{
    assign(m_selectedUnassignedSegmentIDs, ids, &SpeakerAttributionViewModel::selectedUnassignedSegmentIDsChanged);
}

void SpeakerAttributionViewModel::setUnassignedSelections(SpeechAssignments selections)
{
    assign(m_unassignedSelections, std::move(selections), &SpeakerAttributionViewModel::unassignedSelectionsChanged);
}

void SpeakerAttributionViewModel::setNewUnassignedSpeakerName(const QString &name)
{
    assign(m_newUnassignedSpeakerName, name, &SpeakerAttributionViewModel::newUnassignedSpeakerNameChanged);
}

void SpeakerAttributionViewModel::setShowDuplicateAlert(bool show)
{
    assign(m_showDuplicateAlert, show, &SpeakerAttributionViewModel::showDuplicateAlertChanged);
}

void SpeakerAttributionViewModel::setShowAnalysisReplacementConfirmation(bool show)
{
    assign(m_showAnalysisReplacementConfirmation, show,
           &SpeakerAttributionViewModel::showAnalysisReplacementConfirmationChanged);
}

void SpeakerAttributionViewModel::setShowLocalUserMergeConfirmation(bool show)
{
    assign(m_showLocalUserMergeConfirmation, show, &SpeakerAttributionViewModel::showLocalUserMergeConfirmationChanged);
}

void SpeakerAttributionViewModel::setIsAnalysisPreview(bool preview)
{
    assign(m_isAnalysisPreview, preview, &SpeakerAttributionViewModel::isAnalysisPreviewChanged);
}

void SpeakerAttributionViewModel::setReplacesOriginalPCMAnalysis(bool replaces)
{
    assign(m_replacesOriginalPCMAnalysis, replaces, &SpeakerAttributionViewModel::replacesOriginalPCMAnalysisChanged);
}

// Signals on every call, even when the same hook is set again, because two std::function objects
// cannot be compared with each other.
void SpeakerAttributionViewModel::setValidateBeforeSaving(ValidationHook hook)
{
    m_validateBeforeSaving = std::move(hook);
    Q_EMIT validateBeforeSavingChanged();
}

void SpeakerAttributionViewModel::setOnComplete(CompletionHandler handler)
{
    m_onComplete = std::move(handler);
    Q_EMIT onCompleteChanged();
}

void SpeakerAttributionViewModel::setOnSessionIdentified(SessionIdentifiedHandler handler)
{
    m_onSessionIdentified = std::move(handler);
    Q_EMIT onSessionIdentifiedChanged();
}

// Signals without comparing the old value, so setting an equal merge again still notifies
// listeners.
void SpeakerAttributionViewModel::setPendingLocalUserMerge(std::optional<LocalUserMerge> merge)
{
    m_pendingLocalUserMerge = std::move(merge);
    Q_EMIT pendingLocalUserMergeChanged();
}

void SpeakerAttributionViewModel::setIsSaving(bool saving)
{
    assign(m_isSaving, saving, &SpeakerAttributionViewModel::isSavingChanged);
}

void SpeakerAttributionViewModel::setEnrolledCount(int count)
{
    assign(m_enrolledCount, count, &SpeakerAttributionViewModel::enrolledCountChanged);
}

void SpeakerAttributionViewModel::setErrorMessage(std::optional<QString> message)
{
    assign(m_errorMessage, std::move(message), &SpeakerAttributionViewModel::errorMessageChanged);
}

void SpeakerAttributionViewModel::setKnownSpeakers(QList<core::StoredSpeaker> speakers)
{
    // Cached candidates were scored against the old list. They are dropped before the change is
    // announced, so a listener that asks for candidates from the signal gets them scored against
    // the new one.
    m_candidatesByVoice.clear();
    assign(m_knownSpeakers, std::move(speakers), &SpeakerAttributionViewModel::knownSpeakersChanged);
}

// Linear search that returns the first match, or -1 when no speaker has this identifier. Callers
// have to test for -1 before indexing.
int SpeakerAttributionViewModel::indexOfSpeaker(const QString &id) const
{
    for (qsizetype i = 0; i < m_session.speakers.size(); ++i) {
        if (m_session.speakers.at(i).id == id)
            return int(i);
    }
    return -1;
}

// The index must be valid, since it is not checked here. The callback receives a reference into
// the speaker list, so it must not add or remove speakers while it holds it. The signal follows
// once the callback has returned, whether or not it changed something.
void SpeakerAttributionViewModel::changeSpeaker(int index, const std::function<void(core::UnidentifiedSpeaker &)> &change)
{
    change(m_session.speakers[index]);
    Q_EMIT sessionChanged();
}

// Counts distinct people, not detected voices, by putting both sources into one set. If voices A
// and B are both linked to known speaker K, C is unlinked and represents a person, and a segment
// is assigned to A, the set holds K and C, so the result is 2.
int SpeakerAttributionViewModel::speakerCount() const
{
    QSet<SpeechAssignment> people;
    for (const auto &speaker : m_session.speakers) {
        if (!speaker.representsPerson())
            continue;
        // Voices linked to the same known speaker collapse into one entry; an unlinked voice
        // counts under its own identifier.
        people.insert(speaker.knownSpeakerId ? SpeechAssignment::known(*speaker.knownSpeakerId)
                                             : SpeechAssignment::session(speaker.id));
    }
    for (const auto &assignment : m_unassignedSelections) {
        if (assignment.isSession()) {
            const int index = indexOfSpeaker(assignment.text());
            // An assignment to a linked voice is counted as the known speaker, matching the key
            // used in the first loop. Inserted as it stands, the same person would count twice.
            if (index >= 0 && m_session.speakers.at(index).knownSpeakerId) {
                people.insert(SpeechAssignment::known(*m_session.speakers.at(index).knownSpeakerId));
                continue;
            }
        }
        // This also takes session assignments whose voice is unlinked or no longer in the list. A
        // voice skipped above because it does not represent a person therefore counts once speech
        // is assigned to it.
        people.insert(assignment);
    }
    return int(people.size());
}

QCoro::Task<> SpeakerAttributionViewModel::loadKnownSpeakers()
{
    if (!m_speakerMemoryService) {
        speakerAttributionLog().debug(QStringLiteral("No memory service available, skipping known speaker load"));
        co_return;
    }
    // The view model can be destroyed while the coroutine is suspended. The guarded pointer
    // detects that, and the local copy of the shared pointer below keeps the service alive until
    // the call has finished.
    QPointer<SpeakerAttributionViewModel> self(this);
    const auto memory = m_speakerMemoryService;
    QList<core::StoredSpeaker> speakers;
    std::exception_ptr failure;
    try {
        speakers = co_await memory->listSpeakers();
    } catch (...) {
        // The exception is only stored here, so that success and failure both pass the check that
        // this object still exists before any member is touched.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        speakerAttributionLog().error(QStringLiteral("Failed to load known speakers: ") + errorDescription(failure));
        // A failed load also discards speakers from an earlier load, so no suggestion rests on a
        // list that could not be refreshed. Without a memory service, by contrast, the current
        // list is left as it is.
        setKnownSpeakers({});
        co_return;
    }
    // A withdrawn speaker's voice was forgotten at the user's request: it is neither suggested
    // nor offered, and nothing may be collected for it again.
    speakers.removeIf([](const core::StoredSpeaker &speaker) { return speaker.isWithdrawn; });
    setKnownSpeakers(std::move(speakers));
    // Counts the member because the local list has been moved from. Withdrawn speakers are already
    // excluded.
    speakerAttributionLog().info(QStringLiteral("Loaded %1 known speakers for identification").arg(m_knownSpeakers.size()));
}

// Returns the stored speakers that may be this voice, best score first. The result is empty when
// the bundle or matching service is missing, the index lies outside the bundle, or the voice has
// no embedding.
QList<KnownSpeakerCandidate> SpeakerAttributionViewModel::knownSpeakerCandidates(const core::UnidentifiedSpeaker &speaker) const
{
    if (!m_speakerBundle || !m_speakerMatchingService)
        return {};
    if (speaker.speakerIndex < 0 || speaker.speakerIndex >= m_speakerBundle->speakerData.size())
        return {};
    // A voice's candidates depend on its embedding and the known speakers only, never on the
    // edits: kept, since the sheet asks for every card's on each keystroke.
    if (const auto cached = m_candidatesByVoice.constFind(speaker.speakerIndex); cached != m_candidatesByVoice.cend())
        return *cached;
    const core::SpeakerSessionData &data = m_speakerBundle->speakerData.at(speaker.speakerIndex);
    if (data.embedding.isEmpty())
        return {};
    // Creates the cache entry before scoring, so a voice with no acceptable candidate is
    // remembered as an empty list and not scored again. The reference stays valid because nothing
    // in the loop inserts into the cache.
    QList<KnownSpeakerCandidate> &candidates = m_candidatesByVoice[speaker.speakerIndex];
    for (const auto &known : m_knownSpeakers) {
        // Vectors of another extractor (or a name-made placeholder) say nothing about this voice.
        if (known.modelIdentifier != data.embeddingModelIdentifier || known.embedding.size() != data.embedding.size())
            continue;
        const float score = core::SpeakerEmbeddingExtractor::score(data.embeddingModelIdentifier, data.embedding, known.embedding);
        if (KnownSpeakerCandidate::isCandidateScore(score))
            candidates.append(KnownSpeakerCandidate{known.id, known.name, score});
    }
    // Callers rely on the first entry being the best. Equal scores keep the order of the known
    // speakers.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto &a, const auto &b) { return a.similarityScore > b.similarityScore; });
    return candidates;
}

// Offers every other speaker of the session, in session order. The speaker itself is left out by
// identifier, so a copy passed in works as well as the list's own element.
QList<core::UnidentifiedSpeaker> SpeakerAttributionViewModel::mergeCandidates(const core::UnidentifiedSpeaker &speaker) const
{
    QList<core::UnidentifiedSpeaker> others;
    for (const auto &candidate : m_session.speakers) {
        if (candidate.id != speaker.id)
            others.append(candidate);
    }
    return others;
}

// Picks the voices that can be identified without asking. Voices already linked to a known speaker
// are left out, and for the rest only the best candidate is considered.
QList<ConfidentSpeakerMatch> SpeakerAttributionViewModel::confidentIdentifyMatches() const
{
    QList<ConfidentSpeakerMatch> matches;
    for (const auto &speaker : m_session.speakers) {
        if (speaker.knownSpeakerId)
            continue;
        const QString typed = speaker.name.value_or(QString()).trimmed();
        if (!typed.isEmpty()) {
            const QString suggested = speaker.knownSpeakerMatch ? speaker.knownSpeakerMatch->speakerName.trimmed() : QString();
            // A name the user typed wins over the match unless it just repeats the suggestion.
            // With "Ana" suggested, " ana" passes and "Bob" is skipped. If there is no suggestion,
            // the typed text is compared with an empty string, so any typed name excludes the
            // voice.
            if (typed.compare(suggested, Qt::CaseInsensitive) != 0)
                continue;
        }
        const auto candidates = knownSpeakerCandidates(speaker);
        if (candidates.isEmpty())
            continue;
        // The threshold is inclusive, and looking at the first entry is enough because the list is
        // sorted by descending score.
        if (candidates.first().similarityScore >= KnownSpeakerCandidate::confidentThreshold)
            matches.append(ConfidentSpeakerMatch{speaker, candidates.first()});
    }
    return matches;
}

int SpeakerAttributionViewModel::confidentMatchCount() const
{
    return int(confidentIdentifyMatches().size());
}

// Does nothing while a save is running. Otherwise all identifications run between one beginEdit
// and one endEdit, even when there are no matches.
void SpeakerAttributionViewModel::applyConfidentMatches()
{
    if (m_isSaving)
        return;
    beginEdit();
    // Collected before the first identification, so the set to apply is fixed and does not shift
    // as the session changes inside the loop.
    const auto matches = confidentIdentifyMatches();
    for (const auto &match : matches)
        identifySpeaker(match.speaker, match.candidate);
    endEdit();
}

} // namespace orvella
