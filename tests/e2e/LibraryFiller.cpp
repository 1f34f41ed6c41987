// Fills the library of the home it runs in, as the program would open it there: the production
// application state over the session keyring creates (or opens) the encrypted library, then the
// core's stores write the folders, speakers and sessions described on standard input. The
// end-to-end tests run it before they start the program over the same home.
//
//   orvella-e2e-library fill < library.json   prints the identifiers it made (JSON)
//   orvella-e2e-library forget-key            removes the library's key from the keyring
//   orvella-e2e-library clipboard             prints the text the clipboard holds (the display's)
//   orvella-e2e-library list                  prints every session's record and transcript size
//                                             (JSON), the library opened as the program opens it
//                                             but nothing completed or removed
//
// Input: {"folders":  [{"key", "name", "domain": "sessions"|"speakers", "parent": key}],
//         "speakers": [{"key", "name", "folder": key, "voice": espeak-ng voice, "words": characters}],
//         "sessions": [{"key", "title", "startedAt": ISO date, "duration": seconds,
//                       "folder": key, "comment", "speakers": [key], "audioSeconds": seconds,
//                       "damaged": true,
//                       "entries": [{"text", "start", "duration", "source", "speaker": key,
//                                    "words": true}]}],
//         "imports":  [{"key", "file": audio file path, "title",
//                       "turns": [{"speaker": key, "from": seconds, "to": seconds}]}],
//         "damagedFolders": [{"id", "name", "parent": id, "domain"}],
//         "agents": [{"key", "name", "level": "disabled"|"enabled"|"trusted"}],
//         "allowAgents": true}
//        "audioSeconds" keeps that much audio (a quiet tone) with the session; "words" times
//        the entry's words evenly over its span, so its timeline can be edited; "damaged" leaves
//        the session's record unreadable once everything is written. A speaker with a "voice"
//        is enrolled from that espeak-ng voice saying the first "words" characters of the
//        evaluation texts (600 unless given), as the speaker review enrols a voice.
// An import goes through the application's own import (decoding, transcription, storage); the
// speech of each turn then becomes the named speaker's, heard from the other side of the call,
// in the session store. A damaged folder row is written straight into the index, as a damaged
// program would have left it (its parent need not exist), so the library finds a folder tree it
// cannot read when it opens. An agent is a client of the agent server with an access token at
// its level; "allowAgents" turns Allow AI apps on for the program's next start.
// Output: {"folders": {key: id}, "speakers": {key: id}, "sessions": {key: id} (imports too),
//          "transcripts": {import key: [entry texts]}, "agentTokens": {agent key: token},
//          "transcriptBytes": n, "transcriptSize": text as the window formats it}
#include "BuildConfig.h"
#include "support/AwaitTask.h"

#include "app/AppState.h"
#include "app/SpeakerServices.h"
#include "core/config/ConfigurationManager.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/MasterKeyStore.h"
#include "core/library/KeyProviding.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/SpeakerMemoryService.h"
#include "core/speakers/SpeakerEmbeddingExtractor.h"
#include "core/speakers/VoiceFixture.h"
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPService.h"
#include "platform/AudioImportServiceProtocol.h"
#include "library/LibraryWorkspaceRules.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QApplication>
#include <QClipboard>
#include <QRandomGenerator>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>

using namespace orvella;

namespace {

class FillError : public std::exception
{
public:
    explicit FillError(QString message)
        : m_message(std::move(message).toStdString())
    {
    }
    const char *what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Waits on the event loop until `ready` holds.
template <typename Predicate>
bool waitFor(Predicate ready, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

std::optional<QString> lookUp(const QHash<QString, QString> &ids, const QJsonValue &key, const char *kind)
{
    if (key.isUndefined() || key.isNull())
        return std::nullopt;
    const auto found = ids.constFind(key.toString());
    if (found == ids.cend())
        throw FillError(QStringLiteral("unknown %1 \"%2\"").arg(QLatin1String(kind), key.toString()));
    return *found;
}

core::AudioSource audioSource(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String("microphone"))
        return core::AudioSource::microphone;
    if (name == QLatin1String("systemAudio"))
        return core::AudioSource::systemAudio;
    throw FillError(QStringLiteral("unknown source \"%1\"").arg(name));
}

QJsonObject toObject(const QHash<QString, QString> &ids)
{
    QJsonObject object;
    for (auto it = ids.cbegin(); it != ids.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The library's index opened straight, without the store's checks, to damage it.
sqlite3 *openIndexDirectly(AppState &state)
{
    const QString path = QDir(state.sessionIndex()->dataDirectory()).filePath(core::SessionIndex::databaseFileName());
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw FillError(QStringLiteral("the library's index could not be opened to damage it"));
    }
    const QByteArray key = "x'" + state.speakerServices()->securityManager()->deriveKey(core::SessionIndex::keyContext()).toHex() + "'";
    sqlite3_key(db, key.constData(), int(key.size()));
    sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr);
    return db;
}

// Writes folder rows into the library's index without its checks.
void writeDamagedFolders(AppState &state, const QJsonArray &rows)
{
    if (rows.isEmpty())
        return;
    sqlite3 *db = openIndexDirectly(state);
    sqlite3_stmt *insert = nullptr;
    const char *sql = "INSERT INTO folders(id, name, parent_id, created_at, domain) VALUES(?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) {
        const QString error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        throw FillError(QStringLiteral("the damaged folders could not be written: %1").arg(error));
    }
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        const QByteArray id = row.value(QStringLiteral("id")).toString().toUtf8();
        const QByteArray name = row.value(QStringLiteral("name")).toString().toUtf8();
        const QByteArray parent = row.value(QStringLiteral("parent")).toString().toUtf8();
        const QByteArray domain = row.value(QStringLiteral("domain")).toString(QStringLiteral("sessions")).toUtf8();
        sqlite3_reset(insert);
        sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        if (parent.isEmpty())
            sqlite3_bind_null(insert, 3);
        else
            sqlite3_bind_text(insert, 3, parent.constData(), int(parent.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, QDateTime::currentSecsSinceEpoch());
        sqlite3_bind_text(insert, 5, domain.constData(), int(domain.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            const QString error = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_finalize(insert);
            sqlite3_close(db);
            throw FillError(QStringLiteral("a damaged folder could not be written: %1").arg(error));
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// Leaves the records of these sessions unreadable (their speaker list is not a list).
void damageSessionRecords(AppState &state, const QStringList &ids)
{
    if (ids.isEmpty())
        return;
    sqlite3 *db = openIndexDirectly(state);
    sqlite3_stmt *update = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE sessions SET speaker_labels = 'damaged' WHERE id = ?", -1, &update, nullptr) != SQLITE_OK) {
        const QString error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        throw FillError(QStringLiteral("the sessions could not be damaged: %1").arg(error));
    }
    for (const QString &id : ids) {
        const QByteArray bytes = id.toUtf8();
        sqlite3_reset(update);
        sqlite3_bind_text(update, 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(update) != SQLITE_DONE || sqlite3_changes(db) != 1) {
            sqlite3_finalize(update);
            sqlite3_close(db);
            throw FillError(QStringLiteral("the session \"%1\" could not be damaged").arg(id));
        }
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
}

// Imports one file through the application's import and returns the session it made.
QString importFile(AppState &state, const QString &path)
{
    if (!QFile::exists(path))
        throw FillError(QStringLiteral("no file to import at \"%1\"").arg(path));
    AudioImportServiceProtocol *imports = state.audioImportService();
    const QUuid batch = test::awaitTask(imports->importSources({{QUrl::fromLocalFile(path), false}}, std::nullopt));
    const core::AudioImportBatchResult result = test::awaitTask(imports->batchResult(batch));
    if (result.successes.size() != 1)
        throw FillError(QStringLiteral("the import of \"%1\" failed: %2")
                            .arg(path, result.failures.isEmpty() ? QStringLiteral("no session") : result.failures.first().reason));
    return result.successes.first().sessionId;
}

QJsonObject fill(AppState &state, const QJsonObject &description)
{
    core::SessionService store(state.sessionIndex(), state.speakerServices()->securityManager());
    core::SpeakerMemoryService &speakers = *state.speakerServices()->memoryService();

    QHash<QString, QString> folderIds;
    for (const QJsonValue &value : description.value(QStringLiteral("folders")).toArray()) {
        const QJsonObject folder = value.toObject();
        const auto domain = folder.value(QStringLiteral("domain")).toString() == QLatin1String("speakers")
            ? core::LibraryFolderDomain::speakers
            : core::LibraryFolderDomain::sessions;
        const std::optional<QString> parent = lookUp(folderIds, folder.value(QStringLiteral("parent")), "folder");
        const core::LibraryFolder made
            = test::awaitTask(store.createFolder(folder.value(QStringLiteral("name")).toString(), parent, domain));
        folderIds.insert(folder.value(QStringLiteral("key")).toString(), made.id);
    }

    QHash<QString, QString> speakerIds;
    for (const QJsonValue &value : description.value(QStringLiteral("speakers")).toArray()) {
        const QJsonObject speaker = value.toObject();
        const QString name = speaker.value(QStringLiteral("name")).toString();
        const QString voice = speaker.value(QStringLiteral("voice")).toString();
        core::StoredSpeaker made;
        if (voice.isEmpty()) {
            made = test::awaitTask(speakers.createSpeaker(name));
        } else {
            // Enrolled as the review enrols a voice: its embedding from speech the voice says.
            const std::vector<float> speech = orvella::testing::synthesiseVoice(
                voice, orvella::testing::evaluationTexts().join(QLatin1Char(' ')).left(speaker.value(QStringLiteral("words")).toInt(600)));
            if (speech.empty())
                throw std::runtime_error("espeak-ng or sox could not make the voice " + voice.toStdString());
            const QList<float> embedding = core::SpeakerEmbeddingExtractor::embed(speech);
            made = test::awaitTask(speakers.enrollSpeaker(name, embedding, core::SpeakerEmbeddingExtractor::identifier(),
                                                          double(speech.size()) / 16000.0));
        }
        if (const auto folder = lookUp(folderIds, speaker.value(QStringLiteral("folder")), "folder"))
            test::awaitTask(speakers.assignSpeakers({made.id}, folder));
        speakerIds.insert(speaker.value(QStringLiteral("key")).toString(), made.id.toString(QUuid::WithoutBraces));
    }

    QHash<QString, QString> sessionIds;
    QStringList damagedSessions;
    qint64 transcriptBytes = 0;
    for (const QJsonValue &value : description.value(QStringLiteral("sessions")).toArray()) {
        const QJsonObject described = value.toObject();
        const QDateTime startedAt = QDateTime::fromString(described.value(QStringLiteral("startedAt")).toString(), Qt::ISODate);
        if (!startedAt.isValid())
            throw FillError(QStringLiteral("a session needs a valid startedAt"));
        const QString id = test::awaitTask(store.createSession(startedAt));
        core::LibrarySession session;
        session.id = id;
        if (described.contains(QStringLiteral("title")))
            session.title = described.value(QStringLiteral("title")).toString();
        if (described.contains(QStringLiteral("comment")))
            session.comment = described.value(QStringLiteral("comment")).toString();
        session.startedAt = startedAt;
        session.duration = described.value(QStringLiteral("duration")).toDouble(60);
        for (const QJsonValue &speaker : described.value(QStringLiteral("speakers")).toArray())
            session.speakerLabels.append(QStringLiteral("uuid:") + *lookUp(speakerIds, speaker, "speaker"));
        QList<core::TranscriptEntry> entries;
        for (const QJsonValue &entryValue : described.value(QStringLiteral("entries")).toArray()) {
            const QJsonObject described = entryValue.toObject();
            core::TranscriptEntry entry;
            entry.id = int(entries.size()) + 1;
            entry.start = described.value(QStringLiteral("start")).toDouble(entries.size() * 5.0);
            entry.duration = described.value(QStringLiteral("duration")).toDouble(4);
            entry.timestamp = startedAt.addMSecs(qint64(entry.start * 1000));
            entry.phase = core::TranscriptEntryPhase::final;
            entry.source = audioSource(described.value(QStringLiteral("source")).toString());
            entry.text = described.value(QStringLiteral("text")).toString();
            if (const auto speaker = lookUp(speakerIds, described.value(QStringLiteral("speaker")), "speaker"))
                entry.speaker = QStringLiteral("uuid:") + *speaker;
            if (described.value(QStringLiteral("words")).toBool()) {
                const QStringList words = entry.text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
                for (qsizetype w = 0; w < words.size(); ++w)
                    entry.words.append({words.at(w), entry.start + entry.duration * double(w) / double(words.size()),
                                        entry.start + entry.duration * double(w + 1) / double(words.size())});
            }
            entries.append(entry);
        }
        test::awaitTask(store.saveSession(session, entries));
        // A save keeps the stored comment (comments have an operation of their own).
        if (session.comment)
            test::awaitTask(store.setSessionComment(id, session.comment));
        if (const double seconds = described.value(QStringLiteral("audioSeconds")).toDouble(0); seconds > 0) {
            // 16 kHz mono samples of a quiet tone whose level swells every few seconds.
            const qsizetype count = qsizetype(seconds * 16000);
            QByteArray pcm(count * qsizetype(sizeof(float)), Qt::Uninitialized);
            auto *samples = reinterpret_cast<float *>(pcm.data());
            for (qsizetype i = 0; i < count; ++i)
                samples[i] = float(0.05 + 0.2 * std::abs(std::sin(double(i) / 16000.0 * 0.9))) * float(std::sin(double(i) * 0.07));
            test::awaitTask(store.writeRetainedAudio(id, pcm));
        }
        if (const auto folder = lookUp(folderIds, described.value(QStringLiteral("folder")), "folder"))
            test::awaitTask(store.assignSessions({id}, folder));
        const std::optional<core::LibrarySession> stored = test::awaitTask(store.loadSession(id));
        if (!stored)
            throw FillError(QStringLiteral("the session \"%1\" was not stored").arg(id));
        transcriptBytes += stored->transcriptSize;
        sessionIds.insert(described.value(QStringLiteral("key")).toString(id), id);
        if (described.value(QStringLiteral("damaged")).toBool())
            damagedSessions.append(id);
    }

    writeDamagedFolders(state, description.value(QStringLiteral("damagedFolders")).toArray());
    damageSessionRecords(state, damagedSessions);

    QJsonObject transcripts;
    for (const QJsonValue &value : description.value(QStringLiteral("imports")).toArray()) {
        const QJsonObject described = value.toObject();
        const QString key = described.value(QStringLiteral("key")).toString();
        const QString id = importFile(state, described.value(QStringLiteral("file")).toString());
        if (described.contains(QStringLiteral("title")))
            test::awaitTask(store.renameSession(id, described.value(QStringLiteral("title")).toString()));

        struct Turn
        {
            QString speaker;
            double from;
            double to;
        };
        QList<Turn> turns;
        for (const QJsonValue &turnValue : described.value(QStringLiteral("turns")).toArray()) {
            const QJsonObject turn = turnValue.toObject();
            turns.append({QStringLiteral("uuid:") + *lookUp(speakerIds, turn.value(QStringLiteral("speaker")), "speaker"),
                          turn.value(QStringLiteral("from")).toDouble(), turn.value(QStringLiteral("to")).toDouble()});
        }
        QList<core::TranscriptEntry> entries = test::awaitTask(store.loadTranscriptEntries(id));
        std::optional<core::LibrarySession> session = test::awaitTask(store.loadSession(id));
        if (!session || entries.isEmpty())
            throw FillError(QStringLiteral("the import of \"%1\" left no transcript").arg(key));
        QJsonArray texts;
        for (core::TranscriptEntry &entry : entries) {
            const double middle = entry.start + entry.duration / 2;
            for (const Turn &turn : turns) {
                if (middle >= turn.from && middle < turn.to) {
                    entry.source = core::AudioSource::systemAudio;
                    entry.speaker = turn.speaker;
                    if (!session->speakerLabels.contains(turn.speaker))
                        session->speakerLabels.append(turn.speaker);
                }
            }
            texts.append(entry.text);
        }
        if (!turns.isEmpty())
            test::awaitTask(store.saveSession(*session, entries));
        transcripts.insert(key, texts);
        const std::optional<core::LibrarySession> stored = test::awaitTask(store.loadSession(id));
        transcriptBytes += stored ? stored->transcriptSize : 0;
        sessionIds.insert(key, id);
    }

    QJsonObject agentTokens;
    for (const QJsonValue &value : description.value(QStringLiteral("agents")).toArray()) {
        const QJsonObject described = value.toObject();
        const core::MCPIssuedClientToken issued =
            test::awaitTask(state.ensureMCPService()->issueClientToken(described.value(QStringLiteral("name")).toString()));
        const auto identity = core::MCPClientIdentity::token(issued.clientID, issued.name);
        const auto level = core::mcpClientAccessLevelFromRawValue(described.value(QStringLiteral("level")).toString(QStringLiteral("enabled")));
        if (!identity || !level)
            throw FillError(QStringLiteral("the agent \"%1\" cannot be made").arg(described.value(QStringLiteral("key")).toString()));
        state.mcpPermissionManager()->setAccessLevel(*level, *identity);
        agentTokens.insert(described.value(QStringLiteral("key")).toString(), issued.token);
    }
    if (description.value(QStringLiteral("allowAgents")).toBool())
        UserDefaults::standard().setValue(QStringLiteral("mcpServerEnabled"), true);
    UserDefaults::standard().sync();

    return QJsonObject{{QStringLiteral("agentTokens"), agentTokens},
                       {QStringLiteral("folders"), toObject(folderIds)},
                       {QStringLiteral("speakers"), toObject(speakerIds)},
                       {QStringLiteral("sessions"), toObject(sessionIds)},
                       {QStringLiteral("transcripts"), transcripts},
                       {QStringLiteral("transcriptBytes"), double(transcriptBytes)},
                       {QStringLiteral("transcriptSize"), libraryByteCount(transcriptBytes, QLocale())}};
}

// A library is opened without asking the user only when its key is in the keyring: a first
// start without one sends the user through the library's setup instead. The key is made here as
// that setup would make it.
void ensureMasterKey()
{
    core::MasterKeyStore keys(AppRuntimeIdentity::current().masterKeychainService);
    try {
        test::awaitTask(keys.readMasterKey());
    } catch (const core::MasterKeyMissingError &) {
        QByteArray key(core::MasterKeyStore::kKeyBytes, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), key.size() / 4);
        test::awaitTask(keys.writeMasterKey(key));
    }
}

int fillCommand()
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        throw FillError(QStringLiteral("cannot read standard input"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(input.readAll(), &parseError);
    if (!document.isObject())
        throw FillError(QStringLiteral("the library description is no JSON object: %1").arg(parseError.errorString()));

    ensureMasterKey();
    NotificationCenter center;
    AppState state(AppState::Environment::production(&center));
    const bool opened = waitFor([&] {
        return state.libraryIsReady() || state.libraryInitializationError() || state.shouldShowEncryptionMigration()
            || state.shouldShowMasterCarriageWait();
    }, 60000);
    if (!opened || !state.libraryIsReady())
        throw FillError(QStringLiteral("the library did not open (%1)")
                            .arg(state.libraryInitializationError().value_or(
                                state.shouldShowEncryptionMigration()      ? QStringLiteral("it asks for its setup")
                                    : state.shouldShowMasterCarriageWait() ? QStringLiteral("it waits for its key")
                                                                           : QStringLiteral("no answer"))));
    // The fill writes each imported turn's speaker itself, so this short-lived process takes no
    // import to the background speaker pass. Whether the pass had accepted a file before the
    // process quit depended on the machine's load, and an accepted one is resumed by the
    // program at its next start, which then lists the pass's voices beside the turns' speakers.
    if (state.speakerIdentification)
        state.speakerIdentification->offerForRefinement = nullptr;
    const QJsonObject made = fill(state, document.object());
    core::ConfigurationManager::shared().flush();
    std::cout << QJsonDocument(made).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

// {"sessions": [{"id", "title", "active", "transcriptionIncomplete", "duration", "audioBytes",
//                "entries", "words", "journal", "transcript": [{"start", "duration", "text"}]}]}, or
// {"error": text} when a session cannot be read.
int listCommand()
{
    SpeakerServices services;
    test::awaitTask(services.initialize());
    const std::shared_ptr<core::SessionIndex> index = services.sessionIndex();
    if (!index)
        throw FillError(QStringLiteral("the library did not open"));
    core::SessionService store(index, services.securityManager());
    QJsonArray sessions;
    for (const core::LibrarySession &record : index->allSessions()) {
        QJsonObject session{{QStringLiteral("id"), record.id},
                            {QStringLiteral("title"), record.title.value_or(QString())},
                            {QStringLiteral("active"), record.isActive},
                            {QStringLiteral("transcriptionIncomplete"), record.transcriptionIncomplete},
                            {QStringLiteral("duration"), record.duration},
                            {QStringLiteral("audioBytes"), double(record.audioSize.value_or(0))},
                            {QStringLiteral("journal"),
                             QFileInfo::exists(QDir(QDir(index->sessionsDirectory()).filePath(record.id))
                                                   .filePath(QStringLiteral("transcript.journal")))}};
        try {
            const QList<core::TranscriptEntry> entries = test::awaitTask(store.loadTranscriptEntries(record.id));
            qsizetype words = 0;
            QJsonArray transcript;
            for (const core::TranscriptEntry &entry : entries) {
                words += entry.text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
                transcript.append(QJsonObject{{QStringLiteral("start"), entry.start},
                                              {QStringLiteral("duration"), entry.duration},
                                              {QStringLiteral("text"), entry.text}});
            }
            session.insert(QStringLiteral("entries"), entries.size());
            session.insert(QStringLiteral("words"), double(words));
            session.insert(QStringLiteral("transcript"), transcript);
        } catch (const OrvellaError &error) {
            session.insert(QStringLiteral("error"), error.localizedDescription());
        }
        sessions.append(session);
    }
    std::cout << QJsonDocument(QJsonObject{{QStringLiteral("sessions"), sessions}}).toJson(QJsonDocument::Compact).toStdString()
              << std::endl;
    return 0;
}

int forgetKeyCommand()
{
    core::MasterKeyStore keys(AppRuntimeIdentity::current().masterKeychainService);
    test::awaitTask(keys.deleteMasterKey());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The same names as the program, so the data and configuration folders are the program's.
    const AppRuntimeIdentity &identity = AppRuntimeIdentity::current();
    QApplication::setOrganizationName(QStringLiteral(ORVELLA_PRODUCT_NAME));
    QApplication::setApplicationName(identity.productName);
    QApplication::setApplicationVersion(QStringLiteral(ORVELLA_VERSION));
    QApplication::setDesktopFileName(identity.bundleIdentifier);
    QApplication application(argc, argv);

    if (!qEnvironmentVariableIsSet("ORVELLA_TEST_MODE")) {
        std::cerr << "orvella-e2e-library: runs only in test mode (ORVELLA_TEST_MODE), over a temporary home" << std::endl;
        return 2;
    }
    const QStringList arguments = QCoreApplication::arguments();
    const QString command = arguments.value(1);
    try {
        if (command == QLatin1String("fill"))
            return fillCommand();
        if (command == QLatin1String("forget-key"))
            return forgetKeyCommand();
        if (command == QLatin1String("list"))
            return listCommand();
        if (command == QLatin1String("clipboard")) {
            std::cout << QGuiApplication::clipboard()->text().toStdString() << std::endl;
            return 0;
        }
        std::cerr << "usage: orvella-e2e-library fill < library.json | forget-key | clipboard | list" << std::endl;
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "orvella-e2e-library: " << error.what() << std::endl;
        return 1;
    }
}
