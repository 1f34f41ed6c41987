// The session's audio: retrieval off the main thread, preparation for the active timeline,
// publication to the engine, the rebuild after the exclusions changed, and clearing.
#include "viewer/SessionViewerViewModel.h"
#include "viewer/TaskFailure.h"

#include "core/timeline/ActiveTimeline.h"
#include "platform/Logger.h"

#include <QPointer>

#include <algorithm>
#include <cstring>

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("SessionViewer")};
    return logger;
}

constexpr int kSampleRate = core::ActiveTimeline::kSampleRate;
constexpr qsizetype kCopyChunk = 16384;

using core::ActiveTimeline::sampleIndex;

} // namespace

QCoro::Task<> SessionViewerViewModel::requestAudio()
{
    // A read under way takes a place given meanwhile when it publishes.
    if (m_audioState.isLoading())
        co_return;
    std::optional<PlaybackResumeState> resumeState;
    if (m_pendingResumeTime)
        resumeState = PlaybackResumeState{*m_pendingResumeTime, false, std::nullopt};
    // The read holds the clock from here on.
    setPendingResumeTime(std::nullopt);
    auto retrieving = retrieveAndPublishAudio(2, resumeState);
    co_await std::move(retrieving);
}

void SessionViewerViewModel::resumePlaybackAt(double seconds)
{
    if (m_audioState.isReady() && m_hasAudio) {
        m_playbackEngine->seek(seconds);
        return;
    }
    setPendingResumeTime(seconds);
}

double SessionViewerViewModel::playbackClockTime() const
{
    // A place given while the audio is read is newer than the one the read holds.
    if (m_pendingResumeTime)
        return *m_pendingResumeTime;
    return m_heldClockTime.value_or(m_playbackEngine->currentTime());
}

void SessionViewerViewModel::setPendingResumeTime(std::optional<double> time)
{
    if (time == m_pendingResumeTime)
        return;
    m_pendingResumeTime = time;
    emit playbackClockTimeChanged();
}

void SessionViewerViewModel::setHeldClockTime(std::optional<double> time)
{
    if (time == m_heldClockTime)
        return;
    m_heldClockTime = time;
    emit playbackClockTimeChanged();
}

bool SessionViewerViewModel::isAudioExpired() const
{
    return m_session && m_session->audioExpiresAt && m_session->audioExpiresAt->isValid()
           && *m_session->audioExpiresAt <= m_now();
}

QCoro::Task<> SessionViewerViewModel::retrieveAndPublishAudio(int retriesRemaining,
                                                             std::optional<PlaybackResumeState> resumeState)
{
    if (!m_session)
        co_return;
    QPointer<SessionViewerViewModel> self(this);
    const QString sessionId = m_session->id;
    const auto provider = m_audioProvider;
    const std::optional<QString> revision = provider ? provider->audioRevision(sessionId) : std::nullopt;
    if (m_audioState.isReady() && revision == m_loadedAudioRevision)
        co_return; // the loaded audio is current
    if (m_audioState.isLoading())
        co_return; // a fetch is under way
    const quint64 generation = m_loadGeneration;
    if (isAudioExpired()) {
        // Expired audio must not stay playable either.
        clearLoadedAudio();
        setAudioState(AudioState::expired());
        co_return;
    }
    if (!provider || !provider->hasAudio(sessionId)) {
        setAudioState(AudioState::unavailable());
        co_return;
    }
    if (!resumeState && m_audioState.isReady())
        resumeState = PlaybackResumeState{m_playbackEngine->currentTime(), m_playbackEngine->isPlaying(), m_isolatedTimelineSpeaker};
    clearLoadedAudio();
    // The clock stays where the listener was while the audio is read again.
    if (resumeState)
        setHeldClockTime(resumeState->time);
    setAudioState(AudioState::loading(0));

    // Fetch.
    // Reports are posted from the reading thread and can be delivered after the audio was
    // published or failed: only a load still under way takes them.
    auto onProgress = [this, generation, sessionId](double progress) {
        if (isCurrentSession(generation, sessionId) && m_audioState.isLoading())
            setAudioState(AudioState::loading(progress > 0 ? std::min(progress, 1.0) : 0.0));
    };
    QByteArray pcm;
    auto fetching = failureOf(
        [&] { return m_audioRetrievalCoordinator.retrieveAudio(provider, sessionId, this, onProgress); }, pcm);
    std::exception_ptr failure = co_await std::move(fetching);
    if (!self)
        co_return;
    if (failure) {
        applyAudioFailure(failure, generation, sessionId);
        co_return;
    }
    if (!isCurrentSession(generation, sessionId))
        co_return;
    if (isAudioExpired()) {
        clearLoadedAudio();
        setAudioState(AudioState::expired());
        co_return;
    }

    // Preparation, off the main thread.
    TaskHandle preparation;
    setAudioMaterialization(GenerationTask{generation, preparation});
    // A copy in this frame: a materializer's own state must outlive the model while it runs.
    const AudioMaterializer materializer = m_audioMaterializer;
    MaterializedAudio audio;
    auto preparing = failureOf(
        [&] { return materializer(std::move(pcm), m_sourceExclusionRanges, preparation.token()); }, audio);
    failure = co_await std::move(preparing);
    if (!self)
        co_return;
    if (m_audioMaterialization && m_audioMaterialization->generation == generation)
        setAudioMaterialization(std::nullopt);
    if (failure) {
        applyAudioFailure(failure, generation, sessionId);
        co_return;
    }
    if (!isCurrentSession(generation, sessionId))
        co_return;
    if (isAudioExpired()) {
        clearLoadedAudio();
        setAudioState(AudioState::expired());
        co_return;
    }
    if (provider->audioRevision(sessionId) != revision) {
        // The stored audio changed while it was read: what came back may be either version.
        clearLoadedAudio();
        setAudioState(AudioState::notRequested());
        if (retriesRemaining > 0) {
            auto retrying = retrieveAndPublishAudio(retriesRemaining - 1, resumeState);
            co_await std::move(retrying);
        }
        co_return;
    }

    // Publication.
    setLoadedAudioRevision(revision);
    setSourcePCMSamples(audio.sourceSamples);
    setPcmSamples(audio.activeSamples);
    setTimelineEnvelope(audio.timelineEnvelope);
    setSourceDuration(audio.sourceSamples.duration(kSampleRate));
    try {
        m_playbackEngine->loadPreparedAudio(audio.preparedWAV);
    } catch (...) {
        applyAudioFailure(std::current_exception(), generation, sessionId);
        co_return;
    }
    audio = {}; // the model and the engine hold the samples now
    setHasAudio(!m_pcmSamples.isEmpty());
    setAudioState(AudioState::ready());
    updateTimelineEligibility(m_loadedEntries);

    // Back to where the listener was; a place given while the audio was read is the latest.
    if (m_pendingResumeTime) {
        if (resumeState)
            resumeState->time = *m_pendingResumeTime;
        else
            resumeState = PlaybackResumeState{*m_pendingResumeTime, false, std::nullopt};
        setPendingResumeTime(std::nullopt);
    }
    if (resumeState) {
        if (!isCurrentSession(generation, sessionId))
            co_return;
        m_playbackEngine->seek(resumeState->time);
        setHeldClockTime(std::nullopt);
        if (resumeState->isolatedSpeaker) {
            // The isolated speaker's mix is rebuilt on the new audio (silent when their lane is
            // gone); the transport stays blocked until it has been published.
            QList<core::TimeInterval> ranges;
            for (const auto &lane : m_speakerTimelineBase.lanes()) {
                if (lane.identity != *resumeState->isolatedSpeaker)
                    continue;
                for (const auto &interval : lane.intervals)
                    ranges.append({interval.start, interval.end});
                break;
            }
            setRequiresFullMixPublication(true);
            auto mixing = loadPlaybackMix(m_pcmSamples, std::move(ranges), resumeState->isolatedSpeaker, true);
            co_await std::move(mixing);
            // The engine was stopped while the audio was read, so the mix cannot tell that it
            // was playing: the saved state says so.
            if (!self || !isCurrentSession(generation, sessionId))
                co_return;
        }
        if (resumeState->wasPlaying && canControlPlaybackTransport())
            m_playbackEngine->play();
    }
    auto grading = refreshNewSpeakerEnrollmentQuality(sessionId, generation);
    co_await std::move(grading);
}

void SessionViewerViewModel::applyAudioFailure(std::exception_ptr error, quint64 generation, const QString &sessionId)
{
    if (!isCurrentSession(generation, sessionId))
        return;
    clearLoadedAudio();
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        setAudioState(AudioState::cancelled());
    } catch (const AudioPlaybackError &failure) {
        switch (failure.kind()) {
        case AudioPlaybackError::Kind::audioUnavailable:
            setAudioState(AudioState::unavailable());
            break;
        case AudioPlaybackError::Kind::decryptionFailed:
            log().warning(QStringLiteral("Session audio could not be decrypted"));
            setAudioState(AudioState::decryptionFailed());
            break;
        default:
            log().warning(QStringLiteral("Session audio could not be loaded: ") + failure.fullDescription());
            setAudioState(AudioState::failed());
            break;
        }
    } catch (...) {
        log().warning(QStringLiteral("Session audio could not be loaded: ") + errorDescription(std::current_exception()));
        setAudioState(AudioState::failed());
    }
}

SessionViewerViewModel::MaterializedAudio SessionViewerViewModel::materializeAudio(QByteArray pcmData,
                                                                                 const core::SessionExclusionRanges &exclusions,
                                                                                 const CancellationToken &token)
{
    token.checkCancellation();
    MaterializedAudio audio;
    // The decrypted bytes become the recording's samples as they are.
    audio.sourceSamples = core::SampleBuffer::fromPcm(std::move(pcmData));
    const core::SampleBuffer &source = audio.sourceSamples;
    const qsizetype count = source.size();
    if (exclusions.isEmpty()) {
        audio.activeSamples = source; // shared, not copied
    } else {
        // The kept stretches, as sample ranges; a range that begins before the cursor keeps
        // nothing.
        QList<std::pair<qsizetype, qsizetype>> kept;
        double cursor = 0;
        for (const auto &range : exclusions) {
            const qsizetype begin = sampleIndex(cursor, kSampleRate, count);
            kept.append({begin, std::max(begin, sampleIndex(range.start, kSampleRate, count))});
            cursor = range.end;
        }
        kept.append({sampleIndex(cursor, kSampleRate, count), count});
        qsizetype total = 0;
        for (const auto &[begin, end] : kept)
            total += end - begin;
        QByteArray bytes;
        bytes.reserve(total * qsizetype(sizeof(float)));
        for (const auto &[begin, end] : kept) {
            token.checkCancellation();
            appendSamples(source, begin, end, bytes, token);
        }
        audio.activeSamples = core::SampleBuffer::fromPcm(std::move(bytes));
    }
    token.checkCancellation();
    audio.preparedWAV = core::AudioPlaybackEngine::prepareAudio(audio.activeSamples);
    audio.timelineEnvelope = core::SpeakerTimelineEnvelope(audio.activeSamples, kSampleRate, token);
    return audio;
}

void SessionViewerViewModel::appendSamples(const core::SampleBuffer &source, qsizetype begin, qsizetype end,
                                           QByteArray &target, const CancellationToken &token)
{
    begin = std::clamp<qsizetype>(begin, 0, source.size());
    end = std::clamp<qsizetype>(end, begin, source.size());
    for (qsizetype chunk = begin; chunk < end; chunk += kCopyChunk) {
        token.checkCancellation();
        const qsizetype length = std::min(kCopyChunk, end - chunk);
        target.append(reinterpret_cast<const char *>(source.data() + chunk), length * qsizetype(sizeof(float)));
    }
}

void SessionViewerViewModel::appendSourceSamples(double from, double to, double sampleRate, QByteArray &target) const
{
    const qsizetype count = m_sourcePCMSamples.size();
    const qsizetype lower = sampleIndex(from, sampleRate, count);
    const qsizetype upper = std::max(lower, sampleIndex(to, sampleRate, count));
    appendSamples(m_sourcePCMSamples, lower, upper, target, CancellationToken::none());
}

QCoro::Task<std::optional<SessionViewerViewModel::PreparedActiveAudio>>
SessionViewerViewModel::prepareActiveAudio(core::SessionExclusionRanges ranges)
{
    QPointer<SessionViewerViewModel> self(this);
    cancelActiveAudioPreparation();
    TaskHandle preparation;
    m_activeAudioPreparation = preparation;
    // The builder works on shared copies; the model itself is only touched here, on its thread.
    const core::SampleBuffer source = m_sourcePCMSamples;
    const AudioMaterializer materializer = m_audioMaterializer;
    std::optional<MaterializedAudio> audio;
    try {
        auto preparing = materializer(source.pcm(), ranges, preparation.token());
        audio = co_await std::move(preparing);
    } catch (...) {
        // Cancelled, or failed: a publication that still wants the audio builds it itself and
        // reports a failure there.
    }
    // A cancelled build is never used, even when its worker finished anyway.
    if (!self || preparation.isCancelled() || !audio)
        co_return std::nullopt;
    m_activeAudioPreparation.reset();
    co_return PreparedActiveAudio{source, std::move(ranges), std::move(*audio)};
}

void SessionViewerViewModel::cancelActiveAudioPreparation()
{
    if (m_activeAudioPreparation) {
        m_activeAudioPreparation->cancel();
        m_activeAudioPreparation.reset();
    }
}

void SessionViewerViewModel::rebuildActiveAudio()
{
    std::optional<PreparedActiveAudio> prepared = std::exchange(m_preparedActiveAudio, std::nullopt);
    if (m_sourcePCMSamples.isEmpty())
        return;
    cancelIsolationWork();
    setIsolatedTimelineSpeaker(std::nullopt);

    core::SampleBuffer active;
    const qsizetype count = m_sourcePCMSamples.size();
    const bool preparedFits = prepared && prepared->source.data() == m_sourcePCMSamples.data()
                              && prepared->source.size() == count && prepared->ranges == m_sourceExclusionRanges
                              && sampleIndex(m_sourceDuration, kSampleRate, count) == count;
    if (preparedFits) {
        // Built off the main thread for exactly this recording and these ranges.
        setPcmSamples(prepared->audio.activeSamples);
        setTimelineEnvelope(std::move(prepared->audio.timelineEnvelope));
        m_playbackEngine->loadPreparedAudio(prepared->audio.preparedWAV);
        setHasAudio(!m_pcmSamples.isEmpty());
        return;
    }
    if (m_sourceExclusionRanges.isEmpty() && sampleIndex(m_sourceDuration, kSampleRate, count) == count) {
        active = m_sourcePCMSamples; // nothing cut out: share the recording
    } else {
        QByteArray bytes;
        bytes.reserve(count * qsizetype(sizeof(float)));
        double cursor = 0;
        for (const auto &range : std::as_const(m_sourceExclusionRanges)) {
            appendSourceSamples(cursor, range.start, kSampleRate, bytes);
            cursor = range.end;
        }
        appendSourceSamples(cursor, m_sourceDuration, kSampleRate, bytes);
        bytes.squeeze();
        active = core::SampleBuffer::fromPcm(std::move(bytes));
    }
    setPcmSamples(active);
    setTimelineEnvelope(core::SpeakerTimelineEnvelope(active, kSampleRate));
    m_playbackEngine->loadAudio(active);
    // No active samples (the exclusions cover the recording) means nothing to play.
    setHasAudio(!active.isEmpty());
}

void SessionViewerViewModel::cancelIsolationWork()
{
    if (m_isolationMaterialization) {
        m_isolationMaterialization->task.cancel();
        setIsolationMaterialization(std::nullopt);
    }
    setIsolationGeneration(m_isolationGeneration + 1);
    setIsPlaybackMixTransitioning(false);
    setPlaybackMixError(std::nullopt);
    setFailedPlaybackMixRequest(std::nullopt);
    setRequiresFullMixPublication(false);
}

void SessionViewerViewModel::clearLoadedAudio()
{
    setLoadedAudioRevision(std::nullopt);
    setHeldClockTime(std::nullopt);
    cancelActiveAudioPreparation();
    if (m_audioMaterialization) {
        m_audioMaterialization->task.cancel();
        setAudioMaterialization(std::nullopt);
    }
    cancelIsolationWork();
    m_playbackEngine->stop();
    // The engine lets go of the recording too, so a fetch that follows never holds two.
    m_playbackEngine->loadAudio(core::SampleBuffer());
    setPcmSamples({});
    setSourcePCMSamples({});
    setTimelineEnvelope(core::SpeakerTimelineEnvelope());
    setNewSpeakerEnrollmentIsDegraded(false);
    setHasAudio(false);
    setIsolatedTimelineSpeaker(std::nullopt);
    clearMaterializedSnippets();
}

} // namespace orvella
