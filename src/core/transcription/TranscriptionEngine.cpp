#include "core/transcription/TranscriptionEngine.h"

#include "core/transcription/DecodingLane.h"
#include "core/transcription/RecognizedText.h"
#include "core/transcription/SpeechEngineModule.h"
#include "core/transcription/TranscriptionPool.h"
#include "core/transcription/WhisperFileInspector.h"
#include "platform/Logger.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoroFuture>

#include <array>
#include <tuple>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvella::core {

namespace {

const Logger &engineLog()
{
    static const Logger log{QStringLiteral("Transcription")};
    return log;
}

// Loaded models by their files: engines of the recording and of the import that use the
// same model share its weights. A model file replaced on disk is a new key.
std::shared_ptr<SpeechRecognitionModel> loadShared(const WhisperModel &model)
{
    static QMutex mutex;
    static QHash<QString, std::weak_ptr<SpeechRecognitionModel>> cache;

    const WhisperModel::EngineFiles files = model.engineFiles();
    const QFileInfo main(model.engine() == SpeechEngineKind::whisper ? files.modelFile : files.languageModel);
    const SpeechModelFiles modelFiles{model.engine(), model.identifier(), model.displayName(), files};
    // Engines served in place of the module file's keep their models themselves.
    if (const SpeechEngineModule *substitute = substitutedSpeechEngineModule())
        return substitute->load(modelFiles);
    const QString key = model.identifier() + QLatin1Char('\n') + main.absoluteFilePath() + QLatin1Char('\n')
                        + QString::number(main.size()) + QLatin1Char('\n')
                        + QString::number(main.lastModified().toMSecsSinceEpoch());

    QMutexLocker lock(&mutex);
    if (auto existing = cache.value(key).lock())
        return existing;
    if (model.engine() == SpeechEngineKind::whisper) {
        if (!model.isAvailableForUse() && !main.isFile())
            throw ModelLoadError(ModelLoadError::Reason::missing, model.identifier(),
                                 QStringLiteral("The transcription model %1 is not available.").arg(model.displayName()));
        // A file that is there but damaged is named for what is wrong with it.
        WhisperFileInspector::inspect(files.modelFile, model.identifier(), model.displayName());
        if (!model.isDownloaded())
            throw ModelLoadError(ModelLoadError::Reason::rejected, model.identifier(),
                                 QStringLiteral("The model file of %1 is not the one this version expects. Download the model again.")
                                     .arg(model.displayName()));
    } else if (!model.isAvailableForUse()) {
        throw ModelLoadError(ModelLoadError::Reason::missing, model.identifier(),
                             QStringLiteral("The transcription model %1 is not available.").arg(model.displayName()));
    }
    std::shared_ptr<SpeechRecognitionModel> loaded = speechEngineModule(modelFiles).load(modelFiles);
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->expired())
            it = cache.erase(it);
        else
            ++it;
    }
    cache.insert(key, loaded);
    engineLog().info(QStringLiteral("Loaded transcription model %1").arg(model.identifier()));
    return loaded;
}

size_t laneIndex(AudioSource source)
{
    return source == AudioSource::systemAudio ? 1 : 0;
}

} // namespace

TranscriptionEngineConfiguration TranscriptionEngineConfiguration::forConfiguration(const OrvellaConfiguration &configuration)
{
    TranscriptionEngineConfiguration result;
    result.model = WhisperModel(configuration.general.selectedModel);
    result.language = configuration.general.language;
    result.expectedLanguages = configuration.general.expectedLanguages;
    return result;
}

bool TranscriptionEngineConfiguration::sameEngine(const TranscriptionEngineConfiguration &other) const
{
    // What a configuration chooses; threads and limits are the engine owner's own.
    return model == other.model && language == other.language && expectedLanguages == other.expectedLanguages;
}

namespace {

SpeechDecodingOptions decodingOptions(const TranscriptionEngineConfiguration &configuration, int threads)
{
    SpeechDecodingOptions options;
    options.language = configuration.language;
    options.expectedLanguages = configuration.expectedLanguages;
    options.threads = std::max(1, threads);
    options.maximumTokensPerSecond = configuration.maximumTokensPerSecond;
    options.temperatureFallback = configuration.temperatureFallback;
    options.fullEncoderWindow = configuration.fullEncoderWindow;
    return options;
}

} // namespace

struct TranscriptionEngine::Private
{
    QMutex loadMutex;
    std::shared_ptr<SpeechRecognitionModel> model;
    std::atomic<bool> loaded{false};
    std::array<std::unique_ptr<DecodingLane>, 2> lanes; // microphone, system audio
    QThreadPool loader;

    Private(const TranscriptionEngineConfiguration &configuration, int laneThreads)
    {
        loader.setMaxThreadCount(1);
        for (auto &lane : lanes) {
            lane = std::make_unique<DecodingLane>(
                [this, &configuration, laneThreads] {
                    return loadedModel(configuration)->makeDecoder(decodingOptions(configuration, laneThreads));
                },
                configuration.liveGatheringDelay);
        }
    }
    std::shared_ptr<SpeechRecognitionModel> loadedModel(const TranscriptionEngineConfiguration &configuration);
    ~Private()
    {
        loader.waitForDone();
        for (auto &lane : lanes)
            lane.reset(); // waits for its decodes
    }
};

namespace {

// The allocator's thresholds, fixed before the first model loads. Left to themselves they
// rise to the largest block freed so far (a model's or a decoder's buffers, up to 32 MiB),
// and each decoding thread's heap then keeps up to twice that of freed memory at its top,
// which no trim gives back (only the main heap's top is trimmed): after a recording of two
// sources that held about 12 MiB until the process ended. Fixed, a block of 1 MiB or more
// comes from the system and goes back when freed, and a heap gives back what it frees beyond
// 1 MiB at its top.
void fixAllocatorThresholds()
{
#ifdef __GLIBC__
    static const bool fixed = [] {
        constexpr int kThreshold = 1 << 20;
        return mallopt(M_MMAP_THRESHOLD, kThreshold) == 1 && mallopt(M_TRIM_THRESHOLD, kThreshold) == 1;
    }();
    Q_UNUSED(fixed);
#endif
}

} // namespace

TranscriptionEngine::TranscriptionEngine(TranscriptionEngineConfiguration configuration)
    : m_configuration(std::move(configuration))
    , d((fixAllocatorThresholds(), std::make_unique<Private>(m_configuration, laneThreads())))
{
}

TranscriptionEngine::~TranscriptionEngine() = default;

bool TranscriptionEngine::isModelLoaded() const
{
    return d->loaded;
}

int TranscriptionEngine::threadBudget() const
{
    return std::max(1, m_configuration.threads.value_or(QThread::idealThreadCount()));
}


std::shared_ptr<SpeechRecognitionModel> TranscriptionEngine::Private::loadedModel(const TranscriptionEngineConfiguration &configuration)
{
    QMutexLocker lock(&loadMutex);
    if (!model)
        model = loadShared(configuration.model);
    return model;
}

bool TranscriptionEngine::hasDecoder(AudioSource source) const
{
    return d->lanes[laneIndex(source)]->hasDecoder();
}

void TranscriptionEngine::loadModel()
{
    for (auto &lane : d->lanes)
        lane->prepare();
    d->loaded = true;
}

int TranscriptionEngine::laneThreads() const
{
    // The two sources decode side by side and split the processor between them.
    return std::max(1, threadBudget() / 2);
}

QCoro::Task<> TranscriptionEngine::preloadModel()
{
    // Errors cross the thread as exception_ptr so their types survive (QFuture would wrap them).
    // Named futures: GCC 12 mis-destroys temporaries inside co_await expressions.
    QFuture<std::exception_ptr> future = QtConcurrent::run(&d->loader, [this]() -> std::exception_ptr {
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

QCoro::Task<> TranscriptionEngine::preloadModelOnly()
{
    QFuture<std::exception_ptr> future = startLoadingModelOnly();
    std::exception_ptr failure = co_await future;
    if (failure)
        std::rethrow_exception(failure);
}

QFuture<std::exception_ptr> TranscriptionEngine::startLoadingModelOnly()
{
    return QtConcurrent::run(&d->loader, [this]() -> std::exception_ptr {
        try {
            d->loadedModel(m_configuration);
            d->loaded = true;
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
}

void TranscriptionEngine::prepareSources(const QList<AudioSource> &sources)
{
    for (const AudioSource source : sources) {
        DecodingLane *lane = d->lanes[laneIndex(source)].get();
        // Claimed at once: the release of the recording before, if it has not run yet, leaves
        // the decoder to this one.
        lane->claim();
        if (lane->hasDecoder())
            continue;
        // The pool is waited for before the lanes go (see Private), so the lane outlives this;
        // a failure is logged there, so the job's future is not needed.
        std::ignore = QtConcurrent::run(&d->loader, [lane] {
            try {
                lane->prepare();
            } catch (...) {
                engineLog().error(QStringLiteral("A decoder could not be made ahead of its first segment: %1")
                                      .arg(errorDescription(std::current_exception())));
            }
        });
    }
}

void TranscriptionEngine::releaseDecoders()
{
    // On the loading thread, so that it keeps its order with the preparations of a recording
    // that starts right after. The engine waits for that thread before its lanes go. Freeing a
    // decoder takes a while, and the next recording may begin meanwhile and make or use a
    // source's decoder before this comes to it: what that recording claimed stays.
    std::array<quint64, std::tuple_size_v<decltype(d->lanes)>> ended{};
    for (size_t i = 0; i < d->lanes.size(); ++i)
        ended[i] = d->lanes[i]->claims();
    std::ignore = QtConcurrent::run(&d->loader, [this, ended] {
        for (size_t i = 0; i < d->lanes.size(); ++i)
            d->lanes[i]->release(ended[i]);
#ifdef __GLIBC__
        // A decoder's buffers are large blocks the allocator would otherwise keep for reuse.
        malloc_trim(0);
#endif
    });
}

void TranscriptionEngine::waitForLoading()
{
    d->loader.waitForDone();
}

QString TranscriptionEngine::cleanWord(const QString &word)
{
    return cleanRecognizedWord(word);
}

TranscriptEntry TranscriptionEngine::transcribe(const SpeechSegment &segment, CancellationToken token)
{
    return d->lanes[laneIndex(segment.source)]->decode(segment, token);
}

QCoro::Task<TranscriptEntry> TranscriptionEngine::transcribeAsync(SpeechSegment segment, CancellationToken token)
{
    DecodingLane &lane = *d->lanes[laneIndex(segment.source)];
    auto decoding = lane.decodeAsync(std::move(segment), std::move(token));
    TranscriptEntry entry = co_await decoding;
    co_return entry;
}

void TranscriptionEngine::finishGathering()
{
    for (auto &lane : d->lanes)
        lane->finishGathering();
}

std::unique_ptr<TranscriptionPool> TranscriptionEngine::makePool(CancellationToken token,
                                                               std::function<void(const TranscriptEntry &)> delivery)
{
    const std::shared_ptr<SpeechRecognitionModel> model = d->loadedModel(m_configuration);
    const int budget = threadBudget();
    const int decoders = TranscriptionPool::decoderCountFor(budget, TranscriptionPool::availableMemoryBytes().value_or(0),
                                                            model->decoderMemoryBytes());
    // The decoders share the cores the pool may use between them.
    const int threads = std::max(1, (budget - 1) / decoders);
    return std::make_unique<TranscriptionPool>(model, decodingOptions(m_configuration, threads), decoders,
                                               std::move(token), std::move(delivery));
}

} // namespace orvella::core
