#pragma once

#include "platform/AudioPlaybackProviding.h"

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <atomic>

namespace orvella::test {

// Session audio held in memory (mono float PCM at 16 kHz) for any session identifier. A read
// can be held until released or until its token is cancelled, to act out a slow disk. Reads run
// on worker threads.
class MemoryAudioPlaybackProvider : public AudioPlaybackProviding
{
public:
    explicit MemoryAudioPlaybackProvider(QByteArray pcm)
        : m_pcm(std::move(pcm))
    {
    }

    std::optional<QString> audioRevision(const QString &) const override { return QStringLiteral("1"); }
    bool hasAudio(const QString &) const override { return true; }
    std::optional<core::AudioPayloadFormat> payloadFormat(const QString &) const override { return std::nullopt; }
    QByteArray retrieveAudio(const QString &sessionId, const ProgressHandler &, const CancellationToken &token) const override
    {
        {
            QMutexLocker locker(&m_mutex);
            lastSessionId = sessionId;
            ++m_waiting;
            m_changed.wakeAll();
            while (hold && (ignoreCancellation || !token.isCancelled()))
                m_changed.wait(&m_mutex, 10);
            --m_waiting;
            ++reads;
        }
        if (!ignoreCancellation)
            token.checkCancellation();
        if (fail)
            throw AudioPlaybackError(AudioPlaybackError::Kind::readFailed, QStringLiteral("The disk is gone."));
        return m_pcm;
    }

    void release()
    {
        QMutexLocker locker(&m_mutex);
        hold = false;
        m_changed.wakeAll();
    }
    // Waits (blocking) until a read is held, for at most `timeoutMs`.
    bool waitUntilHeld(int timeoutMs = 30000) const
    {
        QMutexLocker locker(&m_mutex);
        while (m_waiting == 0) {
            if (!m_changed.wait(&m_mutex, timeoutMs))
                return false;
        }
        return true;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> fail{false};
    // Reads on to the end even when cancelled, as a read that cannot be interrupted would.
    std::atomic<bool> ignoreCancellation{false};
    mutable std::atomic<int> reads{0};
    mutable QString lastSessionId;

private:
    QByteArray m_pcm;
    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    mutable int m_waiting = 0;
};

} // namespace orvella::test
