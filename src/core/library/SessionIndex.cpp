/*
 * Keeps the library's sessions, wrapped keys, folders, speakers and audit events in one encrypted
 * SQLite database and answers the searches over them. `open` proves the key, prepares the
 * connection and migrates the schema before it hands the index out. Changes to the tables run
 * inside `transaction`, which holds the mutex, commits or rolls back as a whole and empties the
 * search caches. Ordinary reads share that mutex and connection, while bounded searches borrow
 * read-only connections of their own. A session's full-text row carries the `doc` number of its
 * record as docid, so code that adds or removes one must do the same to the other.
 */
#include "core/library/SessionIndex.h"

#include "core/timeline/SpeakerResolver.h"

#include "core/library/EnvelopeCrypto.h"
#include "core/retention/AudioRetentionExpiry.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SpeakerSearchNames.h"
#include "core/library/SqlCipherLibrary.h"
#include "core/library/WithdrawnSpeakerName.h"
#include "platform/Logger.h"

#include <QDir>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QTimeZone>

#include <sodium.h>

#include <cerrno>
#include <cstring>

namespace orvella::core {

namespace {

// Goes up by one with each script added to `migrations`; `migrate` brings an older database up to
// this number and refuses one with a higher number.
constexpr int schemaVersionNow = 6;

// Each entry moves the schema from version i to i + 1. Never edit a shipped entry: add one.
const char *const migrations[] = {
    // 0 -> 1
    "CREATE TABLE folders("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,"
    "  created_at INTEGER NOT NULL);"
    "CREATE TABLE sessions("
    "  doc INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE,"
    "  title TEXT,"
    "  started_at INTEGER NOT NULL,"
    "  duration REAL NOT NULL DEFAULT 0,"
    "  speaker_labels TEXT NOT NULL DEFAULT '[]',"
    "  speaker_count INTEGER NOT NULL DEFAULT 0,"
    "  comment TEXT,"
    "  transcript_size INTEGER NOT NULL DEFAULT 0,"
    "  audio_size INTEGER,"
    "  audio_expires_at INTEGER,"
    "  is_active INTEGER NOT NULL DEFAULT 0,"
    "  system_audio_capture_incomplete INTEGER NOT NULL DEFAULT 0,"
    "  transcription_incomplete INTEGER NOT NULL DEFAULT 0,"
    "  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL);"
    "CREATE INDEX sessions_by_start ON sessions(started_at, id);"
    "CREATE INDEX sessions_by_folder ON sessions(folder_id, started_at);"
    "CREATE TABLE session_keys("
    "  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,"
    "  wrapped_key BLOB NOT NULL);"
    "CREATE TABLE speakers("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  last_seen_at INTEGER NOT NULL,"
    "  is_withdrawn INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE voice_profiles("
    "  speaker_id TEXT PRIMARY KEY REFERENCES speakers(id) ON DELETE CASCADE,"
    "  model_identifier TEXT NOT NULL,"
    "  embedding BLOB NOT NULL,"
    "  total_speech_seconds REAL NOT NULL DEFAULT 0);"
    "CREATE TABLE audit_events("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  occurred_at INTEGER NOT NULL,"
    "  client_id TEXT NOT NULL,"
    "  client_name TEXT NOT NULL,"
    "  action TEXT NOT NULL,"
    "  session_id TEXT,"
    "  outcome TEXT NOT NULL,"
    "  detail TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE session_search USING fts4(title, transcript, speakers, tokenize=unicode61);",
    // 1 -> 2: speaker identifications waiting for the user survive a restart
    "ALTER TABLE sessions ADD COLUMN pending_speaker_confirmation INTEGER NOT NULL DEFAULT 0;",
    // 2 -> 3: speaker folders. Every folder so far is a session folder; speakers may be filed in
    // a folder of the speaker domain.
    "ALTER TABLE folders ADD COLUMN domain TEXT NOT NULL DEFAULT 'sessions';"
    "ALTER TABLE speakers ADD COLUMN folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL;"
    "CREATE INDEX folders_by_domain ON folders(domain, parent_id);",
    // 3 -> 4: a voice profile keeps the speech it was built from. Each earlier profile becomes
    // its speaker's one contribution (dated when the speaker was last seen); `digest` tells a
    // contribution already held from a new one.
    "CREATE TABLE voice_contributions("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  speaker_id TEXT NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,"
    "  model_identifier TEXT NOT NULL,"
    "  embedding BLOB NOT NULL,"
    "  speech_seconds REAL NOT NULL,"
    "  contributed_at INTEGER NOT NULL,"
    "  digest BLOB NOT NULL,"
    "  UNIQUE(speaker_id, digest));"
    "INSERT INTO voice_contributions(speaker_id, model_identifier, embedding, speech_seconds, contributed_at, digest)"
    "  SELECT v.speaker_id, v.model_identifier, v.embedding, v.total_speech_seconds, s.last_seen_at,"
    "         CAST('profile:' || v.speaker_id AS BLOB)"
    "  FROM voice_profiles v JOIN speakers s ON s.id = v.speaker_id WHERE length(v.embedding) > 0;",
    // 4 -> 5: a session made from an imported file says so (its speech is not the computer's
    // sound). Sessions imported before cannot be told apart and stay as they were.
    "ALTER TABLE sessions ADD COLUMN imported_file INTEGER NOT NULL DEFAULT 0;",
    // 5 -> 6: the speakers' search text held stored speakers' references where their names
    // belong; the index rewrites it (rewriteSpeakerSearchNames), nothing in the tables changes.
    "SELECT 1;",
};
// Six scripts stand at indexes 0 to 5, so that `migrations[version]` exists for every version
// below 6. Raising the number without adding a script, or the reverse, stops the build.
static_assert(std::size(migrations) == schemaVersionNow);

// `readSession` reads these by position, from 0 for the identifier to 13 for the imported flag,
// and `readPage` takes positions 0 and 2 for its cursor. A new column belongs at the end, with its
// reader changed in the same step. The query must name the table `s`.
const char sessionColumns[] = "s.id, s.title, s.started_at, s.duration, s.speaker_labels, s.comment, s.transcript_size, "
                              "s.audio_size, s.audio_expires_at, s.is_active, s.system_audio_capture_incomplete, "
                              "s.transcription_incomplete, s.folder_id, s.imported_file";

// A hash of a fixed label, keyed with the index key: the same key gives the same 32 bytes, and the
// value kept beside the database does not contain the key. Changing the label would make the check
// of every existing library look like a wrong key to `open`.
QByteArray keyCheckValue(const QByteArray &indexKey)
{
    static const QByteArray label = QByteArrayLiteral("orvella library index key check v1");
    QByteArray out(32, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char *>(label.constData()), label.size(),
                       reinterpret_cast<const unsigned char *>(indexKey.constData()), indexKey.size());
    return out;
}

// Turns a SQLite result into the library's own exceptions and never returns. `db` may be null when
// the connection is closed already; the text is then SQLite's general one for the code instead of
// the connection's last message.
[[noreturn]] void throwSqlite(sqlite3 *db, int rc, const QString &what)
{
    const QString message = db ? QString::fromUtf8(sqlCipher().errmsg(db)) : QString::fromUtf8(sqlCipher().errstr(rc));
    // An extended result code holds its primary code in the low byte: 267, a damaged virtual
    // table, gives 11, which is SQLITE_CORRUPT. Comparing the whole code would miss such variants.
    const int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        throw LibraryIndexDamagedError(QStringLiteral("The library index is damaged (%1).").arg(message));
    if (primary == SQLITE_FULL)
        throw LibraryIndexError(QStringLiteral("The library index could not %1: %2").arg(what, storageWriteReason(ENOSPC)),
                                StorageProblem::diskFull);
    if (primary == SQLITE_READONLY)
        throw LibraryIndexError(QStringLiteral("The library index could not %1: %2").arg(what, message),
                                StorageProblem::notWritable);
    throw LibraryIndexError(QStringLiteral("The library index could not %1: %2").arg(what, message));
}

// An invalid time is stored as 0, because the columns do not take NULL. It reads back as the start
// of 1970 and not as an invalid time.
qint64 toMs(const QDateTime &time) { return time.isValid() ? time.toMSecsSinceEpoch() : 0; }
QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

// Session times are read in the system's zone, fetched once per listing. A time in the C
// library's local time asks for the zone again at each conversion, and without TZ set that
// re-reads the status of the zone file every time: a system call per date, tens of thousands for
// a large library's listing.
QTimeZone listingZone() { return QTimeZone::systemTimeZone(); }
// Falls back to local time when the system's zone could not be determined, so that a listing still
// gets usable dates.
QDateTime fromMs(qint64 ms, const QTimeZone &zone)
{
    return zone.isValid() ? QDateTime::fromMSecsSinceEpoch(ms, zone) : QDateTime::fromMSecsSinceEpoch(ms);
}

QString domainWord(LibraryFolderDomain domain)
{
    return domain == LibraryFolderDomain::sessions ? QStringLiteral("sessions") : QStringLiteral("speakers");
}

// None for a word that is neither of the two. The callers choose what that means: the listings
// leave the folder out, while `folderDomain` treats the tree as damaged.
std::optional<LibraryFolderDomain> domainFromWord(const QString &word)
{
    if (word == QLatin1String("sessions"))
        return LibraryFolderDomain::sessions;
    if (word == QLatin1String("speakers"))
        return LibraryFolderDomain::speakers;
    return std::nullopt;
}

// Leaves reading and writing to the owner alone. A missing file is passed over, since the log's
// two companion files need not exist when `open` asks for them.
void restrictFile(const QString &path)
{
    if (QFile::exists(path))
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

// A prepared statement bound to one call; finalised on destruction.
class SessionIndex::Statement
{
public:
    // Compiles a single statement; a text with several, such as a migration script, has to go
    // through `exec`. When the compilation fails SQLite leaves no statement behind, so nothing is
    // lost although the destructor does not run after a throwing constructor.
    Statement(sqlite3 *db, const QByteArray &sql)
        : m_db(db)
    {
        const int rc = sqlCipher().prepare_v2(db, sql.constData(), int(sql.size()), &m_stmt, nullptr);
        if (rc != SQLITE_OK)
            throwSqlite(db, rc, QStringLiteral("prepare a query"));
    }
    ~Statement() { sqlCipher().finalize(m_stmt); }

    // Values fill the question marks from left to right: each call moves `m_index` on first, as
    // SQLite counts parameters from 1. The order of the calls must therefore follow the SQL.
    // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because `utf8` is gone when
    // the call returns.
    Statement &bind(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        check(sqlCipher().bind_text(m_stmt, ++m_index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // A missing value becomes NULL and not an empty text, so that a session without a title stays
    // distinct from one whose title is empty.
    Statement &bind(const std::optional<QString> &text)
    {
        if (!text) {
            check(sqlCipher().bind_null(m_stmt, ++m_index));
            return *this;
        }
        return bind(*text);
    }
    Statement &bind(qint64 value)
    {
        check(sqlCipher().bind_int64(m_stmt, ++m_index, value));
        return *this;
    }
    // The overloads for int and bool are needed for more than comfort: an int converts equally
    // well to qint64, double and bool, so a plain `bind(5)` would otherwise be ambiguous.
    Statement &bind(int value) { return bind(qint64(value)); }
    Statement &bind(bool value) { return bind(qint64(value ? 1 : 0)); }
    Statement &bind(double value)
    {
        check(sqlCipher().bind_double(m_stmt, ++m_index, value));
        return *this;
    }
    Statement &bind(std::optional<qint64> value)
    {
        if (!value) {
            check(sqlCipher().bind_null(m_stmt, ++m_index));
            return *this;
        }
        return bind(*value);
    }
    Statement &bindBlob(const QByteArray &bytes)
    {
        check(sqlCipher().bind_blob(m_stmt, ++m_index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is available.
    bool step()
    {
        const int rc = sqlCipher().step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // Everything but a row or the end lands here, a busy database and an interrupted query
        // included. `boundedSessionPage` relies on this: a search its progress handler ends comes
        // back as an exception.
        throwSqlite(m_db, rc, QStringLiteral("run a query"));
    }
    // Steps until the statement is done and drops any rows. A change takes effect only through
    // this or `step`; binding alone does nothing.
    void run()
    {
        while (step()) {
        }
    }

    bool isNull(int column) const { return sqlCipher().column_type(m_stmt, column) == SQLITE_NULL; }
    // The text is fetched before its length, because SQLite may convert the value first and the
    // byte count must be that of the converted form. NULL comes back as an empty string; use
    // `optionalText` where the difference matters.
    QString text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlCipher().column_text(m_stmt, column));
        return QString::fromUtf8(data, sqlCipher().column_bytes(m_stmt, column));
    }
    std::optional<QString> optionalText(int column) const
    {
        return isNull(column) ? std::nullopt : std::optional<QString>(text(column));
    }
    qint64 integer(int column) const { return sqlCipher().column_int64(m_stmt, column); }
    double real(int column) const { return sqlCipher().column_double(m_stmt, column); }
    // Gives a text column's bytes as they are stored, without a detour through QString. The
    // speaker lists are read this way, both to parse their JSON and to serve as hash keys.
    QByteArray blob(int column) const
    {
        const auto *data = static_cast<const char *>(sqlCipher().column_blob(m_stmt, column));
        return QByteArray(data, sqlCipher().column_bytes(m_stmt, column));
    }
    // The type of the stored value, which can differ from the column's declared type. Ask for it
    // before reading the value, since SQLite leaves the type undefined after a conversion.
    int columnType(int column) const { return sqlCipher().column_type(m_stmt, column); }

private:
    void check(int rc) const
    {
        if (rc != SQLITE_OK)
            throwSqlite(m_db, rc, QStringLiteral("bind a value"));
    }
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
    // The number of the last parameter bound. It is not set back, so a statement object serves one
    // set of values; the loops in this class make a new one for each item.
    int m_index = 0;
};

namespace {

// Reads one session row (columns in `sessionColumns` order). Throws SessionRecordDamagedError
// when a value cannot be what the schema promises.
// `labelLists`, where given, keeps the speaker lists read so far by their stored text: sessions
// of one library name the same few groups of speakers, and those read alike share one list.
template<typename Row>
LibrarySession readSession(const Row &row, const QTimeZone &zone, QHash<QByteArray, QStringList> *labelLists = nullptr)
{
    LibrarySession session;
    session.id = row.text(0);
    auto damaged = [&](const char *field) {
        return SessionRecordDamagedError(
            QStringLiteral("The library record of session %1 is damaged (%2).").arg(session.id, QLatin1String(field)));
    };
    // Checked before any other column, so that a record whose identifier is not a real date and
    // time never reaches code that builds on it.
    if (!SessionIdentifier::isValid(session.id))
        throw damaged("identifier");
    session.title = row.optionalText(1);
    // SQLite keeps a text in an INTEGER column when it cannot be converted. Reading it as a number
    // would give 0 and date the session to 1970, so the type is tested instead of the value.
    if (row.columnType(2) != SQLITE_INTEGER)
        throw damaged("start time");
    session.startedAt = fromMs(row.integer(2), zone);
    session.duration = row.real(3);
    // The raw bytes are the key of `labelLists`. Two sessions share a parsed list only when their
    // JSON is identical byte for byte; the same names in another order are another entry.
    const QByteArray storedLabels = row.blob(4);
    const QStringList *known = nullptr;
    if (labelLists) {
        if (const auto found = labelLists->constFind(storedLabels); found != labelLists->constEnd())
            known = &*found;
    }
    if (known) {
        session.speakerLabels = *known;
    } else {
        // Unreadable JSON, or JSON that is not an array, makes the whole record damaged. An
        // element that is not a string does not: it becomes an empty label.
        QJsonParseError error;
        const QJsonDocument labels = QJsonDocument::fromJson(storedLabels, &error);
        if (error.error != QJsonParseError::NoError || !labels.isArray())
            throw damaged("speakers");
        for (const auto &label : labels.array())
            session.speakerLabels.append(label.toString());
        // Stored only after the list has parsed, so that a damaged text is never remembered and
        // each record holding it is reported.
        if (labelLists)
            labelLists->insert(storedLabels, session.speakerLabels);
    }
    session.comment = row.optionalText(5);
    session.transcriptSize = row.integer(6);
    // NULL leaves the size unset, which keeps a session without a recorded audio size apart from
    // one whose size is 0. The expiry date below follows the same rule.
    if (!row.isNull(7))
        session.audioSize = row.integer(7);
    if (!row.isNull(8))
        session.audioExpiresAt = fromMs(row.integer(8), zone);
    session.isActive = row.integer(9) != 0;
    session.systemAudioCaptureIncomplete = row.integer(10) != 0;
    session.transcriptionIncomplete = row.integer(11) != 0;
    session.folderId = row.optionalText(12);
    session.isImportedFile = row.integer(13) != 0;
    return session;
}

// The compact form is part of the storage contract: an empty list becomes exactly `[]`, the
// column's default and the text `readSpeakerLabelGroups` compares with to skip sessions without
// speakers.
QString labelsJson(const QStringList &labels)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(labels)).toJson(QJsonDocument::Compact));
}

// Rewrites the search names of the sessions that name the speaker, inside the caller's
// transaction (`Statement` is the index's own statement type).
template<typename Statement>
void refreshSearchNames(sqlite3 *db, const QString &speakerId,
                        const std::function<std::optional<StoredSpeaker>(const QUuid &)> &storedSpeaker)
{
    // The sessions are collected first and the reading statement is finished before the updates
    // start, so no table is changed under a running query.
    QList<std::pair<QString, QStringList>> naming;
    {
        // A coarse filter on the JSON text. Both sides are lower-cased, so a reference is found
        // whatever its letter case and whether or not it has a prefix or braces. The exact reading
        // of the labels is left to `searchableSpeakerNames`.
        Statement sessions(db, "SELECT id, speaker_labels FROM sessions WHERE instr(lower(speaker_labels), ?) > 0");
        sessions.bind(speakerId.toLower());
        while (sessions.step()) {
            QStringList labels;
            for (const auto &label : QJsonDocument::fromJson(sessions.text(1).toUtf8()).array())
                labels.append(label.toString());
            naming.append({sessions.text(0), labels});
        }
    }
    for (const auto &[sessionId, labels] : naming) {
        // Replaces only the speakers' column of the full-text row; title and transcript keep what
        // they hold.
        Statement search(db, "UPDATE session_search SET speakers = ? WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
        search.bind(searchableSpeakerNames(labels, storedSpeaker).join(QLatin1Char('\n'))).bind(sessionId).run();
    }
}

} // namespace

// Turns stored labels into the names a session can be found by. A label is a stored speaker's
// identifier, with or without "uuid:", a "name:" text, or a plain name. With a speaker stored as
// "Chair", the labels "uuid:" plus that identifier, "name:Guest" and "guest" give "Chair" and
// "Guest": repeats are dropped without regard to case and the first spelling stays.
QStringList searchableSpeakerNames(const QStringList &labels,
                                   const std::function<std::optional<StoredSpeaker>(const QUuid &)> &storedSpeaker)
{
    QStringList names;
    for (const QString &label : labels) {
        QString name = label.trimmed();
        QString reference = name;
        if (reference.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
            reference = reference.mid(5).trimmed();
        // An identifier has 36 characters, or 38 with braces. Anything of another length is not
        // parsed at all and goes on to be read as a name.
        const QUuid id = reference.size() == 36 || reference.size() == 38 ? QUuid::fromString(reference) : QUuid();
        if (!id.isNull()) {
            const auto stored = storedSpeaker(id);
            // A speaker who is unknown or withdrawn yields an empty name, which the test at the
            // end of the loop leaves out. The bare identifier never becomes searchable text in its
            // place.
            name = stored && !stored->isWithdrawn ? stored->name.trimmed() : QString();
        } else if (name.startsWith(QLatin1String("name:"), Qt::CaseInsensitive)) {
            name = name.mid(5).trimmed();
        } else if (SpeakerResolver::isUnnamedVoiceLabel(name)) {
            continue; // a voice nobody has named is nobody to find a session by
        }
        if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
            names.append(name);
    }
    return names;
}

// Runs `work` as one all-or-nothing change and passes on its result. The mutex is held throughout,
// and since `work` calls methods that lock it again it has to be a recursive one. Calls must not
// be nested: SQLite refuses a second BEGIN. That is why helpers such as `writeSpeaker` and
// `writeSessionRecord` open no transaction and expect the caller's.
template<typename F> auto SessionIndex::transaction(F &&work)
{
    QMutexLocker lock(&m_mutex);
    // IMMEDIATE takes the write lock at once, so what `work` reads cannot be changed by another
    // connection before it writes. It stands outside the try block because there is nothing to
    // roll back when it fails.
    exec("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            exec("COMMIT");
            // Emptied only once the commit has succeeded, followed by `bump`, so a change that
            // fails does not count as a new revision.
            m_searchCaches = {};
            bump();
        } else {
            auto result = work();
            exec("COMMIT");
            m_searchCaches = {};
            bump();
            return result;
        }
    } catch (...) {
        // Called directly and not through `exec`, whose exception would replace the one being
        // handled. A failed COMMIT arrives here as well.
        sqlCipher().exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        // `work` may have filled the caches from rows that have just been rolled back, so they go
        // on this path too.
        m_searchCaches = {};
        throw;
    }
}

int SessionIndex::currentSchemaVersion() { return schemaVersionNow; }

// The script that leads from `fromVersion` to the next version; empty for a negative number and
// from the current version on, where no script exists.
QByteArray SessionIndex::migrationScript(int fromVersion)
{
    return fromVersion >= 0 && fromVersion < schemaVersionNow ? QByteArray(migrations[fromVersion]) : QByteArray();
}

bool SessionIndex::exists(const QString &dataDirectory)
{
    return QFileInfo::exists(QDir(dataDirectory).filePath(databaseFileName()));
}

// The order of the steps carries the guarantees. The key is proved first, then the writing
// connection is opened and the log switched on, then the settings each connection needs are made,
// and only then is the schema migrated. The key check file comes last, when the database has shown
// that it can be read with this key.
std::shared_ptr<SessionIndex> SessionIndex::open(const QString &dataDirectory, const QByteArray &indexKey)
{
    // Has to precede every other libsodium call here. A negative result is a failure; 1 only means
    // that the library was initialised before.
    if (sodium_init() < 0)
        throw OrvellaError(QStringLiteral("The encryption library could not be initialised."));
    if (indexKey.size() != 32)
        throw OrvellaError(QStringLiteral("The library index key has the wrong length."));
    const QDir dir(dataDirectory);
    const QString path = dir.filePath(databaseFileName());
    const QString checkPath = dir.filePath(keyCheckFileName());
    // Recorded before the connection is opened, because opening may create the file. It decides
    // whether the key needs proving and whether a new database may be made. A key check file
    // without a database beside it is ignored and replaced at the end.
    const bool existed = QFileInfo::exists(path);
    const QByteArray check = keyCheckValue(indexKey);

    // A mismatching key is recognised before the database is touched, so a wrong key can
    // never write anything into the file.
    bool checkFileMatched = false;
    if (existed && QFileInfo::exists(checkPath)) {
        QFile file(checkPath);
        if (!file.open(QIODevice::ReadOnly))
            throw LibraryIndexError(QStringLiteral("The library key check could not be read: %1").arg(file.errorString()));
        const QByteArray stored = file.readAll();
        // A check of the wrong length was not written completely: decide by the probe below.
        if (stored.size() == check.size()) {
            // The lengths are known to be equal here, which the comparison needs, as it reads
            // `check.size()` bytes from both. A difference ends the opening with the database
            // still untouched.
            if (sodium_memcmp(stored.constData(), check.constData(), size_t(check.size())) != 0)
                throw LibraryKeyMismatchError();
            checkFileMatched = true;
        }
    }

    // SQLCipher's notation for a raw key, used as it is instead of being derived from a
    // passphrase. The 32 bytes become 64 hexadecimal digits, 67 characters with the x and the
    // quotes.
    QByteArray hexKey = "x'" + indexKey.toHex() + "'";
    // The key text is wiped on every way out of this function.
    const auto wipe = qScopeGuard([&hexKey] { sodium_memzero(hexKey.data(), size_t(hexKey.size())); });
    auto openConnection = [&](int flags) {
        sqlite3 *db = nullptr;
        const int rc = sqlCipher().open_v2(QFile::encodeName(path).constData(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
        // SQLite usually hands out a connection even when opening fails, so it is closed here
        // before the exception leaves.
        if (rc != SQLITE_OK) {
            sqlCipher().close(db);
            throw LibraryIndexError(QStringLiteral("The library index could not be opened (%1).").arg(QString::fromUtf8(sqlCipher().errstr(rc))));
        }
        // The key must be set before the first read of the file, and the page size has to match
        // the one the file was written with. A wrong key is not noticed here but at the first
        // read, which is what `probe` is for.
        sqlCipher().key(db, hexKey.constData(), int(hexKey.size()));
        sqlCipher().exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
        // A write that meets another connection's (or the log's checkpoint) waits instead of failing at once.
        sqlCipher().busy_timeout(db, 5000);
        return db;
    };
    // Counting the schema's entries forces the first page to be read and decrypted. With a wrong
    // key SQLite does not recognise the result as a database and answers SQLITE_NOTADB.
    auto probe = [](sqlite3 *db) {
        return sqlCipher().exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    };

    if (existed && !checkFileMatched) {
        // No key check beside the index: decide from a read-only probe.
        sqlite3 *db = openConnection(SQLITE_OPEN_READONLY);
        const int rc = probe(db);
        sqlCipher().close(db);
        // No check file has vouched for the key at this point, so unreadable content is reported
        // as a wrong key. After the connection for writing is opened the same code means damage,
        // because the key has been proved by then.
        if ((rc & 0xff) == SQLITE_NOTADB)
            throw LibraryKeyMismatchError();
        // The connection is closed already, hence the null handed to `throwSqlite`.
        if (rc != SQLITE_OK)
            throwSqlite(nullptr, rc, QStringLiteral("be read"));
    }

    // SQLITE_OPEN_CREATE is given only when no file was there. If an existing file disappeared in
    // the meantime, the opening fails instead of starting an empty library in its place.
    sqlite3 *db = openConnection(SQLITE_OPEN_READWRITE | (existed ? 0 : SQLITE_OPEN_CREATE));
    // From here on the index owns the connection, and an exception in a later step closes it
    // through the destructor.
    std::shared_ptr<SessionIndex> index(new SessionIndex(db, dataDirectory));
    // Before anything is written: the write-ahead log and its shared-memory file are made with
    // the database file's permissions.
    restrictFile(path);
    const int rc = probe(db);
    if (rc != SQLITE_OK) {
        if ((rc & 0xff) == SQLITE_NOTADB)
            throw LibraryIndexDamagedError(QStringLiteral("The library index is damaged and cannot be read. Your session files have been kept."));
        throwSqlite(db, rc, QStringLiteral("be read"));
    }
    // With a write-ahead log, the bounded queries' readers read the last committed state while
    // a write goes on, and a write never waits for them; with the rollback journal a write's
    // commit shut every new reader out until the readers before it had finished, and agents'
    // searches failed as "database is locked".
    index->useWriteAheadLog();
    index->m_databasePath = path;
    // Copied into a buffer of its own, since `hexKey` is wiped on return. `takeReader` needs the
    // key for as long as the index lives. The buffer is locked in memory to keep it out of the
    // swap file, so it must not be reassigned or resized later.
    index->m_readerKey = QByteArray(hexKey.constData(), hexKey.size());
    sodium_mlock(index->m_readerKey.data(), size_t(index->m_readerKey.size()));
    // SQLite leaves foreign keys off for each new connection. Without this the ON DELETE clauses
    // of the schema do nothing: a deleted speaker would leave its voice data behind, and a deleted
    // folder its subfolders and filings.
    index->exec("PRAGMA foreign_keys = ON");
    // Freed pages are overwritten, so a destroyed session key does not linger in the file.
    index->exec("PRAGMA secure_delete = ON");
    // Up to 16 MiB of decrypted pages (SQLite's default is 2 MB): a search of a large library
    // reads the full-text lists and each matching session's row, and with the small cache every
    // keystroke read and decrypted them all again. A small library never fills it.
    index->exec("PRAGMA cache_size = -16384");
    index->migrate();
    // Asked again with the log's companion files, which the writes since the first call may have
    // created.
    for (const QString &file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        restrictFile(file);
    // Written only when no valid check was there, and only after the probe and the migration have
    // succeeded. An opening that fails earlier leaves no check for a key that was not proved.
    if (!checkFileMatched)
        EnvelopeCrypto::writeFileAtomically(checkPath, check);
    return index;
}

SessionIndex::SessionIndex(sqlite3 *db, QString dataDirectory)
    : m_db(db)
    , m_dataDirectory(std::move(dataDirectory))
    , m_searchClock([] { return std::chrono::steady_clock::now(); })
{
}

// Closes the readers that lie idle. One that is lent out is not in that list, so the index has to
// outlive every search running on it.
SessionIndex::~SessionIndex()
{
    for (sqlite3 *reader : std::as_const(m_idleReaders))
        sqlCipher().close(reader);
    sqlCipher().close(m_db);
    if (!m_readerKey.isEmpty())
        sodium_munlock(m_readerKey.data(), size_t(m_readerKey.size())); // wipes it too
}

void SessionIndex::useWriteAheadLog()
{
    static const Logger log{QStringLiteral("SessionIndex")};
    QMutexLocker lock(&m_mutex);
    QString mode;
    {
        Statement statement(m_db, "PRAGMA journal_mode = WAL");
        mode = statement.step() ? statement.text(0) : QString();
    }
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        log.warning(QStringLiteral("The library index keeps its rollback journal (%1): an agent's search may wait for a write").arg(mode));
    // The log is cut back whenever it starts over, so pages a deletion overwrote do not stay in it.
    exec("PRAGMA journal_size_limit = 0");
}

// Must run after the deleting transaction has ended, because SQLite cannot checkpoint from inside
// one. The callers arrange this with a scope guard declared before the transaction. For the same
// reason errors are logged and not thrown: an exception leaving a guard's destructor would end the
// program.
void SessionIndex::clearWriteAheadLog()
{
    static const Logger log{QStringLiteral("SessionIndex")};
    QMutexLocker lock(&m_mutex);
    try {
        // Copies the log into the database (where secure deletion overwrote the destroyed
        // data) and empties it; waits for readers of an older state, each bounded in time.
        Statement checkpoint(m_db, "PRAGMA wal_checkpoint(TRUNCATE)");
        // The first column of the answer is 1 when a reader or writer kept the checkpoint from
        // finishing. That is a normal result and not an error, so it has to be looked at
        // separately.
        if (checkpoint.step() && checkpoint.integer(0) != 0)
            log.warning(QStringLiteral("The library index's log could not be emptied after a deletion: readers were still busy"));
    } catch (const OrvellaError &error) {
        log.warning(QStringLiteral("The library index's log could not be emptied after a deletion: %1").arg(error.localizedDescription()));
    }
}

QString SessionIndex::sessionsDirectory() const { return QDir(m_dataDirectory).filePath(QStringLiteral("sessions")); }

// Runs one or several statements separated by semicolons and drops their rows. The message is
// freed unread, as `throwSqlite` asks the connection for it; the lock held here keeps another call
// from replacing that message first.
void SessionIndex::exec(const char *sql) const
{
    QMutexLocker lock(&m_mutex);
    char *error = nullptr;
    const int rc = sqlCipher().exec(m_db, sql, nullptr, nullptr, &error);
    sqlCipher().free(error);
    if (rc != SQLITE_OK)
        throwSqlite(m_db, rc, QStringLiteral("be updated"));
}

// A new database answers 0, which makes `migrate` start with the first script.
int SessionIndex::schemaVersion() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "PRAGMA user_version");
    return statement.step() ? int(statement.integer(0)) : 0;
}

// Runs each missing step in a transaction of its own. A database at version 4 gets script 4 and
// the number 5, then script 5 and the number 6. If the second step fails, the library stays a
// complete version 5 and goes on from there at the next opening.
void SessionIndex::migrate()
{
    const int version = schemaVersion();
    // Tested before any script or clean-up runs, so that a database with an unknown layout is
    // refused unchanged.
    if (version > schemaVersionNow)
        throw LibraryIndexTooNewError(QStringLiteral("The library was written by a newer version of the application."));
    for (int step = version; step < schemaVersionNow; ++step) {
        transaction([&] {
            exec(migrations[step]);
            // This step's script changes nothing; the real work needs the label parsing in C++. It
            // can use `speaker` because the columns that method reads exist since version 3.
            if (step == 5)
                rewriteSpeakerSearchNames();
            const QByteArray pragma = "PRAGMA user_version = " + QByteArray::number(step + 1);
            exec(pragma.constData());
        });
    }
    // Speakers forgotten by an earlier version kept their names and dates.
    transaction([&] {
        QList<std::pair<QString, QString>> named;
        {
            // Runs at every opening and finds nothing once the names have been replaced, since
            // names that begin with "withdrawn:" are passed over. The rows are collected before
            // the updates, which change the table being read.
            Statement select(m_db, "SELECT id, name FROM speakers WHERE is_withdrawn = 1 AND name NOT LIKE 'withdrawn:%'");
            while (select.step())
                named.append({select.text(0), select.text(1)});
        }
        for (const auto &[id, name] : named) {
            Statement update(m_db, "UPDATE speakers SET name = ?, created_at = 0, last_seen_at = 0, folder_id = NULL WHERE id = ?");
            update.bind(withdrawnNameDigest(name)).bind(id).run();
            refreshSearchNames<Statement>(m_db, id, [this](const QUuid &speakerId) { return speaker(speakerId); });
        }
    });
}

// Passes each session's labels and the lines already indexed through `searchableSpeakerNames`
// together, so references turn into names and names found only in the index are kept. With labels
// holding one reference to "Chair" and the same reference indexed, the new text is just "Chair".
// Runs inside the transaction of `migrate`.
void SessionIndex::rewriteSpeakerSearchNames()
{
    QList<std::pair<qint64, QString>> rewritten;
    {
        Statement select(m_db, "SELECT s.doc, s.speaker_labels, f.speakers FROM sessions s "
                               "JOIN session_search f ON f.docid = s.doc");
        const auto storedSpeaker = [this](const QUuid &speakerId) { return speaker(speakerId); };
        while (select.step()) {
            QStringList references;
            for (const auto &label : QJsonDocument::fromJson(select.blob(1)).array())
                references.append(label.toString());
            const QString before = select.text(2);
            references += before.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            const QString after = searchableSpeakerNames(references, storedSpeaker).join(QLatin1Char('\n'));
            // Only rows whose text really changes are remembered, which spares the full-text index
            // needless rewriting.
            if (after != before)
                rewritten.append({select.integer(0), after});
        }
    }
    for (const auto &[document, names] : rewritten) {
        Statement update(m_db, "UPDATE session_search SET speakers = ? WHERE docid = ?");
        update.bind(names).bind(document).run();
    }
}

bool SessionIndex::containsSession(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT 1 FROM sessions WHERE id = ?");
    statement.bind(sessionId);
    return statement.step();
}

// Finds a free identifier, has the key wrapped for it and stores record, key and search row, all
// in one write transaction. No other connection can take the identifier between the test and the
// insert, and an exception from `wrapKey` leaves nothing stored.
QString SessionIndex::insertNewSession(const QDateTime &startedAt, const std::function<QByteArray(const QString &)> &wrapKey,
                                       const std::function<bool(const QString &)> &isTakenElsewhere)
{
    return transaction([&] {
        // `isTakenElsewhere` may be empty; the database is then the only judge. With
        // 20240301-101530 in use the session gets 20240301-101531.
        const QString id = SessionIdentifier::nextFree(startedAt, [&](const QString &candidate) {
            return containsSession(candidate) || (isTakenElsewhere && isTakenElsewhere(candidate));
        });
        const QByteArray wrapped = wrapKey(id);
        Statement insert(m_db, "INSERT INTO sessions(id, started_at, is_active) VALUES(?, ?, 1)");
        // The start is taken back from the identifier and not from `startedAt`, so the record
        // agrees with its name even if the identifier was moved on by some seconds. The
        // milliseconds are lost in this way.
        insert.bind(id).bind(toMs(*SessionIdentifier::startTime(id))).run();
        Statement key(m_db, "INSERT INTO session_keys(session_id, wrapped_key) VALUES(?, ?)");
        key.bind(id).bindBlob(wrapped).run();
        // The empty search row has to exist from the start: later changes of title, transcript and
        // speakers are UPDATEs, which would quietly touch nothing without it.
        Statement search(m_db, "INSERT INTO session_search(docid, title, transcript, speakers) "
                               "SELECT doc, '', '', '' FROM sessions WHERE id = ?");
        search.bind(id).run();
        // Lets `activeSessionsOfEarlierProcesses` tell the recordings begun through this index
        // from those left marked as active.
        m_insertedHere.insert(id);
        return id;
    });
}

// Lists the sessions marked active that this index object did not create with `insertNewSession`.
// There is no other evidence: the database does not record which process a session belongs to.
QStringList SessionIndex::activeSessionsOfEarlierProcesses() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT id FROM sessions WHERE is_active != 0 ORDER BY id");
    QStringList ids;
    while (statement.step()) {
        const QString id = statement.text(0);
        if (!m_insertedHere.contains(id))
            ids.append(id);
    }
    return ids;
}

void SessionIndex::upsertSession(const LibrarySession &session, const std::optional<QByteArray> &wrappedKey)
{
    transaction([&] { writeSessionRecord(session, wrappedKey); });
}

// Inserts or updates one record together with its title in the full-text index, inside the
// caller's transaction. Transcript and speaker names for the search are not touched;
// `applySessionChange` and `updateSearchText` write those.
void SessionIndex::writeSessionRecord(const LibrarySession &session, const std::optional<QByteArray> &wrappedKey)
{
    {
        const bool existed = containsSession(session.id);
        // A new record without a key is refused, as its content could never be read. For an
        // existing session the stored key stays, even when `wrappedKey` is given.
        if (!existed && !wrappedKey)
            throw SessionKeyUnavailableError(QStringLiteral("Session %1 has no key to be stored with.").arg(session.id));
        // The record's columns after its identifier, in the order both statements name them.
        // A date this index derived from the audio time limit is not stored: it follows the limit.
        std::optional<QDateTime> storedExpiry = session.audioExpiresAt;
        // `session` and `readPage` fill in a derived date, and a caller may write that record
        // straight back. Stored, the date would stay fixed when the limit changes later. A date
        // that differs from the derived one is kept, and with no time limit set (-1) any date is.
        if (const int days = m_audioRetentionDays.load(); days >= 0 && storedExpiry
            && storedExpiry == audioRetentionExpiry(session.startedAt, AudioRetentionPeriod::days(days)))
            storedExpiry.reset();
        // Binds fourteen values in the column order of both statements below, which differ only in
        // the identifier: the UPDATE takes it last, the INSERT first. A column added to one place
        // has to be added to all three. The pending confirmation is not among them, so rewriting a
        // record leaves it alone.
        const auto bindRecord = [&](Statement &statement) -> Statement & {
            return statement.bind(session.title)
                .bind(toMs(session.startedAt))
                .bind(session.duration)
                .bind(labelsJson(session.speakerLabels))
                .bind(int(session.speakerLabels.size()))
                .bind(session.comment)
                .bind(session.transcriptSize)
                .bind(session.audioSize)
                .bind(storedExpiry ? std::optional<qint64>(toMs(*storedExpiry)) : std::nullopt)
                .bind(session.isActive)
                .bind(session.systemAudioCaptureIncomplete)
                .bind(session.transcriptionIncomplete)
                .bind(session.folderId)
                .bind(session.isImportedFile);
        };
        if (existed) {
            Statement update(m_db, "UPDATE sessions SET title = ?, started_at = ?, duration = ?, speaker_labels = ?, "
                                   "speaker_count = ?, comment = ?, transcript_size = ?, audio_size = ?, "
                                   "audio_expires_at = ?, is_active = ?, system_audio_capture_incomplete = ?, "
                                   "transcription_incomplete = ?, folder_id = ?, imported_file = ? WHERE id = ?");
            bindRecord(update).bind(session.id).run();
        } else {
            Statement insert(m_db, "INSERT INTO sessions(id, title, started_at, duration, speaker_labels, speaker_count, "
                                   "comment, transcript_size, audio_size, audio_expires_at, is_active, "
                                   "system_audio_capture_incomplete, transcription_incomplete, folder_id, imported_file) "
                                   "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            insert.bind(session.id);
            bindRecord(insert).run();
            Statement key(m_db, "INSERT OR REPLACE INTO session_keys(session_id, wrapped_key) VALUES(?, ?)");
            key.bind(session.id).bindBlob(*wrappedKey).run();
            Statement search(m_db, "INSERT INTO session_search(docid, title, transcript, speakers) "
                                   "SELECT doc, '', '', '' FROM sessions WHERE id = ?");
            search.bind(session.id).run();
        }
        // Runs for new and existing sessions alike. A missing title is indexed as an empty text,
        // so words of an earlier title no longer find the session.
        Statement title(m_db, "UPDATE session_search SET title = ? WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
        title.bind(session.title.value_or(QString())).bind(session.id).run();
    }
}

void SessionIndex::applySessionChange(const QList<SessionRecordWrite> &writes, const QSet<QString> &deletedSessionIds)
{
    // Declared before the transaction, so it runs after the commit or rollback. Whether anything
    // is deleted is noted now, and changes without deletions skip the checkpoint.
    const auto clearLog = qScopeGuard([this, deletes = !deletedSessionIds.isEmpty()] {
        if (deletes)
            clearWriteAheadLog();
    });
    // Writes and deletions succeed or fail together: a replacement is never stored without the old
    // sessions going, nor the other way round.
    transaction([&] {
        for (const auto &write : writes) {
            writeSessionRecord(write.session, write.wrappedKey);
            Statement search(m_db, "UPDATE session_search SET transcript = ?, speakers = ? "
                                   "WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
            search.bind(write.transcriptText).bind(write.speakerNames.join(QLatin1Char('\n'))).bind(write.session.id).run();
            Statement pending(m_db, "UPDATE sessions SET pending_speaker_confirmation = ? WHERE id = ?");
            pending.bind(write.pendingSpeakerConfirmation).bind(write.session.id).run();
        }
        for (const QString &id : deletedSessionIds) {
            // The key goes first, as in a deletion.
            Statement key(m_db, "DELETE FROM session_keys WHERE session_id = ?");
            key.bind(id).run();
            // Must come before the record's own deletion, because the docid is looked up through
            // `sessions`. The full-text table is a virtual one without foreign keys, so no cascade
            // would remove this row.
            Statement search(m_db, "DELETE FROM session_search WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
            search.bind(id).run();
            Statement record(m_db, "DELETE FROM sessions WHERE id = ?");
            record.bind(id).run();
            // Unlike `deleteSessions`, a session that is not there undoes the whole change, the
            // records written above included.
            if (sqlCipher().changes(m_db) == 0)
                throw SessionNotFoundError(id);
        }
    });
}

// Replaces transcript and speaker names in the full-text index, one name to a line. An unknown
// session matches no row and is passed over without an error.
void SessionIndex::updateSearchText(const QString &sessionId, const QString &transcriptText, const QStringList &speakerNames)
{
    transaction([&] {
        Statement statement(m_db, "UPDATE session_search SET transcript = ?, speakers = ? "
                                  "WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
        statement.bind(transcriptText).bind(speakerNames.join(QLatin1Char('\n'))).bind(sessionId).run();
    });
}

// None when there is no such session; a record that exists but cannot be read throws
// SessionRecordDamagedError. Callers therefore have to reckon with both.
std::optional<LibrarySession> SessionIndex::session(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, QByteArray("SELECT ") + sessionColumns + " FROM sessions s WHERE s.id = ?");
    statement.bind(sessionId);
    if (!statement.step())
        return std::nullopt;
    LibrarySession session = readSession(statement, listingZone());
    deriveAudioExpiry(session);
    return session;
}

// Holds the limit as a plain number of days: -1 for any kind other than time, and at least 0 for a
// time limit. `exchange` hands back the former value, so setting 30 days twice counts as one
// change. No record is rewritten, because the dates are derived on reading.
void SessionIndex::setAudioRetentionPeriod(const AudioRetentionPeriod &limit)
{
    const int days = limit.kind == AudioRetentionPeriod::Kind::time ? std::max(0, limit.value) : -1;
    if (m_audioRetentionDays.exchange(days) != days)
        bump();
}

void SessionIndex::deriveAudioExpiry(LibrarySession &session) const
{
    // Under a time limit the date is derived; otherwise a date stored with the audio stands.
    const int days = m_audioRetentionDays.load();
    // A session still being recorded gets no derived date, nor does one without audio. Day limit 0
    // is a real limit and goes on to the derivation.
    if (days < 0 || !session.hasAudio() || session.isActive)
        return;
    session.audioExpiresAt = audioRetentionExpiry(session.startedAt, AudioRetentionPeriod::days(days));
}

// Gives every session, oldest first, and throws at the first damaged record. `readPage` is the one
// that steps over damage and reports it.
QList<LibrarySession> SessionIndex::allSessions() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, QByteArray("SELECT ") + sessionColumns + " FROM sessions s ORDER BY s.started_at, s.id");
    QList<LibrarySession> sessions;
    const QTimeZone zone = listingZone();
    while (statement.step())
        sessions.append(readSession(statement, zone));
    return sessions;
}

// The key in its wrapped form, as it was handed in. None means that either the session or only its
// key is gone; the two cannot be told apart from this answer.
std::optional<QByteArray> SessionIndex::wrappedKey(const QString &sessionId) const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT wrapped_key FROM session_keys WHERE session_id = ?");
    statement.bind(sessionId);
    if (!statement.step())
        return std::nullopt;
    return statement.blob(0);
}

void SessionIndex::setTitle(const QString &sessionId, const std::optional<QString> &title)
{
    transaction([&] {
        Statement update(m_db, "UPDATE sessions SET title = ? WHERE id = ?");
        update.bind(title).bind(sessionId).run();
        // SQLite counts the rows an UPDATE matched, even if the value stayed the same, so 0 can
        // only mean an unknown session. The count belongs to the latest statement and has to be
        // read before the search row is updated.
        if (sqlCipher().changes(m_db) == 0)
            throw SessionNotFoundError(sessionId);
        Statement search(m_db, "UPDATE session_search SET title = ? WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
        search.bind(title.value_or(QString())).bind(sessionId).run();
    });
}

void SessionIndex::setComment(const QString &sessionId, const std::optional<QString> &comment)
{
    transaction([&] {
        Statement update(m_db, "UPDATE sessions SET comment = ? WHERE id = ?");
        update.bind(comment).bind(sessionId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw SessionNotFoundError(sessionId);
    });
}

// Sets both values at once; a missing one is written as NULL and so clears what was stored. Use
// `setAudioSize` to leave the expiry date as it is.
void SessionIndex::setAudio(const QString &sessionId, std::optional<qint64> audioSize, std::optional<QDateTime> expiresAt)
{
    transaction([&] {
        Statement update(m_db, "UPDATE sessions SET audio_size = ?, audio_expires_at = ? WHERE id = ?");
        update.bind(audioSize)
            .bind(expiresAt ? std::optional<qint64>(toMs(*expiresAt)) : std::nullopt)
            .bind(sessionId)
            .run();
        if (sqlCipher().changes(m_db) == 0)
            throw SessionNotFoundError(sessionId);
    });
}

void SessionIndex::setAudioSize(const QString &sessionId, qint64 audioSize)
{
    transaction([&] {
        Statement update(m_db, "UPDATE sessions SET audio_size = ? WHERE id = ?");
        update.bind(audioSize).bind(sessionId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw SessionNotFoundError(sessionId);
    });
}

void SessionIndex::assignSessions(const QSet<QString> &sessionIds, const std::optional<QString> &folderId)
{
    transaction([&] {
        if (folderId) {
            // The foreign key would accept any existing folder, one for speakers too, so the
            // domain has to be checked here. Without a folder the sessions are taken out of theirs
            // and no check is needed.
            const auto domain = folderDomain(*folderId);
            if (!domain)
                throw FolderNotFoundError(QStringLiteral("The folder no longer exists."));
            if (*domain != LibraryFolderDomain::sessions)
                throw InvalidFolderOperationError(QStringLiteral("Sessions can only be filed in a session folder."));
        }
        for (const QString &id : sessionIds) {
            Statement update(m_db, "UPDATE sessions SET folder_id = ? WHERE id = ?");
            update.bind(folderId).bind(id).run();
            // One missing session rolls back the filing of all the others.
            if (sqlCipher().changes(m_db) == 0)
                throw SessionNotFoundError(id);
        }
    });
}

void SessionIndex::setPendingSpeakerConfirmation(const QString &sessionId, bool pending)
{
    transaction([&] {
        Statement update(m_db, "UPDATE sessions SET pending_speaker_confirmation = ? WHERE id = ?");
        update.bind(pending).bind(sessionId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw SessionNotFoundError(sessionId);
    });
}

// Stores a session's new speaker list, its search names, the speakers' last-seen dates and, on
// request, the end of the pending confirmation as one change. `beforeCommit` runs last, with
// everything written but not committed: if it throws, all of it is undone. It runs under the
// index's lock and must not start a transaction of its own.
void SessionIndex::writeSpeakerReferences(const SessionSpeakerReferences &references, const std::function<void()> &beforeCommit)
{
    transaction([&] {
        // Checked inside the transaction, so a required speaker cannot be deleted between this
        // test and the commit. `seenSpeakers` gets no such test; one that is missing is just not
        // updated.
        for (const QUuid &speakerId : references.requiredSpeakers) {
            Statement known(m_db, "SELECT 1 FROM speakers WHERE id = ?");
            known.bind(speakerId.toString(QUuid::WithoutBraces));
            if (!known.step())
                throw SpeakerNotFoundError(
                    QStringLiteral("No stored speaker has the identifier %1.").arg(speakerId.toString(QUuid::WithoutBraces)));
        }
        Statement record(m_db, "UPDATE sessions SET speaker_labels = ?, speaker_count = ? WHERE id = ?");
        record.bind(labelsJson(references.speakerLabels)).bind(int(references.speakerLabels.size())).bind(references.sessionId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw SessionNotFoundError(references.sessionId);
        Statement search(m_db, "UPDATE session_search SET speakers = ? WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
        search.bind(references.speakerNames.join(QLatin1Char('\n'))).bind(references.sessionId).run();
        if (references.seenAt.isValid()) {
            for (const QUuid &speakerId : references.seenSpeakers) {
                // MAX keeps the date from moving back when an older session is edited: with 2000
                // stored and 1500 given, 2000 stays.
                Statement seen(m_db, "UPDATE speakers SET last_seen_at = MAX(last_seen_at, ?) WHERE id = ?");
                seen.bind(toMs(references.seenAt)).bind(speakerId.toString(QUuid::WithoutBraces)).run();
            }
        }
        if (references.clearsPendingConfirmation) {
            Statement pending(m_db, "UPDATE sessions SET pending_speaker_confirmation = 0 WHERE id = ?");
            pending.bind(references.sessionId).run();
        }
        if (beforeCommit)
            beforeCommit();
    });
}

QStringList SessionIndex::sessionIdsWithPendingSpeakerConfirmation() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT id FROM sessions WHERE pending_speaker_confirmation = 1 ORDER BY started_at, id");
    QStringList ids;
    while (statement.step())
        ids.append(statement.text(0));
    return ids;
}

// Deletes what is there and returns those identifiers; unknown ones are skipped and simply missing
// from the result.
QSet<QString> SessionIndex::deleteSessions(const QSet<QString> &sessionIds)
{
    // Declared ahead of the transaction so that the log is emptied after the commit. Until then
    // the log may still hold pages with the destroyed keys.
    const auto clearLog = qScopeGuard([this] { clearWriteAheadLog(); });
    return transaction([&] {
        QSet<QString> existed;
        for (const QString &id : sessionIds) {
            // The key goes first: once it is gone the content files are unreadable noise.
            Statement key(m_db, "DELETE FROM session_keys WHERE session_id = ?");
            key.bind(id).run();
            // The docid is found through the session's record, so this row has to go while the
            // record still exists.
            Statement search(m_db, "DELETE FROM session_search WHERE docid = (SELECT doc FROM sessions WHERE id = ?)");
            search.bind(id).run();
            Statement record(m_db, "DELETE FROM sessions WHERE id = ?");
            record.bind(id).run();
            // The count belongs to the record's deletion just above, which makes it the test of
            // whether the session existed.
            if (sqlCipher().changes(m_db) > 0)
                existed.insert(id);
        }
        return existed;
    });
}

namespace {

// The words of a search text in order, lower-cased, each once. Only letters and digits make a
// word, lower-cased so that none can read as an operator (AND, OR, NOT and NEAR are upper case).
QStringList searchWords(const QString &text)
{
    // For "Budget-Plan, budget 2024" the result is budget, plan, 2024: the hyphen and the comma
    // end a word, and the second "budget" is dropped because words are compared in lower case.
    QStringList words;
    QSet<QString> seen;
    QString current;
    auto flush = [&] {
        if (!current.isEmpty()) {
            const QString word = current.toLower();
            if (!seen.contains(word)) {
                seen.insert(word);
                words.append(word);
            }
        }
        current.clear();
    };
    for (const QChar c : text) {
        if (c.isLetterOrNumber())
            current.append(c);
        else
            flush();
    }
    // The text may end within a word, which no separator has closed yet.
    flush();
    return words;
}

} // namespace

// Makes a full-text query in which every word must occur, each as the beginning of a word: "bud
// pla" becomes "bud* pla*" and finds "budget planning". The result is empty for a text without
// letters or digits, such as "--". Callers must not run that as a query.
QString SessionIndex::matchExpression(const QString &text)
{
    QStringList terms = searchWords(text);
    for (QString &term : terms)
        term += QLatin1Char('*');
    return terms.join(QLatin1Char(' '));
}

// The stricter form for bounded searches. It refuses too many words, counted after repeats are
// dropped, and lets a short word match only as a whole word.
QString SessionIndex::boundedMatchExpression(const QString &text)
{
    QStringList terms = searchWords(text);
    if (terms.size() > SessionSearchBounds::maximumWords)
        throw SessionSearchRefusedError(QStringLiteral("The search has %1 different words; at most %2 are searched at once. "
                                                       "Search for fewer words.")
                                            .arg(terms.size())
                                            .arg(SessionSearchBounds::maximumWords));
    // A short word as a prefix would stand for a large part of the vocabulary.
    for (QString &term : terms)
        if (term.size() >= SessionSearchBounds::minimumPrefixLength)
            term += QLatin1Char('*');
    return terms.join(QLatin1Char(' '));
}

// A blank text asks for all sessions, while a text without any letter or digit matches nothing and
// gets an empty page. Only unbounded queries run here on the main connection, under the mutex.
LibrarySessionPage SessionIndex::sessionPage(const SessionQuery &query) const
{
    if (query.bounded)
        return boundedSessionPage(query);
    QMutexLocker lock(&m_mutex);
    QString match;
    if (!query.text.trimmed().isEmpty()) {
        match = matchExpression(query.text);
        if (match.isEmpty()) {
            LibrarySessionPage page;
            page.searchRevision = revision();
            return page;
        }
    }
    return readPage(m_db, query, match);
}

// Lends a read-only connection, taking an idle one where possible. `m_openReaders` counts lent and
// idle ones together, so the limit holds for both. Each reader taken must go back through
// `returnReader`.
sqlite3 *SessionIndex::takeReader() const
{
    {
        QMutexLocker lock(&m_readersMutex);
        if (!m_idleReaders.isEmpty())
            return m_idleReaders.takeLast();
        if (m_openReaders >= SessionSearchBounds::maximumReaders)
            throw SessionSearchRefusedError(QStringLiteral("Too many searches are running at once. Retry in a moment."));
        // The place is reserved under the lock before the slow opening starts outside it. Two
        // threads can so never pass the limit together; a failed opening gives the place back
        // below.
        ++m_openReaders;
    }
    sqlite3 *db = nullptr;
    const int rc = sqlCipher().open_v2(QFile::encodeName(m_databasePath).constData(), &db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        // A reader needs the same key and page size as the main connection. Key and path are set
        // once in `open` and not changed afterwards, so they are read without a lock.
        sqlCipher().key(db, m_readerKey.constData(), int(m_readerKey.size()));
        sqlCipher().exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
        // With the write-ahead log a reader waits only while the log is emptied after a deletion.
        sqlCipher().busy_timeout(db, 1000);
    }
    if (rc != SQLITE_OK) {
        sqlCipher().close(db);
        QMutexLocker lock(&m_readersMutex);
        --m_openReaders;
        throw LibraryIndexError(QStringLiteral("The library index could not be opened for reading (%1).")
                                    .arg(QString::fromUtf8(sqlCipher().errstr(rc))));
    }
    return db;
}

// The reader stays open, which spares the next search the opening and the key setup and keeps its
// cached pages.
void SessionIndex::returnReader(sqlite3 *reader) const
{
    QMutexLocker lock(&m_readersMutex);
    m_idleReaders.append(reader);
}

// Runs a search with a time limit on a borrowed connection. It does not take the index's mutex, so
// a long search holds up neither writes nor the main connection's reads.
LibrarySessionPage SessionIndex::boundedSessionPage(const SessionQuery &query) const
{
    QString match;
    if (!query.text.trimmed().isEmpty()) {
        // Words are checked before a reader is taken, so a refused or empty search does not occupy
        // one.
        match = boundedMatchExpression(query.text);
        if (match.isEmpty()) {
            LibrarySessionPage page;
            page.searchRevision = revision();
            return page;
        }
    }
    sqlite3 *reader = takeReader();
    // Copied under the lock, because `setSearchClock` may replace the clock while this search is
    // running.
    SearchClock clock;
    {
        QMutexLocker lock(&m_readersMutex);
        clock = m_searchClock;
    }
    struct Deadline
    {
        SearchClock clock;
        std::chrono::steady_clock::time_point end;
        bool passed = false;
        // Remembers that the time has passed. The handler that stops the query and the test after
        // the exception then agree, whatever the clock says on the second call.
        bool expired() { return passed = passed || clock() >= end; }
    } deadline{clock, clock() + SessionSearchBounds::timeLimit};
    // Called every thousand steps of the query (the full-text index's own reads included);
    // an answer other than 0 ends the query.
    sqlCipher().progress_handler(reader, 1000, [](void *context) -> int {
        return static_cast<Deadline *>(context)->expired() ? 1 : 0;
    }, &deadline);
    // The handler points at `deadline` in this stack frame, so it must be removed before the
    // connection is lent again. Declared after `deadline`, this guard also runs before that object
    // is gone.
    const auto release = qScopeGuard([this, reader] {
        sqlCipher().progress_handler(reader, 0, nullptr, nullptr);
        returnReader(reader);
    });
    try {
        return readPage(reader, query, match);
    } catch (const LibraryIndexError &) {
        // An error before the deadline is a real one and goes on to the caller. After it, the
        // error is taken for the stopped query and replaced by the refusal below.
        if (!deadline.expired())
            throw;
    }
    throw SessionSearchRefusedError(QStringLiteral("The search was stopped after %1 seconds: its words match too much of "
                                                   "the library. Search for longer or rarer words.")
                                        .arg(QString::number(SessionSearchBounds::timeLimit.count() / 1000.0)));
}

// An empty function restores the steady clock. Searches already running keep the clock they
// copied.
void SessionIndex::setSearchClock(SearchClock clock)
{
    QMutexLocker lock(&m_readersMutex);
    m_searchClock = clock ? std::move(clock) : SearchClock([] { return std::chrono::steady_clock::now(); });
}

// Gathers the sessions by the exact text of their speaker list, so each distinct list is parsed
// once: a thousand sessions with three different lists give three groups.
QList<SessionIndex::SpeakerLabelGroup> SessionIndex::readSpeakerLabelGroups(sqlite3 *db)
{
    QList<SpeakerLabelGroup> groups;
    QHash<QByteArray, qsizetype> groupByLabels;
    Statement sessions(db, "SELECT doc, speaker_labels FROM sessions WHERE speaker_labels != '[]'");
    while (sessions.step()) {
        const QByteArray labels = sessions.blob(1);
        auto found = groupByLabels.constFind(labels);
        if (found == groupByLabels.constEnd()) {
            SpeakerLabelGroup group;
            for (const auto &label : QJsonDocument::fromJson(labels).array())
                group.labels.append(label.toString());
            groups.append(std::move(group));
            // The hash keeps a group's position and not its address, as appending to the list may
            // move the groups.
            found = groupByLabels.insert(labels, groups.size() - 1);
        }
        groups[*found].documents.append(sessions.integer(0));
    }
    return groups;
}

// Filled at the first search and kept until the caches are emptied. The reference points into the
// cache, so the caller has to hold the mutex for as long as it uses it; the lock taken here ends
// on return.
const QList<SessionIndex::SpeakerLabelGroup> &SessionIndex::cachedSpeakerLabelGroups() const
{
    QMutexLocker lock(&m_mutex);
    SearchCaches &caches = searchCaches();
    if (!caches.speakerLabelGroups)
        caches.speakerLabelGroups = readSpeakerLabelGroups(m_db);
    return *caches.speakerLabelGroups;
}

// Finds the sessions with a speaker whose name contains the whole search text, anywhere and in any
// case: "hai" finds "Chair", which the full-text prefix search would not. The text is compared as
// one piece, spaces included, and not word by word.
QSet<qint64> SessionIndex::speakerNamedDocuments(sqlite3 *db, const QString &text) const
{
    QSet<qint64> documents;
    const QString needle = text.trimmed();
    if (needle.isEmpty())
        return documents;
    QHash<QUuid, StoredSpeaker> stored;
    {
        // All speakers are loaded in one query instead of one for each label. Withdrawn ones are
        // left out, so a reference to them resolves to no name.
        Statement speakers(db, "SELECT id, name FROM speakers WHERE is_withdrawn = 0");
        while (speakers.step()) {
            StoredSpeaker speaker;
            speaker.id = QUuid::fromString(speakers.text(0));
            speaker.name = speakers.text(1);
            stored.insert(speaker.id, speaker);
        }
    }
    const auto storedSpeaker = [&stored](const QUuid &id) -> std::optional<StoredSpeaker> {
        const auto found = stored.constFind(id);
        return found != stored.constEnd() ? std::optional(*found) : std::nullopt;
    };
    // Sessions of one library name the same few groups of speakers: each group is named once.
    // The index's own connection keeps the groups between searches (the caller holds its
    // lock); a reader's are read for its query.
    QList<SpeakerLabelGroup> read;
    if (db != m_db)
        read = readSpeakerLabelGroups(db);
    // Both sides of the choice are constant references, so the cached list is walked in place and
    // not copied.
    for (const SpeakerLabelGroup &group : db == m_db ? cachedSpeakerLabelGroups() : std::as_const(read)) {
        const QStringList names = searchableSpeakerNames(group.labels, storedSpeaker);
        if (std::any_of(names.cbegin(), names.cend(), [&](const QString &name) { return name.contains(needle, Qt::CaseInsensitive); }))
            for (const qint64 document : group.documents)
                documents.insert(document);
    }
    return documents;
}

// Builds and runs the query for one page on either connection. On the main one the caller must
// hold the mutex. `match` is the prepared full-text expression, and an empty one means no text
// filter.
LibrarySessionPage SessionIndex::readPage(sqlite3 *db, const SessionQuery &query, const QString &match) const
{
    LibrarySessionPage page;
    // Read before the rows, so a change committed while the page is being read leaves the page
    // with the earlier number and not with one it may not reflect.
    page.searchRevision = revision();

    // A session is found by its words, or by a name of one of its speakers that holds the text
    // (as the window finds it); the second is asked of a function of this connection, for this
    // query only.
    const QSet<qint64> named = match.isEmpty() ? QSet<qint64>() : speakerNamedDocuments(db, query.text);
    if (!named.isEmpty()) {
        // SQLite gets the address of `named` and asks it for each row the query tests. The set
        // therefore has to stay alive and unchanged until the function is removed again.
        const int rc = sqlCipher().create_function_v2(
            db, "named_by_speaker", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, const_cast<QSet<qint64> *>(&named),
            [](sqlite3_context *context, int, sqlite3_value **arguments) {
                const auto *documents = static_cast<const QSet<qint64> *>(sqlCipher().user_data(context));
                sqlCipher().result_int(context, documents->contains(sqlCipher().value_int64(arguments[0])) ? 1 : 0);
            },
            nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throwSqlite(db, rc, QStringLiteral("prepare a query"));
    }
    // Declared before the statements, so they are finalised first; SQLite refuses to change a
    // function while a statement is running. The function must go, or the connection would keep a
    // pointer to a set that no longer exists.
    const auto forget = qScopeGuard([db, registered = !named.isEmpty()] {
        if (registered)
            sqlCipher().create_function_v2(db, "named_by_speaker", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
    });

    // Only fixed fragments are joined here; every value is bound below in the same order.
    QByteArray where = " WHERE 1";
    // The function is named in the SQL only when it was registered, as the query could not be
    // prepared otherwise.
    if (!match.isEmpty() && named.isEmpty())
        where += " AND s.doc IN (SELECT docid FROM session_search WHERE session_search MATCH ?)";
    else if (!match.isEmpty())
        where += " AND (s.doc IN (SELECT docid FROM session_search WHERE session_search MATCH ?) OR named_by_speaker(s.doc))";
    switch (query.folder.kind) {
    case SessionFolderScope::Kind::allFolders:
        break;
    case SessionFolderScope::Kind::unfiled:
        where += " AND s.folder_id IS NULL";
        break;
    case SessionFolderScope::Kind::folder:
        where += " AND s.folder_id = ?";
        break;
    }
    // Shared by the page query and the count, which have the same filters in the same order. A
    // filter added to `where` with a question mark needs its value here, at the same place.
    auto bindFilters = [&](Statement &statement) {
        if (!match.isEmpty())
            statement.bind(match);
        if (query.folder.kind == SessionFolderScope::Kind::folder)
            statement.bind(query.folder.folderId);
    };

    // A cursor is used only for the newest-first order. It continues after a known row, so
    // sessions added at the top meanwhile do not shift the page. With any other order `after` is
    // ignored and the offset counts.
    const bool keyset = query.after && query.sort == SessionSortOrder::dateDescending;
    // Sorted by date, the page walks the date index and stops once it is full; a plain `s.doc`
    // would let the planner fetch every match by its row and sort them all, which for a common
    // word is every session. The unary plus keeps the match test off the row lookup.
    const bool byDate = query.sort == SessionSortOrder::dateDescending || query.sort == SessionSortOrder::dateAscending;
    // A separate copy, because only the page profits from the changed condition; the count below
    // keeps `where` and with it the lookup by row.
    QByteArray pageWhere = where;
    if (!match.isEmpty() && byDate)
        pageWhere.replace("s.doc IN (", "+s.doc IN (");
    QByteArray sql = QByteArray("SELECT ") + sessionColumns + " FROM sessions s" + pageWhere;
    // Compares the start first and the identifier on a tie: after (500, "b") follow (500, "a") and
    // (499, "z"), but not (500, "c").
    if (keyset)
        sql += " AND (s.started_at, s.id) < (?, ?)"; // a row value, so the (started_at, id) index serves it
    // Every order ends with the unique identifier. Without that, sessions with equal values could
    // change places between two queries, and pages by offset would repeat or miss some.
    switch (query.sort) {
    case SessionSortOrder::dateDescending: sql += " ORDER BY s.started_at DESC, s.id DESC"; break;
    case SessionSortOrder::dateAscending: sql += " ORDER BY s.started_at ASC, s.id ASC"; break;
    case SessionSortOrder::durationDescending: sql += " ORDER BY s.duration DESC, s.started_at DESC, s.id DESC"; break;
    case SessionSortOrder::durationAscending: sql += " ORDER BY s.duration ASC, s.started_at DESC, s.id DESC"; break;
    case SessionSortOrder::speakersDescending: sql += " ORDER BY s.speaker_count DESC, s.started_at DESC, s.id DESC"; break;
    case SessionSortOrder::speakersAscending: sql += " ORDER BY s.speaker_count ASC, s.started_at DESC, s.id DESC"; break;
    }
    // One extra row tells whether another page follows.
    sql += " LIMIT ? OFFSET ?";
    Statement statement(db, sql);
    bindFilters(statement);
    if (keyset) {
        const qint64 ms = toMs(query.after->startedAt);
        statement.bind(ms).bind(query.after->sessionId);
    }
    const int offset = keyset ? 0 : query.offset;
    // For a limit of 50 the query asks for 51 rows. The sum is made in 64 bits, so the largest int
    // does not overflow.
    statement.bind(qint64(query.limit) + 1).bind(qint64(offset));
    int rows = 0;
    qint64 lastStartedAt = 0;
    QString lastId;
    const QTimeZone zone = listingZone();
    QHash<QByteArray, QStringList> labelLists;
    // The room reserved is capped, so that a very large limit in the query does not claim memory
    // for rows that may not exist.
    page.sessions.reserve(std::min(query.limit, SessionQuery::maximumLimit));
    while (statement.step()) {
        // The extra row only sets `hasMore`; it is neither returned nor counted, and the next page
        // starts with it.
        if (rows == query.limit) {
            page.hasMore = true;
            break;
        }
        ++rows;
        // Taken before the record is parsed, so the cursor has a position even if this row proves
        // to be damaged and is the last on the page.
        lastStartedAt = statement.integer(2);
        try {
            LibrarySession session = readSession(statement, zone, &labelLists);
            deriveAudioExpiry(session);
            lastId = session.id;
            page.sessions.append(std::move(session));
        } catch (const SessionRecordDamagedError &) {
            // A damaged record is reported by its identifier and counts as a row. The page may so
            // hold fewer sessions than the limit, but offset and cursor still move past it.
            lastId = statement.text(0);
            page.unreadableSessionIds.append(lastId);
        }
    }
    page.nextOffset = offset + rows;
    if (page.hasMore)
        page.nextCursor = LibrarySessionCursor{fromMs(lastStartedAt, zone), lastId};

    // The last page of an offset walk that reached its rows has every match before or on it:
    // the total is known without passing over the matches again.
    const bool totalKnown = !keyset && !page.hasMore && (rows > 0 || offset == 0);
    // At offset 100 with 20 rows and none to follow, the total is 120. An empty page at offset 200
    // proves nothing, since the offset may lie beyond the end, and a cursor does not tell how many
    // rows came before. In those cases the matches are counted, if the query asks for it.
    if (totalKnown) {
        page.totalCount = offset + rows;
    } else if (query.countsTotal) {
        Statement count(db, "SELECT count(*) FROM sessions s" + where);
        bindFilters(count);
        if (count.step())
            page.totalCount = int(count.integer(0));
    }
    return page;
}

// Gives slim records, newest first, with only identifier, start, sizes and the active flag filled
// in. Rows left out as damaged do not count towards `limit`, but `offset` counts every row of the
// table.
QList<LibrarySession> SessionIndex::retentionRecords(int limit, int offset) const
{
    QList<LibrarySession> records;
    if (limit <= 0)
        return records;
    QMutexLocker lock(&m_mutex);
    // The (started_at, id) index gives the rows in order, so the walk stops once `limit` are read.
    Statement statement(m_db, "SELECT s.id, s.started_at, s.speaker_labels, s.transcript_size, s.audio_size, s.is_active "
                              "FROM sessions s ORDER BY s.started_at DESC, s.id DESC LIMIT -1 OFFSET ?");
    // A negative offset is read as 0. The LIMIT -1 in the query means no limit; it is there
    // because SQLite accepts OFFSET only after a LIMIT.
    statement.bind(qint64(std::max(0, offset)));
    records.reserve(std::min(limit, 1000));
    // The size is tested first, so no further row is fetched once enough records are read.
    while (records.size() < limit && statement.step()) {
        // The rows the listing reads as damaged (see readSession) are left out here too.
        LibrarySession record;
        record.id = statement.text(0);
        if (!SessionIdentifier::isValid(record.id) || statement.columnType(1) != SQLITE_INTEGER)
            continue;
        QJsonParseError error;
        const QJsonDocument labels = QJsonDocument::fromJson(statement.text(2).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !labels.isArray())
            continue;
        // Kept in UTC, which spares the conversion to local time for each record.
        record.startedAt = QDateTime::fromMSecsSinceEpoch(statement.integer(1), Qt::UTC);
        record.transcriptSize = statement.integer(3);
        if (!statement.isNull(4))
            record.audioSize = statement.integer(4);
        record.isActive = statement.integer(5) != 0;
        records.append(std::move(record));
    }
    return records;
}

// Gives all matches at once, without pages or a time limit. Words and speaker names are
// alternatives: a session is in the result if either finds it. A text without words finds nothing.
QSet<QString> SessionIndex::matchingSessionIds(const QString &text) const
{
    QSet<QString> ids;
    const QString match = matchExpression(text);
    if (match.isEmpty())
        return ids;
    QMutexLocker lock(&m_mutex);
    // The documents come from the full-text index and the speakers' names; their sessions from
    // memory. Looking each one up in the sessions table cost more than the search itself when
    // a common word matched most of a large library.
    // Named first: a cache read after another connection's change empties the caches, and the
    // identifiers are held by reference from here on.
    const QSet<qint64> named = speakerNamedDocuments(m_db, text);
    const QHash<qint64, QString> &idsByDocument = sessionIdsByDocument();
    // The words' documents are gathered first, so that the set of identifiers is made at its
    // size once instead of growing through every common word's tens of thousands of matches.
    QList<qint64> found;
    Statement statement(m_db, "SELECT docid FROM session_search WHERE session_search MATCH ?");
    statement.bind(match);
    while (statement.step())
        found.append(statement.integer(0));
    // The sum is an upper limit, as a session found by both its words and a speaker's name enters
    // the set once.
    ids.reserve(found.size() + named.size());
    const auto add = [&](qint64 document) {
        const auto id = idsByDocument.constFind(document);
        // A document without a session in the map is passed over instead of adding an empty
        // identifier.
        if (id != idsByDocument.cend())
            ids.insert(*id);
    };
    for (const qint64 document : std::as_const(found))
        add(document);
    for (const qint64 document : named)
        add(document);
    return ids;
}

// Hands out the caches after making sure they are still true. SQLite's data_version changes when
// another connection has committed, but not for this connection's own writes; those are covered by
// `transaction`, which empties the caches itself. Both are needed. Call it with the mutex held for
// as long as the reference is used.
SessionIndex::SearchCaches &SessionIndex::searchCaches() const
{
    QMutexLocker lock(&m_mutex);
    Statement version(m_db, "PRAGMA data_version");
    const qint64 dataVersion = version.step() ? version.integer(0) : 0;
    if (dataVersion != m_searchCachesDataVersion) {
        m_searchCachesDataVersion = dataVersion;
        m_searchCaches = {};
    }
    return m_searchCaches;
}

// Maps the full-text docids to session identifiers, read once and kept until the caches are
// emptied. As with the speaker groups, the reference is only good while the caller holds the
// mutex.
const QHash<qint64, QString> &SessionIndex::sessionIdsByDocument() const
{
    QMutexLocker lock(&m_mutex);
    SearchCaches &caches = searchCaches();
    if (!caches.sessionIdsByDocument) {
        QHash<qint64, QString> ids;
        // Read from the index of identifiers, far smaller than the table's rows.
        Statement statement(m_db, "SELECT doc, id FROM sessions");
        while (statement.step())
            ids.insert(statement.integer(0), statement.text(1));
        caches.sessionIdsByDocument = std::move(ids);
    }
    return *caches.sessionIdsByDocument;
}

int SessionIndex::sessionCount() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT count(*) FROM sessions");
    return statement.step() ? int(statement.integer(0)) : 0;
}

// Counts the records whose key row is missing, which means that their stored content can no longer
// be decrypted through this index.
int SessionIndex::sessionsWithoutKeyCount() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT count(*) FROM sessions WHERE id NOT IN (SELECT session_id FROM session_keys)");
    return statement.step() ? int(statement.integer(0)) : 0;
}

// ---- folders ----

std::optional<LibraryFolderDomain> SessionIndex::folderDomain(const QString &folderId) const
{
    // None means that the folder does not exist. A folder with an unknown domain throws instead,
    // which also stops and rolls back a change that was about to use it.
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT domain FROM folders WHERE id = ?");
    statement.bind(folderId);
    if (!statement.step())
        return std::nullopt;
    const auto domain = domainFromWord(statement.text(0));
    if (!domain)
        throw InvalidFolderOperationError(QStringLiteral("The folder tree is damaged."));
    return domain;
}

QList<FolderRepairRow> SessionIndex::folderRepairRows() const
{
    QMutexLocker lock(&m_mutex);
    // The types are tested in SQL, on the values as stored. Read through the usual accessors, a
    // number in the name column would pass for text. The result is one flag that needs a non-blank
    // name, a whole-number date and a text identifier.
    Statement statement(m_db, "SELECT id, parent_id, domain, typeof(name) = 'text' AND length(trim(name)) > 0 "
                              "AND typeof(created_at) = 'integer' AND typeof(id) = 'text' FROM folders");
    QList<FolderRepairRow> rows;
    while (statement.step()) {
        const auto domain = domainFromWord(statement.text(2));
        if (!domain)
            continue;
        FolderRepairRow row;
        row.id = statement.text(0);
        row.parentId = statement.optionalText(1);
        row.domain = *domain;
        row.readable = statement.integer(3) != 0;
        rows.append(row);
    }
    return rows;
}

// One entry for each filed item, so a folder with three sessions appears three times and a caller
// can count by it.
QList<QString> SessionIndex::filedFolderIds(LibraryFolderDomain domain) const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, domain == LibraryFolderDomain::sessions
                                  ? "SELECT folder_id FROM sessions WHERE folder_id IS NOT NULL"
                                  : "SELECT folder_id FROM speakers WHERE folder_id IS NOT NULL");
    QList<QString> ids;
    while (statement.step())
        ids.append(statement.text(0));
    return ids;
}

// Writes one domain's folders and filings as compact JSON and changes nothing. Filings keep the
// folder identifier as stored, even if no such folder exists.
QByteArray SessionIndex::folderRepairArchive(LibraryFolderDomain domain) const
{
    QMutexLocker lock(&m_mutex);
    // Every field as stored, whatever its type: text as text, anything else base64 with its type.
    auto field = [](const Statement &statement, int column) -> QJsonValue {
        switch (statement.columnType(column)) {
        case SQLITE_NULL:
            return QJsonValue::Null;
        case SQLITE_INTEGER:
            return QJsonValue(qint64(statement.integer(column)));
        case SQLITE_TEXT:
            return statement.text(column);
        // Real numbers and blobs come here. Base64 carries bytes that need not be valid text
        // through JSON without loss.
        default:
            return QJsonObject{{QStringLiteral("base64"), QString::fromLatin1(statement.blob(column).toBase64())}};
        }
    };
    QJsonArray folders;
    Statement rows(m_db, "SELECT id, name, parent_id, created_at, domain FROM folders WHERE domain = ?");
    rows.bind(domainWord(domain));
    while (rows.step()) {
        folders.append(QJsonObject{{QStringLiteral("id"), field(rows, 0)}, {QStringLiteral("name"), field(rows, 1)},
                                   {QStringLiteral("parentId"), field(rows, 2)}, {QStringLiteral("createdAt"), field(rows, 3)},
                                   {QStringLiteral("domain"), field(rows, 4)}});
    }
    QJsonArray filings;
    Statement items(m_db, domain == LibraryFolderDomain::sessions
                              ? "SELECT id, folder_id FROM sessions WHERE folder_id IS NOT NULL"
                              : "SELECT id, folder_id FROM speakers WHERE folder_id IS NOT NULL");
    while (items.step())
        filings.append(QJsonObject{{QStringLiteral("item"), field(items, 0)}, {QStringLiteral("folderId"), field(items, 1)}});
    const QJsonObject archive{{QStringLiteral("domain"), domainWord(domain)},
                              {QStringLiteral("folders"), folders},
                              {QStringLiteral("filings"), filings}};
    return QJsonDocument(archive).toJson(QJsonDocument::Compact);
}

// Carries out a repair in one transaction: it cuts the given folders loose, removes the domain's
// whole tree if asked, and then takes items out of folders that are not kept. Folders are only
// detached or deleted here, never created.
void SessionIndex::applyFolderRepair(const FolderRepairPlan &plan)
{
    transaction([&] {
        for (const QString &id : plan.detachedFolderIds) {
            Statement update(m_db, "UPDATE folders SET parent_id = NULL WHERE id = ?");
            update.bind(id).run();
        }
        if (plan.startsEmptyTree) {
            // Folders of the other domain hung under these (a broken link of their own tree)
            // go to their top level first, so that deleting these does not take them along.
            Statement detach(m_db, "UPDATE folders SET parent_id = NULL WHERE domain <> ? AND parent_id IN "
                                   "(SELECT id FROM folders WHERE domain = ?)");
            detach.bind(domainWord(plan.domain)).bind(domainWord(plan.domain)).run();
            // Deleting the folders also clears `folder_id` of the items filed in them, through the
            // foreign key. The pass below remains for identifiers the cascade does not reach.
            Statement remove(m_db, "DELETE FROM folders WHERE domain = ?");
            remove.bind(domainWord(plan.domain)).run();
        }
        const char *unfile = plan.domain == LibraryFolderDomain::sessions
                                 ? "UPDATE sessions SET folder_id = NULL WHERE folder_id IS NOT NULL AND folder_id = ?"
                                 : "UPDATE speakers SET folder_id = NULL WHERE folder_id IS NOT NULL AND folder_id = ?";
        QSet<QString> filed;
        {
            Statement statement(m_db, plan.domain == LibraryFolderDomain::sessions
                                          ? "SELECT DISTINCT folder_id FROM sessions WHERE folder_id IS NOT NULL"
                                          : "SELECT DISTINCT folder_id FROM speakers WHERE folder_id IS NOT NULL");
            while (statement.step())
                filed.insert(statement.text(0));
        }
        // With items filed in a and b and only a kept, the items in b become unfiled and those in
        // a stay. The distinct identifiers were read to the end before, so the updates do not
        // disturb that query.
        for (const QString &id : filed) {
            if (plan.keptFolderIds.contains(id))
                continue;
            Statement update(m_db, unfile);
            update.bind(id).run();
        }
    });
}

QList<LibraryFolder> SessionIndex::folders() const
{
    QMutexLocker lock(&m_mutex);
    // NOCASE ignores case for the letters A to Z only. The identifier settles equal names, which
    // keeps the order the same from call to call.
    Statement statement(m_db, "SELECT id, name, parent_id, created_at, domain FROM folders ORDER BY name COLLATE NOCASE, id");
    QList<LibraryFolder> folders;
    while (statement.step()) {
        // A folder of a domain this version does not know is left out rather than shown in the
        // wrong tree.
        const auto domain = domainFromWord(statement.text(4));
        if (!domain)
            continue;
        folders.append({statement.text(0), statement.text(1), statement.optionalText(2), fromMs(statement.integer(3)), *domain});
    }
    return folders;
}

// The parent is checked in the same transaction as the insert, so it cannot be deleted in between.
// The returned folder has the new identifier and the trimmed name as stored.
LibraryFolder SessionIndex::createFolder(const QString &name, const std::optional<QString> &parentId, LibraryFolderDomain domain)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw InvalidFolderOperationError(QStringLiteral("A folder needs a name."));
    return transaction([&] {
        if (parentId) {
            const auto parentDomain = folderDomain(*parentId);
            if (!parentDomain)
                throw FolderNotFoundError(QStringLiteral("The parent folder no longer exists."));
            if (*parentDomain != domain)
                throw InvalidFolderOperationError(QStringLiteral("A folder can only be placed in a folder of its own kind."));
        }
        LibraryFolder folder{QUuid::createUuid().toString(QUuid::WithoutBraces), trimmed, parentId,
                             QDateTime::currentDateTimeUtc(), domain};
        Statement insert(m_db, "INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES(?, ?, ?, ?, ?)");
        insert.bind(folder.id).bind(folder.name).bind(folder.parentId).bind(toMs(folder.createdAt)).bind(domainWord(domain)).run();
        // Sent through the stored form and back, so the caller gets the same local-time date that
        // `folders` returns later.
        folder.createdAt = fromMs(toMs(folder.createdAt));
        return folder;
    });
}

void SessionIndex::renameFolder(const QString &folderId, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw InvalidFolderOperationError(QStringLiteral("A folder needs a name."));
    transaction([&] {
        Statement update(m_db, "UPDATE folders SET name = ? WHERE id = ?");
        update.bind(trimmed).bind(folderId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw FolderNotFoundError(QStringLiteral("The folder no longer exists."));
    });
}

// Checks the move on the stored tree and then changes one link; the subfolders come along because
// they point to the folder itself. No parent means the top level, where no check for a cycle is
// needed.
void SessionIndex::moveFolder(const QString &folderId, const std::optional<QString> &parentId)
{
    transaction([&] {
        const auto domain = folderDomain(folderId);
        if (!domain)
            throw FolderNotFoundError(QStringLiteral("The folder no longer exists."));
        if (parentId) {
            const auto parentDomain = folderDomain(*parentId);
            // A missing parent is not reported here: the walk below looks the same folder up again
            // and throws the error for it.
            if (parentDomain && *parentDomain != *domain)
                throw InvalidFolderOperationError(QStringLiteral("A folder can only be placed in a folder of its own kind."));
        }
        // Walk up from the new parent: meeting the folder itself would make a cycle.
        std::optional<QString> cursor = parentId;
        int depth = 0;
        // With A above B above C, moving A into C visits C, B and then A, and is refused. Moving C
        // to A visits only A, reaches the top and goes ahead.
        while (cursor) {
            if (*cursor == folderId)
                throw InvalidFolderOperationError(QStringLiteral("A folder cannot be moved into itself."));
            Statement parent(m_db, "SELECT parent_id FROM folders WHERE id = ?");
            parent.bind(*cursor);
            if (!parent.step())
                throw FolderNotFoundError(QStringLiteral("The destination folder no longer exists."));
            cursor = parent.optionalText(0);
            // A loop already in the stored tree that does not contain the moved folder would never
            // end the walk. The count stops it and reports the tree as damaged.
            if (++depth > 10000)
                throw InvalidFolderOperationError(QStringLiteral("The folder tree is damaged."));
        }
        Statement update(m_db, "UPDATE folders SET parent_id = ? WHERE id = ?");
        update.bind(parentId).bind(folderId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw FolderNotFoundError(QStringLiteral("The folder no longer exists."));
    });
}

// Deletes the folder and, through the cascade, all folders below it. Sessions and speakers filed
// in them stay and become unfiled.
void SessionIndex::deleteFolder(const QString &folderId)
{
    transaction([&] {
        Statement remove(m_db, "DELETE FROM folders WHERE id = ?");
        remove.bind(folderId).run();
        if (sqlCipher().changes(m_db) == 0)
            throw FolderNotFoundError(QStringLiteral("The folder no longer exists."));
    });
}

// ---- speakers ----

namespace {

// The LEFT JOIN keeps speakers without a voice profile, whose profile columns are then NULL.
// Callers append their own WHERE or ORDER BY, and `readSpeakerRow` reads the columns by position.
const char speakerColumns[] = "SELECT s.id, s.name, s.created_at, s.last_seen_at, s.is_withdrawn, v.model_identifier, "
                              "v.embedding, v.total_speech_seconds, s.folder_id FROM speakers s "
                              "LEFT JOIN voice_profiles v ON v.speaker_id = s.id";

// Copies the bytes instead of casting the pointer, as a blob need not be aligned for floats. An
// incomplete last value is dropped: 10 bytes give two floats.
QList<float> floatsFromBlob(const QByteArray &blob)
{
    QList<float> values(blob.size() / qsizetype(sizeof(float)));
    if (!values.isEmpty())
        std::memcpy(values.data(), blob.constData(), size_t(values.size()) * sizeof(float));
    return values;
}

// Writes the floats as they lie in memory, in the machine's own byte order. `floatsFromBlob` is
// the exact reverse on the same kind of machine.
QByteArray blobFromFloats(const QList<float> &values)
{
    return QByteArray(reinterpret_cast<const char *>(values.constData()), values.size() * qsizetype(sizeof(float)));
}

} // namespace

template<typename Row> StoredSpeaker readSpeakerRow(Row &statement)
{
    StoredSpeaker speaker;
    speaker.id = QUuid::fromString(statement.text(0));
    speaker.name = statement.text(1);
    speaker.createdAt = fromMs(statement.integer(2));
    speaker.lastSeenAt = fromMs(statement.integer(3));
    speaker.isWithdrawn = statement.integer(4) != 0;
    // A NULL here means that the speaker has no profile row, since the column itself does not
    // allow NULL. The voice fields then keep their initial values.
    if (!statement.isNull(5)) {
        speaker.modelIdentifier = statement.text(5);
        speaker.embedding = floatsFromBlob(statement.blob(6));
        speaker.totalSpeechSeconds = statement.real(7);
    }
    speaker.folderId = statement.optionalText(8);
    return speaker;
}

QList<StoredSpeaker> SessionIndex::speakers() const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, (QByteArray(speakerColumns) + " ORDER BY s.created_at, s.id").constData());
    QList<StoredSpeaker> speakers;
    while (statement.step())
        speakers.append(readSpeakerRow(statement));
    return speakers;
}

// Finds withdrawn speakers too, so callers that must not use them have to look at `isWithdrawn`.
// Inside a transaction it already sees that transaction's own changes, on which `renameSpeaker`
// relies.
std::optional<StoredSpeaker> SessionIndex::speaker(const QUuid &speakerId) const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, (QByteArray(speakerColumns) + " WHERE s.id = ?").constData());
    statement.bind(speakerId.toString(QUuid::WithoutBraces));
    if (!statement.step())
        return std::nullopt;
    return readSpeakerRow(statement);
}

// In the order in which they were stored, not by date. A speaker without contributions and an
// unknown one both give an empty list.
QList<VoiceContribution> SessionIndex::voiceContributions(const QUuid &speakerId) const
{
    QMutexLocker lock(&m_mutex);
    Statement statement(m_db, "SELECT model_identifier, embedding, speech_seconds, contributed_at FROM voice_contributions "
                              "WHERE speaker_id = ? ORDER BY id");
    statement.bind(speakerId.toString(QUuid::WithoutBraces));
    QList<VoiceContribution> contributions;
    while (statement.step()) {
        VoiceContribution contribution;
        contribution.modelIdentifier = statement.text(0);
        contribution.embedding = floatsFromBlob(statement.blob(1));
        contribution.speechSeconds = statement.real(2);
        contribution.contributedAt = fromMs(statement.integer(3));
        contributions.append(std::move(contribution));
    }
    return contributions;
}

// False when the speaker already has a contribution with this digest: the unique pair makes SQLite
// skip the insert, and no row is counted. The same digest under another speaker is no obstacle.
// Expects the caller's transaction.
bool SessionIndex::insertContribution(const QUuid &speakerId, const VoiceContribution &contribution, const QByteArray &digest)
{
    Statement insert(m_db, "INSERT OR IGNORE INTO voice_contributions(speaker_id, model_identifier, embedding, "
                           "speech_seconds, contributed_at, digest) VALUES(?, ?, ?, ?, ?, ?)");
    insert.bind(speakerId.toString(QUuid::WithoutBraces))
        .bind(contribution.modelIdentifier)
        .bindBlob(blobFromFloats(contribution.embedding))
        .bind(contribution.speechSeconds)
        .bind(toMs(contribution.contributedAt))
        .bindBlob(digest)
        .run();
    return sqlCipher().changes(m_db) > 0;
}

void SessionIndex::insertSpeaker(const StoredSpeaker &speaker, const std::optional<VoiceContribution> &contribution,
                                 const QByteArray &digest)
{
    transaction([&] {
        // The speaker has to be written first, because the contribution's foreign key refers to
        // it.
        writeSpeaker(speaker);
        if (contribution)
            insertContribution(speaker.id, *contribution, digest);
    });
}

// Search and insert share one write transaction, so two callers with the same new speaker cannot
// both insert it. The first match in order of creation wins and is returned with false; true means
// that `speaker` was added. `isSame` is shown withdrawn speakers as well and runs under the
// index's lock.
std::pair<StoredSpeaker, bool> SessionIndex::findOrInsertSpeaker(const StoredSpeaker &speaker,
                                                                 const std::function<bool(const StoredSpeaker &)> &isSame)
{
    return transaction([&] {
        Statement statement(m_db, (QByteArray(speakerColumns) + " ORDER BY s.created_at, s.id").constData());
        while (statement.step()) {
            StoredSpeaker existing = readSpeakerRow(statement);
            if (isSame(existing))
                return std::pair<StoredSpeaker, bool>(std::move(existing), false);
        }
        writeSpeaker(speaker);
        return std::pair<StoredSpeaker, bool>(speaker, true);
    });
}

// Adds a piece of speech to a speaker and rebuilds the profile from all pieces held. `update` is
// called twice: first with an empty list, only for its chance to throw, and then with the full
// list, the new piece included, for the profile to store.
bool SessionIndex::addVoiceContribution(const QUuid &speakerId, const VoiceContribution &contribution, const QByteArray &digest,
                                        const VoiceProfileUpdate &update)
{
    return transaction([&] {
        std::optional<StoredSpeaker> current = speaker(speakerId);
        if (!current)
            throw SpeakerNotFoundError();
        // The update may refuse (a withdrawn speaker) before anything is written.
        update(*current, {});
        // Speech already held leaves the profile untouched, so handing in the same piece twice
        // does not weigh it twice.
        if (!insertContribution(speakerId, contribution, digest))
            return false;
        writeSpeaker(update(*current, voiceContributions(speakerId)));
        return true;
    });
}

void SessionIndex::upsertSpeaker(const StoredSpeaker &speaker)
{
    transaction([&] { writeSpeaker(speaker); });
}

// Updates the speaker and inserts only when no row was matched, inside the caller's transaction.
// An INSERT OR REPLACE on this table would delete the old row first and take the speaker's voice
// contributions along through the cascade.
void SessionIndex::writeSpeaker(const StoredSpeaker &speaker)
{
    const QString id = speaker.id.toString(QUuid::WithoutBraces);
    // An update leaves the speaker's folder alone: it changes only through assignSpeakers,
    // so a record read before a filing cannot undo it.
    Statement update(m_db, "UPDATE speakers SET name = ?, created_at = ?, last_seen_at = ?, is_withdrawn = ? WHERE id = ?");
    update.bind(speaker.name).bind(toMs(speaker.createdAt)).bind(toMs(speaker.lastSeenAt)).bind(speaker.isWithdrawn).bind(id).run();
    if (sqlCipher().changes(m_db) == 0) {
        Statement insert(m_db, "INSERT INTO speakers(id, name, created_at, last_seen_at, is_withdrawn) VALUES(?, ?, ?, ?, ?)");
        insert.bind(id).bind(speaker.name).bind(toMs(speaker.createdAt)).bind(toMs(speaker.lastSeenAt)).bind(speaker.isWithdrawn).run();
    }
    // A speaker whose speech gave no comparable voice (only placeholder vectors) keeps its
    // speech total in a profile row without a vector.
    if (speaker.embedding.isEmpty() && speaker.totalSpeechSeconds <= 0) {
        // With neither a vector nor any speech there is nothing to keep, so an earlier profile is
        // removed as well. The contributions are a table of their own and stay.
        Statement remove(m_db, "DELETE FROM voice_profiles WHERE speaker_id = ?");
        remove.bind(id).run();
    } else {
        const QByteArray blob = blobFromFloats(speaker.embedding);
        Statement profile(m_db, "INSERT OR REPLACE INTO voice_profiles(speaker_id, model_identifier, embedding, "
                                "total_speech_seconds) VALUES(?, ?, ?, ?)");
        profile.bind(id).bind(speaker.modelIdentifier).bindBlob(blob).bind(speaker.totalSpeechSeconds).run();
    }
}

// The name is changed first and the search texts are rebuilt after it in the same transaction,
// because the rebuilding reads the speaker's name back from the database. The sessions' labels
// hold the identifier and need no change.
void SessionIndex::renameSpeaker(const QUuid &speakerId, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw SessionServiceError(QStringLiteral("A speaker needs a name."));
    transaction([&] {
        const QString id = speakerId.toString(QUuid::WithoutBraces);
        Statement update(m_db, "UPDATE speakers SET name = ? WHERE id = ?");
        update.bind(trimmed).bind(id).run();
        if (sqlCipher().changes(m_db) == 0)
            throw SpeakerNotFoundError();
        // The sessions that name the speaker are found by the new name, no longer by the old.
        refreshSearchNames<Statement>(m_db, id, [this](const QUuid &speakerId) { return speaker(speakerId); });
    });
}


// Files the speakers in a folder of their own domain, or takes them out of theirs when none is
// given. As with sessions, one unknown speaker undoes the whole call.
void SessionIndex::assignSpeakers(const QSet<QUuid> &speakerIds, const std::optional<QString> &folderId)
{
    transaction([&] {
        if (folderId) {
            const auto domain = folderDomain(*folderId);
            if (!domain)
                throw FolderNotFoundError(QStringLiteral("The folder no longer exists."));
            if (*domain != LibraryFolderDomain::speakers)
                throw InvalidFolderOperationError(QStringLiteral("Speakers can only be filed in a speaker folder."));
        }
        for (const QUuid &id : speakerIds) {
            Statement update(m_db, "UPDATE speakers SET folder_id = ? WHERE id = ?");
            update.bind(folderId).bind(id.toString(QUuid::WithoutBraces)).run();
            if (sqlCipher().changes(m_db) == 0)
                throw SpeakerNotFoundError();
        }
    });
}

// Merges speakers into the survivor, which must exist already. Only the speakers' tables change:
// labels in session records that name a removed speaker are left as they are.
void SessionIndex::replaceSpeakers(const StoredSpeaker &survivor, const QSet<QUuid> &removedIds)
{
    transaction([&] {
        Statement exists(m_db, "SELECT 1 FROM speakers WHERE id = ?");
        exists.bind(survivor.id.toString(QUuid::WithoutBraces));
        if (!exists.step())
            throw SpeakerNotFoundError();
        writeSpeaker(survivor);
        for (const QUuid &id : removedIds) {
            // The survivor may be listed among the removed and must not be deleted with them.
            if (id == survivor.id)
                continue;
            // The merged speakers' speech stays part of the survivor's profile.
            Statement move(m_db, "UPDATE OR IGNORE voice_contributions SET speaker_id = ? WHERE speaker_id = ?");
            // Has to happen before the delete, whose cascade would otherwise take the speech
            // along. A piece the survivor already holds is ignored by the update, stays with the
            // old speaker and goes with it.
            move.bind(survivor.id.toString(QUuid::WithoutBraces)).bind(id.toString(QUuid::WithoutBraces)).run();
            Statement remove(m_db, "DELETE FROM speakers WHERE id = ?");
            remove.bind(id.toString(QUuid::WithoutBraces)).run();
        }
    });
}

// Strips a speaker down to a marked row without voice data and returns false if there is no such
// speaker. The row itself remains, so the cascade does not help here and the voice tables are
// cleared one by one.
bool SessionIndex::withdrawSpeaker(const QUuid &speakerId)
{
    const auto clearLog = qScopeGuard([this] { clearWriteAheadLog(); });
    return transaction([&] {
        const QString id = speakerId.toString(QUuid::WithoutBraces);
        QString name;
        bool alreadyWithdrawn = false;
        {
            Statement current(m_db, "SELECT name, is_withdrawn FROM speakers WHERE id = ?");
            current.bind(id);
            if (!current.step())
                return false;
            name = current.text(0);
            // Both conditions count: a speaker marked as withdrawn whose plain name is still
            // stored gets it replaced now. A name already replaced is kept, as a digest of the
            // digest would no longer match the name.
            alreadyWithdrawn = current.integer(1) != 0 && isWithdrawnNameDigest(name);
        }
        // The record stays only to refuse that voice later: no name, dates or folder of the person.
        Statement update(m_db, "UPDATE speakers SET is_withdrawn = 1, name = ?, created_at = 0, last_seen_at = 0, "
                               "folder_id = NULL WHERE id = ?");
        update.bind(alreadyWithdrawn ? name : withdrawnNameDigest(name)).bind(id).run();
        // Sessions kept with the speaker's speech are no longer found by the name.
        refreshSearchNames<Statement>(m_db, id, [this](const QUuid &speakerId) { return speaker(speakerId); });
        Statement contributions(m_db, "DELETE FROM voice_contributions WHERE speaker_id = ?");
        contributions.bind(id).run();
        Statement profile(m_db, "DELETE FROM voice_profiles WHERE speaker_id = ?");
        profile.bind(id).run();
        return true;
    });
}

// Removes the speaker's row, and through the cascade the profile and the contributions with it.
// False means that there was none to remove.
bool SessionIndex::deleteSpeaker(const QUuid &speakerId)
{
    return transaction([&] {
        Statement remove(m_db, "DELETE FROM speakers WHERE id = ?");
        remove.bind(speakerId.toString(QUuid::WithoutBraces)).run();
        return sqlCipher().changes(m_db) > 0;
    });
}

// ---- audit ----

void SessionIndex::appendAuditEvent(const MCPAuditEvent &event)
{
    // Goes through the same transaction as other changes, so it also empties the search caches and
    // counts as a new revision.
    transaction([&] {
        Statement insert(m_db, "INSERT INTO audit_events(occurred_at, client_id, client_name, action, session_id, outcome, "
                               "detail) VALUES(?, ?, ?, ?, ?, ?, ?)");
        insert.bind(toMs(event.occurredAt))
            .bind(event.clientId)
            .bind(event.clientName)
            .bind(event.action)
            .bind(event.sessionId)
            .bind(event.outcome)
            .bind(event.detail)
            .run();
    });
}

QList<MCPAuditEvent> SessionIndex::auditEvents(int limit) const
{
    QMutexLocker lock(&m_mutex);
    // Sorted by the growing row number and not by time, so the newest entry comes first even if
    // the system clock was set back in between.
    Statement statement(m_db, "SELECT occurred_at, client_id, client_name, action, session_id, outcome, detail "
                              "FROM audit_events ORDER BY id DESC LIMIT ?");
    // A negative LIMIT means no limit to SQLite, so a negative number is turned into 0 and gives
    // an empty list.
    statement.bind(qint64(qMax(0, limit)));
    QList<MCPAuditEvent> events;
    while (statement.step())
        events.append({fromMs(statement.integer(0)), statement.text(1), statement.text(2), statement.text(3),
                       statement.optionalText(4), statement.text(5), statement.text(6)});
    return events;
}

} // namespace orvella::core
