#include "core/recording/StreamingOrvellaService.h"

#include "core/library/BlockingWork.h"
#include "core/library/KeyProviding.h"
#include "core/importing/AudioImportPipeline.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/recording/RecordingPipeline.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerMatchingService.h"
#include "core/transcription/TranscriptionEngine.h"
#include "platform/Logger.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QFutureWatcher>

#include <coroutine>
#include <utility>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("StreamingService")};
    return logger;
}

// Kept as the kind it is where a reader asks for the kind: a locked keyring, and the storage
// problem behind a failed save (a full disk, a folder that takes no writes), which the user is
// told in words of their own.
std::shared_ptr<const OrvellaError> keepError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LockedKeychainError &e) {
        return std::make_shared<LockedKeychainError>(e);
    } catch (const LibraryFileError &e) {
        return std::make_shared<LibraryFileError>(e);
    } catch (const LibraryIndexError &e) {
        return std::make_shared<LibraryIndexError>(e);
    } catch (const OrvellaError &e) {
        return std::make_shared<OrvellaError>(e);
    } catch (const std::exception &e) {
        return std::make_shared<OrvellaError>(QString::fromUtf8(e.what()));
    } catch (...) {
        return std::make_shared<OrvellaError>(QStringLiteral("Unknown error"));
    }
}

} // namespace

struct StreamingOrvellaService::ModelLoadWait
{
    std::coroutine_handle<> waiter;
    bool over = false;
    bool serviceEnded = false;   // ended by the service's destructor, not by the load
    std::exception_ptr failure; // the load's, when it failed

    void end()
    {
        over = true;
        if (const std::coroutine_handle<> resumed = std::exchange(waiter, {}))
            resumed.resume();
    }
};

class StreamingOrvellaService::ModelLoadAwaiter
{
public:
    explicit ModelLoadAwaiter(std::shared_ptr<ModelLoadWait> wait)
        : m_wait(std::move(wait))
    {
    }
    bool await_ready() const noexcept { return m_wait->over; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_wait->waiter = waiter; }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<ModelLoadWait> m_wait;
};

StreamingOrvellaService::StreamingOrvellaService(OrvellaConfiguration configuration,
                                                 std::shared_ptr<AudioCaptureProviding> captureManager,
                                                 std::shared_ptr<TranscriptManager> transcriptManager, QObject *parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_capture(captureManager ? std::move(captureManager) : std::make_shared<SoundServerAudioCapture>())
    , m_transcriptManager(transcriptManager ? std::move(transcriptManager)
                                            : std::make_shared<TranscriptManager>(std::nullopt, nullptr))
{
    m_transcriptManager->setTailTranscriber(recoveredTailTranscriber(m_configuration));
    m_transcriptManager->setRecoveredSessionSaved([this](const QString &sessionId) {
        if (onRecoveredSessionSaved)
            onRecoveredSessionSaved(sessionId);
    });
    // Called on the pipeline thread, which ends before the service does.
    StreamingOrvellaService *service = this;
    m_transcriptManager->setRetainedAudioObserver([service](TranscriptManager::RetainedAudioState state, const QString &reason) {
        QMetaObject::invokeMethod(
            service, [service, state, reason] { service->handleRetainedAudioState(state, reason); }, Qt::QueuedConnection);
    });
    m_pipelineThread.setObjectName(QStringLiteral("RecordingPipeline"));
    m_pipelineSync.moveToThread(&m_pipelineThread);
    m_pipelineThread.start();
}

StreamingOrvellaService::~StreamingOrvellaService()
{
    // The transcript manager may outlive the service.
    m_transcriptManager->setRecoveredSessionSaved({});
    ++m_generation;
    m_decodes.cancel(); // nobody is left to take their entries
    m_capture->stop();
    deletePipeline();
    // Work already queued on the pipeline thread runs before this returns; what it posts
    // back to the service is dropped with the service.
    QMetaObject::invokeMethod(&m_pipelineSync, [] {}, Qt::BlockingQueuedConnection);
    m_pipelineThread.quit();
    m_pipelineThread.wait();
    // Nothing writes the audio any more; the transcript manager may outlive the service.
    m_transcriptManager->setRetainedAudioObserver({});
    // A model still loading is held by the watcher of its load: its loading thread would run
    // on past the service, and at the program's end into the static objects it uses while
    // they are destroyed.
    for (const auto &loading : m_enginesLoading)
        if (const auto engine = loading.lock())
            engine->waitForLoading();
    if (m_engine)
        m_engine->waitForLoading(); // decoders it was preparing
    m_engine.reset(); // the last holder waits for its decode in progress
    // A start or preload still waiting for its model ends now, touching nothing of the service
    // (nothing would resume it later); the watchers of the loads go with the service, and with
    // them the engines they held.
    for (const std::weak_ptr<ModelLoadWait> &entry : std::exchange(m_modelLoadWaits, {}))
        if (const std::shared_ptr<ModelLoadWait> wait = entry.lock()) {
            wait->serviceEnded = true;
            wait->end();
        }
}

QCoro::Task<std::shared_ptr<TranscriptionEngine>> StreamingOrvellaService::engineFor(OrvellaConfiguration configuration)
{
    const auto wanted = TranscriptionEngineConfiguration::forConfiguration(configuration);
    if (m_engine && m_engine->configuration().sameEngine(wanted) && m_engine->isModelLoaded()) {
        // A copy: GCC 12 moves from a member named in co_return.
        std::shared_ptr<TranscriptionEngine> inService = m_engine;
        co_return inService;
    }
    std::shared_ptr<TranscriptionEngine> candidate = m_engine && m_engine->configuration().sameEngine(wanted)
                                                         ? m_engine
                                                         : std::make_shared<TranscriptionEngine>(wanted);
    const std::shared_ptr<ModelLoadWait> wait = watchModelLoad(candidate);
    co_await ModelLoadAwaiter(wait);
    if (wait->serviceEnded)
        co_return std::shared_ptr<TranscriptionEngine>();
    if (wait->failure)
        std::rethrow_exception(wait->failure);
    co_return candidate;
}

std::shared_ptr<StreamingOrvellaService::ModelLoadWait>
StreamingOrvellaService::watchModelLoad(std::shared_ptr<TranscriptionEngine> candidate)
{
    // The load is watched by an object of the service, not by the task that waits: a task
    // waiting on the load itself would stay suspended for ever when the service (or the
    // program) ends first.
    std::erase_if(m_enginesLoading, [](const std::weak_ptr<TranscriptionEngine> &engine) { return engine.expired(); });
    m_enginesLoading.push_back(candidate);
    std::erase_if(m_modelLoadWaits, [](const std::weak_ptr<ModelLoadWait> &wait) { return wait.expired(); });
    const auto wait = std::make_shared<ModelLoadWait>();
    m_modelLoadWaits.push_back(wait);
    auto *watcher = new QFutureWatcher<std::exception_ptr>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, candidate, wait] {
        watcher->deleteLater();
        wait->failure = watcher->result();
        if (!wait->failure)
            m_engine = candidate;
        wait->end();
    });
    watcher->setFuture(candidate->startLoadingModelOnly());
    return wait;
}

bool StreamingOrvellaService::hasActiveOrPendingSession() const
{
    return m_phase != Phase::idle || m_stopInProgress || m_transcriptManager->hasUnsavedTranscript();
}

bool StreamingOrvellaService::hasUnsavedTranscript() const
{
    return m_transcriptManager->hasUnsavedTranscript();
}

void StreamingOrvellaService::updateConfiguration(const OrvellaConfiguration &configuration)
{
    // A running recording keeps the settings it started with; the next start takes these.
    m_configuration = configuration;
    m_transcriptManager->setTailTranscriber(recoveredTailTranscriber(m_configuration));
}

namespace {

class RecoveredTail : public TranscriptManager::TailTranscription
{
public:
    RecoveredTail(const OrvellaConfiguration &configuration, const CancellationToken &token,
                  TranscriptManager::TranscribedUtterance transcribed)
        // An engine of its own, made by the transcriber for the configured model: recovery is
        // rare, runs on a worker, and must not share the recording's decoders with a
        // recording that may start meanwhile.
        : m_transcriber(nullptr)
        , m_stream(m_transcriber.begin(configuration, QDateTime(), token, std::move(transcribed)))
    {
    }
    void append(std::span<const float> samples) override { m_stream->append(samples); }
    void finish() override { m_stream->finish(); }

private:
    DefaultAudioImportTranscriber m_transcriber;
    std::unique_ptr<DefaultAudioImportTranscriber::Stream> m_stream;
};

} // namespace

TranscriptManager::TailTranscriber recoveredTailTranscriber(OrvellaConfiguration configuration)
{
    return [configuration](const CancellationToken &token, TranscriptManager::TranscribedUtterance transcribed) {
        return std::unique_ptr<TranscriptManager::TailTranscription>(
            std::make_unique<RecoveredTail>(configuration, token, std::move(transcribed)));
    };
}

std::optional<QString> StreamingOrvellaService::currentSessionId() const
{
    return m_transcriptManager->currentSessionId();
}

void StreamingOrvellaService::setLiveEntryPublisher(LiveEntryPublisher publisher)
{
    m_transcriptManager->setLiveEntryPublisher(std::move(publisher));
}

void StreamingOrvellaService::updateSessionIndex(std::shared_ptr<SessionIndex> sessionIndex)
{
    m_transcriptManager->updateSessionIndex(std::move(sessionIndex));
}

void StreamingOrvellaService::setSpeakerServices(std::shared_ptr<SpeakerMatchingService> matchingService,
                                                 std::shared_ptr<SpeakerMemoryService> memoryService)
{
    m_matchingService = std::move(matchingService);
    m_memoryService = std::move(memoryService);
}

void StreamingOrvellaService::setState(const ServiceState &state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (stateDidChange)
        stateDidChange(m_state);
}

void StreamingOrvellaService::setCaptureWarning(const std::optional<AudioCaptureError> &warning)
{
    if (warning) {
        log().warning(QStringLiteral("Capture warning: %1").arg(warning->localizedDescription()));
        const bool systemAudio = warning->kind() == AudioCaptureError::Kind::systemAudioUnavailable
                                 || warning->source() == AudioSource::systemAudio;
        if (systemAudio && (m_phase == Phase::starting || m_phase == Phase::running))
            m_systemAudioIncomplete = true;
    }
    m_captureWarning = warning;
    if (onCaptureWarning)
        onCaptureWarning(m_captureWarning);
}

void StreamingOrvellaService::handleRetainedAudioState(TranscriptManager::RetainedAudioState state, const QString &reason)
{
    if (m_phase != Phase::running && m_phase != Phase::stopping)
        return;
    using State = TranscriptManager::RetainedAudioState;
    switch (state) {
    case State::waiting:
        m_retainedAudioWarning = AudioCaptureError::message(
            tr("%1 The recording goes on; its audio is held until it can be written again.", "Warning while the recording's audio cannot be written")
                .arg(reason));
        setCaptureWarning(m_retainedAudioWarning);
        break;
    case State::givenUp:
        m_retainedAudioWarning = AudioCaptureError::message(
            tr("%1 The recording goes on, but its audio is no longer being kept.", "Warning after the recording's audio was given up")
                .arg(reason));
        setCaptureWarning(m_retainedAudioWarning);
        break;
    case State::kept:
        // Written again: only our own warning goes, never a source's.
        if (m_retainedAudioWarning && m_captureWarning == m_retainedAudioWarning)
            setCaptureWarning(std::nullopt);
        m_retainedAudioWarning.reset();
        break;
    }
}

QCoro::Task<> StreamingOrvellaService::preloadModelIfNeeded()
{
    const auto wanted = TranscriptionEngineConfiguration::forConfiguration(m_configuration);
    if (m_engine && m_engine->isModelLoaded() && m_engine->configuration().sameEngine(wanted))
        co_return;
    const std::shared_ptr<TranscriptionEngine> candidate =
        m_engine && m_engine->configuration().sameEngine(wanted) ? m_engine : std::make_shared<TranscriptionEngine>(wanted);
    const std::shared_ptr<ModelLoadWait> wait = watchModelLoad(candidate);
    co_await ModelLoadAwaiter(wait);
    if (wait->serviceEnded)
        co_return;
    if (wait->failure)
        log().error(QStringLiteral("Transcription model could not be preloaded: %1").arg(errorDescription(wait->failure)));
    else
        log().info(QStringLiteral("Transcription model loaded ahead of recording"));
}

QCoro::Task<> StreamingOrvellaService::start(std::function<bool()> authorizeCapture)
{
    if (m_phase == Phase::running)
        co_return;
    if (m_phase != Phase::idle || m_stopInProgress)
        throw AudioCaptureError::message(tr("A recording is already starting or stopping."));
    if (m_terminalStopFailure)
        throw OrvellaError(m_terminalStopFailure->localizedDescription(), m_terminalStopFailure);
    if (m_transcriptManager->hasUnsavedTranscript())
        throw AudioCaptureError::message(tr("The previous session has not been saved yet."));

    if (onRecordingAttempt)
        onRecordingAttempt();
    QPointer<StreamingOrvellaService> self(this);
    m_phase = Phase::starting;
    const quint64 generation = ++m_generation;
    const OrvellaConfiguration configuration = m_configuration;
    std::exception_ptr failure;
    bool sessionBegun = false;
    bool serviceEnded = false;
    try {
        if (!configuration.captureMicrophone && !configuration.captureSystemAudio)
            throw AudioCaptureError::message(tr("Neither the microphone nor the system audio is selected for recording."));
        auto loading = engineFor(configuration);
        const std::shared_ptr<TranscriptionEngine> engine = co_await std::move(loading);
        // Resumed by the service's destructor: the start is over, and nothing of the service
        // may be touched.
        serviceEnded = !engine;
        if (serviceEnded)
            throw CancellationError();
        if (!self)
            co_return;
        m_modelInUse = engine->configuration().model.markInUse();
        if (!authorizeCapture || !authorizeCapture())
            throw CancellationError();
        // The decoders of the recorded sources are made while capture starts and the first
        // utterance is spoken; a source that is not recorded gets none.
        QList<AudioSource> recorded;
        if (configuration.captureMicrophone)
            recorded.append(AudioSource::microphone);
        if (configuration.captureSystemAudio)
            recorded.append(AudioSource::systemAudio);
        engine->prepareSources(recorded);

        const QDateTime startedAt = QDateTime::currentDateTime();
        auto beginning = m_transcriptManager->beginSession(startedAt, configuration.retainAudio);
        const QString sessionId = co_await beginning;
        if (!self)
            co_return;
        sessionBegun = true;

        m_sessionStart = startedAt;
        m_recordedSeconds = 0;
        m_systemAudioIncomplete = false;
        m_transcriptionFailure.reset();
        m_decodes.reset();
        m_untranscribedFrom.reset();
        m_nextEntryId = 1;
        m_segmentCount = 0;
        m_captureWarning.reset();
        m_retainedAudioWarning.reset();
        m_voiceFrames = {};

        const auto settings = VoiceActivitySettings::forConfiguration(configuration);
        StreamingOrvellaService *service = this;
        auto *pipeline = new RecordingPipeline(
            settings, configuration.captureMicrophone, configuration.captureSystemAudio,
            configuration.retainAudio ? m_transcriptManager : nullptr, [service, generation](SpeechSegment segment) {
                QMetaObject::invokeMethod(
                    service,
                    [service, generation, segment = std::move(segment)]() mutable {
                        if (generation != service->m_generation)
                            return;
                        service->handleSegment(std::move(segment));
                    },
                    Qt::QueuedConnection);
            });
        // The speakers are found at the stop over each source's whole time line: cut into
        // utterances, lively talk is cut where the speech detection's longest utterance ends,
        // whoever speaks, and voices answering each other share one.
        pipeline->keepVoiceFrames();
        pipeline->moveToThread(&m_pipelineThread);
        m_pipeline = pipeline;

        AudioCaptureOptions options;
        options.microphone = configuration.captureMicrophone;
        options.systemAudio = configuration.captureSystemAudio;
        auto queued = m_queuedAudioBlocks;
        m_recordingClock.start();
        const QElapsedTimer clock = m_recordingClock;
        auto onAudio = [pipeline, queued, clock](AudioSource source, qint64 firstSample, std::span<const float> samples) {
            const qint64 arrival = clock.nsecsElapsed() * kCaptureSampleRate / 1000000000;
            std::vector<float> block(samples.begin(), samples.end());
            queued->fetch_add(1, std::memory_order_relaxed);
            QMetaObject::invokeMethod(
                pipeline,
                [pipeline, queued, source, firstSample, arrival, block = std::move(block)] {
                    pipeline->push(source, firstSample, block, arrival);
                    queued->fetch_sub(1, std::memory_order_relaxed);
                },
                Qt::QueuedConnection);
        };
        auto onWarning = [self](const std::optional<AudioCaptureError> &warning) {
            if (self)
                self->setCaptureWarning(warning);
        };
        m_capture->start(options, onAudio, onWarning);
        log().info(QStringLiteral("Recording session %1 started").arg(sessionId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (serviceEnded)
        std::rethrow_exception(failure);
    if (!self)
        co_return;

    if (failure) {
        m_modelInUse.reset();
        deletePipeline();
        if (sessionBegun) {
            auto discarding = m_transcriptManager->discardSession();
            co_await discarding;
        }
        if (self) {
            m_phase = Phase::idle;
            Q_EMIT settled(); // wakes a stop that waited for this start
        }
        std::rethrow_exception(failure);
    }

    m_phase = Phase::running;
    if (onSegmentCountChanged)
        onSegmentCountChanged(0);
    setState(ServiceState::running(false));
    Q_EMIT settled();
}

void StreamingOrvellaService::deletePipeline()
{
    if (RecordingPipeline *pipeline = m_pipeline) {
        m_pipeline = nullptr;
        QMetaObject::invokeMethod(pipeline, [pipeline] { delete pipeline; }, Qt::QueuedConnection);
    }
}

void StreamingOrvellaService::handleSegment(SpeechSegment segment)
{
    if (m_phase != Phase::running && m_phase != Phase::stopping)
        return;
    const int entryId = m_nextEntryId++;
    ++m_pendingTranscriptions;
    updateTranscribingState();
    transcribe(std::move(segment), entryId); // runs on; the pending count tracks it
}

QCoro::Task<> StreamingOrvellaService::transcribe(SpeechSegment segment, int entryId)
{
    QPointer<StreamingOrvellaService> self(this);
    const quint64 generation = m_generation;
    const AudioSource source = segment.source;
    const double start = segment.startSeconds;
    TranscriptEntry entry;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        const std::shared_ptr<TranscriptionEngine> engine = m_engine;
        if (!engine)
            throw TranscriptionError(QStringLiteral("No transcription model is loaded."));
        auto decoding = engine->transcribeAsync(std::move(segment), m_decodes.token());
        entry = co_await decoding;
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    --m_pendingTranscriptions;
    if (generation == m_generation) {
        if (cancelled) {
            m_untranscribedFrom = std::min(start, m_untranscribedFrom.value_or(start));
        } else if (failure) {
            m_transcriptionFailure = keepError(failure);
            log().error(QStringLiteral("An utterance could not be transcribed: %1")
                            .arg(m_transcriptionFailure->localizedDescription()));
        } else if (!entry.text.trimmed().isEmpty()) {
            entry.id = entryId;
            entry.source = source;
            entry.phase = TranscriptEntryPhase::final;
            entry.timestamp = m_sessionStart.addMSecs(qint64(entry.start * 1000.0));
            m_transcriptManager->appendEntry(entry);
            ++m_segmentCount;
            if (onSegmentCountChanged)
                onSegmentCountChanged(m_segmentCount);
        }
    }
    updateTranscribingState();
    if (m_pendingTranscriptions == 0)
        Q_EMIT transcriptionsDrained();
}

void StreamingOrvellaService::updateTranscribingState()
{
    if (m_phase == Phase::running)
        setState(ServiceState::running(m_pendingTranscriptions > 0));
}

QCoro::Task<> StreamingOrvellaService::stop()
{
    auto stopping = stopAndSave(ServiceState::idle());
    co_await stopping;
}

QCoro::Task<> StreamingOrvellaService::stopForQuit()
{
    // Only from kept audio can the next start transcribe what is owed; without it the quit
    // waits for the transcription as any stop does.
    if (m_transcriptManager->canLeaveTranscriptionOwed())
        m_decodes.cancel(); // a stop already under way stops waiting too
    auto stopping = stopAndSave(ServiceState::idle());
    co_await stopping;
}

QCoro::Task<> StreamingOrvellaService::stopDueToError(QString reason)
{
    log().warning(QStringLiteral("Recording ends: %1").arg(reason));
    auto stopping = stopAndSave(ServiceState::error(reason));
    co_await stopping;
}

QCoro::Task<> StreamingOrvellaService::stopAndSave(ServiceState finalState)
{
    QPointer<StreamingOrvellaService> self(this);
    // One stop at a time; a second one waits and then finds nothing left, or retries a save.
    while (self && (m_stopInProgress || m_phase == Phase::starting)) {
        auto signal = qCoro(this, &StreamingOrvellaService::settled);
        co_await signal;
    }
    if (!self)
        co_return;
    if (m_phase == Phase::idle && !m_transcriptManager->hasUnsavedTranscript()) {
        setState(finalState);
        co_return;
    }
    m_stopInProgress = true;

    if (m_phase == Phase::running) {
        m_phase = Phase::stopping;
        m_capture->stop();
        if (RecordingPipeline *pipeline = m_pipeline) {
            m_pipeline = nullptr;
            bool flushed = false;
            StreamingOrvellaService *service = this;
            bool *flag = &flushed;
            const qint64 end = m_recordingClock.nsecsElapsed() * kCaptureSampleRate / 1000000000;
            QMetaObject::invokeMethod(
                pipeline,
                [pipeline, service, flag, end] {
                    pipeline->flush(end);
                    const double seconds = pipeline->capturedSeconds();
                    RecordedVoiceFrames frames = pipeline->takeVoiceFrames();
                    delete pipeline;
                    QMetaObject::invokeMethod(
                        service,
                        [service, flag, seconds, frames = std::move(frames)] {
                            service->m_recordedSeconds = seconds;
                            service->m_voiceFrames = frames;
                            *flag = true;
                            Q_EMIT service->settled();
                        },
                        Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
            // Segments the flush cut reach this thread before the flush's own answer.
            while (self && !flushed) {
                auto signal = qCoro(this, &StreamingOrvellaService::settled);
                co_await signal;
            }
            if (!self)
                co_return;
        }
        // The last utterances are cut: none of them waits for speech that will not come.
        if (m_engine)
            m_engine->finishGathering();
        while (self && m_pendingTranscriptions > 0) {
            auto signal = qCoro(this, &StreamingOrvellaService::transcriptionsDrained);
            co_await signal;
        }
        if (!self)
            co_return;
        if (m_recordedSeconds <= 0 && m_sessionStart.isValid())
            m_recordedSeconds = m_sessionStart.msecsTo(QDateTime::currentDateTime()) / 1000.0;
        m_phase = Phase::idle;
        m_modelInUse.reset();
        // Every utterance is decoded: the sources' decoders hold as much memory again as the
        // model and sit unused until the next recording, which makes its own. The model stays.
        if (m_engine)
            m_engine->releaseDecoders();
    }

    TranscriptSessionCompletion completion;
    completion.duration = m_recordedSeconds;
    completion.systemAudioCaptureIncomplete = m_systemAudioIncomplete;
    completion.transcriptionIncomplete = m_transcriptionFailure != nullptr || m_untranscribedFrom.has_value();
    completion.transcribedUntil = m_untranscribedFrom;
    const std::optional<QString> sessionId = m_transcriptManager->currentSessionId();
    const QList<TranscriptEntry> entries = m_transcriptManager->entries();
    std::exception_ptr failure;
    bool sessionVanished = false;
    try {
        auto finishing = m_transcriptManager->finishSession(completion);
        co_await finishing;
    } catch (const SessionNotFoundError &) {
        sessionVanished = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (sessionVanished) {
        // The session was deleted from the library while it recorded: nothing is left to save.
        log().notice(QStringLiteral("Recording session was deleted before it was saved"));
        auto discarding = m_transcriptManager->discardSession();
        co_await discarding;
        if (!self)
            co_return;
        m_sessionSaveFailure.reset();
    } else if (failure) {
        m_sessionSaveFailure = keepError(failure);
        log().error(QStringLiteral("Session %1 could not be saved; it is kept for another attempt: %2")
                        .arg(sessionId.value_or(QString()), m_sessionSaveFailure->localizedDescription()));
    } else {
        m_sessionSaveFailure.reset();
        log().info(QStringLiteral("Recording session %1 saved").arg(sessionId.value_or(QString())));
    }
    const bool saved = !sessionVanished && !failure && sessionId;
    m_stopInProgress = false;
    setState(finalState);
    Q_EMIT settled(); // wakes a stop that waited for this one
    // A session still owed transcription is told apart once it is whole (the next start).
    if (saved && !completion.transcribedUntil)
        publishSpeakers(*sessionId, entries, completion.duration); // runs on by itself
}

QCoro::Task<> StreamingOrvellaService::publishSpeakers(QString sessionId, QList<TranscriptEntry> entries, double duration)
{
    QPointer<StreamingOrvellaService> self(this);
    const std::shared_ptr<SessionIndex> index = m_transcriptManager->sessionIndex();
    const std::shared_ptr<SpeakerLabelingService> labeling = m_labelingService;
    const std::shared_ptr<SpeakerMatchingService> matching = m_matchingService;
    // The frames go with their speakers: hours of them are not held for the next recording.
    const RecordedVoiceFrames frames = std::exchange(m_voiceFrames, {});
    if (!index)
        co_return;
    // The publication check: only a session that is still in the library gets its speakers;
    // one deleted right after its save is left alone.
    auto grouping = detail::startBlocking([index, labeling, sessionId, frames, entries]() -> std::optional<SessionSpeakerBundle> {
        if (!index->session(sessionId))
            return std::nullopt;
        const SessionDiarizationService analysis(nullptr, labeling, std::make_shared<NeuralDiarizationService>());
        SessionSpeakerBundle bundle = analysis.analyzeRecordedFrames(sessionId, frames, entries, CancellationToken::none());
        bundle.analyzedDuringRecording = true;
        return bundle;
    });
    std::optional<SessionSpeakerBundle> bundle;
    try {
        bundle = (co_await grouping).take();
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Speakers of session %1 could not be told apart: %2").arg(sessionId, error.localizedDescription()));
    }
    if (!self || !bundle)
        co_return;
    if (matching && !bundle->speakerData.isEmpty()) {
        try {
            auto matchingTask = matching->matchSpeakers(bundle->speakerData);
            bundle->speakerData = co_await matchingTask;
        } catch (const OrvellaError &error) {
            // The speakers are still reported; they are only not recognised this time.
            log().warning(QStringLiteral("Voice profiles could not be read for session %1: %2").arg(sessionId, error.localizedDescription()));
        }
        if (!self)
            co_return;
    }
    log().info(QStringLiteral("Session %1 has %2 speaker(s)").arg(sessionId).arg(bundle->speakerCount()));
    if (!bundle->isEmpty() && onSessionEndWithSpeakers)
        onSessionEndWithSpeakers(*bundle);
    // The offer follows the speakers through the event queue, so a receiver that takes them
    // on a queued call has them before it hears of the offer.
    QMetaObject::invokeMethod(
        this, [self, sessionId, duration] {
            if (self)
                self->offerForRefinement(sessionId, duration);
        },
        Qt::QueuedConnection);
}

QCoro::Task<> StreamingOrvellaService::offerForRefinement(QString sessionId, double duration)
{
    if (!offerSessionForSpeakerRefinement)
        co_return;
    QPointer<StreamingOrvellaService> self(this);
    auto offering = offerSessionForSpeakerRefinement(sessionId, duration);
    const bool accepted = co_await offering;
    if (self)
        log().info(QStringLiteral("Session %1 %2 for the background speaker pass").arg(sessionId, accepted ? QStringLiteral("queued") : QStringLiteral("not queued")));
}

} // namespace orvella::core
