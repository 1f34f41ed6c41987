/*
 * Answers model loads and embedding requests from scripted values, without any model. A test sets
 * a load failure or an answer function first, then reads back the counters and the arguments of
 * the latest call. One mutex covers all of that state, so calls may come from other threads than
 * the test's. Computing does not look at the loaded flag; only `isModelLoaded` reports it.
 */
#pragma once

#include "platform/SpeakerEmbeddingExtracting.h"

#include <QMutex>
#include <QMutexLocker>

#include <exception>
#include <functional>
#include <vector>

namespace orvella::test {

// An embedding extractor that answers what the test scripts: by default a fixed unit vector
// for any second or more of audio, the usual refusal below that. Records every call.
class FakeSpeakerEmbeddingExtractor final : public SpeakerEmbeddingExtracting
{
public:
    QString modelIdentifier() const override { return QStringLiteral("test-voice-features-v1"); }
    QString displayName() const override { return QStringLiteral("Test Voice Features"); }
    int dimension() const override { return 3; }

    bool isModelLoaded() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_loaded;
    }
    QCoro::Task<> loadModel(bool allowDownload) override
    {
        std::exception_ptr failure;
        {
            QMutexLocker lock(&m_mutex);
            ++m_loadCalls;
            m_lastAllowDownload = allowDownload;
            failure = m_loadFailure;
            if (!failure)
                m_loaded = true;
        }
        // Thrown outside the lock. The call is already counted, and a failed load leaves
        // `m_loaded` as it was.
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    QCoro::Task<QList<float>> computeEmbedding(std::vector<float> samples, int sampleRate) override
    {
        std::function<QList<float>(const std::vector<float> &)> answer;
        {
            QMutexLocker lock(&m_mutex);
            ++m_computeCalls;
            m_lastSampleCount = samples.size();
            m_lastSampleRate = sampleRate;
            answer = m_answer;
        }
        // Runs on the copy taken above, with the mutex free, so the answer may call this object's
        // own accessors without deadlocking.
        if (answer)
            co_return answer(samples);
        // One second is the least accepted: at 16000 Hz, 15999 samples throw and 16000 pass. The
        // rate is checked first because a negative one would turn huge as size_t.
        if (sampleRate <= 0 || samples.size() < size_t(sampleRate))
            throw SpeakerEmbeddingError();
        co_return QList<float>{1.0f, 0.0f, 0.0f};
    }

    // Scripting.
    void setLoaded(bool loaded)
    {
        QMutexLocker lock(&m_mutex);
        m_loaded = loaded;
    }
    // Stays in force for each later load; a null pointer lets loads succeed again.
    void failLoading(std::exception_ptr error)
    {
        QMutexLocker lock(&m_mutex);
        m_loadFailure = std::move(error);
    }
    // Replaces the default answer; it may throw.
    void answerWith(std::function<QList<float>(const std::vector<float> &)> answer)
    {
        QMutexLocker lock(&m_mutex);
        m_answer = std::move(answer);
    }

    int loadCalls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_loadCalls;
    }
    int computeCalls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_computeCalls;
    }
    bool lastAllowDownload() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lastAllowDownload;
    }
    size_t lastSampleCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lastSampleCount;
    }
    int lastSampleRate() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lastSampleRate;
    }

private:
    mutable QMutex m_mutex;
    bool m_loaded = true;
    std::exception_ptr m_loadFailure;
    std::function<QList<float>(const std::vector<float> &)> m_answer;
    int m_loadCalls = 0;
    int m_computeCalls = 0;
    bool m_lastAllowDownload = false;
    size_t m_lastSampleCount = 0;
    int m_lastSampleRate = 0;
};

} // namespace orvella::test
