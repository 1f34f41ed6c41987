#pragma once

#include "core/library/KeyProviding.h"
#include "core/library/LibrarySession.h"
#include "core/library/TranscriptEntry.h"
#include "core/recording/LiveEntryPublisher.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvella {
class NotificationCenter;
}

namespace orvella::core {

class EncryptedStreamWriter;
class RetainedAudioWriter;
class SessionIndex;
class SessionService;

// How a recording ended, for the session's record.
struct TranscriptSessionCompletion
{
    double duration = 0;                      // seconds of recording
    bool systemAudioCaptureIncomplete = false;
    bool transcriptionIncomplete = false;
    // The recording's audio is transcribed up to this second only (a quit that did not wait):
    // the journal stays, noting it, and the next recovery transcribes the rest from the kept
    // audio.
    std::optional<double> transcribedUntil;
};

// Writes the session of a running recording into the encrypted library while it records:
// every transcript entry is appended to an encrypted journal in the session's folder as it
// arrives, and the retained audio to the session's encrypted audio stream, so a killed
// process loses at most the entry being written and the last second of audio. Finishing
// seals the transcript, completes the record and removes the journal. A journal left by a
// killed process is turned into a readable session by `recoverInterruptedSessions()`.
//
// Main thread, except `appendAudio`, which may be called from one other thread at a time.
class TranscriptManager
{
public:
    static QString journalFileName();
    // How often an interrupted session being transcribed is saved with what it has so far.
    static constexpr std::chrono::milliseconds recoveredProgressSaveInterval{250};

    // `sessionsDirectory` none: the folder next to the index (the library's default).
    TranscriptManager(std::optional<QString> sessionsDirectory, std::shared_ptr<const SessionKeyProviding> keyProvider,
                      std::shared_ptr<SessionIndex> sessionIndex = {}, LiveEntryPublisher liveEntryPublisher = {});
    ~TranscriptManager();
    TranscriptManager(const TranscriptManager &) = delete;
    TranscriptManager &operator=(const TranscriptManager &) = delete;

    // The audio that follows the last transcribed second of an interrupted session, transcribed
    // as it is handed over. Used on one worker thread.
    class TailTranscription
    {
    public:
        virtual ~TailTranscription() = default;
        // Mono float samples at 16 kHz that follow the ones handed over before. Blocking;
        // throws when transcription fails, CancellationError when it is cancelled.
        virtual void append(std::span<const float> samples) = 0;
        // Transcribes what is still held back and returns once every utterance is handed
        // over. Blocking; throws as `append`.
        virtual void finish() = 0;
    };
    // Each utterance's final entry, timed from the first sample handed over, as soon as it and
    // every utterance before it are transcribed; one call at a time, on a worker thread. Empty
    // text: nothing was recognised in it. What it throws ends the transcription.
    using TranscribedUtterance = std::function<void(const TranscriptEntry &entry)>;
    using TailTranscriber =
        std::function<std::unique_ptr<TailTranscription>(const CancellationToken &token, TranscribedUtterance transcribed)>;
    // Main thread: an interrupted session was saved, at once or with more of its transcript.
    using RecoveredSessionSaved = std::function<void(const QString &sessionId)>;

    // What becomes of the recording's audio when it cannot be written (a full disk): it is
    // held and written as soon as a write succeeds again; past `maximumHeldAudioSeconds`
    // it is given up, and the stream ends at its last whole chunk.
    enum class RetainedAudioState { kept, waiting, givenUp };
    // Told of every change, on the thread that appends audio; `reason` is why it cannot be
    // written, in the words shown to the user.
    using RetainedAudioObserver = std::function<void(RetainedAudioState state, const QString &reason)>;
    static constexpr double maximumHeldAudioSeconds = 600;

    void setLiveEntryPublisher(LiveEntryPublisher publisher);
    // Without one, an interrupted session's untranscribed end stays so and the session is
    // marked as incompletely transcribed.
    void setTailTranscriber(TailTranscriber transcriber);
    void setRecoveredSessionSaved(RecoveredSessionSaved saved);
    // Set before a recording begins.
    void setRetainedAudioObserver(RetainedAudioObserver observer);
    // The opened library. Sessions interrupted by an earlier process are then completed in
    // the background.
    void updateSessionIndex(std::shared_ptr<SessionIndex> sessionIndex);
    std::shared_ptr<SessionIndex> sessionIndex() const;

    // The session being written (from `beginSession` until it is saved or discarded).
    std::optional<QString> currentSessionId() const;
    // Entries of the current session, in the order they were appended.
    QList<TranscriptEntry> entries() const;
    // A session has been begun and not saved yet.
    bool hasUnsavedTranscript() const { return m_session != nullptr; }
    // The current session's audio is kept whole and its journal is written: what is not
    // transcribed yet can be left to the next start (`TranscriptSessionCompletion::transcribedUntil`).
    bool canLeaveTranscriptionOwed() const;

    // Creates the session in the library (active) and opens its journal and, when
    // `retainAudio`, its audio stream. Throws LibraryNotOpenError without an index, the key
    // provider's errors and the store's errors; nothing is left behind on failure.
    QCoro::Task<QString> beginSession(QDateTime startedAt, bool retainAudio);
    // Mono float samples at 16 kHz that follow the previous ones. Thread-safe. Audio that
    // cannot be written is held and written with the next samples (see RetainedAudioState).
    void appendAudio(std::span<const float> samples);
    // Appends the entry to the journal and hands it to the live-entry publisher. A write
    // failure is kept (the entry stays in memory) and reported by `finishSession`.
    void appendEntry(const TranscriptEntry &entry);
    // Seals the transcript and the audio (held audio written first; given-up audio ends at its
    // last whole chunk) and completes the record. Throws when any of it fails; the session
    // then stays current with everything in memory, and a later call tries again.
    QCoro::Task<> finishSession(TranscriptSessionCompletion completion);
    // Deletes the current session (a start that failed after creating it). Never throws: a
    // failure is logged, and the session's journal lets a later recovery keep its content.
    QCoro::Task<> discardSession();

    // Completes every session an earlier process left unfinished. A recording's journal is the
    // source: the session is saved at once, inactive, with the journal's entries and the
    // retained audio up to its last complete chunk; the audio after the last transcribed
    // second is then transcribed, each utterance noted in the journal as it comes and the
    // session saved with it, so an interruption of this loses nothing and the next recovery
    // goes on where it stopped. A session stays marked as incompletely transcribed until that
    // is done, and for good when it cannot be (no retained audio, no transcriber, a failure).
    // A session left active without a journal (an import, or a recording killed before its
    // journal existed) is transcribed the same way when its audio is whole, and removed
    // otherwise: it holds nothing that was ever reported saved. Returns the identifiers of
    // the sessions kept. A session that cannot be completed now (locked key) is left for later.
    QCoro::Task<QStringList> recoverInterruptedSessions();

private:
    struct Session;
    struct RecoveredSession;
    struct RecoveryScan;
    static RecoveryScan scanInterruptedSessions(SessionIndex &index, const SessionKeyProviding &keys, const QString &directory,
                                                const QSet<QString> &own);
    struct TailProgress;
    QCoro::Task<std::optional<bool>> transcribeRecoveredTail(RecoveredSession &recovered, std::shared_ptr<SessionService> store,
                                                             std::weak_ptr<int> alive);
    static void transcribeTail(SessionIndex &index, const SessionKeyProviding &keys, const TailTranscriber &transcribe,
                               const CancellationToken &token, TailProgress &progress);
    std::shared_ptr<SessionService> makeStore() const;
    QString sessionsDirectory() const;

    std::optional<QString> m_sessionsDirectory;
    std::shared_ptr<const SessionKeyProviding> m_keyProvider;
    std::shared_ptr<SessionIndex> m_sessionIndex;
    LiveEntryPublisher m_liveEntryPublisher;
    TailTranscriber m_tailTranscriber;
    RecoveredSessionSaved m_recoveredSessionSaved;
    RetainedAudioObserver m_retainedAudioObserver;
    std::unique_ptr<NotificationCenter> m_privateNotifications;
    std::shared_ptr<Session> m_session;
    // Sessions this process began: never taken for interrupted ones, whatever the timing.
    QSet<QString> m_ownSessions;
    bool m_recovering = false;
    // Lets a recovery that runs on by itself notice that the manager is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
    // Cancelled with the manager: a recovery's transcription stops at a quit.
    TaskHandle m_recoveryTask;
};

} // namespace orvella::core
