#include "core/transcription/TranscriptionEngine.h"

#include "platform/Logger.h"

#include <QFile>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoroFuture>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>

namespace orvella::core {

namespace {

const Logger &engineLog()
{
    static const Logger log{QStringLiteral("Transcription")};
    return log;
}

} // namespace

struct TranscriptionEngine::Decoder
{
    QMutex mutex; // one utterance at a time: a PocketSphinx decoder is not re-entrant
    cmd_ln_t *config = nullptr;
    ps_decoder_t *decoder = nullptr;
    int frameRate = 100;
    std::atomic<bool> loaded{false};
    QThreadPool worker;

    Decoder() { worker.setMaxThreadCount(1); }
    ~Decoder()
    {
        worker.waitForDone();
        if (decoder)
            ps_free(decoder);
        if (config)
            cmd_ln_free_r(config);
    }
};

TranscriptionEngine::TranscriptionEngine(TranscriptionEngineConfiguration configuration)
    : m_configuration(std::move(configuration))
    , d(std::make_unique<Decoder>())
{
}

TranscriptionEngine::~TranscriptionEngine() = default;

bool TranscriptionEngine::isModelLoaded() const
{
    return d->loaded;
}

void TranscriptionEngine::loadModel()
{
    QMutexLocker lock(&d->mutex);
    if (d->decoder)
        return;
    const WhisperModel &model = m_configuration.model;
    if (!model.isAvailableForUse())
        throw TranscriptionError(QStringLiteral("The transcription model %1 is not available.").arg(model.displayName()));
    const auto files = model.engineFiles();
    const QByteArray hmm = QFile::encodeName(files.acousticModel);
    const QByteArray lm = QFile::encodeName(files.languageModel);
    const QByteArray dict = QFile::encodeName(files.dictionary);

    // The decoder's own log is verbose and goes to standard error; ours says what matters.
    err_set_logfp(nullptr);
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-samprate", "16000",
                                   // Each segment is decoded whole and normalised on its own, so a
                                   // result does not depend on what was decoded before it.
                                   "-cmn", "batch",
                                   // Digital silence (zeros in files and idle devices) has no
                                   // energy to take a logarithm of and wrecks the features; a
                                   // fixed-seed dither keeps such audio decodable and results
                                   // repeatable.
                                   "-dither", "yes", "-seed", "1", nullptr);
    if (!config)
        throw TranscriptionError(QStringLiteral("The transcription model %1 could not be configured.").arg(model.displayName()));
    ps_decoder_t *decoder = ps_init(config);
    if (!decoder) {
        cmd_ln_free_r(config);
        throw TranscriptionError(QStringLiteral("The transcription model %1 could not be loaded.").arg(model.displayName()));
    }
    d->config = config;
    d->decoder = decoder;
    d->frameRate = std::max(1, int(cmd_ln_int32_r(config, "-frate")));
    d->loaded = true;
    engineLog().info(QStringLiteral("Loaded transcription model %1").arg(model.identifier()));
}

QCoro::Task<> TranscriptionEngine::preloadModel()
{
    // Errors cross the thread as exception_ptr so their types survive (QFuture would wrap them).
    // Named futures: GCC 12 mis-destroys temporaries inside co_await expressions.
    QFuture<std::exception_ptr> future = QtConcurrent::run(&d->worker, [this]() -> std::exception_ptr {
        try {
            loadModel();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
    std::exception_ptr failure = co_await future;
    if (failure)
        std::rethrow_exception(failure);
}

QString TranscriptionEngine::cleanWord(const QString &word)
{
    QString text = word.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('<')) || text.startsWith(QLatin1Char('['))
        || text.startsWith(QLatin1String("++")))
        return {};
    const int alternative = text.indexOf(QLatin1Char('('));
    if (alternative > 0 && text.endsWith(QLatin1Char(')')))
        text.truncate(alternative);
    return text;
}

TranscriptEntry TranscriptionEngine::transcribe(const SpeechSegment &segment, CancellationToken token)
{
    loadModel();
    token.checkCancellation();

    TranscriptEntry entry;
    entry.source = segment.source;
    entry.phase = TranscriptEntryPhase::final;
    entry.start = segment.startSeconds;
    entry.duration = segment.durationSeconds();

    std::vector<int16> pcm(segment.samples.size());
    std::transform(segment.samples.begin(), segment.samples.end(), pcm.begin(), [](float sample) {
        const float clamped = std::clamp(sample, -1.0f, 1.0f);
        return int16(std::lrint(clamped * 32767.0f));
    });

    QMutexLocker lock(&d->mutex);
    ps_decoder_t *decoder = d->decoder;
    if (ps_start_utt(decoder) < 0)
        throw TranscriptionError(QStringLiteral("The transcription engine refused to start an utterance."));
    const int processed = ps_process_raw(decoder, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(decoder);
    if (processed < 0)
        throw TranscriptionError(QStringLiteral("The transcription engine could not decode the audio."));
    token.checkCancellation();

    QStringList words;
    for (ps_seg_t *seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
        const QString text = cleanWord(QString::fromUtf8(ps_seg_word(seg)));
        if (text.isEmpty())
            continue;
        int startFrame = 0;
        int endFrame = 0;
        ps_seg_frames(seg, &startFrame, &endFrame);
        TranscriptWord word;
        word.text = text;
        word.start = segment.startSeconds + double(startFrame) / d->frameRate;
        word.end = segment.startSeconds + double(endFrame + 1) / d->frameRate;
        entry.words << word;
        words << text;
    }
    entry.text = words.join(QLatin1Char(' '));
    return entry;
}

QCoro::Task<TranscriptEntry> TranscriptionEngine::transcribeAsync(SpeechSegment segment, CancellationToken token)
{
    using Outcome = std::pair<TranscriptEntry, std::exception_ptr>;
    auto job = [this, input = std::move(segment), token]() -> Outcome {
        try {
            return {transcribe(input, token), nullptr};
        } catch (...) {
            return {TranscriptEntry{}, std::current_exception()};
        }
    };
    QFuture<Outcome> future = QtConcurrent::run(&d->worker, std::move(job));
    Outcome outcome = co_await future;
    if (outcome.second)
        std::rethrow_exception(outcome.second);
    co_return std::move(outcome.first);
}

} // namespace orvella::core
