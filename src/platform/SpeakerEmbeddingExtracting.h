#pragma once

#include "platform/OrvellaError.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <vector>

namespace orvella {

// The voice-embedding extractor as the viewer and the speaker analysis use it. The core's
// `SpeakerEmbeddingExtractor` implements it; tests use a double from tests/support.
//
// Thread-safe: every member may be called from any thread, and the asynchronous ones do their
// work off the calling thread. An embedding is a list of floats of `dimension()` entries,
// finite and of unit length; embeddings are only ever compared with embeddings of the same
// `modelIdentifier()`.
class SpeakerEmbeddingExtracting
{
public:
    virtual ~SpeakerEmbeddingExtracting() = default;

    // Stored with every voice profile and every detected speaker this extractor produced.
    virtual QString modelIdentifier() const = 0;
    virtual QString displayName() const = 0;
    virtual int dimension() const = 0;

    // Whether `computeEmbedding` can run without `loadModel` first.
    virtual bool isModelLoaded() const = 0;
    // Makes the extractor ready. `allowDownload` lets it fetch missing model files where it
    // has any. Throws OrvellaError when it cannot be made ready.
    virtual QCoro::Task<> loadModel(bool allowDownload) = 0;
    // The embedding of mono samples at `sampleRate` (callers pass 16000). Throws
    // SpeakerEmbeddingError when the audio holds too little usable speech (under a second,
    // silence, values that are not finite).
    virtual QCoro::Task<QList<float>> computeEmbedding(std::vector<float> samples, int sampleRate) = 0;
};

// The audio cannot give a voice embedding. `reason` says why in the user's words (what the
// audio lacks and what would do), or is empty when nothing more can be said.
class SpeakerEmbeddingError : public OrvellaError
{
public:
    SpeakerEmbeddingError()
        : OrvellaError(QCoreApplication::translate("SpeakerEmbeddingError", "Could not extract speaker embedding."))
    {
    }
    static SpeakerEmbeddingError because(QString reason)
    {
        SpeakerEmbeddingError error;
        error.m_reason = std::move(reason);
        return error;
    }
    using OrvellaError::OrvellaError;

    const QString &reason() const { return m_reason; }

private:
    QString m_reason;
};

} // namespace orvella
