#pragma once

#include "core/library/KeyProviding.h"
#include "platform/AudioPlaybackProviding.h"

#include <QCoroTask>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace orvella::core {

class SessionIndex;

// Reads sessions' retained audio (`audio.enc`) straight from the library: the session's data
// key is unwrapped with the master key, the encrypted stream is opened and a compressed
// payload is decoded back to 16 kHz float PCM. Recorded and imported sessions are stored alike,
// so this one provider serves both. The session index arrives when the library opens.
class ImportedAudioPlaybackProvider : public AudioPlaybackProviding
{
public:
    // `sessionsDirectory` none: the folder next to the index.
    ImportedAudioPlaybackProvider(std::shared_ptr<const SessionKeyProviding> keyProvider,
                                  std::shared_ptr<SessionIndex> sessionIndex = {},
                                  std::optional<QString> sessionsDirectory = std::nullopt);

    void updateSessionIndex(std::shared_ptr<SessionIndex> sessionIndex);

    std::optional<QString> audioRevision(const QString &sessionId) const override;
    bool hasAudio(const QString &sessionId) const override;
    std::optional<AudioPayloadFormat> payloadFormat(const QString &sessionId) const override;
    QByteArray retrieveAudio(const QString &sessionId, const ProgressHandler &progress,
                             const CancellationToken &token) const override;
    // Raw audio is decrypted and handed on chunk by chunk; a compressed payload is decrypted
    // and decoded as it is read.
    void readAudioBlocks(const QString &sessionId, const BlockHandler &consume, const ProgressHandler &progress,
                         const CancellationToken &token) const override;

    // Runs `retrieveAudio` on a worker thread; `progress` is called on the main thread while
    // `context` exists.
    static QCoro::Task<QByteArray> retrieveInBackground(std::shared_ptr<const AudioPlaybackProviding> provider,
                                                        QString sessionId, QPointer<QObject> context,
                                                        std::function<void(double)> progress, CancellationToken token);

private:
    std::optional<QString> audioFile(const QString &sessionId) const;
    QByteArray dataKey(const QString &sessionId) const;

    std::shared_ptr<const SessionKeyProviding> m_keyProvider;
    std::optional<QString> m_sessionsDirectory;
    mutable QMutex m_mutex;
    std::shared_ptr<SessionIndex> m_sessionIndex;
};

} // namespace orvella::core
