#pragma once

#include "core/audio/VoiceActivitySegmenter.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/recording/AudioCaptureProviding.h"
#include "core/recording/TranscriptManager.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "platform/AppStateRecordingSessionService.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace orvella::core {

class RecordingPipeline;
class SpeakerMatchingService;
class SpeakerMemoryService;
class TranscriptionEngine;

// The recording engine: captures the microphone and the system audio, cuts each source's
// audio into utterances by voice activity, transcribes them offline and writes the session
// into the encrypted library as it goes (through its `TranscriptManager`). Both sources are
// recorded and transcribed apart; every entry carries its source. The retained audio is the
// two sources mixed into one track.
//
// Each source's voice frames are also measured as its audio is heard (in memory only). Once a
// recording's session is saved and still in the library, its speakers are found per source over
// those frames as a stored session's are, matched against the stored voices, reported through
// `onSessionEndWithSpeakers`, and the session is offered for the background speaker pass.
//
// Main thread. Capture delivers audio on its own thread; segmentation and audio writing run
// on the service's pipeline thread; decoding runs on the transcription engine's thread.
class StreamingOrvellaService : public QObject, public AppStateRecordingSessionService
{
    Q_OBJECT

public:
    // `captureManager` none: the sound server's default devices. `transcriptManager` none: a
    // manager over the library's default folder without an index (hand it one with
    // `updateSessionIndex`).
    explicit StreamingOrvellaService(OrvellaConfiguration configuration,
                                     std::shared_ptr<AudioCaptureProviding> captureManager = {},
                                     std::shared_ptr<TranscriptManager> transcriptManager = {},
                                     QObject *parent = nullptr);
    ~StreamingOrvellaService() override;

    TranscriptManager *transcriptManager() const { return m_transcriptManager.get(); }
    const OrvellaConfiguration &configuration() const { return m_configuration; }
    // Transcript entries (with text) of the running or last recording.
    int segmentCount() const { return m_segmentCount; }
    // Utterances cut but not transcribed yet. Any thread.
    int pendingTranscriptions() const { return m_pendingTranscriptions.load(); }
    // Captured audio blocks not yet segmented. Any thread.
    int queuedAudioBlocks() const { return m_queuedAudioBlocks->load(); }
    // The transcription engine in service, none before the first model load.
    std::shared_ptr<const TranscriptionEngine> transcriptionEngine() const { return m_engine; }

    bool hasActiveOrPendingSession() const override;
    bool hasUnsavedTranscript() const override;
    std::shared_ptr<const OrvellaError> sessionSaveFailure() const override { return m_sessionSaveFailure; }
    std::shared_ptr<const OrvellaError> terminalStopFailure() const override { return m_terminalStopFailure; }
    void updateConfiguration(const OrvellaConfiguration &configuration) override;
    QCoro::Task<> start(std::function<bool()> authorizeCapture) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> stopForQuit() override;

    QCoro::Task<> stopDueToError(QString reason) override;
    std::optional<AudioCaptureError> captureWarning() const override { return m_captureWarning; }
    QCoro::Task<> preloadModelIfNeeded() override;
    ServiceState state() const override { return m_state; }

    std::optional<QString> currentSessionId() const override;
    void setLiveEntryPublisher(LiveEntryPublisher publisher) override;
    void updateSessionIndex(std::shared_ptr<SessionIndex> sessionIndex) override;
    void setSpeakerServices(std::shared_ptr<SpeakerMatchingService> matchingService,
                            std::shared_ptr<SpeakerMemoryService> memoryService) override;
    const std::shared_ptr<SpeakerMatchingService> &speakerMatchingService() const { return m_matchingService; }

Q_SIGNALS:
    // Internal wake-ups: a start or stop settled, or the pipeline's flush came back.
    void settled();
    void transcriptionsDrained();

private:
    enum class Phase { idle, starting, running, stopping };
    struct ModelLoadWait;
    class ModelLoadAwaiter;

    void setState(const ServiceState &state);
    void setCaptureWarning(const std::optional<AudioCaptureError> &warning);
    // The recording's audio could not be written, is given up, or is written again.
    void handleRetainedAudioState(TranscriptManager::RetainedAudioState state, const QString &reason);
    // The engine for `configuration`: the one in service when it fits, else a new one that
    // replaces it once its model has loaded (the model only: the sources' decoders are made
    // when a recording starts). A model that fails to load leaves the engine in service as it
    // was. Throws ModelLoadError. None when the service ended while the model loaded.
    QCoro::Task<std::shared_ptr<TranscriptionEngine>> engineFor(OrvellaConfiguration configuration);
    // Starts loading `candidate`'s model, watched by an object of the service; the wait ends
    // when the load does (the engine then in service unless it failed) or when the service goes.
    std::shared_ptr<ModelLoadWait> watchModelLoad(std::shared_ptr<TranscriptionEngine> candidate);
    void handleSegment(SpeechSegment segment);
    QCoro::Task<> transcribe(SpeechSegment segment, int entryId);
    void updateTranscribingState();
    QCoro::Task<> stopAndSave(ServiceState finalState);
    QCoro::Task<> publishSpeakers(QString sessionId, QList<TranscriptEntry> entries, double duration);
    QCoro::Task<> offerForRefinement(QString sessionId, double duration);
    void deletePipeline();

    OrvellaConfiguration m_configuration;
    std::shared_ptr<AudioCaptureProviding> m_capture;
    std::shared_ptr<TranscriptManager> m_transcriptManager;
    std::shared_ptr<TranscriptionEngine> m_engine; // in-flight decodes hold the engine they use
    std::vector<std::weak_ptr<TranscriptionEngine>> m_enginesLoading; // held by `engineFor` while they load
    // Starts and preloads waiting for their model: the load's end resumes each, and so does the
    // service's destructor, so that none stays suspended once the service is gone.
    std::vector<std::weak_ptr<ModelLoadWait>> m_modelLoadWaits;
    std::shared_ptr<void> m_modelInUse;            // the recording's model, while it records

    QThread m_pipelineThread;
    QObject m_pipelineSync; // lives on the pipeline thread; a target to wait for its queue
    RecordingPipeline *m_pipeline = nullptr; // lives on the pipeline thread

    Phase m_phase = Phase::idle;
    ServiceState m_state;
    std::optional<AudioCaptureError> m_captureWarning;
    std::optional<AudioCaptureError> m_retainedAudioWarning; // ours, about the audio being written
    std::shared_ptr<const OrvellaError> m_sessionSaveFailure;
    std::shared_ptr<const OrvellaError> m_terminalStopFailure;
    std::shared_ptr<const OrvellaError> m_transcriptionFailure;

    QDateTime m_sessionStart;
    QElapsedTimer m_recordingClock; // the recording's time line, from the start of capture
    double m_recordedSeconds = 0;
    bool m_systemAudioIncomplete = false;
    quint64 m_generation = 0;   // one per recording; late results of an older one are dropped
    int m_nextEntryId = 1;
    int m_segmentCount = 0;
    std::atomic<int> m_pendingTranscriptions{0};
    std::shared_ptr<std::atomic<int>> m_queuedAudioBlocks = std::make_shared<std::atomic<int>>(0);
    bool m_stopInProgress = false;
    // The recording's decodes, cancelled by a quit that does not wait for them (and by the
    // service's end).
    TaskHandle m_decodes;
    // The earliest utterance of the recording whose decode was cancelled: its audio and what
    // follows is transcribed again from the kept audio.
    std::optional<double> m_untranscribedFrom;

    std::shared_ptr<SpeakerLabelingService> m_labelingService = std::make_shared<SpeakerLabelingService>();
    std::shared_ptr<SpeakerMatchingService> m_matchingService;
    std::shared_ptr<SpeakerMemoryService> m_memoryService;
    // What the last recording measured of its voices, until its speakers are found.
    RecordedVoiceFrames m_voiceFrames;
};

// Transcribes the end of an interrupted recording with the configuration's model and speech
// detection, on the calling (worker) thread.
TranscriptManager::TailTranscriber recoveredTailTranscriber(OrvellaConfiguration configuration);

} // namespace orvella::core
