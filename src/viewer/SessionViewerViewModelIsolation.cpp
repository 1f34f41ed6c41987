// Speaker isolation: playback of one timeline speaker alone. Each switch builds a mix of the
// active samples off the main thread and hands it to the engine; the timeline keeps its length,
// so the playhead stays where it was. An isolated mix is the only extra full-length buffer: the
// full mix is the active samples themselves, so restoring every speaker releases it.
#include "viewer/SessionViewerViewModel.h"
#include "viewer/TaskFailure.h"
#include "platform/IsCancellation.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvella {

namespace {

// Turns interval seconds into sample indices, so 1.5 s is index 24000. The samples handed to
// preparePlaybackMix must be at this rate, or the audible ranges shift against the sound.
constexpr double kMixSampleRate = 16000;
// Samples copied between two cancellation checks, about one second of audio at 16000 per second.
constexpr qsizetype kMixChunk = 16384;

// The materializer used when none has been set. Its parameters are taken by value because the
// coroutine frame must own them across the suspension, and the worker gets its own copies or moved
// values, so it never reads the model.
QCoro::Task<core::AudioPlaybackEngine::PreparedAudio> buildMixInBackground(core::SampleBuffer samples,
                                                                           std::optional<QList<core::TimeInterval>> ranges,
                                                                           CancellationToken token)
{
    // Carries the exception out by hand. Left to QFuture, an exception not derived from QException
    // would arrive wrapped in another type, and the caller has to tell a cancellation from a real
    // failure.
    struct Outcome
    {
        core::AudioPlaybackEngine::PreparedAudio audio;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([samples = std::move(samples), ranges = std::move(ranges), token] {
        Outcome outcome;
        try {
            outcome.audio = SessionViewerViewModel::preparePlaybackMix(samples, ranges, token);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(outcome.audio);
}

} // namespace

// Returns a buffer as long as the input that is silent outside the ranges. Overlapping ranges are
// harmless, since the same samples are copied to the same place twice; an unusable rate gives
// silence throughout.
core::SampleBuffer SessionViewerViewModel::isolatedSamples(const core::SampleBuffer &samples,
                                                           const QList<core::TimeInterval> &audibleRanges, double sampleRate,
                                                           const CancellationToken &token)
{
    const qsizetype count = samples.size();
    QByteArray bytes(count * qsizetype(sizeof(float)), '\0');
    // The negated comparison also catches NaN, which a plain "sampleRate <= 0" would let through.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate))
        return core::SampleBuffer::fromPcm(std::move(bytes));
    auto *target = reinterpret_cast<float *>(bytes.data());
    const double total = double(count);
    for (const auto &range : audibleRanges) {
        if (range.start == range.end || !std::isfinite(range.start) || !std::isfinite(range.end))
            continue;
        const double lowerPosition = sampleRate * range.start;
        // Rounding both bounds up keeps sample i when start <= i / rate < end. At 16000, 0.00003 s
        // to 0.00016 s gives positions 0.48 and 2.56, so first is 1, end is 3, and samples 1 and 2
        // are copied. Clamping comes before the cast because converting an out-of-range double to
        // an integer is undefined.
        const qsizetype first = lowerPosition <= 0 ? 0 : qsizetype(std::ceil(std::min(lowerPosition, total)));
        // The lower clamp to first turns a reversed range into an empty one, and the upper clamp
        // keeps the copy inside the buffer.
        const qsizetype end = qsizetype(std::ceil(std::min(std::max(sampleRate * range.end, double(first)), total)));
        // A run of 40000 samples is copied as 16384, 16384 and 7232.
        for (qsizetype chunk = first; chunk < end; chunk += kMixChunk) {
            token.checkCancellation();
            const qsizetype length = std::min(kMixChunk, end - chunk);
            std::memcpy(target + chunk, samples.data() + chunk, size_t(length) * sizeof(float));
        }
    }
    return core::SampleBuffer::fromPcm(std::move(bytes));
}

// No ranges means the full mix, whereas an empty list means silence: the two must not be swapped.
core::AudioPlaybackEngine::PreparedAudio
SessionViewerViewModel::preparePlaybackMix(const core::SampleBuffer &samples,
                                           const std::optional<QList<core::TimeInterval>> &audibleRanges,
                                           const CancellationToken &token)
{
    const core::SampleBuffer mix = audibleRanges ? isolatedSamples(samples, *audibleRanges, kMixSampleRate, token) : samples;
    // The full mix passes no other check here, and an isolated one may have been cancelled after
    // its last chunk.
    token.checkCancellation();
    return core::AudioPlaybackEngine::prepareAudio(mix);
}

// Takes effect at the next load, since a running one works from its own copy. An empty function
// brings back buildMixInBackground.
void SessionViewerViewModel::setPlaybackMixMaterializer(PlaybackMixMaterializer materializer)
{
    m_playbackMixMaterializer = std::move(materializer);
}

QCoro::Task<> SessionViewerViewModel::toggleSpeakerIsolation()
{
    // While a speaker is isolated, toggling restores everyone, even if another speaker has been
    // selected since.
    if (m_isolatedTimelineSpeaker) {
        auto restoring = restoreAllSpeakers();
        co_await std::move(restoring);
        co_return;
    }
    if (!m_hasAudio || !m_selectedTimelineSpeaker)
        co_return;
    const core::SpeakerTimelineIdentity speaker = *m_selectedTimelineSpeaker;
    // This reference and the iterator into it are used only before the first co_await; after a
    // suspension the timeline may have been rebuilt.
    const QList<core::SpeakerTimelineLane> &lanes = m_speakerTimelineBase.lanes();
    const auto lane = std::find_if(lanes.begin(), lanes.end(),
                                   [&](const core::SpeakerTimelineLane &candidate) { return candidate.identity == speaker; });
    if (lane == lanes.end() || lane->intervals.isEmpty())
        co_return;
    QList<core::TimeInterval> ranges;
    ranges.reserve(lane->intervals.size());
    for (const auto &interval : lane->intervals)
        ranges.append({interval.start, interval.end});
    auto loading = loadPlaybackMix(m_pcmSamples, std::move(ranges), speaker, false);
    co_await std::move(loading);
}

// With audio loaded, the isolated speaker is cleared only once the full mix is in the engine, so a
// failed restore still shows who is being heard.
QCoro::Task<> SessionViewerViewModel::restoreAllSpeakers()
{
    if (!m_hasAudio) {
        setIsolatedTimelineSpeaker(std::nullopt);
        co_return;
    }
    auto loading = loadPlaybackMix(m_pcmSamples, std::nullopt, std::nullopt, false);
    co_await std::move(loading);
}

QCoro::Task<> SessionViewerViewModel::retryPlaybackMixTransition()
{
    if (!m_failedPlaybackMixRequest || !m_hasAudio)
        co_return;
    // The record holds ranges but no samples, so a retry cuts from the samples active now. It
    // stays in place until a load succeeds.
    const PlaybackMixRequest request = *m_failedPlaybackMixRequest;
    auto loading = loadPlaybackMix(m_pcmSamples, request.ranges, request.isolatedSpeaker, request.requiresSuccessfulPublication);
    co_await std::move(loading);
}

void SessionViewerViewModel::dismissPlaybackMixError()
{
    // While the full mix must still be published, the error and its retry stay; a successful
    // request marked requiresSuccessfulPublication lifts this.
    if (m_requiresFullMixPublication)
        return;
    setPlaybackMixError(std::nullopt);
    setFailedPlaybackMixRequest(std::nullopt);
}

// The newest call wins: it cancels the previous build and takes a new generation, and an older
// call that resumes later finds its number outdated and publishes nothing. Build and engine
// failures end up in the error state instead of being thrown to the caller.
QCoro::Task<> SessionViewerViewModel::loadPlaybackMix(core::SampleBuffer samples,
                                                      std::optional<QList<core::TimeInterval>> ranges,
                                                      std::optional<core::SpeakerTimelineIdentity> isolatedSpeaker,
                                                      bool requiresSuccessfulPublication)
{
    QPointer<SessionViewerViewModel> self(this);
    if (m_isolationMaterialization)
        m_isolationMaterialization->task.cancel();
    setIsolationGeneration(m_isolationGeneration + 1);
    const quint64 isolation = m_isolationGeneration;
    const quint64 generation = m_loadGeneration;
    // Position and play state must be read before pause(), or a playing session would not resume.
    const double resumeTime = m_playbackEngine->currentTime();
    const bool wasPlaying = m_playbackEngine->isPlaying();
    // Taken before ranges is moved into the build, because both publication and a later retry need
    // it.
    const PlaybackMixRequest request{ranges, isolatedSpeaker, requiresSuccessfulPublication};

    m_playbackEngine->pause();
    setIsPlaybackMixTransitioning(true);
    setPlaybackMixError(std::nullopt);

    TaskHandle work;
    setIsolationMaterialization(GenerationTask{isolation, work});
    // A copy in this frame: the materializer's own state must outlive the model while it runs.
    const PlaybackMixMaterializer materializer = m_playbackMixMaterializer ? m_playbackMixMaterializer
                                                                           : PlaybackMixMaterializer(buildMixInBackground);
    core::AudioPlaybackEngine::PreparedAudio mix;
    // The lambda may capture locals by reference because this frame stays alive until the awaited
    // build has finished.
    auto building = failureOf([&] { return materializer(std::move(samples), std::move(ranges), work.token()); }, mix);
    std::exception_ptr failure = co_await std::move(building);
    // The model can be destroyed during the suspension, so no member may be touched above this
    // check.
    if (!self)
        co_return;

    const bool current = isolation == m_isolationGeneration && generation == m_loadGeneration && m_hasAudio;
    if (!failure && current) {
        try {
            // The isolated speaker is set after the engine calls, so it changes only when the new
            // mix has been accepted. An exception from the engine joins the build failures below.
            m_playbackEngine->loadPreparedAudio(mix);
            m_playbackEngine->seek(resumeTime);
            if (wasPlaying)
                m_playbackEngine->play();
            setIsolatedTimelineSpeaker(request.isolatedSpeaker);
            setFailedPlaybackMixRequest(std::nullopt);
            if (request.requiresSuccessfulPublication)
                setRequiresFullMixPublication(false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    mix = {}; // the engine holds what it plays
    // A cancelled or superseded build is no error to the user, so it leaves no message and no
    // retry.
    if (failure && current && !isCancellation(failure)) {
        m_playbackEngine->pause();
        setFailedPlaybackMixRequest(request);
        setPlaybackMixError(tr("Couldn’t update speaker playback. Try again.",
                               "Safe error shown when a speaker playback mix cannot be prepared"));
    }
    // Only the owner of the current entry ends the transition. If call 4 resumes after call 5 has
    // started, the stored generation is 5, and the flag stays up until call 5 finishes.
    if (m_isolationMaterialization && m_isolationMaterialization->generation == isolation) {
        setIsolationMaterialization(std::nullopt);
        setIsPlaybackMixTransitioning(false);
    }
}

} // namespace orvella
