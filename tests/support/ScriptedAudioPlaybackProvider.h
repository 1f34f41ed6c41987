#pragma once

#include "platform/AudioPlaybackProviding.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

namespace orvella::test {

// Audio provider for viewer tests: forwards to a real provider (the library's stored audio) and
// can be scripted around it: hold a retrieval until released (or until its token is cancelled),
// fail it, or change the reported revision after each retrieval, as a compression finishing
// meanwhile would. Thread-safe: retrievals run on worker threads.
class ScriptedAudioPlaybackProvider : public AudioPlaybackProviding
{
public:
    explicit ScriptedAudioPlaybackProvider(std::shared_ptr<const AudioPlaybackProviding> inner)
        : m_inner(std::move(inner))
    {
    }

    std::optional<QString> audioRevision(const QString &sessionId) const override
    {
        const auto revision = m_inner->audioRevision(sessionId);
        const int bumps = revisionBumps.load();
        if (!revision || bumps == 0)
            return revision;
        return *revision + QStringLiteral("+%1").arg(bumps);
    }
    bool hasAudio(const QString &sessionId) const override { return m_inner->hasAudio(sessionId); }
    std::optional<core::AudioPayloadFormat> payloadFormat(const QString &sessionId) const override
    {
        return m_inner->payloadFormat(sessionId);
    }

    QByteArray retrieveAudio(const QString &sessionId, const ProgressHandler &progress,
                             const CancellationToken &token) const override
    {
        ++retrievals;
        {
            QMutexLocker locker(&m_mutex);
            ++m_waiting;
            m_changed.wakeAll();
            while (hold && !token.isCancelled())
                m_changed.wait(&m_mutex, 10);
            --m_waiting;
        }
        if (token.isCancelled())
            ++cancelledRetrievals;
        token.checkCancellation();
        if (failWith)
            failWith();
        QByteArray pcm = m_inner->retrieveAudio(sessionId, progress, token);
        if (bumpRevisionOnEachRetrieval)
            ++revisionBumps;
        return pcm;
    }

    // Lets held retrievals go on.
    void release()
    {
        QMutexLocker locker(&m_mutex);
        hold = false;
        m_changed.wakeAll();
    }
    // Blocks the calling thread until a retrieval waits at the hold (or `timeoutMs` passed).
    bool waitUntilHeld(int timeoutMs = 5000) const
    {
        QMutexLocker locker(&m_mutex);
        if (m_waiting > 0)
            return true;
        m_changed.wait(&m_mutex, timeoutMs);
        return m_waiting > 0;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> bumpRevisionOnEachRetrieval{false};
    mutable std::atomic<int> revisionBumps{0};
    mutable std::atomic<int> retrievals{0};
    mutable std::atomic<int> cancelledRetrievals{0};
    // Throws instead of reading, when set (set it before the retrieval starts).
    std::function<void()> failWith;

private:
    std::shared_ptr<const AudioPlaybackProviding> m_inner;
    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    mutable int m_waiting = 0;
};

} // namespace orvella::test
