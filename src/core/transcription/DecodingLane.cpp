#include "core/transcription/DecodingLane.h"

#include "core/transcription/TranscriptionError.h"

#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>

namespace orvella::core {

namespace {

// Waiting segments the lane looks at when it decides what to decode together: far more than
// any window holds.
constexpr size_t kMaximumLaneJointCandidates = 64;

} // namespace

// A segment handed over, and what became of it. Touched on the lane's thread only, once it
// has left the waiting list.
struct DecodingLane::Job
{
    SpeechSegment segment;
    CancellationToken token;
    quint64 sequence = 0;
    std::chrono::steady_clock::time_point handedOver;
    bool finished = false;
    TranscriptEntry entry;
    std::exception_ptr failure;
};

DecodingLane::DecodingLane(DecoderFactory makeDecoder, std::chrono::milliseconds gatheringDelay)
    : m_makeDecoder(std::move(makeDecoder))
    , m_gatheringDelay(gatheringDelay)
{
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
}

DecodingLane::~DecodingLane()
{
    finishGathering();
    m_worker.waitForDone();
}

void DecodingLane::finishGathering()
{
    QMutexLocker lock(&m_pendingMutex);
    m_finishedGathering = m_lastSequence;
    m_handedOver.wakeAll();
}

void DecodingLane::gatherLocked()
{
    // With m_mutex and m_pendingMutex held and the decoder made.
    const double leastSeconds = m_decoder->leastDecodeSeconds();
    if (m_gatheringDelay <= std::chrono::milliseconds::zero() || leastSeconds <= 0)
        return;
    for (;;) {
        const Job *oldest = nullptr;
        std::vector<UtteranceTiming> timings;
        for (const auto &job : m_pending) {
            if (job->token.isCancelled())
                continue;
            if (!oldest)
                oldest = job.get();
            timings.push_back(UtteranceTiming::of(job->segment));
            if (timings.size() == kMaximumLaneJointCandidates)
                break;
        }
        if (!oldest || oldest->sequence <= m_finishedGathering)
            return;
        // A window filled, or enough audio for what a decode reads anyway: waiting gains nothing.
        if (m_decoder->jointDecodeCount(timings) < timings.size() || JointAudioLayout(timings).lengthSeconds() >= leastSeconds)
            return;
        const auto deadline = oldest->handedOver + m_gatheringDelay;
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        m_handedOver.wait(&m_pendingMutex, QDeadlineTimer(deadline));
    }
}

void DecodingLane::prepareLocked()
{
    if (!m_decoder) {
        m_decoder = m_makeDecoder();
        m_hasDecoder = true;
    }
}

void DecodingLane::prepare()
{
    QMutexLocker lock(&m_mutex);
    prepareLocked();
}

void DecodingLane::release()
{
    std::unique_ptr<SpeechDecoder> decoder;
    {
        QMutexLocker lock(&m_mutex);
        decoder = std::move(m_decoder);
        m_hasDecoder = false;
    }
}

TranscriptEntry DecodingLane::decode(const SpeechSegment &segment, const CancellationToken &token)
{
    token.checkCancellation();
    QMutexLocker lock(&m_mutex);
    prepareLocked();
    TranscriptEntry entry = m_decoder->decode(segment, token);
    entry.source = segment.source;
    return entry;
}

void DecodingLane::decodeOldest()
{
    // With m_mutex held and the decoder made.
    std::vector<std::shared_ptr<Job>> jobs;
    {
        QMutexLocker lock(&m_pendingMutex);
        gatherLocked();
        while (!m_pending.empty() && jobs.size() < kMaximumLaneJointCandidates) {
            std::shared_ptr<Job> job = std::move(m_pending.front());
            m_pending.pop_front();
            if (job->token.isCancelled()) {
                job->failure = std::make_exception_ptr(CancellationError());
                job->finished = true;
                continue;
            }
            jobs.push_back(std::move(job));
        }
        if (jobs.empty())
            return;
        std::vector<UtteranceTiming> timings;
        for (const auto &job : jobs)
            timings.push_back(UtteranceTiming::of(job->segment));
        const size_t count = std::clamp<size_t>(m_decoder->jointDecodeCount(timings), 1, jobs.size());
        // The ones left for later go back in front of anything handed over meanwhile.
        for (size_t i = jobs.size(); i > count; --i)
            m_pending.push_front(std::move(jobs[i - 1]));
        jobs.resize(count);
    }

    std::vector<SpeechSegment> segments;
    segments.reserve(jobs.size());
    for (const auto &job : jobs)
        segments.push_back(std::move(job->segment));
    // Segments decoded together run to the end of their shared decode, which no single one of
    // them may stop for the others.
    const CancellationToken token = jobs.size() == 1 ? jobs.front()->token : CancellationToken::none();
    try {
        std::vector<TranscriptEntry> entries = m_decoder->decodeTogether(segments, token);
        if (entries.size() != jobs.size())
            throw TranscriptionError(QStringLiteral("The transcription engine lost track of an utterance."));
        for (size_t i = 0; i < jobs.size(); ++i) {
            entries[i].source = segments[i].source;
            if (jobs[i]->token.isCancelled())
                jobs[i]->failure = std::make_exception_ptr(CancellationError());
            else
                jobs[i]->entry = std::move(entries[i]);
        }
    } catch (...) {
        for (const auto &job : jobs)
            job->failure = std::current_exception();
    }
    for (const auto &job : jobs)
        job->finished = true;
}

QCoro::Task<TranscriptEntry> DecodingLane::decodeAsync(SpeechSegment segment, CancellationToken token)
{
    using Outcome = std::pair<TranscriptEntry, std::exception_ptr>;
    auto job = std::make_shared<Job>();
    job->segment = std::move(segment);
    job->token = std::move(token);
    // The tasks run one at a time in the order they were queued, the same order as the waiting
    // list: when a job's task runs, every earlier job is settled, so its segment is either
    // settled too (decoded together with an earlier one) or the oldest waiting.
    auto work = [this, job]() -> Outcome {
        try {
            QMutexLocker lock(&m_mutex);
            if (!job->finished) {
                try {
                    prepareLocked();
                } catch (...) {
                    // Without a decoder this segment fails; the ones after it try again.
                    QMutexLocker pendingLock(&m_pendingMutex);
                    std::erase(m_pending, job);
                    throw;
                }
                while (!job->finished)
                    decodeOldest();
            }
            if (job->failure)
                return {TranscriptEntry{}, job->failure};
            return {std::move(job->entry), nullptr};
        } catch (...) {
            return {TranscriptEntry{}, std::current_exception()};
        }
    };
    QFuture<Outcome> future;
    {
        QMutexLocker lock(&m_pendingMutex);
        job->sequence = ++m_lastSequence;
        job->handedOver = std::chrono::steady_clock::now();
        m_pending.push_back(job);
        m_handedOver.wakeAll();
        future = QtConcurrent::run(&m_worker, std::move(work));
    }
    // Errors cross the thread as exception_ptr so their types survive (QFuture would wrap them).
    Outcome outcome = co_await future;
    if (outcome.second)
        std::rethrow_exception(outcome.second);
    co_return std::move(outcome.first);
}

} // namespace orvella::core
