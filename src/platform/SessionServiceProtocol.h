#pragma once

#include "core/compression/AudioCompressSkipReason.h"
#include "core/library/AttributedSpeaker.h"
#include "core/library/SpeakerAnalysisRevision.h"
#include "core/compression/AudioPayloadFormat.h"
#include "core/library/LibraryFolder.h"
#include "core/library/LibraryErrors.h"
#include "core/library/LibrarySession.h"
#include "core/library/SessionQuery.h"
#include "core/library/SessionSpeakerBundle.h"
#include "core/library/SessionSplitResult.h"
#include "core/library/TranscriptEntry.h"
#include "core/timeline/SessionSpeakerPresentationSnapshot.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace orvella {

// Outcome of deleting one session: no error means the session, its key and its files are gone.
struct SessionDeletionResult
{
    QString sessionId;
    std::shared_ptr<const core::SessionServiceError> error;
};

// Decrypted retained audio: mono 32-bit float PCM at 16 kHz, native byte order.
struct RetainedAudio
{
    QByteArray pcm;
    bool isTruncated = false; // the recording stopped before it was finished; `pcm` holds what was complete
};

// The session store as the application's models see it. Every operation may be awaited from the
// main thread; the work runs off it. Operations that take a session identifier validate it first
// (InvalidSessionIdentifierError) and report failures as core::SessionServiceError subclasses.
class SessionServiceProtocol
{
public:
    virtual ~SessionServiceProtocol() = default;

    // Reserves the identifier of a session starting at `startedAt` (the next free second on a
    // collision), with its own data key, marked active.
    virtual QCoro::Task<QString> createSession(QDateTime startedAt) = 0;
    // Writes the record and the encrypted transcript of a session (created when new). The folder,
    // comment and retained-audio fields of an existing session are kept: they change only
    // through their own operations.
    virtual QCoro::Task<> saveSession(core::LibrarySession session, QList<core::TranscriptEntry> entries) = 0;
    // The stored record, or none when no such session exists.
    virtual QCoro::Task<std::optional<core::LibrarySession>> loadSession(QString sessionId) = 0;
    virtual QCoro::Task<QList<core::TranscriptEntry>> loadTranscriptEntries(QString sessionId) = 0;
    virtual QCoro::Task<> renameSession(QString sessionId, std::optional<QString> title) = 0;
    virtual QCoro::Task<> setSessionComment(QString sessionId, std::optional<QString> comment) = 0;
    // Moves sessions into a folder, or out of every folder with none.
    virtual QCoro::Task<> assignSessions(QSet<QString> sessionIds, std::optional<QString> folderId) = 0;
    // Crypto-shreds each session: its data key first, then its files. One result per session.
    virtual QCoro::Task<QList<SessionDeletionResult>> deleteSessions(QSet<QString> sessionIds) = 0;

    // Folders of both domains (session folders and speaker folders). A folder's parent, and the
    // folder sessions are filed in, always belong to the folder's domain; anything else is
    // refused with InvalidFolderOperationError.
    virtual QCoro::Task<QList<core::LibraryFolder>> listFolders() = 0;
    virtual QCoro::Task<core::LibraryFolder> createFolder(QString name, std::optional<QString> parentId,
                                                          core::LibraryFolderDomain domain) = 0;
    virtual QCoro::Task<> renameFolder(QString folderId, QString name) = 0;
    virtual QCoro::Task<> moveFolder(QString folderId, std::optional<QString> parentId) = 0;
    // Deletes the folder and its sub-folders; their sessions and speakers stay, in no folder.
    virtual QCoro::Task<> deleteFolder(QString folderId) = 0;

    virtual QCoro::Task<> writeRetainedAudio(QString sessionId, QByteArray pcm) = 0;
    virtual QCoro::Task<RetainedAudio> readRetainedAudio(QString sessionId, CancellationToken token) = 0;
    virtual QCoro::Task<bool> hasRetainedAudio(QString sessionId) = 0;

    // Compresses the session's retained audio once it is no longer needed at full fidelity;
    // none when it was compressed, otherwise why not. Stores that cannot compress refuse with
    // SessionServiceError.
    virtual QCoro::Task<std::optional<core::AudioCompressSkipReason>>
    compressRetainedAudio(QString sessionId, core::AudioCompressConditions conditions)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(conditions);
        throw core::SessionServiceError(QStringLiteral("This session store cannot compress audio."));
        co_return std::nullopt;
    }
    // How the session's retained audio is stored; none when it keeps none (or the store does
    // not know).
    virtual QCoro::Task<std::optional<core::AudioPayloadFormat>> audioPayloadFormat(QString sessionId)
    {
        Q_UNUSED(sessionId);
        co_return std::nullopt;
    }

    // Writes the detected speakers of a session; true when written.
    virtual QCoro::Task<bool> persistDetectedSpeakerBundle(core::SessionSpeakerBundle bundle) = 0;
    virtual QCoro::Task<std::optional<core::SessionSpeakerBundle>> loadSpeakerBundle(QString sessionId) = 0;

    // The session's transcript, detected speakers, local-user binding and exclusion ranges as
    // the viewer presents them (entries on the active timeline). A store that keeps neither
    // bindings nor ranges presents its transcript and bundle as they are.
    virtual QCoro::Task<core::SessionSpeakerPresentationSnapshot> fetchSpeakerPresentationSnapshot(QString sessionId)
    {
        auto reading = loadTranscriptEntries(sessionId);
        QList<core::TranscriptEntry> entries = co_await std::move(reading);
        auto bundleReading = loadSpeakerBundle(sessionId);
        std::optional<core::SessionSpeakerBundle> bundle = co_await std::move(bundleReading);
        co_return core::SessionSpeakerPresentationSnapshot::make(std::move(entries), bundle, {}, {}, {});
    }

    // ---- Speaker corrections ----
    // Each is one write, shown by the next `fetchSpeakerPresentationSnapshot` (and by
    // `loadTranscriptEntries`). Each refuses a session being recorded (SessionBeingRecordedError),
    // a segment the session does not have (SegmentNotFoundError) and a speaker that is not
    // stored (SpeakerNotFoundError), and then changes nothing. Stores that keep no corrections
    // refuse with SessionServiceError.

    // Moves the segments to the stored speaker, or to nobody with none; all or none of them.
    virtual QCoro::Task<> reassignSegmentSpeakers(QString sessionId, QList<int> segmentIds, std::optional<QUuid> speakerId)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(segmentIds);
        Q_UNUSED(speakerId);
        throw noCorrections();
        co_return;
    }
    // Moves each segment to its stored speaker, in one write: all or none of them.
    virtual QCoro::Task<> assignSegmentSpeakers(QString sessionId, QHash<int, QUuid> speakerBySegment)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(speakerBySegment);
        throw noCorrections();
        co_return;
    }
    QCoro::Task<> reassignSegmentSpeaker(QString sessionId, int segmentId, std::optional<QUuid> speakerId)
    {
        auto reassigning = reassignSegmentSpeakers(std::move(sessionId), QList<int>{segmentId}, speakerId);
        co_await std::move(reassigning);
    }
    // Makes the stored speaker the session's local user (the person at the microphone).
    virtual QCoro::Task<> bindLocalUser(QString sessionId, QUuid speakerId)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(speakerId);
        throw noCorrections();
        co_return;
    }
    // Attributes the segments to the microphone person without naming a stored speaker.
    virtual QCoro::Task<> markMicrophonePersonSegments(QString sessionId, QList<int> segmentIds)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(segmentIds);
        throw noCorrections();
        co_return;
    }
    // In this session only: the speakers' speech and the given segments become the local
    // user's, who is bound to `localUserId`. The speakers stay apart in every other session.
    virtual QCoro::Task<> mergeSpeakersIntoLocalUser(QString sessionId, QSet<QUuid> speakerIds, QUuid localUserId,
                                                     QList<int> segmentIds)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(speakerIds);
        Q_UNUSED(localUserId);
        Q_UNUSED(segmentIds);
        throw noCorrections();
        co_return;
    }

    // Replaces the session's exclusion ranges (source time) by `ranges`, which must be a valid
    // list in canonical form (else SessionExclusionRangeError), and returns the session's new
    // presentation snapshot. A session being recorded is refused (SessionBeingRecordedError).
    // Stores that keep no timeline edits refuse with SessionServiceError.
    virtual QCoro::Task<core::SessionSpeakerPresentationSnapshot> saveExclusionRanges(core::SessionExclusionRanges ranges,
                                                                                   QString sessionId)
    {
        Q_UNUSED(ranges);
        Q_UNUSED(sessionId);
        throw core::SessionServiceError(QStringLiteral("This session store keeps no timeline edits."));
        co_return core::SessionSpeakerPresentationSnapshot();
    }

    // Splits the session at `splitTime` (seconds of source time): the part before keeps the
    // session's identifier, the part after becomes a new session. `unsplitSession` joins such a
    // pair again as they are now; the second session is destroyed. Sessions being recorded are
    // refused (SessionBeingRecordedError), split points that leave a part without any of the
    // recording with SessionTimelineChangeError. Stores that keep no timeline edits refuse with
    // SessionServiceError.
    virtual QCoro::Task<core::SessionSplitResult> splitSession(QString sessionId, double splitTime)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(splitTime);
        throw core::SessionServiceError(QStringLiteral("This session store keeps no timeline edits."));
        co_return core::SessionSplitResult();
    }
    virtual QCoro::Task<> unsplitSession(QString beforeSessionId, QString afterSessionId)
    {
        Q_UNUSED(beforeSessionId);
        Q_UNUSED(afterSessionId);
        throw core::SessionServiceError(QStringLiteral("This session store keeps no timeline edits."));
        co_return;
    }

    // ---- The review's decision ----
    // Stores that keep no speaker attributions (narrow test stores) refuse with
    // SessionServiceError.

    // Names the session's stored speaker analysis; changes whenever that analysis is replaced.
    virtual QCoro::Task<core::SpeakerAnalysisRevision> currentSpeakerAnalysisRevision(QString sessionId)
    {
        Q_UNUSED(sessionId);
        throw noAttributions();
        co_return core::SpeakerAnalysisRevision();
    }
    // The bundle to review as the preview of a fresh analysis meant to replace the analysis
    // `replacing` names; SpeakerAnalysisChangedError when that is no longer the stored one.
    virtual QCoro::Task<core::SessionSpeakerBundle> speakerAnalysisPreview(core::SessionSpeakerBundle bundle,
                                                                           core::SpeakerAnalysisRevision replacing)
    {
        Q_UNUSED(replacing);
        throw noAttributions();
        co_return bundle;
    }
    // Stores the user's attribution: the session names the attributed speakers (each stored
    // speaker named must exist: SpeakerNotFoundError) and is no longer pending. True when stored.
    virtual QCoro::Task<bool> saveSpeakerAttributions(QString sessionId, QList<core::AttributedSpeaker> speakers)
    {
        Q_UNUSED(sessionId);
        Q_UNUSED(speakers);
        throw noAttributions();
        co_return false;
    }
    // The same with `bundle` in place of the analysis `replacing` names, checked as part of the
    // write (SpeakerAnalysisChangedError when it is no longer the stored one).
    virtual QCoro::Task<bool> saveReanalyzedSpeakerAttributions(core::SessionSpeakerBundle bundle,
                                                                core::SpeakerAnalysisRevision replacing,
                                                                QList<core::AttributedSpeaker> speakers)
    {
        Q_UNUSED(bundle);
        Q_UNUSED(replacing);
        Q_UNUSED(speakers);
        throw noAttributions();
        co_return false;
    }
    // Records that the user left the speakers as they are; never undoes a saved attribution.
    virtual QCoro::Task<> skipSpeakerAttribution(QString sessionId)
    {
        Q_UNUSED(sessionId);
        throw noAttributions();
        co_return;
    }
    // Files the bundle's confident matches into the session; true when something was filed.
    virtual QCoro::Task<bool> autoPersistConfidentSpeakerMappings(core::SessionSpeakerBundle bundle)
    {
        Q_UNUSED(bundle);
        throw noAttributions();
        co_return false;
    }

    // A bundle waiting for the user's identification, kept across restarts. Stores that keep no
    // pending confirmations (narrow test stores) refuse with SessionServiceError.
    virtual QCoro::Task<bool> persistSpeakerConfirmation(core::SessionSpeakerBundle bundle)
    {
        Q_UNUSED(bundle);
        throw unsupported();
        co_return false;
    }
    virtual QCoro::Task<std::optional<core::SessionSpeakerBundle>> loadSpeakerConfirmation(QString sessionId)
    {
        Q_UNUSED(sessionId);
        throw unsupported();
        co_return std::nullopt;
    }
    virtual QCoro::Task<> discardSpeakerConfirmation(QString sessionId)
    {
        Q_UNUSED(sessionId);
        throw unsupported();
        co_return;
    }
    // Sessions holding a stored pending confirmation, oldest first.
    virtual QCoro::Task<QStringList> sessionIdsWithPendingSpeakerConfirmation()
    {
        throw unsupported();
        co_return QStringList();
    }

private:
    static core::SessionServiceError noCorrections()
    {
        return core::SessionServiceError(QStringLiteral("This session store keeps no speaker corrections."));
    }
    static core::SessionServiceError noAttributions()
    {
        return core::SessionServiceError(QStringLiteral("This session store keeps no speaker attributions."));
    }
    static core::SessionServiceError unsupported()
    {
        return core::SessionServiceError(QStringLiteral("This session store keeps no pending speaker confirmations."));
    }
};

// Listing and full-text search of the library, offered by stores that have a session index.
class SessionQueryProviding
{
public:
    virtual ~SessionQueryProviding() = default;
    virtual QCoro::Task<core::LibrarySessionPage> sessionPage(core::SessionQuery query,
                                                              std::optional<quint64> searchRevision) = 0;
    // The identifiers of all sessions whose title, transcript or speakers match `text` (every
    // word as a prefix); empty for a text without words.
    virtual QCoro::Task<QSet<QString>> matchingSessionIds(QString text) = 0;
    // Every session, newest first: the listing's pages read by cursor and joined. A store may
    // read them all in one job off the main thread; here each page is asked for in turn.
    virtual QCoro::Task<core::LibrarySessionListing> allSessions()
    {
        core::LibrarySessionListing listing;
        while (const std::optional<core::SessionQuery> query = listing.nextQuery()) {
            auto reading = sessionPage(*query, std::nullopt);
            listing.append(co_await std::move(reading));
        }
        listing.finish();
        co_return listing;
    }
};

} // namespace orvella
