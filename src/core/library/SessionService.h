#pragma once

#include "core/library/FolderRepair.h"
#include "core/library/KeyProviding.h"
#include "platform/SessionServiceProtocol.h"

#include <QString>

#include <functional>

#include <memory>
#include <optional>

namespace orvella {
class NotificationCenter;
}

namespace orvella::core {

class AudioFileManager;
class EncryptedStreamWriter;
class SessionIndex;

// Where a session store keeps session folders; none means next to its index (or the
// library's default folder when it has no index).
struct SessionServiceLocations
{
    std::optional<QString> sessionsDirectory;
};

// Appends the audio of a running recording to the session's `audio.enc` in encrypted chunks:
// a crash loses at most the chunk being filled, and the rest reads back as truncated audio.
// `finish()` seals the stream and records the audio size in the index. Not thread-safe; one
// writer per recording.
class RetainedAudioWriter
{
public:
    ~RetainedAudioWriter();
    void append(const QByteArray &pcm);
    void flush();
    void finish();
    // Ends the stream after its last whole chunk, giving up what could not be written, and
    // records that size.
    void sealWritten();
    qint64 plainBytesWritten() const;
    // Audio that could not be written yet (a full disk), held for the next write.
    qint64 plainBytesWaiting() const;

private:
    friend class SessionService;
    RetainedAudioWriter(std::shared_ptr<SessionIndex> index, QString sessionId, std::unique_ptr<EncryptedStreamWriter> writer);
    std::shared_ptr<SessionIndex> m_index;
    QString m_sessionId;
    std::unique_ptr<EncryptedStreamWriter> m_writer;
};

// A session a stored speaker appears in, with the segments attributed to them.
struct SpeakerAppearance
{
    QString sessionId;
    QDateTime startedAt;
    QList<int> segmentIds;

    bool operator==(const SpeakerAppearance &) const = default;
};

// The encrypted session store over the shared library index. Each session has a folder named
// by its identifier holding `transcript.enc`, `audio.enc` and `speakers.enc`, each encrypted
// with the session's data key; the key itself is stored wrapped by the master key in the index.
// Cheap to make: `SessionServiceFactory` makes a new one for every caller.
class SessionService : public SessionServiceProtocol, public SessionQueryProviding
{
public:
    static QString transcriptFileName() { return QStringLiteral("transcript.enc"); }
    static QString audioFileName() { return QStringLiteral("audio.enc"); }
    static QString speakersFileName() { return QStringLiteral("speakers.enc"); }
    static QString confirmationFileName() { return QStringLiteral("confirmation.enc"); }
    // The session's timeline edits (its exclusion ranges).
    static QString timelineFileName() { return QStringLiteral("timeline.enc"); }
    // The user's corrections of who spoke (segment speakers, local user, merges).
    static QString correctionsFileName() { return QStringLiteral("attribution.enc"); }

    SessionService(std::shared_ptr<SessionIndex> index, std::shared_ptr<const SessionKeyProviding> keyProvider,
                   std::shared_ptr<AudioFileManager> audioFileManager = {}, SessionServiceLocations locations = {},
                   NotificationCenter *notificationCenter = nullptr);
    ~SessionService() override;

    std::shared_ptr<SessionIndex> sessionIndex() const;
    QString sessionsDirectory() const;

    QCoro::Task<QString> createSession(QDateTime startedAt) override;
    QCoro::Task<> saveSession(LibrarySession session, QList<TranscriptEntry> entries) override;
    QCoro::Task<std::optional<LibrarySession>> loadSession(QString sessionId) override;
    // With the user's speaker corrections applied to the entries' speaker labels.
    QCoro::Task<QList<TranscriptEntry>> loadTranscriptEntries(QString sessionId) override;
    QCoro::Task<> renameSession(QString sessionId, std::optional<QString> title) override;
    QCoro::Task<> setSessionComment(QString sessionId, std::optional<QString> comment) override;
    QCoro::Task<> assignSessions(QSet<QString> sessionIds, std::optional<QString> folderId) override;
    QCoro::Task<QList<SessionDeletionResult>> deleteSessions(QSet<QString> sessionIds) override;

    QCoro::Task<QList<LibraryFolder>> listFolders() override;
    QCoro::Task<LibraryFolder> createFolder(QString name, std::optional<QString> parentId, LibraryFolderDomain domain) override;
    QCoro::Task<> renameFolder(QString folderId, QString name) override;
    QCoro::Task<> moveFolder(QString folderId, std::optional<QString> parentId) override;
    QCoro::Task<> deleteFolder(QString folderId) override;

    QCoro::Task<> writeRetainedAudio(QString sessionId, QByteArray pcm) override;
    QCoro::Task<RetainedAudio> readRetainedAudio(QString sessionId, CancellationToken token) override;
    QCoro::Task<bool> hasRetainedAudio(QString sessionId) override;
    // Reads and writes the payload as `format` (Opus speech by default).
    QCoro::Task<std::optional<AudioCompressSkipReason>> compressRetainedAudio(QString sessionId,
                                                                              AudioCompressConditions conditions) override;
    QCoro::Task<std::optional<AudioCompressSkipReason>> compressRetainedAudio(QString sessionId,
                                                                              AudioCompressConditions conditions,
                                                                              AudioPayloadFormat format);
    QCoro::Task<std::optional<AudioPayloadFormat>> audioPayloadFormat(QString sessionId) override;
    // Removes the retained audio of each session and clears it from the session's record; the
    // transcript and the session's key stay. One result per session; a session without audio
    // is not an error.
    QCoro::Task<QList<SessionDeletionResult>> deleteRetainedAudio(QSet<QString> sessionIds);

    // ---- The speaker record (`speakers.enc`): analysis, revision and the review's decision ----
    // Every write of who spoke in a session (these, the pending confirmation, the corrections, a
    // split or join) holds that session's lock, shared by every store of the process.

    // Refused (false) once the user saved an attribution, unless only the stored speakers bound
    // to the same analysis change (a merge of stored speakers).
    QCoro::Task<bool> persistDetectedSpeakerBundle(SessionSpeakerBundle bundle) override;
    QCoro::Task<std::optional<SessionSpeakerBundle>> loadSpeakerBundle(QString sessionId) override;
    QCoro::Task<SpeakerAnalysisRevision> currentSpeakerAnalysisRevision(QString sessionId) override;
    QCoro::Task<SessionSpeakerBundle> speakerAnalysisPreview(SessionSpeakerBundle bundle,
                                                             SpeakerAnalysisRevision replacing) override;
    QCoro::Task<bool> saveSpeakerAttributions(QString sessionId, QList<AttributedSpeaker> speakers) override;
    QCoro::Task<bool> saveReanalyzedSpeakerAttributions(SessionSpeakerBundle bundle, SpeakerAnalysisRevision replacing,
                                                        QList<AttributedSpeaker> speakers) override;
    QCoro::Task<> skipSpeakerAttribution(QString sessionId) override;
    QCoro::Task<bool> autoPersistConfidentSpeakerMappings(SessionSpeakerBundle bundle) override;
    // The attribution the user saved; none before a save.
    QCoro::Task<std::optional<QList<AttributedSpeaker>>> loadSpeakerAttributions(QString sessionId);
    // One read of the transcript, the speaker analysis and the timeline edits. Stored exclusion
    // ranges that are not valid are logged and left out.
    QCoro::Task<SessionSpeakerPresentationSnapshot> fetchSpeakerPresentationSnapshot(QString sessionId) override;

    // ---- Speaker corrections: one sealed write of `attribution.enc` each ----
    QCoro::Task<> reassignSegmentSpeakers(QString sessionId, QList<int> segmentIds, std::optional<QUuid> speakerId) override;
    QCoro::Task<> assignSegmentSpeakers(QString sessionId, QHash<int, QUuid> speakerBySegment) override;
    QCoro::Task<> bindLocalUser(QString sessionId, QUuid speakerId) override;
    QCoro::Task<> markMicrophonePersonSegments(QString sessionId, QList<int> segmentIds) override;
    QCoro::Task<> mergeSpeakersIntoLocalUser(QString sessionId, QSet<QUuid> speakerIds, QUuid localUserId,
                                             QList<int> segmentIds) override;

    // Written sealed with the session's key (`timeline.enc`); the list is kept as given.
    QCoro::Task<SessionSpeakerPresentationSnapshot> saveExclusionRanges(SessionExclusionRanges ranges,
                                                                       QString sessionId) override;
    // The part after the split time becomes a new session with its own key, identified by its
    // start time; it takes the session's title, folder, speaker labels and audio expiry, while
    // the comment stays with the part before. Each segment goes whole to the part its start lies
    // in; speech, corrections and exclusion ranges are cut at the split time. Raw audio is
    // re-encrypted as a stream; compressed audio is decoded and each part encoded again. A join
    // puts the second session back after the first (at its duration) and destroys its key;
    // title, folder and comment are the first's (its comment, else the second's).
    QCoro::Task<SessionSplitResult> splitSession(QString sessionId, double splitTime) override;
    QCoro::Task<> unsplitSession(QString beforeSessionId, QString afterSessionId) override;
    // Refused (false) once the user saved an attribution.
    QCoro::Task<bool> persistSpeakerConfirmation(SessionSpeakerBundle bundle) override;
    QCoro::Task<std::optional<SessionSpeakerBundle>> loadSpeakerConfirmation(QString sessionId) override;
    QCoro::Task<> discardSpeakerConfirmation(QString sessionId) override;
    QCoro::Task<QStringList> sessionIdsWithPendingSpeakerConfirmation() override;

    QCoro::Task<LibrarySessionPage> sessionPage(SessionQuery query, std::optional<quint64> searchRevision) override;

    // Every session the stored speaker appears in (its record names them, the analysis matched
    // them, segments or the local user are theirs), oldest first; reads every session. Progress
    // 0...1 on the store's worker thread.
    QCoro::Task<QList<SpeakerAppearance>> speakerAppearances(QUuid speakerId, std::function<void(double)> progress = {});
    QCoro::Task<QSet<QString>> matchingSessionIds(QString text) override;
    // Every page read and joined in one job on the shared pool: the main thread is woken once,
    // not once per page, and finds the records indexed by identifier.
    QCoro::Task<LibrarySessionListing> allSessions() override;

    // Folder repair. The domains whose folder tree needs repair; what a repair of one would do;
    // and the repair itself: the domain's stored folder rows and filings are sealed into an
    // encrypted archive in the data folder's "Repair Archives" first (nothing changes when that
    // fails), then the tree is rebuilt from its readable rows or started empty. A preview that
    // no longer matches the library is refused with FolderRepairStaleError. Returns the domains
    // that still need repair.
    QCoro::Task<QSet<LibraryFolderDomain>> foldersNeedingRepair();
    QCoro::Task<FolderRepairPreview> previewFolderRepair(LibraryFolderDomain domain);
    QCoro::Task<QSet<LibraryFolderDomain>> repairFolders(FolderRepairPreview preview);
    static QString repairArchiveDirectoryName() { return QStringLiteral("Repair Archives"); }

    // For the recording engine, on its own thread: starts the session's `audio.enc` afresh.
    std::unique_ptr<RetainedAudioWriter> openRetainedAudioWriter(const QString &sessionId);

    class Storage;

private:
    std::shared_ptr<Storage> m_storage;
    NotificationCenter *m_notificationCenter;
};

} // namespace orvella::core
