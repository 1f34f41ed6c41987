#pragma once

#include "core/transcription/SpeechEngineModule.h"

#include <QMutex>

namespace orvella::core {

// PocketSphinx over a catalog model's acoustic model, language model and dictionary. Every
// decoder loads its own copy of them (the library shares nothing between decoders).
class PocketSphinxRecognitionModel : public SpeechRecognitionModel
{
public:
    // Throws ModelLoadError when the model's files are missing or PocketSphinx refuses them.
    static std::shared_ptr<PocketSphinxRecognitionModel> load(const SpeechModelFiles &model);

    std::unique_ptr<SpeechDecoder> makeDecoder(const SpeechDecodingOptions &options) override;
    qint64 decoderMemoryBytes() const override { return m_decoderMemoryBytes; }

private:
    PocketSphinxRecognitionModel() = default;
    std::unique_ptr<SpeechDecoder> newDecoder();

    QMutex m_mutex;
    std::unique_ptr<SpeechDecoder> m_spare; // the decoder made while loading, handed out first
    QString m_identifier;
    QString m_displayName;
    WhisperModel::EngineFiles m_files;
    qint64 m_decoderMemoryBytes = 0;
};

} // namespace orvella::core
