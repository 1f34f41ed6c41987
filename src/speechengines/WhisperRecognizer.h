#pragma once

#include "core/transcription/SpeechEngineModule.h"
#include "core/transcription/WhisperFileInspector.h"

struct whisper_context;

namespace orvella::core {

// Whisper over whisper.cpp: one context holds a model's weights, and every decoder is a
// state of its own on that context, so decoders share the weights and run side by side.
class WhisperRecognitionModel : public SpeechRecognitionModel, public std::enable_shared_from_this<WhisperRecognitionModel>
{
public:
    // Checks the file's structure first, then loads it. Throws ModelLoadError (empty,
    // truncated, not a Whisper model, or refused by the engine).
    static std::shared_ptr<WhisperRecognitionModel> loadFile(const QString &path, const QString &modelIdentifier,
                                                             const QString &modelName);
    ~WhisperRecognitionModel() override;

    std::unique_ptr<SpeechDecoder> makeDecoder(const SpeechDecodingOptions &options) override;
    qint64 decoderMemoryBytes() const override;

    const WhisperModelDimensions &dimensions() const { return m_dimensions; }
    whisper_context *context() const { return m_context; }

private:
    WhisperRecognitionModel() = default;
    whisper_context *m_context = nullptr;
    WhisperModelDimensions m_dimensions;
    QString m_identifier;
};

} // namespace orvella::core
