#include "core/transcription/DecodingLane.h"

#include "core/library/SealedSpoolFile.h"
#include "core/transcription/JointDecoding.h"
#include "core/transcription/TranscriptionError.h"
#include "platform/Logger.h"

#include <QStandardPaths>
#include <QScopeGuard>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace orvella::core {

namespace {

// Waiting segments the lane looks at when it decides what to decode together: far more than
// any window holds.
constexpr size_t kMaximumLaneJointCandidates = 64;

const Logger &laneLog()
{
    static const Logger log{QStringLiteral("Transcription")};
    return log;
}

} // namespace

// Waiting utterances' audio, in the order they come, in a sealed spool file of no name (see
// SealedSpoolFile) that is emptied whenever no utterance waits in it. Thread-safe.
class DecodingLane::Spool
{
public:
    using Place = SealedSpoolFile::Place;

    // Throws TranscriptionError when the file cannot be made.
    explicit Spool(const QString &directory)
        : m_file(made(directory))
    {
    }

    // Throws TranscriptionError when the file cannot take it.
    Place write(std::span<const float> samples)
    {
        try {
            return m_file->write(QByteArray::fromRawData(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size_bytes())));
        } catch (const SpoolFileError &error) {
            throw TranscriptionError(error.localizedDescription());
        }
    }

    // The audio written at `place`, which no longer waits here. Throws TranscriptionError.
    std::vector<float> take(Place place)
    {
        QByteArray plain;
        try {
            plain = m_file->take(place);
        } catch (const SpoolFileError &error) {
            throw TranscriptionError(error.localizedDescription());
        }
        std::vector<float> samples(size_t(plain.size()) / sizeof(float));
        std::memcpy(samples.data(), plain.constData(), samples.size() * sizeof(float));
        return samples;
    }

    // The utterance at a place no longer waits (cancelled).
    void forget() { m_file->forget(); }

private:
    static std::unique_ptr<SealedSpoolFile> made(const QString &directory)
    {
        try {
            return std::make_unique<SealedSpoolFile>(directory, QStringLiteral("waiting audio"));
        } catch (const SpoolFileError &error) {
            throw TranscriptionError(error.localizedDescription());
        }
    }

    std::unique_ptr<SealedSpoolFile> m_file;
};

// A segment handed over, and what became of it. Touched on the lane's thread only, once it
// has left the waiting list.
struct DecodingLane::Job
{
    SpeechSegment segment;
    UtteranceTiming timing; // of the segment as it came (its audio may be in the spool)
    std::optional<Spool::Place> spooled;
    CancellationToken token;
    quint64 sequence = 0;
    std::chrono::steady_clock::time_point handedOver;
    bool finished = false;
    TranscriptEntry entry;
    std::exception_ptr failure;
};

DecodingLane::DecodingLane(DecoderFactory makeDecoder, std::chrono::milliseconds gatheringDelay)
    : DecodingLane(std::move(makeDecoder), gatheringDelay, WaitingAudio{})
{
}

DecodingLane::DecodingLane(DecoderFactory makeDecoder, std::chrono::milliseconds gatheringDelay, WaitingAudio waitingAudio)
    : m_makeDecoder(std::move(makeDecoder))
    , m_waitingAudio(std::move(waitingAudio))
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

qint64 DecodingLane::waitingSamplesInMemoryLocked() const
{
    qint64 samples = 0;
    for (const auto &job : m_pending)
        samples += qint64(job->segment.samples.capacity()); // what the memory holds
    return samples;
}

qint64 DecodingLane::waitingSamplesInMemory() const
{
    QMutexLocker lock(&m_pendingMutex);
    return waitingSamplesInMemoryLocked();
}

size_t DecodingLane::spooledUtterances() const
{
    QMutexLocker lock(&m_pendingMutex);
    return size_t(std::count_if(m_pending.begin(), m_pending.end(), [](const auto &job) { return job->spooled.has_value(); }));
}

void DecodingLane::spoolLocked(Job &job)
{
    // With m_pendingMutex held, before the job joins the waiting list.
    if (m_spoolUnavailable)
        return;
    try {
        if (!m_spool) {
            QString directory = m_waitingAudio.spoolDirectory;
            if (directory.isEmpty())
                directory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
            m_spool = std::make_unique<Spool>(directory);
        }
        job.spooled = m_spool->write(job.segment.samples);
        // Assigning {} would keep the capacity: the memory has to go.
        std::vector<float>().swap(job.segment.samples);
    } catch (const TranscriptionError &error) {
        // Kept in memory, as before there was a spool.
        laneLog().warning(error.localizedDescription());
        if (!m_spool)
            m_spoolUnavailable = true;
    }
}

void DecodingLane::forgetSpooledLocked(Job &job)
{
    if (job.spooled) {
        job.spooled.reset();
        m_spool->forget();
    }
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
            timings.push_back(job->timing);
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

void DecodingLane::release(quint64 endedRecording)
{
    std::unique_ptr<SpeechDecoder> decoder;
    {
        // Under the lock: a later recording's decodes take it too, and come after its claim.
        QMutexLocker lock(&m_mutex);
        if (m_claims > endedRecording)
            return;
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
                forgetSpooledLocked(*job);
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
            timings.push_back(job->timing);
        const size_t count = std::clamp<size_t>(m_decoder->jointDecodeCount(timings), 1, jobs.size());
        // The ones left for later go back in front of anything handed over meanwhile.
        for (size_t i = jobs.size(); i > count; --i)
            m_pending.push_front(std::move(jobs[i - 1]));
        jobs.resize(count);
    }

    // Audio set aside comes back now, outside the waiting list's lock: handing over goes on.
    std::erase_if(jobs, [this](const std::shared_ptr<Job> &job) {
        if (!job->spooled)
            return false;
        const Spool::Place place = *std::exchange(job->spooled, std::nullopt);
        try {
            job->segment.samples = m_spool->take(place);
            return false;
        } catch (...) {
            job->failure = std::current_exception();
            job->finished = true;
            return true;
        }
    });
    if (jobs.empty())
        return;

    std::vector<SpeechSegment> segments;
    segments.reserve(jobs.size());
    for (const auto &job : jobs)
        segments.push_back(std::move(job->segment));
    // Segments decoded together run to the end of their shared decode, which no single one of
    // them may stop for the others; once all of them are cancelled (a recording's end that does
    // not wait), it stops. A token has no callback: a watcher looks at theirs while it runs.
    TaskHandle shared;
    std::mutex watchMutex;
    std::condition_variable decodeEnded;
    bool ended = false;
    std::thread watcher;
    if (jobs.size() > 1) {
        std::vector<CancellationToken> tokens;
        for (const auto &job : jobs)
            tokens.push_back(job->token);
        watcher = std::thread([&, tokens = std::move(tokens)] {
            std::unique_lock lock(watchMutex);
            while (!decodeEnded.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended; })) {
                if (std::all_of(tokens.begin(), tokens.end(), [](const CancellationToken &t) { return t.isCancelled(); })) {
                    shared.cancel();
                    return;
                }
            }
        });
    }
    const auto stopWatching = qScopeGuard([&] {
        if (!watcher.joinable())
            return;
        {
            std::lock_guard lock(watchMutex);
            ended = true;
        }
        decodeEnded.notify_all();
        watcher.join();
    });
    const CancellationToken token = jobs.size() == 1 ? jobs.front()->token : shared.token();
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
                    if (std::erase(m_pending, job) > 0)
                        forgetSpooledLocked(*job);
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
        job->timing = UtteranceTiming::of(job->segment);
        // Sealing and writing a few seconds of audio takes well under a millisecond.
        const qint64 samples = qint64(job->segment.samples.size());
        if (samples > 0 && waitingSamplesInMemoryLocked() + samples > m_waitingAudio.samplesInMemory)
            spoolLocked(*job);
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
