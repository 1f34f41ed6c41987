#pragma once

#include "core/audio/AudioCaptureError.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/recording/LiveEntryPublisher.h"
#include "core/recording/ServiceState.h"
#include "platform/OrvellaError.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orvella {

namespace core {
class SessionIndex;
class SpeakerMatchingService;
class SpeakerMemoryService;
} // namespace core

// The recording engine as the application state sees it. The core's
// `StreamingOrvellaService` implements it; tests use a double from tests/support.
//
// Every member is called on the main thread. The callbacks are set once by the application
// state right after construction; an unset callback is simply not called.
class AppStateRecordingSessionService
{
public:
    virtual ~AppStateRecordingSessionService() = default;

    // ---- What the start, stop and quit logic asks ----------------------------------------

    // A recording is starting, running or stopping, or a stopped recording still waits to be
    // saved (after a failed save).
    virtual bool hasActiveOrPendingSession() const = 0;
    // Transcript of the current or last recording that has not reached the library yet.
    virtual bool hasUnsavedTranscript() const = 0;
    // The error of the last stop that failed to save its session; none once a later stop
    // saved it. A stop never reports a failed save as success.
    virtual std::shared_ptr<const OrvellaError> sessionSaveFailure() const = 0;
    // Set when the service can no longer end its session at all (every later stop fails with
    // it); none otherwise.
    virtual std::shared_ptr<const OrvellaError> terminalStopFailure() const = 0;

    // The configuration the next start uses (sources, speech detection, model, retention).
    virtual void updateConfiguration(const core::OrvellaConfiguration &configuration) = 0;
    // Opens a new session and starts capturing and transcribing. `authorizeCapture` is asked
    // once, right before capture begins; when it answers false the start fails with
    // CancellationError and nothing is recorded. Throws on failure (AudioCaptureError,
    // the library's errors, TranscriptionError); a failed start leaves no session behind.
    virtual QCoro::Task<> start(std::function<bool()> authorizeCapture) = 0;
    // Stops capturing, transcribes what is still queued and saves the session. Never throws:
    // a failed save is kept in `sessionSaveFailure()` and the session stays pending, so a
    // later `stop()` retries the save.
    virtual QCoro::Task<> stop() = 0;
    // Stops for a quit: as `stop()`, except that utterances not transcribed yet are not
    // waited for when the session keeps its audio. The session is saved with what was
    // transcribed and marked incompletely transcribed; the next start transcribes the rest
    // from the kept audio. Without kept audio it is `stop()`.
    virtual QCoro::Task<> stopForQuit() = 0;

    // ---- Further members the application state uses --------------------------------------

    // Stops as `stop()` does, then reports the error state with `reason`.
    virtual QCoro::Task<> stopDueToError(QString reason) = 0;
    // The current capture warning (a source missing or lost while the other records).
    virtual std::optional<core::AudioCaptureError> captureWarning() const = 0;
    // Loads the transcription model ahead of the first recording if it is not loaded yet.
    // Failures are only logged.
    virtual QCoro::Task<> preloadModelIfNeeded() = 0;
    // The last state reported through `stateDidChange`.
    virtual core::ServiceState state() const = 0;

    // The session being written ("yyyyMMdd-HHmmss"), none while nothing records.
    virtual std::optional<QString> currentSessionId() const = 0;
    // Installs the receiver of every live transcript entry (session identifier, entry JSON).
    virtual void setLiveEntryPublisher(core::LiveEntryPublisher publisher) = 0;
    // Hands over the opened library index; recordings need it. Interrupted sessions of an
    // earlier process are completed from what they had written.
    virtual void updateSessionIndex(std::shared_ptr<core::SessionIndex> sessionIndex) = 0;
    // Hands over the voice-profile matching and the speaker memory once the library is open;
    // a saved recording's speakers are then matched against the stored voices.
    virtual void setSpeakerServices(std::shared_ptr<core::SpeakerMatchingService> matchingService,
                                    std::shared_ptr<core::SpeakerMemoryService> memoryService) = 0;

    // ---- Callbacks ------------------------------------------------------------------------

    // Main thread: a start attempt begins (before any state change it causes).
    std::function<void()> onRecordingAttempt;
    // Main thread: the service state changed; `captureWarning()` is current when it runs.
    std::function<void(const core::ServiceState &state)> stateDidChange;
    // Any thread (receivers hop to the main thread): transcript segments of the running
    // recording.
    std::function<void(int count)> onSegmentCountChanged;
    // Main thread: a capture warning appeared (present) or cleared (absent).
    std::function<void(const std::optional<core::AudioCaptureError> &warning)> onCaptureWarning;
    // Any thread (receivers hop to the main thread): a saved session's detected speakers.
    std::function<void(const core::SessionSpeakerBundle &bundle)> onSessionEndWithSpeakers;
    // Main thread: a session interrupted by an earlier process was saved into the library, at
    // once and then with more of its transcript as that is transcribed.
    std::function<void(const QString &sessionId)> onRecoveredSessionSaved;
    // Main thread: offers a saved session for speaker refinement; answers whether the
    // refinement queue accepted it. The number is passed through unchanged.
    std::function<QCoro::Task<bool>(QString sessionId, double value)> offerSessionForSpeakerRefinement;
};

} // namespace orvella
