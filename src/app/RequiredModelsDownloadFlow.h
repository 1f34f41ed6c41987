#pragma once

#include "core/recording/ServiceState.h"
#include "menubar/ModelDownloadModel.h"
#include "platform/TaskHandle.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace orvella {

// The speaker-recognition model counts as this many megabytes in the combined progress.
inline constexpr int kSpeakerModelDownloadSizeMB = 28;

// The weights of the two downloads in the one progress value of the combined download.
struct RequiredModelsDownloadSizes
{
    int transcriptionMB = 0; // 0 when no transcription model is waiting
    int speakerMB = 0;       // 0 when no speaker model is waiting

    int totalMB() const { return std::max(1, transcriptionMB + speakerMB); }
    // The combined fraction while the transcription model is at `fraction` of its download.
    double duringTranscription(double fraction) const { return fraction * transcriptionMB / double(totalMB()); }
    // The combined fraction while the speaker model is at `fraction`, the transcription model done.
    double duringSpeakerRecognition(double fraction) const
    {
        return (fraction * speakerMB + transcriptionMB) / double(totalMB());
    }
};

// The combined download of the models a recording needs, transcription model first, with one
// state and one progress value. The downloads themselves are the caller's; progress reports
// may come from any thread and are applied on this object's (the main) thread. A failure is
// recorded against the model whose download failed; the other keeps its earlier error.
class RequiredModelsDownloadFlow : public QObject
{
    Q_OBJECT
public:
    using Progress = std::function<void(double fraction)>;
    struct Steps
    {
        // Downloads the waiting transcription model; returns once it is in place.
        std::function<QCoro::Task<>(Progress progress, CancellationToken token)> downloadTranscription;
        // Whether the transcription model is in place after its download returned.
        std::function<bool()> transcriptionIsDownloaded;
        std::function<QCoro::Task<>(Progress progress, CancellationToken token)> downloadSpeakerRecognition;
        // The service state the download shows while no recording runs.
        std::function<void(const core::ServiceState &state)> applyServiceState;
        // The download finished while a recording start waited for it.
        std::function<void()> startWaitingSession;
    };

    explicit RequiredModelsDownloadFlow(Steps steps, QObject *parent = nullptr);

    // What waits for download; set by the launch check or the settings.
    std::optional<int> transcriptionPendingSizeMB;
    bool speakerPending = false;
    bool startSessionAfterDownload = false;

    RequiredModelsDownloadState state() const { return m_state; }
    double progress() const { return m_progress; }
    double transcriptionProgress() const { return m_transcriptionProgress; }
    double speakerProgress() const { return m_speakerProgress; }
    bool isDownloadingTranscription() const { return m_isDownloadingTranscription; }
    bool isDownloadingSpeakerRecognition() const { return m_isDownloadingSpeakerRecognition; }
    const std::optional<QString> &transcriptionError() const { return m_transcriptionError; }
    const std::optional<QString> &speakerError() const { return m_speakerError; }

    // Downloads whatever waits; an earlier run is cancelled first. Nothing waits: nothing happens.
    // Without `includeTranscription` a waiting transcription model keeps waiting.
    void start(bool includeTranscription = true);
    // A new download of the model is prepared: its last failure no longer stands.
    void clearTranscriptionError();
    void clearSpeakerError();
    // Ends the run and forgets what waited, including a recording start.
    void cancel();

signals:
    void changed();

private:
    QCoro::Task<> run(RequiredModelsDownloadSizes sizes, bool transcription, bool speaker, CancellationToken token,
                      quint64 generation);
    void fail(const QString &description, bool inTranscription);
    void resetAfterCancellation();
    void applyServiceState(const core::ServiceState &state);
    Progress reporter(std::function<void(double)> apply, CancellationToken token);

    Steps m_steps;
    TaskHandle m_task;
    quint64 m_generation = 0; // a newer run makes an older one's late cancellation a no-op
    RequiredModelsDownloadState m_state;
    double m_progress = 0;
    double m_transcriptionProgress = 0;
    double m_speakerProgress = 0;
    bool m_isDownloadingTranscription = false;
    bool m_isDownloadingSpeakerRecognition = false;
    std::optional<QString> m_transcriptionError;
    std::optional<QString> m_speakerError;
};

} // namespace orvella
