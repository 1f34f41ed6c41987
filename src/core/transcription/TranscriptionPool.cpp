#include "core/transcription/TranscriptionPool.h"

#include <QFile>

#include "core/transcription/TranscriptionError.h"

#include <algorithm>
#include <chrono>

namespace orvella::core {

namespace {

// Audio each decoder may have waiting: two of Whisper's 30-second windows, so a decoder
// always finds a full window to take.
constexpr double kQueuedSecondsPerDecoder = 60.0;
// Waiting segments a decoder looks at when it decides what to decode together.
constexpr size_t kMaximumJointCandidates = 64;

} // namespace

TranscriptionPool::TranscriptionPool(std::shared_ptr<SpeechRecognitionModel> model, SpeechDecodingOptions options,
                                     int decoders, CancellationToken token, Delivery delivery)
    : m_model(std::move(model))
    , m_options(std::move(options))
    , m_token(std::move(token))
    , m_queueLimit(size_t(std::max(1, decoders)) * 2)
    , m_queueLimitSeconds(double(std::max(1, decoders)) * kQueuedSecondsPerDecoder)
    , m_delivery(std::move(delivery))
{
    for (int i = 0; i < std::max(1, decoders); ++i)
        m_threads.emplace_back([this] { work(); });
}

TranscriptionPool::~TranscriptionPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_changed.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

bool TranscriptionPool::queueIsFull() const
{
    return m_queue.size() >= m_queueLimit && m_queuedSeconds >= m_queueLimitSeconds;
}

size_t TranscriptionPool::jointCount(const SpeechDecoder &decoder, bool *windowIsFull) const
{
    std::vector<UtteranceTiming> timings;
    for (const Job &job : m_queue) {
        if (timings.size() == kMaximumJointCandidates)
            break;
        timings.push_back(UtteranceTiming::of(job.segment));
    }
    const size_t count = std::clamp<size_t>(decoder.jointDecodeCount(timings), 1, timings.size());
    if (windowIsFull) {
        // Full when the decoder would not take even an empty utterance right after the last
        // one waiting: nothing that comes later can join this decode.
        const UtteranceTiming &last = timings.back();
        timings.push_back({last.startSeconds + last.durationSeconds, 0.0});
        *windowIsFull = decoder.jointDecodeCount(timings) < timings.size();
    }
    return count;
}

void TranscriptionPool::work()
{
    // Made on this thread once more segments wait than the decoders made or being made can
    // take: a decoder may cost seconds of a core and as much memory again as the model, which
    // a few utterances (the end of an interrupted recording) do not repay, and a quit waits for
    // a decoder being made.
    std::unique_ptr<SpeechDecoder> decoder;
    for (;;) {
        std::vector<Job> jobs;
        std::exception_ptr failure;
        try {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || (decoder ? !m_queue.empty() : m_queue.size() > m_decodersStarted); });
            if (m_stopping)
                return;
            if (!decoder) {
                ++m_decodersStarted;
                lock.unlock();
                m_token.checkCancellation();
                decoder = m_model->makeDecoder(m_options);
                continue;
            }
            // Segments that can share a decode wait for one another: one decode of many costs
            // about one of few.
            bool windowIsFull = false;
            m_changed.wait(lock, [&] {
                if (m_stopping || m_queue.empty() || m_finishing || queueIsFull())
                    return true;
                jointCount(*decoder, &windowIsFull);
                return windowIsFull;
            });
            if (m_stopping)
                return;
            if (m_queue.empty())
                continue;
            const size_t count = jointCount(*decoder, nullptr);
            for (size_t i = 0; i < count; ++i) {
                m_queuedSeconds -= m_queue.front().segment.durationSeconds();
                jobs.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            if (m_queue.empty())
                m_queuedSeconds = 0; // no rounding left behind
        } catch (...) {
            failure = std::current_exception();
        }
        m_changed.notify_all(); // room in the queue

        std::vector<TranscriptEntry> entries;
        if (!failure) {
            try {
                m_token.checkCancellation();
                std::vector<SpeechSegment> segments;
                segments.reserve(jobs.size());
                for (Job &job : jobs)
                    segments.push_back(std::move(job.segment));
                entries = decoder->decodeTogether(segments, m_token);
                if (entries.size() != jobs.size())
                    throw TranscriptionError(QStringLiteral("The transcription engine lost track of an utterance."));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        {
            std::lock_guard lock(m_mutex);
            if (failure && !m_failure)
                m_failure = failure;
            if (failure) {
                m_stopping = true; // nothing more is worth decoding
                m_queue.clear();
                m_queuedSeconds = 0;
            } else {
                for (size_t i = 0; i < jobs.size(); ++i)
                    m_results[jobs[i].index] = std::move(entries[i]);
            }
            m_completed += jobs.size();
        }
        if (!failure)
            deliverReady();
        m_changed.notify_all();
    }
}

void TranscriptionPool::deliverReady()
{
    if (!m_delivery)
        return;
    std::lock_guard delivering(m_deliveryMutex);
    std::vector<TranscriptEntry> ready;
    {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return;
        for (; m_delivered < m_results.size() && m_results[m_delivered]; ++m_delivered)
            ready.push_back(*m_results[m_delivered]);
    }
    try {
        for (const TranscriptEntry &entry : ready)
            m_delivery(entry);
    } catch (...) {
        std::lock_guard lock(m_mutex);
        if (!m_failure)
            m_failure = std::current_exception();
        m_stopping = true;
        m_queue.clear();
        m_queuedSeconds = 0;
    }
}

void TranscriptionPool::waitUntil(std::unique_lock<std::mutex> &lock, const std::function<bool()> &condition)
{
    // The token has no callback: a waiting caller looks at it now and then.
    while (!condition()) {
        if (m_token.isCancelled())
            throw CancellationError();
        m_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void TranscriptionPool::throwIfFailed()
{
    if (m_failure)
        std::rethrow_exception(m_failure);
}

void TranscriptionPool::submit(SpeechSegment segment)
{
    {
        std::unique_lock lock(m_mutex);
        waitUntil(lock, [this] { return m_failure || m_stopping || !queueIsFull(); });
        throwIfFailed();
        m_token.checkCancellation();
        m_results.emplace_back();
        m_queuedSeconds += segment.durationSeconds();
        m_queue.push_back({m_submitted++, std::move(segment)});
    }
    m_changed.notify_all();
}

QList<TranscriptEntry> TranscriptionPool::finish()
{
    std::unique_lock lock(m_mutex);
    m_finishing = true; // nothing more comes: a decoder takes what waits
    m_changed.notify_all();
    struct Reset
    {
        bool &finishing;
        ~Reset() { finishing = false; }
    } reset{m_finishing};
    waitUntil(lock, [this] { return m_failure || m_completed == m_submitted; });
    throwIfFailed();
    m_token.checkCancellation();
    // The last decodes' own hand-over may still be on its way: every entry is handed over
    // before `finish` answers.
    lock.unlock();
    deliverReady();
    lock.lock();
    throwIfFailed();
    QList<TranscriptEntry> entries;
    entries.reserve(qsizetype(m_results.size()));
    for (auto &result : m_results)
        entries.append(std::move(*result));
    m_results.clear();
    m_submitted = m_completed = m_delivered = 0;
    return entries;
}

int TranscriptionPool::decoderCountFor(int cores, qint64 availableMemoryBytes, qint64 decoderMemoryBytes)
{
    int count = std::max(1, cores - 1);
    if (decoderMemoryBytes > 0 && availableMemoryBytes > 0)
        count = std::min<qint64>(count, std::max<qint64>(1, (availableMemoryBytes / 2) / decoderMemoryBytes));
    return std::max(1, count);
}

std::optional<qint64> TranscriptionPool::availableMemoryBytes()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file of the proc file system has no size: read it whole, not up to its "end".
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("MemAvailable:")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2)
                return parts.at(1).toLongLong() * 1024; // kB
        }
    }
    return std::nullopt;
}

} // namespace orvella::core
