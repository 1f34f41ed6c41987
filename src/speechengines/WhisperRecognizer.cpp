#include "speechengines/WhisperRecognizer.h"

#include "core/transcription/DecodingThreads.h"
#include "core/transcription/RecognizedText.h"
#include "core/transcription/TranscriptionError.h"
#include "speechengines/EngineLog.h"

#include <QFile>
#include <QLoggingCategory>

#include <omp.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace orvella::core {

namespace {

// Each decode's team and what it went through, for the benchmarks: off unless its debug
// messages are asked for ("orvella.whisper.threads.debug=true").
Q_LOGGING_CATEGORY(decodeThreadsLog, "orvella.whisper.threads", QtInfoMsg)

// whisper.cpp prints its progress to standard error; only its warnings and errors are kept,
// in our log.
void routeEngineLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(
            [](ggml_log_level level, const char *text, void *) {
                if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR)
                    return;
                const QString line = QString::fromUtf8(text).trimmed();
                if (!line.isEmpty())
                    logEngineWarning(QStringLiteral("whisper.cpp: %1").arg(line));
            },
            nullptr);
    });
}

void logDecode(int threads, const DecodeConditions &decode)
{
    using std::chrono::duration;
    const double ran = duration<double, std::milli>(decode.threadAtEnd.running - decode.threadAtStart.running).count();
    const double waited = duration<double, std::milli>(decode.threadAtEnd.waiting - decode.threadAtStart.waiting).count();
    double idleProcessors = -1;
    if (decode.idleAtStart && decode.idleAtEnd && decode.idleAtEnd->at > decode.idleAtStart->at)
        idleProcessors = double((decode.idleAtEnd->idle - decode.idleAtStart->idle).count())
                         / double((decode.idleAtEnd->at - decode.idleAtStart->at).count());
    qCDebug(decodeThreadsLog, "decode threads=%d ran_ms=%.0f waited_ms=%.0f idle_processors=%.2f", threads, ran, waited,
            idleProcessors);
}

constexpr int kMinimumSamples = kCaptureSampleRate / 10; // Whisper ignores audio under 100 ms

struct TokenCap
{
    int maximumTokens = 0;
    whisper_token endOfText = 0;
    int vocabularySize = 0;
};

// Once a window holds its share of tokens, only the end of the text may follow.
void capTokens(whisper_context *, whisper_state *, const whisper_token_data *, int tokenCount, float *logits,
               void *userData)
{
    const auto *cap = static_cast<const TokenCap *>(userData);
    if (tokenCount < cap->maximumTokens)
        return;
    for (int i = 0; i < cap->vocabularySize; ++i) {
        if (i != cap->endOfText)
            logits[i] = -INFINITY;
    }
}

// Whisper reads its audio in windows of this length at most. Utterances that fit one window
// are decoded together: the decoder's work per run and the encoder's least input (below) are
// paid once for all of them.
constexpr double kWindowSeconds = 30.0;

// The encoder reads a whole window, padded with silence, by default: a 4-second utterance
// would cost as much as 30 seconds of speech. It is given the frames of the audio instead, with
// a margin after the speech and never fewer than a third of a window, because Whisper was
// trained on whole windows and grows unreliable on much shorter ones. Audio longer than a
// window is decoded window by window at the full size.
constexpr double kEncoderMarginSeconds = 2.0;
constexpr double kEncoderMinimumSeconds = 10.0;
constexpr int kSamplesPerEncoderFrame = 320; // 160-sample mel hops, halved by the encoder's stride

int encoderContextFor(size_t samples, int windowContext)
{
    const double seconds = double(samples) / kCaptureSampleRate;
    if (seconds >= kWindowSeconds)
        return 0; // the model's own window
    const double covered = std::max(kEncoderMinimumSeconds, seconds + kEncoderMarginSeconds);
    const int frames = int(std::ceil(covered * kCaptureSampleRate / kSamplesPerEncoderFrame));
    return frames >= windowContext ? 0 : frames;
}

class WhisperDecoder : public SpeechDecoder
{
public:
    WhisperDecoder(std::shared_ptr<WhisperRecognitionModel> model, whisper_state *state, SpeechDecodingOptions options)
        : m_model(std::move(model))
        , m_state(state)
        , m_options(std::move(options))
        , m_threads(m_options.threads)
    {
    }
    ~WhisperDecoder() override { whisper_free_state(m_state); }

    TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &token) override
    {
        return decodeTogether(std::span<const SpeechSegment>(&segment, 1), token).front();
    }

    size_t jointDecodeCount(std::span<const UtteranceTiming> utterances) const override
    {
        return JointAudioLayout::fittingCount(utterances, kWindowSeconds);
    }

    double leastDecodeSeconds() const override
    {
        return m_options.fullEncoderWindow ? kWindowSeconds : kEncoderMinimumSeconds - kEncoderMarginSeconds;
    }

    // Utterances that fit one window together are decoded as one stretch of audio and their
    // words given back to each by time; one too long for a window is decoded alone.
    std::vector<TranscriptEntry> decodeTogether(std::span<const SpeechSegment> segments, const CancellationToken &token) override
    {
        token.checkCancellation();
        std::vector<TranscriptEntry> entries;
        entries.reserve(segments.size());
        std::vector<SpeechSegment> audible; // copies are cheap beside a decode, and keep the layout simple
        std::vector<size_t> audibleIndex;
        for (size_t i = 0; i < segments.size(); ++i) {
            TranscriptEntry entry;
            entry.source = segments[i].source;
            entry.phase = TranscriptEntryPhase::final;
            entry.start = segments[i].startSeconds;
            entry.duration = segments[i].durationSeconds();
            entries.push_back(std::move(entry));
            if (segments[i].samples.size() >= size_t(kMinimumSamples)) {
                audible.push_back(segments[i]);
                audibleIndex.push_back(i);
            }
        }
        std::vector<UtteranceTiming> timings;
        for (const SpeechSegment &segment : audible)
            timings.push_back(UtteranceTiming::of(segment));
        for (size_t first = 0; first < audible.size();) {
            const size_t count = JointAudioLayout::fittingCount(std::span(timings).subspan(first), kWindowSeconds);
            const std::span<const SpeechSegment> window = std::span<const SpeechSegment>(audible).subspan(first, count);
            const JointAudioLayout layout(window);
            const std::vector<QList<TranscriptWord>> words = decodeJoint(layout, layout.join(window), token);
            for (size_t i = 0; i < count; ++i) {
                TranscriptEntry &entry = entries[audibleIndex[first + i]];
                entry.words = words[i];
                QStringList texts;
                for (const TranscriptWord &word : entry.words)
                    texts << word.text;
                entry.text = texts.join(QLatin1Char(' '));
            }
            first += count;
        }
        return entries;
    }

private:
    // One run of whisper.cpp over the joint audio of `layout`; the words of each utterance.
    std::vector<QList<TranscriptWord>> decodeJoint(const JointAudioLayout &layout, const std::vector<float> &samples,
                                                   const CancellationToken &token)
    {
        whisper_context *context = m_model->context();
        // The team follows the processors this decoder's last decode got (see DecodingThreads),
        // not the system's load average: that follows what ran a quarter of an hour ago, and
        // would shrink the team while the processors are in fact free.
        const int threads = m_threads.next();
        omp_set_dynamic(0);
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = threads;
        // Each decode stands alone, so its text does not depend on what was decoded before.
        params.no_context = true;
        params.print_special = false;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.token_timestamps = true;
        params.suppress_nst = true;
        if (!m_options.temperatureFallback)
            params.temperature_inc = 0.0f;

        if (!m_options.fullEncoderWindow)
            params.audio_ctx = encoderContextFor(samples.size(), whisper_n_audio_ctx(context));

        const QByteArray language = decodingLanguage(samples, threads);
        params.language = language.constData();
        params.detect_language = false;

        params.abort_callback = [](void *data) { return static_cast<const CancellationToken *>(data)->isCancelled(); };
        params.abort_callback_user_data = const_cast<CancellationToken *>(&token);

        TokenCap cap;
        if (m_options.maximumTokensPerSecond) {
            const double speechSeconds = std::min(kWindowSeconds, layout.utteranceSeconds());
            cap.maximumTokens = std::max(1, int(std::ceil(speechSeconds * *m_options.maximumTokensPerSecond)));
            cap.endOfText = whisper_token_eot(context);
            cap.vocabularySize = whisper_n_vocab(context);
            params.logits_filter_callback = capTokens;
            params.logits_filter_callback_user_data = &cap;
        }

        const std::optional<ThreadSchedulerTimes> atStart = ThreadSchedulerTimes::ofCallingThread();
        const std::optional<ProcessorIdleTime> idleAtStart = ProcessorIdleTime::ofAllowedProcessors();
        const int result = whisper_full_with_state(context, m_state, params, samples.data(), int(samples.size()));
        if (const std::optional<ThreadSchedulerTimes> atEnd = ThreadSchedulerTimes::ofCallingThread(); atStart && atEnd) {
            const DecodeConditions decode{*atStart, *atEnd, idleAtStart, ProcessorIdleTime::ofAllowedProcessors()};
            m_threads.noteDecode(decode);
            if (decodeThreadsLog().isDebugEnabled())
                logDecode(threads, decode);
        }
        token.checkCancellation();
        if (result != 0)
            throw TranscriptionError(QStringLiteral("The transcription engine could not decode the audio (%1).").arg(result));

        const whisper_token endOfText = whisper_token_eot(context);
        std::vector<std::vector<RecognizedToken>> runs;
        const int segments = whisper_full_n_segments_from_state(m_state);
        for (int s = 0; s < segments; ++s) {
            std::vector<RecognizedToken> run;
            std::vector<int> ids;
            const int tokens = whisper_full_n_tokens_from_state(m_state, s);
            for (int t = 0; t < tokens; ++t) {
                const whisper_token_data data = whisper_full_get_token_data_from_state(m_state, s, t);
                if (data.id >= endOfText) // control and timestamp tokens
                    continue;
                ids.push_back(data.id);
                run.push_back({QByteArray(whisper_full_get_token_text_from_state(context, m_state, s, t)),
                               double(data.t0) / 100.0, double(data.t1) / 100.0});
            }
            if (!run.empty() && !isRepeatedTokenRun(ids))
                runs.push_back(std::move(run));
        }
        return wordsByUtterance(layout, runs);
    }

    // The language to decode in: the configured one; with automatic detection and expected
    // languages, the most likely of those; an English-only model always speaks English.
    QByteArray decodingLanguage(const std::vector<float> &samples, int threads)
    {
        if (!m_model->dimensions().isMultilingual())
            return QByteArrayLiteral("en");
        const QString configured = m_options.language.trimmed().toLower();
        if (!configured.isEmpty() && configured != QLatin1String("auto")) {
            if (whisper_lang_id(configured.toLatin1().constData()) >= 0)
                return configured.toLatin1();
            return QByteArrayLiteral("auto");
        }
        std::vector<int> expected;
        for (const QString &code : m_options.expectedLanguages) {
            const int id = whisper_lang_id(code.trimmed().toLower().toLatin1().constData());
            if (id >= 0)
                expected.push_back(id);
        }
        if (expected.empty())
            return QByteArrayLiteral("auto");
        if (expected.size() == 1)
            return QByteArray(whisper_lang_str(expected.front()));
        whisper_context *context = m_model->context();
        if (whisper_pcm_to_mel_with_state(context, m_state, samples.data(), int(samples.size()), threads) != 0)
            return QByteArrayLiteral("auto");
        std::vector<float> probabilities(size_t(whisper_lang_max_id() + 1), 0.0f);
        if (whisper_lang_auto_detect_with_state(context, m_state, 0, threads, probabilities.data()) < 0)
            return QByteArrayLiteral("auto");
        const int best = *std::max_element(expected.begin(), expected.end(), [&](int a, int b) {
            return probabilities[size_t(a)] < probabilities[size_t(b)];
        });
        return QByteArray(whisper_lang_str(best));
    }

    std::shared_ptr<WhisperRecognitionModel> m_model;
    whisper_state *m_state;
    SpeechDecodingOptions m_options;
    DecodingThreads m_threads;
};

} // namespace

std::shared_ptr<WhisperRecognitionModel> WhisperRecognitionModel::loadFile(const QString &path, const QString &modelIdentifier,
                                                                           const QString &modelName)
{
    routeEngineLog();
    const WhisperModelDimensions dimensions = WhisperFileInspector::inspect(path, modelIdentifier, modelName);
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context *context = whisper_init_from_file_with_params_no_state(QFile::encodeName(path).constData(), params);
    if (!context)
        throw ModelLoadError(ModelLoadError::Reason::rejected, modelIdentifier,
                             QStringLiteral("The model %1 could not be loaded.").arg(modelName));
    std::shared_ptr<WhisperRecognitionModel> loaded(new WhisperRecognitionModel);
    loaded->m_context = context;
    loaded->m_dimensions = dimensions;
    loaded->m_identifier = modelIdentifier;
    return loaded;
}

WhisperRecognitionModel::~WhisperRecognitionModel()
{
    if (m_context)
        whisper_free(m_context);
}

std::unique_ptr<SpeechDecoder> WhisperRecognitionModel::makeDecoder(const SpeechDecodingOptions &options)
{
    whisper_state *state = whisper_init_state(m_context);
    if (!state)
        throw TranscriptionError(QStringLiteral("The transcription engine could not prepare a decoder."));
    return std::make_unique<WhisperDecoder>(shared_from_this(), state, options);
}

qint64 WhisperRecognitionModel::decoderMemoryBytes() const
{
    const WhisperModelDimensions &d = m_dimensions;
    // The self- and cross-attention caches in 16-bit floats, the encoder's attention scores
    // in 32-bit floats, the mel spectrogram and room for the rest of the compute buffers.
    const qint64 selfCache = 2LL * 2 * d.textLayers * d.textContext * d.textState;
    const qint64 crossCache = 2LL * 2 * d.textLayers * d.audioContext * d.textState;
    const qint64 attention = 4LL * d.audioHeads * d.audioContext * d.audioContext;
    const qint64 activations = 4LL * 16 * d.audioContext * d.audioState;
    const qint64 mel = 4LL * d.melBands * 2 * d.audioContext;
    return selfCache + crossCache + attention + activations + mel + (32LL << 20);
}

} // namespace orvella::core
