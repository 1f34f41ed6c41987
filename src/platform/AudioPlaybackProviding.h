#pragma once

#include "core/compression/AudioPayloadFormat.h"
#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace orvella {

// Why a session's audio could not be handed out.
class AudioPlaybackError : public OrvellaError
{
public:
    enum class Kind {
        audioUnavailable,  // the session keeps no audio (or no such session)
        decryptionFailed,  // the stored audio does not open with the session's key
        libraryUnavailable, // the library or its key is not available now
        readFailed,        // the file could not be read or decoded
    };

    AudioPlaybackError(Kind kind, QString description, std::shared_ptr<const OrvellaError> underlying = {})
        : OrvellaError(std::move(description), std::move(underlying))
        , m_kind(kind)
    {
    }

    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// The stored audio of sessions, for playback and previews. Every read returns decrypted mono
// 32-bit float PCM at 16 kHz, native byte order, whatever the stored payload format. The
// operations block their thread: callers run the retrieval off the main thread. Thread-safe.
class AudioPlaybackProviding
{
public:
    using ProgressHandler = std::function<void(double)>; // 0...1, on the calling thread

    virtual ~AudioPlaybackProviding() = default;

    // Changes whenever the stored audio changes (written, compressed, removed); none when the
    // session keeps no audio.
    virtual std::optional<QString> audioRevision(const QString &sessionId) const = 0;
    virtual bool hasAudio(const QString &sessionId) const = 0;
    // How the audio is stored; none when there is none or it cannot be read now.
    virtual std::optional<core::AudioPayloadFormat> payloadFormat(const QString &sessionId) const = 0;
    // The whole session's audio. Audio of an interrupted recording is returned up to its last
    // complete part. Throws AudioPlaybackError, or CancellationError when `token` is cancelled.
    virtual QByteArray retrieveAudio(const QString &sessionId, const ProgressHandler &progress,
                                     const CancellationToken &token) const = 0;

    using BlockHandler = std::function<void(std::span<const float>)>;
    // The same audio handed to `consume` in blocks, in order, on the calling thread, for readers
    // that need not hold hours of audio at once. Throws as retrieveAudio. This form retrieves the
    // audio whole and hands it on; a provider that can read its store in parts does so instead.
    virtual void readAudioBlocks(const QString &sessionId, const BlockHandler &consume, const ProgressHandler &progress,
                                 const CancellationToken &token) const
    {
        const QByteArray pcm = retrieveAudio(sessionId, progress, token);
        constexpr size_t blockSamples = 16000 * 10;
        std::vector<float> block;
        const size_t count = size_t(pcm.size()) / sizeof(float);
        for (size_t at = 0; at < count; at += blockSamples) {
            token.checkCancellation();
            block.resize(std::min(blockSamples, count - at));
            std::memcpy(block.data(), pcm.constData() + at * sizeof(float), block.size() * sizeof(float));
            consume(block);
        }
    }
};

} // namespace orvella
