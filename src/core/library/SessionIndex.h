#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/library/FolderRepair.h"
#include "core/library/LibraryFolder.h"
#include "core/library/LibrarySession.h"
#include "core/library/MCPAuditEvent.h"
#include "core/library/SessionQuery.h"
#include "core/library/StoredSpeaker.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

struct sqlite3;

namespace orvella::core {

// One session's record as a change of several sessions leaves it.
struct SessionRecordWrite
{
    LibrarySession session;
    std::optional<QByteArray> wrappedKey; // required for a new session
    QString transcriptText;               // searchable text
    QStringList speakerNames;
    bool pendingSpeakerConfirmation = false;
};

// A change of the speakers a session names, written as one transaction.
struct SessionSpeakerReferences
{
    QString sessionId;
    QStringList speakerLabels; // the record's speaker references
    QStringList speakerNames;  // the searchable speaker text
    // Stored speakers the references name: each must exist, else nothing is written.
    QSet<QUuid> requiredSpeakers;
    // Stored speakers heard in the session: their last-seen date becomes `seenAt` when later.
    QSet<QUuid> seenSpeakers;
    QDateTime seenAt;
    // The session's pending speaker confirmation is cleared.
    bool clearsPendingConfirmation = false;
};

// What a bounded query (SessionQuery::bounded) may cost. Its distinct words are capped (repeats
// count once); a word shorter than the prefix length matches only itself, a longer one also
// every word it begins; the query stops when its time is up; and it runs on one of a few
// read-only connections of its own, so the window's searches and other bounded queries never
// wait for it. Beyond any of these it is refused with SessionSearchRefusedError.
struct SessionSearchBounds
{
    static constexpr int maximumWords = 12;
    static constexpr int minimumPrefixLength = 3;
    static constexpr std::chrono::milliseconds timeLimit{1500};
    static constexpr int maximumReaders = 4;
};

// The library's encrypted index: one SQLCipher database in the data directory holding the
// session records, the wrapped session keys, folders, speakers and voice profiles, the audit
// log and the full-text search index. Its key is derived from the master key; nothing in it is
// readable without that key. Thread-safe: every call is serialised on one connection. Shared by
// every session store of the process. The database keeps a write-ahead log, so the bounded
// queries' readers never wait for a write, nor a write for them.
//
// Queries bind every value as a parameter; no outside text is ever part of SQL.
class SessionIndex
{
public:
    // Context label of the index key, passed to KeyDerivationProviding::deriveKey.
    static QByteArray keyContext() { return QByteArrayLiteral("library-index"); }
    static QString databaseFileName() { return QStringLiteral("library.db"); }
    static QString keyCheckFileName() { return QStringLiteral("library.keycheck"); }
    static int currentSchemaVersion();
    // The statements that move the schema from `fromVersion` to the next version.
    static QByteArray migrationScript(int fromVersion);

    // Opens the index in `dataDirectory`, creating it when it does not exist. Throws
    // LibraryKeyMismatchError for a key that does not open an existing index (the file is left
    // untouched), LibraryIndexDamagedError for a file that the right key cannot read, and
    // LibraryIndexTooNewError for an index of a newer schema.
    static std::shared_ptr<SessionIndex> open(const QString &dataDirectory, const QByteArray &indexKey);
    static bool exists(const QString &dataDirectory);

    ~SessionIndex();
    SessionIndex(const SessionIndex &) = delete;
    SessionIndex &operator=(const SessionIndex &) = delete;

    QString dataDirectory() const { return m_dataDirectory; }
    QString sessionsDirectory() const;
    int schemaVersion() const;
    // Advances on every change; a page read at one revision can be compared with a later one.
    quint64 revision() const { return m_revision.load(); }

    // Sessions. Identifiers must be validated by the caller (the session store does).
    bool containsSession(const QString &sessionId) const;
    // Inserts a new active session at the next free identifier from `startedAt`; `wrapKey` gives
    // the wrapped data key for the chosen identifier. Returns the identifier.
    QString insertNewSession(const QDateTime &startedAt, const std::function<QByteArray(const QString &)> &wrapKey,
                             const std::function<bool(const QString &)> &isTakenElsewhere = {});
    // Active sessions that this opening of the index did not insert: left active by an earlier
    // process that ended while it wrote them (a recording or an import).
    QStringList activeSessionsOfEarlierProcesses() const;
    // Inserts or replaces the record; `wrappedKey` is required for a new session.
    void upsertSession(const LibrarySession &session, const std::optional<QByteArray> &wrappedKey);
    void updateSearchText(const QString &sessionId, const QString &transcriptText, const QStringList &speakerNames);
    // Writes the records (with their search text and pending-confirmation flag) and deletes the
    // sessions (keys first) in one transaction: a split or a join of sessions is seen whole or
    // not at all. Throws SessionNotFoundError for a deleted session that does not exist.
    void applySessionChange(const QList<SessionRecordWrite> &writes, const QSet<QString> &deletedSessionIds);
    // The record, none when absent. Throws SessionRecordDamagedError for an unreadable row.
    std::optional<LibrarySession> session(const QString &sessionId) const;
    // Every session record, oldest first.
    QList<LibrarySession> allSessions() const;
    std::optional<QByteArray> wrappedKey(const QString &sessionId) const;
    void setTitle(const QString &sessionId, const std::optional<QString> &title);
    void setComment(const QString &sessionId, const std::optional<QString> &comment);
    void setAudio(const QString &sessionId, std::optional<qint64> audioSize, std::optional<QDateTime> expiresAt);
    // The configured limit on retained audio. While it is a time limit, every session read with
    // retained audio (and not being recorded) carries the date its audio expires; thread-safe.
    void setAudioRetentionPeriod(const AudioRetentionPeriod &limit);
    // Records the size of newly written audio and keeps its expiry.
    void setAudioSize(const QString &sessionId, qint64 audioSize);
    void assignSessions(const QSet<QString> &sessionIds, const std::optional<QString> &folderId);
    // Destroys the keys first, then the records and their search entries, in one transaction.
    // Returns the identifiers that existed.
    QSet<QString> deleteSessions(const QSet<QString> &sessionIds);
    void setPendingSpeakerConfirmation(const QString &sessionId, bool pending);
    // Writes the session's speaker references, search text, speakers' last-seen dates and
    // pending flag in one transaction, and runs `beforeCommit` (a file that must agree with them)
    // inside it: when anything throws, nothing is written. Throws SessionNotFoundError, and
    // SpeakerNotFoundError for a required speaker that is not stored.
    void writeSpeakerReferences(const SessionSpeakerReferences &references, const std::function<void()> &beforeCommit = {});
    QStringList sessionIdsWithPendingSpeakerConfirmation() const; // oldest first
    LibrarySessionPage sessionPage(const SessionQuery &query) const;
    // Up to `limit` records from row `offset` on, in the listing's order by date (newest first),
    // with only what retention reads filled in: identifier, start (in UTC), transcript and audio
    // sizes, and whether it is being recorded. A damaged row is left out but keeps its place, as
    // in the listing, and the next rows fill the records up to `limit`. Retention reads every
    // record of a library: this read skips the listing's count and the conversions to local time
    // that retention does not need.
    QList<LibrarySession> retentionRecords(int limit, int offset) const;
    // The time a bounded query's deadline is measured on: the steady clock unless a test replaces
    // it (a clock that moves as it is read makes a query outlive its deadline on any machine).
    using SearchClock = std::function<std::chrono::steady_clock::time_point()>;
    void setSearchClock(SearchClock clock);
    // The identifiers of every session whose title, transcript or speakers match `text` (each
    // word as a prefix), or one of whose speakers' names holds the whole text; empty for a text
    // without words. Only identifiers are read, so a search over a large library stays fast.
    // A page of `sessionPage` with text finds its sessions by the same rule (a bounded query
    // with its bounds on the words).
    QSet<QString> matchingSessionIds(const QString &text) const;
    int sessionCount() const;
    int sessionsWithoutKeyCount() const;

    // Folders of both domains. A parent, a moved folder's new parent and the folder items are
    // filed in always belong to the folder's own domain; anything else is refused with
    // InvalidFolderOperationError.
    QList<LibraryFolder> folders() const;
    // The domain of a folder; none when there is no such folder.
    std::optional<LibraryFolderDomain> folderDomain(const QString &folderId) const;
    LibraryFolder createFolder(const QString &name, const std::optional<QString> &parentId, LibraryFolderDomain domain);
    void renameFolder(const QString &folderId, const QString &name);
    void moveFolder(const QString &folderId, const std::optional<QString> &parentId);
    void deleteFolder(const QString &folderId);

    // Folder repair. The folder rows as stored, readable or not (rows of a domain this version
    // does not know are left out: they may be a newer version's); the folders the sessions
    // (sessions domain) or the speakers are filed in, one entry per filed item; and, for the
    // repair archive, every stored field of the domain's rows and filings as JSON.
    QList<FolderRepairRow> folderRepairRows() const;
    QList<QString> filedFolderIds(LibraryFolderDomain domain) const;
    QByteArray folderRepairArchive(LibraryFolderDomain domain) const;
    // Applies a repair in one transaction: deletes the removed rows, moves the detached ones to
    // the top level and unfiles the domain's items whose folder is not kept.
    void applyFolderRepair(const FolderRepairPlan &plan);

    // Speakers and their voice profiles, in creation order.
    QList<StoredSpeaker> speakers() const;
    std::optional<StoredSpeaker> speaker(const QUuid &speakerId) const;
    // The speech a speaker's voice profile was built from, oldest first.
    QList<VoiceContribution> voiceContributions(const QUuid &speakerId) const;
    // A new speaker with its first contribution, in one transaction.
    void insertSpeaker(const StoredSpeaker &speaker, const std::optional<VoiceContribution> &contribution,
                       const QByteArray &digest);
    // In one transaction: the first stored speaker `isSame` accepts (creation order), else
    // `speaker` inserted. Returns the speaker and whether it was inserted.
    std::pair<StoredSpeaker, bool> findOrInsertSpeaker(const StoredSpeaker &speaker,
                                                       const std::function<bool(const StoredSpeaker &)> &isSame);
    // Gives the speaker's record its new profile from its contributions; called first with
    // none (it may throw to refuse), then with all of them after the insert.
    using VoiceProfileUpdate = std::function<StoredSpeaker(const StoredSpeaker &, const QList<VoiceContribution> &)>;
    // In one transaction: adds the contribution unless the speaker holds one of the same
    // `digest` (then nothing changes and the answer is false), and writes the updated record.
    // Throws SpeakerNotFoundError.
    bool addVoiceContribution(const QUuid &speakerId, const VoiceContribution &contribution, const QByteArray &digest,
                              const VoiceProfileUpdate &update);
    // Inserts or updates the record and its voice profile; an update keeps the speaker's folder.
    void upsertSpeaker(const StoredSpeaker &speaker);
    bool deleteSpeaker(const QUuid &speakerId);
    // In one transaction: erases the speaker's voice profile and contributions and marks the
    // speaker withdrawn (kept, so the voice is never collected again). False when unknown.
    bool withdrawSpeaker(const QUuid &speakerId);
    // Throws SpeakerNotFoundError for an unknown speaker.
    void renameSpeaker(const QUuid &speakerId, const QString &name);
    // Files the speakers in a speaker folder, or out of every folder with none. Throws
    // SpeakerNotFoundError for an unknown speaker (nothing is filed then).
    void assignSpeakers(const QSet<QUuid> &speakerIds, const std::optional<QString> &folderId);
    // In one transaction: writes `survivor` (which must exist), moves the other speakers'
    // contributions to it and deletes them.
    void replaceSpeakers(const StoredSpeaker &survivor, const QSet<QUuid> &removedIds);

    // Audit log.
    void appendAuditEvent(const MCPAuditEvent &event);
    QList<MCPAuditEvent> auditEvents(int limit) const; // newest first

    // Builds a full-text query from free text: every word must occur (as a prefix), each word
    // once. Empty when the text holds no word.
    static QString matchExpression(const QString &text);
    // The same within SessionSearchBounds: throws SessionSearchRefusedError for too many words.
    static QString boundedMatchExpression(const QString &text);

private:
    SessionIndex(sqlite3 *db, QString dataDirectory);
    class Statement;
    void exec(const char *sql) const;
    void useWriteAheadLog();
    // After a transaction that destroyed keys or voices: nothing of them stays in the log.
    void clearWriteAheadLog();
    void migrate();
    // The speakers' search text of every session as its references' names (a stored speaker's
    // reference as the speaker's name), inside the caller's transaction.
    void rewriteSpeakerSearchNames();
    void bump() { m_revision.fetch_add(1); }
    void writeSpeaker(const StoredSpeaker &speaker);
    void writeSessionRecord(const LibrarySession &session, const std::optional<QByteArray> &wrappedKey);
    bool insertContribution(const QUuid &speakerId, const VoiceContribution &contribution, const QByteArray &digest);
    template<typename F> auto transaction(F &&work);
    void deriveAudioExpiry(LibrarySession &session) const;
    // The documents of the sessions one of whose speakers' names (as they are searched by)
    // holds `text`, trimmed, ignoring case.
    QSet<qint64> speakerNamedDocuments(sqlite3 *db, const QString &text) const;
    // The page of `query` read on `db`, with `match` its full-text expression (empty: none).
    LibrarySessionPage readPage(sqlite3 *db, const SessionQuery &query, const QString &match) const;
    LibrarySessionPage boundedSessionPage(const SessionQuery &query) const;
    sqlite3 *takeReader() const;
    void returnReader(sqlite3 *reader) const;

    sqlite3 *m_db = nullptr;
    QString m_dataDirectory;
    mutable QRecursiveMutex m_mutex;
    // The bounded queries' read-only connections, opened when first needed with the key kept
    // here (in memory that is never swapped, wiped with the index).
    QString m_databasePath;
    QByteArray m_readerKey;
    mutable QMutex m_readersMutex;
    mutable QList<sqlite3 *> m_idleReaders;
    mutable int m_openReaders = 0;
    SearchClock m_searchClock; // guarded by m_readersMutex
    std::atomic<quint64> m_revision{1};
    // What a search reads of every session, read by the first search after a change (guarded by
    // m_mutex): dropped at the end of every transaction of this index, committed or not, and read
    // again when another connection changed the file.
    struct SpeakerLabelGroup
    {
        QStringList labels;
        QList<qint64> documents;
    };
    struct SearchCaches
    {
        // Each session's identifier by its full-text document.
        std::optional<QHash<qint64, QString>> sessionIdsByDocument;
        // The sessions' documents by their speakers' labels as stored, one group for each list
        // of labels (a library's sessions name the same few groups of speakers); sessions
        // without speakers are left out.
        std::optional<QList<SpeakerLabelGroup>> speakerLabelGroups;
    };
    // The caches, emptied first when another connection changed the file.
    SearchCaches &searchCaches() const;
    const QHash<qint64, QString> &sessionIdsByDocument() const;
    const QList<SpeakerLabelGroup> &cachedSpeakerLabelGroups() const;
    static QList<SpeakerLabelGroup> readSpeakerLabelGroups(sqlite3 *db);
    mutable SearchCaches m_searchCaches;
    mutable qint64 m_searchCachesDataVersion = 0;
    // Days of the audio time limit; negative without one.
    std::atomic<int> m_audioRetentionDays{-1};
    // Sessions inserted through this opening (guarded by m_mutex).
    QSet<QString> m_insertedHere;
};

} // namespace orvella::core
