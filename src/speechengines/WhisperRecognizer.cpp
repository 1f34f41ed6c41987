#include "speechengines/WhisperRecognizer.h"

#include "core/transcription/RecognizedText.h"
#include "core/transcription/TranscriptionError.h"
#include "speechengines/EngineLog.h"

#include <QFile>

#include <omp.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace orvella::core {

namespace {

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

class WhisperDecoder : public SpeechDecoder
{
public:
    WhisperDecoder(std::shared_ptr<WhisperRecognitionModel> model, whisper_state *state, SpeechDecodingOptions options)
        : m_model(std::move(model))
        , m_state(state)
        , m_options(std::move(options))
    {
    }
    ~WhisperDecoder() override { whisper_free_state(m_state); }

    TranscriptEntry decode(const SpeechSegment &segment, const CancellationToken &token) override
    {
        token.checkCancellation();
        TranscriptEntry entry;
        entry.source = segment.source;
        entry.phase = TranscriptEntryPhase::final;
        entry.start = segment.startSeconds;
        entry.duration = segment.durationSeconds();
        if (segment.samples.size() < size_t(kMinimumSamples))
            return entry;

        whisper_context *context = m_model->context();
        const int threads = std::max(1, m_options.threads);
        // The engine's worker threads wait for each other by spinning. On a busy computer (a
        // call, the other source's decoder) spinning threads take the processor from the ones
        // with work, so the team shrinks with the system's load instead.
        omp_set_dynamic(1);
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = threads;
        // Each segment stands alone, so its text does not depend on what came before it.
        params.no_context = true;
        params.print_special = false;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.token_timestamps = true;
        params.suppress_nst = true;
        if (!m_options.temperatureFallback)
            params.temperature_inc = 0.0f;

        const QByteArray language = decodingLanguage(segment, threads);
        params.language = language.constData();
        params.detect_language = false;

        params.abort_callback = [](void *data) { return static_cast<const CancellationToken *>(data)->isCancelled(); };
        params.abort_callback_user_data = const_cast<CancellationToken *>(&token);

        TokenCap cap;
        if (m_options.maximumTokensPerSecond) {
            const double windowSeconds = std::min(30.0, segment.durationSeconds());
            cap.maximumTokens = std::max(1, int(std::ceil(windowSeconds * *m_options.maximumTokensPerSecond)));
            cap.endOfText = whisper_token_eot(context);
            cap.vocabularySize = whisper_n_vocab(context);
            params.logits_filter_callback = capTokens;
            params.logits_filter_callback_user_data = &cap;
        }

        const int result = whisper_full_with_state(context, m_state, params, segment.samples.data(), int(segment.samples.size()));
        token.checkCancellation();
        if (result != 0)
            throw TranscriptionError(QStringLiteral("The transcription engine could not decode the audio (%1).").arg(result));

        const whisper_token endOfText = whisper_token_eot(context);
        QStringList texts;
        const int segments = whisper_full_n_segments_from_state(m_state);
        for (int s = 0; s < segments; ++s) {
            struct Piece
            {
                QByteArray text;
                double start;
                double end;
            };
            std::vector<Piece> pieces;
            std::vector<int> ids;
            const int tokens = whisper_full_n_tokens_from_state(m_state, s);
            for (int t = 0; t < tokens; ++t) {
                const whisper_token_data data = whisper_full_get_token_data_from_state(m_state, s, t);
                if (data.id >= endOfText) // control and timestamp tokens
                    continue;
                ids.push_back(data.id);
                pieces.push_back({QByteArray(whisper_full_get_token_text_from_state(context, m_state, s, t)),
                                  double(data.t0) / 100.0, double(data.t1) / 100.0});
            }
            if (pieces.empty() || isRepeatedTokenRun(ids))
                continue;
            // Tokens that begin with a blank begin a word; the others continue it (a token may
            // even hold part of a character, so text is decoded per word).
            QByteArray word;
            double wordStart = 0;
            double wordEnd = 0;
            auto flush = [&] {
                const QString text = QString::fromUtf8(word).trimmed();
                if (!text.isEmpty()) {
                    TranscriptWord w;
                    w.text = text;
                    w.start = segment.startSeconds + std::clamp(wordStart, 0.0, entry.duration);
                    w.end = segment.startSeconds + std::clamp(std::max(wordEnd, wordStart), 0.0, entry.duration);
                    entry.words << w;
                    texts << text;
                }
                word.clear();
            };
            for (const Piece &piece : pieces) {
                if (piece.text.startsWith(' ') || word.isEmpty()) {
                    flush();
                    wordStart = piece.start;
                }
                word += piece.text;
                wordEnd = piece.end;
            }
            flush();
        }
        entry.text = texts.join(QLatin1Char(' '));
        return entry;
    }

private:
    // The language to decode in: the configured one; with automatic detection and expected
    // languages, the most likely of those; an English-only model always speaks English.
    QByteArray decodingLanguage(const SpeechSegment &segment, int threads)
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
        if (whisper_pcm_to_mel_with_state(context, m_state, segment.samples.data(), int(segment.samples.size()), threads) != 0)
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
