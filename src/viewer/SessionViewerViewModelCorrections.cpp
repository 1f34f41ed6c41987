// Speaker corrections on segments, "This is me" with the session-only merge into the local
// user, the speaker picker's order, and the enrolment of new speakers from selected speech.
#include "viewer/SessionViewerViewModel.h"
#include "viewer/TaskFailure.h"

#include "core/library/SpeakerMemoryService.h"
#include "core/speakers/AudioSegmentExtractor.h"
#include "core/timeline/ActiveTimeline.h"
#include "core/timeline/LocalUserChoice.h"
#include "platform/Logger.h"
#include "platform/SpeakerEmbeddingExtracting.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace orvella {

namespace {

// Rewrites who is credited with a session's speech and keeps the viewer in step with the store.
// The operations share one path: take a copy of the session, let a service store the change, read
// a fresh speaker snapshot, publish it, and post the data change so other views follow. The
// coroutines can be suspended while the model is destroyed or another session loads, so members
// are used after a wait only once the weak self pointer has been tested, and snapshots are
// published only if the load generation still matches. Marking speech as the local user may
// instead stop at a pending merge, which a separate confirmation carries out.
const Logger &log()
{
    static const Logger logger{QStringLiteral("SessionViewer")};
    return logger;
}

// Used for cutting samples, for turning a sample count into seconds and for the extractor call.
// All three must agree, or the stretches are cut at the wrong times.
constexpr int kEnrollmentSampleRate = core::AudioSegmentExtractor::kSampleRate;

// The stored audio of a session, read off the main thread; `pcm` is empty with `error` set
// when it cannot be read.
struct StoredAudioRead
{
    QByteArray pcm;
    // Null on success. It is tested before the bytes are looked at, so a failed read is not
    // mistaken for an empty recording.
    std::exception_ptr error;
};

// Both parameters are taken by value because the coroutine frame must own them: a reference could
// dangle once the caller moves on during the wait.
QCoro::Task<StoredAudioRead> readStoredAudio(std::shared_ptr<const AudioPlaybackProviding> provider, QString sessionId)
{
    // The worker's lambda holds its own share of the provider, so the provider lasts until the
    // read ends even if the viewer is closed first.
    QFuture<StoredAudioRead> future = QtConcurrent::run([provider, sessionId] {
        StoredAudioRead read;
        // Caught inside the worker and carried as a value, because QtConcurrent would otherwise
        // pass a foreign exception on as QUnhandledException.
        try {
            // Progress is ignored and no cancellation is offered, so a read that has begun runs to
            // its end.
            read.pcm = provider->retrieveAudio(sessionId, [](double) {}, CancellationToken::none());
        } catch (...) {
            read.error = std::current_exception();
        }
        return read;
    });
    StoredAudioRead read = co_await future;
    co_return read;
}

} // namespace

// ---- Reassignment ----

QCoro::Task<> SessionViewerViewModel::reassignSegments(QSet<int> segmentIds, std::optional<core::StoredSpeaker> speaker)
{
    if (!m_session)
        co_return;
    // Becomes null when the model is destroyed. The frame's locals outlive the model but its
    // members do not, hence the test after each wait that precedes member access.
    QPointer<SessionViewerViewModel> self(this);
    const core::LibrarySession session = *m_session;
    // The session id alone cannot tell a reload of the same session from the original load; the
    // generation is compared along with it before anything is shown.
    const quint64 generation = m_loadGeneration;

    // Microphone speech is the local user's and is never moved; unknown ids are dropped.
    QList<int> targets;
    // Walking the model's own segments, not the requested set, gives the ids in segment order.
    // Asked for 3, 7 and 9, where 3 is microphone speech and 9 does not exist, the list becomes
    // just 7.
    for (const auto &segment : std::as_const(m_segments)) {
        if (segment.isSystemAudio && segmentIds.contains(segment.id))
            targets.append(segment.id);
    }
    if (targets.isEmpty())
        co_return;

    // One write for the whole list: a failure leaves every segment where it was.
    auto service = m_sessionService;
    // A missing speaker is a valid request: the write then carries no speaker id instead of being
    // skipped.
    const std::optional<QUuid> speakerId = speaker ? std::optional<QUuid>(speaker->id) : std::nullopt;
    // failureOf turns a throwing task into a returned exception pointer, null on success. The
    // lambda captures by reference, which holds because the locals stay in this suspended frame
    // until the await is over.
    auto storing = failureOf([&] { return service->reassignSegmentSpeakers(session.id, targets, speakerId); });
    std::exception_ptr failure = co_await std::move(storing);
    if (!self)
        co_return;
    // Reads members, so it may be called only after self has been tested. It stays silent when
    // another session is on screen, where the message would make no sense.
    auto report = [&](const std::exception_ptr &error) {
        if (isCurrentSession(generation, session.id))
            setActionErrorMessage(QStringLiteral("Failed to reassign speakers: ") + errorDescription(error));
    };
    if (failure) {
        report(failure);
        co_return;
    }

    std::optional<core::SessionSpeakerPresentationSnapshot> snapshot;
    auto reading = failureOf([&] { return readCurrentSpeakerSnapshot(session.id); }, snapshot);
    failure = co_await std::move(reading);
    if (!self)
        co_return;
    if (failure) {
        report(failure);
        co_return;
    }
    // The change is already stored at this point; only its publication is dropped when the viewer
    // has moved to another session.
    if (!snapshot || !isCurrentSession(generation, session.id))
        co_return;

    // Asked before the snapshot is published, so the answer describes the mix as it stood under
    // the old speakers. The restore itself comes after publication.
    const bool restoreMix = playbackMixNeedsRestoring();
    publishSpeakerSnapshot(*snapshot, session, speaker, false);
    auto restoring = restoreFullMixAfterSpeakerIdentityChange(restoreMix);
    co_await std::move(restoring);
    if (!self)
        co_return;
    postSessionDataChange(m_notificationCenter);
}

// ---- "This is me" ----

QCoro::Task<> SessionViewerViewModel::identifySelectedAsMicrophoneUser()
{
    if (!m_session)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    const core::LibrarySession session = *m_session;

    const QSet<int> selectedIds = selectedSystemAudioSegmentIds();
    QList<ViewerSegment> selected;
    for (const auto &segment : std::as_const(m_segments)) {
        if (selectedIds.contains(segment.id))
            selected.append(segment);
    }
    if (selected.isEmpty())
        co_return;
    // Two parallel lists in the same order: the identities decide what the choice means, the ids
    // say which segments a write touches.
    QList<core::SpeakerTimelineIdentity> identities;
    QList<int> ids;
    for (const auto &segment : std::as_const(selected)) {
        identities.append(segment.speakerIdentity);
        ids.append(segment.id);
    }

    auto service = m_sessionService;
    // The decision depends on both the selected identities and the current binding, so it is made
    // once here, before any write can change either.
    const core::LocalUserChoice choice = core::LocalUserChoice::resolve(identities, m_localUserBinding);
    auto reportFailure = [&](const std::exception_ptr &error) {
        setActionErrorMessage(QStringLiteral("Failed to reassign speaker: ") + errorDescription(error));
    };

    switch (choice.kind()) {
    case core::LocalUserChoice::Kind::bindStoredSpeaker: {
        const QUuid speakerId = choice.speakerId();
        auto binding = failureOf([&] { return service->bindLocalUser(session.id, speakerId); });
        std::exception_ptr failure = co_await std::move(binding);
        if (!self)
            co_return;
        if (failure) {
            reportFailure(failure);
            co_return;
        }
        // Reassignment needs the full speaker record, not just its id. If the known speakers do
        // not contain it, the binding stands and the reassignment is skipped.
        std::optional<core::StoredSpeaker> known;
        for (const auto &speaker : std::as_const(m_knownSpeakers)) {
            if (speaker.id == speakerId) {
                known = speaker;
                break;
            }
        }
        // True when the selection holds speech that binding alone does not cover. With A bound, a
        // selection of A plus an unassigned segment gives true and the segments are then assigned
        // to A; a selection of A alone gives false.
        const bool othersSelected = std::any_of(identities.cbegin(), identities.cend(), [&](const auto &identity) {
            return !identity.isLocalUser() && identity != core::SpeakerTimelineIdentity::storedSpeaker(speakerId);
        });
        if (known && othersSelected) {
            // Reports its own failure and publishes its own snapshot. Control still goes on to the
            // refresh below, which shows the new binding whether or not the reassignment
            // succeeded.
            auto reassigning = reassignSegments(QSet<int>(ids.cbegin(), ids.cend()), known);
            co_await std::move(reassigning);
            if (!self)
                co_return;
        }
        break;
    }
    case core::LocalUserChoice::Kind::markMicrophonePerson: {
        auto marking = failureOf([&] { return service->markMicrophonePersonSegments(session.id, ids); });
        std::exception_ptr failure = co_await std::move(marking);
        if (!self)
            co_return;
        if (failure) {
            reportFailure(failure);
            co_return;
        }
        break;
    }
    // Nothing is stored in this case. The merge is only described and left pending until
    // confirmLocalUserMerge is called.
    case core::LocalUserChoice::Kind::confirmMerge: {
        const std::optional<QUuid> &localUser = m_localUserBinding.boundSpeakerId();
        if (!localUser)
            co_return;
        PendingLocalUserMerge merge;
        // The session id and generation travel with the question, so that an answer given after
        // another load can be recognised as stale.
        merge.sessionId = session.id;
        merge.generation = m_loadGeneration;
        merge.localUserId = *localUser;
        // A stored speaker is merged as a whole and listed once, while labelled or unassigned
        // speech is merged segment by segment. Segments 4 and 5 of speaker A, 8 unassigned and 9
        // of the local user give speakers {A} and segments [8]; the local user's own speech needs
        // no entry.
        for (const auto &segment : std::as_const(selected)) {
            if (segment.speakerIdentity.isStoredSpeaker())
                merge.speakerIds.insert(segment.speakerIdentity.speakerId());
            else if (segment.speakerIdentity.isSessionLabel() || segment.speakerIdentity.isUnassigned())
                merge.segmentIds.append(segment.id);
        }
        setPendingLocalUserMerge(std::move(merge));
        // While the picker is on screen the question waits until it closes.
        if (!m_showSpeakerPicker)
            presentPendingLocalUserMerge();
        co_return;
    }
    case core::LocalUserChoice::Kind::ambiguous:
        setActionErrorMessage(tr("Select speech from one speaker to mark as you.",
                                 "Error when This is me is chosen for more than one enrolled speaker"));
        co_return;
    }

    // Reached only after a binding or a marking; the other cases have returned. The session may
    // have been replaced during the write, and then there is nothing here to refresh.
    if (m_session && m_session->id == session.id) {
        auto refreshing = refreshLocalUserPresentation(session);
        co_await std::move(refreshing);
    }
}

// The session comes by value because callers may pass the model's current one, which can be
// replaced while the snapshot is being read.
QCoro::Task<> SessionViewerViewModel::refreshLocalUserPresentation(core::LibrarySession session)
{
    QPointer<SessionViewerViewModel> self(this);
    const quint64 generation = m_loadGeneration;
    std::optional<core::SessionSpeakerPresentationSnapshot> snapshot;
    auto reading = failureOf([&] { return readCurrentSpeakerSnapshot(session.id); }, snapshot);
    std::exception_ptr failure = co_await std::move(reading);
    if (!self)
        co_return;
    if (failure) {
        if (isCurrentSession(generation, session.id))
            setActionErrorMessage(QStringLiteral("Failed to load session: ") + errorDescription(failure));
        co_return;
    }
    if (!snapshot || !isCurrentSession(generation, session.id))
        co_return;
    // No speaker is passed, unlike in a reassignment, since no single stored speaker was picked as
    // the target. The last argument is false here, whereas timeline edits pass true with their
    // changed exclusion ranges.
    publishSpeakerSnapshot(*snapshot, session, std::nullopt, false);
    postSessionDataChange(m_notificationCenter);
}

QCoro::Task<> SessionViewerViewModel::confirmLocalUserMerge()
{
    if (!m_pendingLocalUserMerge)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    // Copied before the question is closed, because closing it discards the member that the write
    // below depends on.
    const PendingLocalUserMerge merge = *m_pendingLocalUserMerge;
    cancelLocalUserMerge(); // closes the question; a second confirmation finds nothing
    if (!isCurrentSession(merge.generation, merge.sessionId))
        co_return;

    auto service = m_sessionService;
    auto merging = failureOf([&] {
        return service->mergeSpeakersIntoLocalUser(merge.sessionId, merge.speakerIds, merge.localUserId, merge.segmentIds);
    });
    std::exception_ptr failure = co_await std::move(merging);
    if (!self || !isCurrentSession(merge.generation, merge.sessionId))
        co_return;
    if (failure) {
        setActionErrorMessage(QStringLiteral("Failed to reassign speaker: ") + errorDescription(failure));
        co_return;
    }
    // Dereferencing the session relies on the isCurrentSession test just above, with no wait in
    // between.
    auto refreshing = refreshLocalUserPresentation(*m_session);
    co_await std::move(refreshing);
}

// ---- Picker ----

bool SessionViewerViewModel::openSpeakerPickerIfValid()
{
    // Only system-audio speech can be given to another speaker, so a selection of microphone
    // speech alone does not open the picker.
    if (selectedSystemAudioSegmentIds().isEmpty())
        return false;
    setShowSpeakerPicker(true);
    return true;
}

// Speakers already heard in this session come first, each group sorted by name. With Zoe heard and
// Bea and adam only known, the order is Zoe, adam, Bea.
QList<core::StoredSpeaker> SessionViewerViewModel::sortedSpeakersForPicker() const
{
    const QSet<QUuid> inSession = sessionSpeakerIds();
    QList<core::StoredSpeaker> heard;
    QList<core::StoredSpeaker> others;
    for (const auto &speaker : m_knownSpeakers)
        (inSession.contains(speaker.id) ? heard : others).append(speaker);
    // Case-insensitive in the user's locale; equal names keep the speaker memory's order.
    auto byName = [](const core::StoredSpeaker &a, const core::StoredSpeaker &b) {
        return QString::localeAwareCompare(a.name.toCaseFolded(), b.name.toCaseFolded()) < 0;
    };
    std::stable_sort(heard.begin(), heard.end(), byName);
    std::stable_sort(others.begin(), others.end(), byName);
    return heard + others;
}

// ---- New speakers ----

QCoro::Task<bool> SessionViewerViewModel::createNewSpeaker(QList<ViewerSegment> segments, QString name)
{
    QPointer<SessionViewerViewModel> self(this);
    // Captures the model directly, so after a wait it may be called only once self has been
    // tested.
    auto fail = [this](const QString &message) { setActionErrorMessage(message); };
    if (!m_session) {
        fail(tr("No session loaded", "Error when creating a speaker with no session"));
        co_return false;
    }
    const core::LibrarySession session = *m_session;
    const quint64 generation = m_loadGeneration;

    // This one list supplies both the audio for the profile and, later, the ids to move, so the
    // new speaker receives exactly the segments considered for its profile.
    QList<ViewerSegment> eligible;
    for (const auto &segment : std::as_const(segments)) {
        if (segment.isSystemAudio)
            eligible.append(segment);
    }
    if (eligible.isEmpty()) {
        fail(tr("No system-audio segments were selected.", "Error when new-speaker enrollment has no eligible segments"));
        co_return false;
    }

    // The segments' times are on the active timeline: cut them from the active samples. Without
    // loaded audio, read the stored recording and find each stretch around the exclusions.
    const QString unavailable =
        tr("Could not extract speaker embedding. Audio is not available.", "Error when enrollment PCM is empty");
    std::optional<core::AudioSegmentExtractor::CollectedSamples> collected;
    if (!m_pcmSamples.isEmpty()) {
        QList<core::AudioSegmentExtractor::SampleRange> ranges;
        for (const auto &segment : std::as_const(eligible))
            ranges.append({segment.relativeTime, segment.duration});
        collected = core::AudioSegmentExtractor::collectSamples(m_pcmSamples.samples(), ranges, kEnrollmentSampleRate);
    } else if (auto provider = m_audioProvider) {
        // Copied before the wait: a timeline edit may change the members meanwhile, but the
        // segments' times still refer to the timeline as it was at the call.
        const core::SessionExclusionRanges exclusions = m_sourceExclusionRanges;
        const double sourceDuration = m_sourceDuration;
        auto reading = readStoredAudio(provider, session.id);
        StoredAudioRead stored = co_await std::move(reading);
        if (!self)
            co_return false;
        if (stored.error) {
            log().warning(QStringLiteral("Stored audio for a new speaker could not be read: ") + errorDescription(stored.error));
            fail(tr("Could not extract speaker embedding."));
            co_return false;
        }
        const std::vector<float> samples = core::AudioSegmentExtractor::samplesFromPCM(stored.pcm);
        // The samples are a separate converted copy, so the raw bytes are released early instead
        // of holding a long recording in memory twice.
        stored.pcm.clear();
        if (samples.empty()) {
            fail(unavailable);
            co_return false;
        }
        // A recording longer than its record says still counts in full.
        const double duration = std::max(sourceDuration, double(samples.size()) / kEnrollmentSampleRate);
        QList<core::AudioSegmentExtractor::SampleRange> ranges;
        for (const auto &segment : std::as_const(eligible)) {
            // A segment that spans an exclusion comes back in pieces. With 10 to 20 s excluded, a
            // segment at 8 s lasting 4 s covers 8 to 10 and 20 to 22 in the recording. Ranges hold
            // a start and a length, so they become {8, 2} and {20, 2}.
            for (const auto &piece : core::ActiveTimeline::sourceIntervals(
                     segment.relativeTime, segment.relativeTime + segment.duration, exclusions, duration))
                ranges.append({piece.start, piece.end - piece.start});
        }
        collected = core::AudioSegmentExtractor::collectSamples(samples, ranges, kEnrollmentSampleRate);
    } else {
        fail(unavailable);
        co_return false;
    }
    if (!collected) {
        fail(tr("The selected audio is too short to create a speaker.", "Error when combined enrollment audio is under 1 second"));
        co_return false;
    }

    const double speechDuration = collected->duration;
    auto extracting = extractEmbedding(std::move(collected->samples));
    ExtractedEmbedding extracted = co_await std::move(extracting);
    if (!self)
        co_return false;
    // Covers a missing extractor, a failed model load and a refusal alike; of these, only a
    // SpeakerEmbeddingError can bring a reason.
    if (!extracted.embedding) {
        // The extractor's reason, when it gives one, tells the user what to select instead.
        const QString message = tr("Could not extract speaker embedding.", "Error when speaker embedding extraction fails");
        fail(extracted.refusal.isEmpty() ? message : message + QLatin1Char(' ') + extracted.refusal);
        co_return false;
    }
    std::optional<QList<float>> embedding = std::move(extracted.embedding);
    // Local copies, because the clean-up further down uses the memory service even when the model
    // no longer exists.
    auto memory = m_speakerMemoryService;
    auto extractor = m_embeddingExtractor;
    if (!memory || !extractor) {
        fail(tr("Speaker memory service not available", "Error when speaker memory is missing during enrollment"));
        co_return false;
    }
    auto failedToCreate = [&](const std::exception_ptr &error) {
        fail(tr("Failed to create speaker: %1", "Error when speaker enrollment throws").arg(errorDescription(error)));
    };

    // The profile is filed under the extractor that made it: only embeddings of one extractor
    // are ever compared.
    const QString modelIdentifier = extractor->modelIdentifier();
    std::optional<core::StoredSpeaker> created;
    // The embedding is moved out inside the lambda, so the lambda can do its work only once. The
    // new speaker is filled in on success, and its id may be read only after the failure test.
    auto enrolling = failureOf(
        [&] { return memory->enrollSpeaker(name, std::move(*embedding), modelIdentifier, speechDuration); }, created);
    std::exception_ptr failure = co_await std::move(enrolling);
    if (!self)
        co_return false;
    if (failure) {
        failedToCreate(failure);
        co_return false;
    }

    QList<int> ids;
    for (const auto &segment : std::as_const(eligible))
        ids.append(segment.id);
    auto service = m_sessionService;
    auto storing = failureOf([&] { return service->reassignSegmentSpeakers(session.id, ids, created->id); });
    failure = co_await std::move(storing);
    // Tested before self, unlike after the other waits: the new speaker must be removed even if
    // the viewer closed during the write. Until self is tested, this branch uses only locals.
    if (failure) {
        // Nothing was moved to the new speaker: remove it, so that Create can be tried again
        // without leaving a second speaker of the same name behind.
        try {
            auto removing = memory->removeSpeaker(created->id);
            co_await std::move(removing);
        } catch (...) {
            // A failed removal is only logged; the user is told about the original failure, which
            // is the one that stopped the creation.
            log().warning(QStringLiteral("A new speaker whose speech could not be moved to it was left in the speaker memory: ")
                          + errorDescription(std::current_exception()));
        }
        if (self)
            failedToCreate(failure);
        co_return false;
    }
    if (!self)
        co_return false;

    // Reloaded before publication so that the known speakers include the new one when the segments
    // start to show it.
    auto listing = loadKnownSpeakers();
    co_await std::move(listing);
    if (!self)
        co_return false;

    std::optional<core::SessionSpeakerPresentationSnapshot> snapshot;
    auto reading = failureOf([&] { return readCurrentSpeakerSnapshot(session.id); }, snapshot);
    failure = co_await std::move(reading);
    if (!self)
        co_return false;
    if (failure) {
        failedToCreate(failure);
        co_return false;
    }
    // Enrolment and move are both stored by now. If another session is on screen, the result is
    // false without a message and nothing is published.
    if (!snapshot || !isCurrentSession(generation, session.id))
        co_return false;

    const bool restoreMix = playbackMixNeedsRestoring();
    publishSpeakerSnapshot(*snapshot, session, created, false);
    auto restoring = restoreFullMixAfterSpeakerIdentityChange(restoreMix);
    co_await std::move(restoring);
    if (!self)
        co_return false;
    postSessionDataChange(m_notificationCenter);
    co_return true;
}

// Failures of loading or computing do not leave as exceptions: they become a result without an
// embedding, plus the reason if the extractor gave one.
QCoro::Task<SessionViewerViewModel::ExtractedEmbedding> SessionViewerViewModel::extractEmbedding(std::vector<float> samples)
{
    // A copy in this frame: the extractor works on its own threads and must outlive the model.
    auto extractor = m_embeddingExtractor;
    if (!extractor)
        co_return ExtractedEmbedding{};
    QString refusal;
    try {
        // The model is loaded on first need, so the first enrolment may wait longer than later
        // ones.
        if (!extractor->isModelLoaded()) {
            auto loading = extractor->loadModel(true);
            co_await std::move(loading);
        }
        auto computing = extractor->computeEmbedding(std::move(samples), kEnrollmentSampleRate);
        QList<float> embedding = co_await std::move(computing);
        co_return ExtractedEmbedding{std::move(embedding), {}};
    } catch (const SpeakerEmbeddingError &error) {
        log().info(QStringLiteral("No voice embedding for a new speaker: ") + error.localizedDescription() + QLatin1Char(' ')
                   + error.reason());
        refusal = error.reason();
    } catch (...) {
        log().info(QStringLiteral("No voice embedding for a new speaker: ") + errorDescription(std::current_exception()));
    }
    co_return ExtractedEmbedding{std::nullopt, refusal};
}

// Sets the flag that warns of a poor voice profile. No provider, an unknown format or uncompressed
// audio all count as not degraded.
QCoro::Task<> SessionViewerViewModel::refreshNewSpeakerEnrollmentQuality(QString sessionId, quint64 generation)
{
    auto provider = m_audioProvider;
    if (!provider) {
        setNewSpeakerEnrollmentIsDegraded(false);
        co_return;
    }
    const std::optional<core::AudioPayloadFormat> format = provider->payloadFormat(sessionId);
    if (!format || !core::isCompressed(*format)) {
        setNewSpeakerEnrollmentIsDegraded(false);
        co_return;
    }
    // A call made for a session that has since been replaced must not overwrite the flag of the
    // one now shown.
    if (!isCurrentSession(generation, sessionId))
        co_return;
    // The coarse speech encodings lose what a voice profile needs; the transparent one keeps it.
    setNewSpeakerEnrollmentIsDegraded(*format == core::AudioPayloadFormat::opusSpeech
                                      || *format == core::AudioPayloadFormat::opusNarrowband);
}

// ---- Playback mix after a change of speakers ----

QCoro::Task<> SessionViewerViewModel::restoreFullMixAfterSpeakerIdentityChange(bool ifNeeded)
{
    // The caller works out the condition before publishing the new speakers, because asking here
    // would come too late to see the old mix.
    if (!ifNeeded || !m_hasAudio)
        co_return;
    // An isolated speaker's stretches may belong to someone else now: every speaker plays
    // again, from where the listener was. The transport stays blocked, and the error can only
    // be retried, until the full mix is in the engine.
    setRequiresFullMixPublication(true);
    // Both optional arguments are left empty to request the full mix with no speaker isolated. The
    // flag above is raised before this wait, so the transport is already blocked while the load
    // runs.
    auto loading = loadPlaybackMix(m_pcmSamples, std::nullopt, std::nullopt, true);
    co_await std::move(loading);
}

} // namespace orvella
