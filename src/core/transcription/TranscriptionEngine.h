#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/library/TranscriptEntry.h"
#include "core/models/WhisperModel.h"
#include "core/transcription/SpeechRecognizer.h"
#include "core/transcription/TranscriptionError.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QFuture>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvella::core {

class TranscriptionPool;

struct TranscriptionEngineConfiguration
{
    WhisperModel model = WhisperModel::builtIn();
    // Speech language ("auto": detected) and, while it is detected, the languages expected.
    QString language = QStringLiteral("auto");
    QStringList expectedLanguages;
    // Processor threads transcription may use in all; none: one per core.
    std::optional<int> threads;
    // Limits a benchmark puts on the decoder (see SpeechDecodingOptions); none in use.
    std::optional<double> maximumTokensPerSecond;
    bool temperatureFallback = true;
    bool fullEncoderWindow = false;
    // How long an utterance handed to `transcribeAsync` may wait for the next ones of its
    // source, so that an engine that reads a least length of audio per decode (Whisper) decodes
    // them together (see DecodingLane). Speech comes in real time, so within this wait about as
    // much speech again can come; zero decodes each utterance as soon as it comes.
    std::chrono::milliseconds liveGatheringDelay = std::chrono::seconds(8);

    // The model and languages of a configuration's general section.
    static TranscriptionEngineConfiguration forConfiguration(const OrvellaConfiguration &configuration);
    // Same model and languages (what a configuration chooses): an engine made for one serves
    // the other, whatever its threads and limits.
    bool sameEngine(const TranscriptionEngineConfiguration &other) const;
};

// Offline speech recognition of speech segments with the engine the model is made for
// (PocketSphinx or Whisper). The model is loaded once (on first use, or ahead of time with
// `preloadModel`) and shared with every other engine of the process that loads the same
// model file. Each source has its own decoder on its own worker thread, so the microphone
// and the system audio are transcribed side by side; an import decodes its segments on a
// pool of decoders (`makePool`). The blocking calls are thread-safe. Each result is a final
// transcript entry of the segment's source, with its start, duration, text and word times in
// the source's time, whatever the engine.
class TranscriptionEngine
{
public:
    explicit TranscriptionEngine(TranscriptionEngineConfiguration configuration = {});
    ~TranscriptionEngine();
    TranscriptionEngine(const TranscriptionEngine &) = delete;
    TranscriptionEngine &operator=(const TranscriptionEngine &) = delete;

    const TranscriptionEngineConfiguration &configuration() const { return m_configuration; }
    // Whether the model is loaded (the sources' decoders may still be made at their first use).
    bool isModelLoaded() const;
    // Whether the decoder of this source is made.
    bool hasDecoder(AudioSource source) const;

    // Loads the model and the decoders of both sources if they are not loaded yet (a source
    // used before that gets its decoder at its first segment). Throws
    // ModelLoadError when the model is missing or its files cannot be loaded. Blocking.
    void loadModel();
    // `loadModel` on a worker thread.
    QCoro::Task<> preloadModel();
    // Loads only the model on a worker thread, ahead of a recording that may never come: each
    // source's decoder holds as much memory again as the model (a PocketSphinx decoder is the
    // whole model), so they are made when a recording names its sources (`prepareSources`)
    // or at a source's first segment. Throws as `loadModel`.
    QCoro::Task<> preloadModelOnly();
    // `preloadModelOnly` started without a task: the future gives the load's failure (none
    // when it loaded), so an owner can watch it with an object of its own.
    QFuture<std::exception_ptr> startLoadingModelOnly();
    // Makes the decoders of these sources on the engine's loading thread and returns at once,
    // so that their first segments find them ready; a segment that comes earlier waits for its
    // decoder. A failure is logged and met again by the source's first segment.
    void prepareSources(const QList<AudioSource> &sources);
    // Lets the sources' decoders go on the engine's loading thread, after any decode in
    // progress, and gives the memory back to the system; the model stays loaded. Returns at
    // once. For the end of a recording: the next one names its sources again
    // (`prepareSources`), and a segment that comes first makes its decoder again. A source
    // that a recording named after this call keeps its decoder.
    void releaseDecoders();
    // Blocks until the loads and decoder preparations started on the engine's loading thread
    // have finished. For an owner that goes away while a load may still hold the engine (the
    // task that awaits the load keeps it, and is never resumed once its owner is gone).
    void waitForLoading();

    // Decodes one segment with its source's decoder. Blocking; throws TranscriptionError, or
    // CancellationError when `token` is cancelled while the audio is decoded. An entry with
    // empty text means that no words were recognised.
    TranscriptEntry transcribe(const SpeechSegment &segment, CancellationToken token = {});
    // `transcribe` on the worker thread of the segment's source; it may wait up to the live
    // gathering delay for the source's next utterances and be decoded together with them.
    QCoro::Task<TranscriptEntry> transcribeAsync(SpeechSegment segment, CancellationToken token = {});
    // The utterances handed to `transcribeAsync` so far are decoded without waiting for more:
    // for the end of a recording, when nothing more is coming.
    void finishGathering();

    // A pool of decoders for one import, sized by the processor cores and the free memory.
    // Loads the model first (throws as `loadModel`). `delivery`: see TranscriptionPool.
    std::unique_ptr<TranscriptionPool> makePool(CancellationToken token, std::function<void(const TranscriptEntry &)> delivery = {});

    // Processor threads this engine may use in all.
    int threadBudget() const;

    // Strips PocketSphinx's markers from a recognised word (see cleanRecognizedWord).
    static QString cleanWord(const QString &word);

private:
    int laneThreads() const;

    struct Private;
    TranscriptionEngineConfiguration m_configuration;
    std::unique_ptr<Private> d;
};

} // namespace orvella::core
