#include "core/transcription/TranscriptionPool.h"

#include <QFile>

#include <algorithm>
#include <chrono>

namespace orvella::core {

TranscriptionPool::TranscriptionPool(std::shared_ptr<SpeechRecognitionModel> model, SpeechDecodingOptions options,
                                     int decoders, CancellationToken token)
    : m_model(std::move(model))
    , m_options(std::move(options))
    , m_token(std::move(token))
    , m_queueLimit(size_t(std::max(1, decoders)) * 2)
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

void TranscriptionPool::work()
{
    std::unique_ptr<SpeechDecoder> decoder; // made on this thread when its first segment comes
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        m_changed.notify_all(); // room in the queue
        std::optional<TranscriptEntry> entry;
        std::exception_ptr failure;
        try {
            m_token.checkCancellation();
            if (!decoder)
                decoder = m_model->makeDecoder(m_options);
            entry = decoder->decode(job.segment, m_token);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            if (failure && !m_failure)
                m_failure = failure;
            if (failure) {
                m_stopping = true; // nothing more is worth decoding
                m_queue.clear();
            } else {
                m_results[job.index] = std::move(entry);
            }
            ++m_completed;
        }
        m_changed.notify_all();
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
        waitUntil(lock, [this] { return m_failure || m_stopping || m_queue.size() < m_queueLimit; });
        throwIfFailed();
        m_token.checkCancellation();
        m_results.emplace_back();
        m_queue.push_back({m_submitted++, std::move(segment)});
    }
    m_changed.notify_all();
}

QList<TranscriptEntry> TranscriptionPool::finish()
{
    std::unique_lock lock(m_mutex);
    waitUntil(lock, [this] { return m_failure || m_completed == m_submitted; });
    throwIfFailed();
    m_token.checkCancellation();
    QList<TranscriptEntry> entries;
    entries.reserve(qsizetype(m_results.size()));
    for (auto &result : m_results)
        entries.append(std::move(*result));
    m_results.clear();
    m_submitted = m_completed = 0;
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
