#pragma once

#include "core/models/WhisperModel.h"
#include "core/transcription/SpeechRecognizer.h"

#include <QMutex>

namespace orvella::core {

// PocketSphinx over a catalog model's acoustic model, language model and dictionary. Every
// decoder loads its own copy of them (the library shares nothing between decoders).
class PocketSphinxRecognitionModel : public SpeechRecognitionModel
{
public:
    // Throws ModelLoadError when the model's files are missing or PocketSphinx refuses them.
    static std::shared_ptr<PocketSphinxRecognitionModel> load(const WhisperModel &model);

    std::unique_ptr<SpeechDecoder> makeDecoder(const SpeechDecodingOptions &options) override;
    qint64 decoderMemoryBytes() const override { return m_decoderMemoryBytes; }

    // Strips the decoder's markers from a recognised word: fillers and silences ("<s>",
    // "<sil>", "[NOISE]", "++...++") give an empty text, alternative pronunciations lose
    // their "(2)" suffix.
    static QString cleanWord(const QString &word);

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
