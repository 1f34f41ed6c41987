#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/library/TranscriptEntry.h"
#include "core/models/WhisperModel.h"
#include "core/transcription/TranscriptionError.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>

#include <memory>

namespace orvella::core {

struct TranscriptionEngineConfiguration
{
    WhisperModel model = WhisperModel::builtIn();
};

// Offline speech recognition of speech segments with PocketSphinx. The model is loaded once
// (on first use, or ahead of time with `preloadModel`) and segments are decoded one at a
// time on the engine's own worker thread; the blocking calls are thread-safe and serialised.
// Each result is a final transcript entry of the segment's source, with its start, duration,
// text and word times in the source's time.
class TranscriptionEngine
{
public:
    explicit TranscriptionEngine(TranscriptionEngineConfiguration configuration = {});
    ~TranscriptionEngine();
    TranscriptionEngine(const TranscriptionEngine &) = delete;
    TranscriptionEngine &operator=(const TranscriptionEngine &) = delete;

    const TranscriptionEngineConfiguration &configuration() const { return m_configuration; }
    bool isModelLoaded() const;

    // Loads the model if it is not loaded yet. Throws TranscriptionError when the model is
    // not available or cannot be loaded. Blocking.
    void loadModel();
    // `loadModel` on the worker thread.
    QCoro::Task<> preloadModel();

    // Decodes one segment. Blocking; throws TranscriptionError, or CancellationError when
    // `token` is cancelled between blocks of audio. An entry with empty text means that no
    // words were recognised.
    TranscriptEntry transcribe(const SpeechSegment &segment, CancellationToken token = {});
    // `transcribe` on the worker thread.
    QCoro::Task<TranscriptEntry> transcribeAsync(SpeechSegment segment, CancellationToken token = {});

    // Strips the decoder's markers from a recognised word: fillers and silences ("<s>",
    // "<sil>", "[NOISE]", "++...++") give an empty text, alternative pronunciations lose
    // their "(2)" suffix.
    static QString cleanWord(const QString &word);

private:
    struct Decoder;
    TranscriptionEngineConfiguration m_configuration;
    std::unique_ptr<Decoder> d;
};

} // namespace orvella::core
