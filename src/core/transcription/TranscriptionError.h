#pragma once

#include "platform/OrvellaError.h"

namespace orvella::core {

// A failure of transcription or of its model: the model could not be loaded, a download
// could not be verified, the engine refused the audio.
class TranscriptionError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// A model whose files are there but cannot be loaded. The reason tells the cases apart, so
// that the place where the model is chosen can say what is wrong with it.
class ModelLoadError : public TranscriptionError
{
public:
    enum class Reason {
        missing,        // the model's files are not there
        empty,          // the model file holds nothing
        truncated,      // the file ends before its data does (an interrupted copy)
        notAModelFile,  // the file is something else (wrong magic or an impossible header)
        unreadable,     // the file cannot be read
        rejected,       // the engine refused a file that looked sound
    };

    ModelLoadError(Reason reason, QString modelIdentifier, QString message)
        : TranscriptionError(std::move(message))
        , m_reason(reason)
        , m_modelIdentifier(std::move(modelIdentifier))
    {
    }

    Reason reason() const { return m_reason; }
    const QString &modelIdentifier() const { return m_modelIdentifier; }

private:
    Reason m_reason;
    QString m_modelIdentifier;
};

} // namespace orvella::core
