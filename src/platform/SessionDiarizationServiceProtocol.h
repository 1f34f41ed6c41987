#pragma once

#include "core/library/LibrarySession.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/TranscriptEntry.h"
#include "platform/OrvellaError.h"
#include "platform/TaskHandle.h"

#include <QList>

#include <functional>

namespace orvella {

// A speaker analysis that could not run or did not finish (no audio, unreadable audio, too
// little speech, an internal failure). Its description is shown to the user as it stands.
class SpeakerAnalysisError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// The speaker analysis of one stored session: tells the voices of the session's retained audio
// apart, matches them against the stored voice profiles and returns the detected speakers.
//
// Callers: the library model when the user asks to edit a session's speakers, the application
// state when it prepares a speaker identification, and the background speaker pass after a
// recording or an import. Thread-safe: one instance may serve several analyses, also at once.
class SessionDiarizationServiceProtocol
{
public:
    // Completed share of the analysis, 0...1, never decreasing within one call. Called on the
    // analysing thread; receivers hand it to their own thread themselves.
    using ProgressHandler = std::function<void(double)>;

    virtual ~SessionDiarizationServiceProtocol() = default;

    // Analyses `session` with its transcript `entries` (as the session store returns them, live
    // and final entries mixed) and returns a fresh bundle whose `sessionId` is the session's.
    // Blocks the calling thread for the length of the analysis: callers run it off the main
    // thread. Checks `token` regularly and throws CancellationError once it is cancelled; throws
    // SpeakerAnalysisError (or another OrvellaError, such as AudioPlaybackError from the audio
    // read) when the analysis fails. Nothing is stored: persisting the bundle is the caller's.
    virtual core::SessionSpeakerBundle analyzeSpeakers(const core::LibrarySession &session,
                                                       const QList<core::TranscriptEntry> &entries,
                                                       const ProgressHandler &progress,
                                                       const CancellationToken &token) const = 0;
};

} // namespace orvella
