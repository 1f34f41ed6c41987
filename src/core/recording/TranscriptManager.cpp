#include "core/recording/TranscriptManager.h"

#include "core/audio/AudioSource.h"
#include "core/library/BlockingWork.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/TranscriptDirectories.h"
#include "core/recording/TranscriptJournal.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QtEndian>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("TranscriptManager")};
    return logger;
}

QByteArray journalAssociatedData(const QString &sessionId)
{
    return EnvelopeCrypto::associatedData(QStringLiteral("transcript-journal"), sessionId);
}

QByteArray unwrapSessionKey(SessionIndex &index, const SessionKeyProviding &keys, const QString &sessionId)
{
    const std::optional<QByteArray> wrapped = index.wrappedKey(sessionId);
    if (!wrapped)
        throw SessionKeyUnavailableError(QStringLiteral("The key of session %1 is missing from the library.").arg(sessionId));
    return EnvelopeCrypto::unwrapDataKey(*wrapped, keys.libraryMasterKey(), sessionId);
}

// Plain bytes held by the complete chunks of an encrypted stream file, from its framing
// alone: a recovered recording's audio can be hours long and need not be decrypted to be
// measured. Reading it later authenticates every chunk.
qint64 completeStreamPlainBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const qint64 headerBytes = 5 + crypto_secretstream_xchacha20poly1305_HEADERBYTES;
    qint64 offset = headerBytes;
    qint64 plain = 0;
    const qint64 size = file.size();
    while (offset + 4 <= size) {
        file.seek(offset);
        const QByteArray lengthBytes = file.read(4);
        if (lengthBytes.size() != 4)
            break;
        const quint32 length = qFromBigEndian<quint32>(lengthBytes.constData());
        if (length < crypto_secretstream_xchacha20poly1305_ABYTES || offset + 4 + length > size)
            break;
        plain += length - crypto_secretstream_xchacha20poly1305_ABYTES;
        offset += 4 + length;
    }
    return plain - plain % qint64(sizeof(float));
}

} // namespace

struct TranscriptManager::Session
{
    QString id;
    QDateTime startedAt;
    std::shared_ptr<SessionService> store;

    QMutex audioMutex;
    std::unique_ptr<RetainedAudioWriter> audio;
    bool audioWaiting = false; // a write failed; the audio is held until one succeeds
    bool audioFailed = false;  // given up: no more audio is kept
    bool audioFinished = false;

    std::unique_ptr<EncryptedStreamWriter> journal;
    bool journalFailed = false;
    QList<TranscriptEntry> entries;
};

struct TranscriptManager::RecoveredSession
{
    LibrarySession record;
    QList<TranscriptEntry> entries;
    QString journalPath;
    QString audioPath;          // empty without retained audio
    double transcribedUntil = 0; // seconds of the audio the entries cover
    double audioSeconds = 0;

    bool owesTranscription() const { return !audioPath.isEmpty() && audioSeconds - transcribedUntil > 0.05; }
};

struct TranscriptManager::RecoveryScan
{
    QList<RecoveredSession> sessions;
    QSet<QString> empty; // interrupted before they held anything kept
};

namespace {

// The journal's lines for `entries` and the seconds they cover, replacing the file at once:
// an interruption leaves either the old journal or the new one.
void rewriteJournal(const QString &path, const QString &sessionId, const QByteArray &key, const QList<TranscriptEntry> &entries,
                    double transcribedUntil)
{
    const QString next = path + QStringLiteral(".next");
    {
        EncryptedStreamWriter writer(next, key, journalAssociatedData(sessionId));
        for (const TranscriptEntry &entry : entries)
            writer.append(TranscriptJournal::encodeEntry(entry) + '\n');
        writer.append(TranscriptJournal::encodeTranscribedUntil(transcribedUntil) + '\n');
        writer.finish();
    }
    if (std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(next);
        throw LibraryFileError(QStringLiteral("The transcript journal of session %1 could not be replaced.").arg(sessionId));
    }
}

} // namespace

TranscriptManager::RecoveryScan TranscriptManager::scanInterruptedSessions(SessionIndex &index, const SessionKeyProviding &keys,
                                                                           const QString &directory, const QSet<QString> &own)
{
    RecoveryScan scan;
    const auto folderOf = [&](const QString &name) { return QDir(QDir(directory).filePath(name)); };
    const auto withAudio = [&](RecoveredSession &recovered) {
        const QString audioPath = folderOf(recovered.record.id).filePath(SessionService::audioFileName());
        if (!QFileInfo::exists(audioPath))
            return;
        const qint64 audioBytes = completeStreamPlainBytes(audioPath);
        // Saving the record keeps the stored audio size, so it is set on its own.
        index.setAudio(recovered.record.id, audioBytes, std::nullopt);
        recovered.record.audioSize = audioBytes;
        recovered.audioPath = audioPath;
        recovered.audioSeconds = double(audioBytes) / sizeof(float) / kCaptureSampleRate;
    };
    const auto settle = [&](RecoveredSession &recovered) {
        recovered.record.isActive = false;
        recovered.record.duration = std::max({recovered.record.duration, recovered.transcribedUntil, recovered.audioSeconds});
        // Until the rest is transcribed, and for good when it cannot be.
        recovered.record.transcriptionIncomplete = recovered.audioPath.isEmpty() || recovered.owesTranscription();
        scan.sessions.append(std::move(recovered));
    };

    const QStringList names = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (!SessionIdentifier::isValid(name) || own.contains(name))
            continue;
        const QString journalPath = folderOf(name).filePath(journalFileName());
        if (!QFileInfo::exists(journalPath))
            continue;
        try {
            std::optional<LibrarySession> record = index.session(name);
            if (!record) {
                // Its key was destroyed with the session: the journal can never be read.
                QFile::remove(journalPath);
                continue;
            }
            const QByteArray key = unwrapSessionKey(index, keys, name);
            const EncryptedStreamContents contents = readEncryptedStreamFile(journalPath, key, journalAssociatedData(name));
            RecoveredSession recovered{*record, {}, journalPath};
            std::optional<double> noted;
            double entriesEnd = 0;
            for (const QByteArray &line : contents.data.split('\n')) {
                if (line.isEmpty())
                    continue;
                if (const auto until = TranscriptJournal::decodeTranscribedUntil(line)) {
                    noted = *until;
                } else if (auto entry = TranscriptJournal::decodeEntry(line)) {
                    // A damaged line's times say nothing about where transcription stopped.
                    const double entryEnd = entry->start + entry->duration;
                    if (std::isfinite(entryEnd) && entryEnd >= 0)
                        entriesEnd = std::max(entriesEnd, entryEnd);
                    recovered.entries.append(std::move(*entry));
                }
            }
            if (noted) {
                // Entries past the noted second were decoded out of turn; that audio is
                // transcribed again as a whole.
                recovered.transcribedUntil = *noted;
                recovered.entries.removeIf([&](const TranscriptEntry &entry) { return entry.start >= *noted; });
            } else {
                recovered.transcribedUntil = entriesEnd;
            }
            withAudio(recovered);
            // Killed before it kept anything (no entry, not one whole chunk of audio): it was
            // never reported saved, and would stay an empty session.
            if (recovered.record.isActive && recovered.entries.isEmpty() && recovered.audioSeconds <= 0) {
                scan.empty.insert(name);
                continue;
            }
            settle(recovered);
        } catch (const LockedKeychainError &) {
            throw; // nothing can be recovered now; the next opening tries again
        } catch (const OrvellaError &error) {
            log().error(QStringLiteral("Interrupted session %1 could not be read: %2").arg(name, error.localizedDescription()));
        }
    }

    // Left active without a journal: an import (its record comes first, its transcript last)
    // or a recording that ended before its journal was made.
    for (const QString &id : index.activeSessionsOfEarlierProcesses()) {
        if (own.contains(id) || QFileInfo::exists(folderOf(id).filePath(journalFileName())))
            continue;
        try {
            std::optional<LibrarySession> record = index.session(id);
            if (!record)
                continue;
            const QString audioPath = folderOf(id).filePath(SessionService::audioFileName());
            bool whole = false;
            if (QFileInfo::exists(audioPath)) {
                const QByteArray key = unwrapSessionKey(index, keys, id);
                try {
                    whole = readEncryptedStreamFileChunks(audioPath, key, EnvelopeCrypto::associatedData(QStringLiteral("audio"), id),
                                                          [](const char *, qsizetype) {});
                } catch (const EncryptedContentCorruptedError &) {
                    whole = false;
                }
            }
            if (!whole) {
                scan.empty.insert(id);
                continue;
            }
            RecoveredSession recovered{*record, {}, folderOf(id).filePath(journalFileName())};
            withAudio(recovered);
            settle(recovered);
        } catch (const LockedKeychainError &) {
            throw;
        } catch (const OrvellaError &error) {
            log().error(QStringLiteral("Interrupted session %1 could not be read: %2").arg(id, error.localizedDescription()));
        }
    }
    return scan;
}

// An interrupted session's end being transcribed: the worker adds each utterance, the main
// thread saves the session with what there is now and then.
struct TranscriptManager::TailProgress
{
    // Set before the work starts, read-only afterwards.
    QString id;
    QString journalPath;
    QString audioPath;
    double audioSeconds = 0;
    QDateTime timeBase; // the recording's start, on the clock of the journal's entries

    QMutex mutex;
    LibrarySession record;
    QList<TranscriptEntry> entries;
    double transcribedUntil = 0;
    int nextId = 1;
    quint64 version = 0; // counts the changes, so that an unchanged session is not saved again
};

// Transcribes the retained audio of an interrupted session after its last transcribed second.
// The journal is written afresh with what is kept, then takes each utterance and the second it
// reaches as soon as it is transcribed, so that an interruption keeps every utterance done.
void TranscriptManager::transcribeTail(SessionIndex &index, const SessionKeyProviding &keys, const TailTranscriber &transcribe,
                                       const CancellationToken &token, TailProgress &progress)
{
    const QString &id = progress.id;
    const QByteArray key = unwrapSessionKey(index, keys, id);
    double from = 0;
    const QString next = progress.journalPath + QStringLiteral(".next");
    EncryptedStreamWriter journal(next, key, journalAssociatedData(id));
    {
        QMutexLocker lock(&progress.mutex);
        from = progress.transcribedUntil;
        for (const TranscriptEntry &entry : std::as_const(progress.entries))
            journal.append(TranscriptJournal::encodeEntry(entry) + '\n');
        journal.append(TranscriptJournal::encodeTranscribedUntil(from) + '\n');
    }
    journal.flush();
    // An interruption leaves either the old journal or this one.
    if (std::rename(QFile::encodeName(next).constData(), QFile::encodeName(progress.journalPath).constData()) != 0) {
        QFile::remove(next);
        throw LibraryFileError(QStringLiteral("The transcript journal of session %1 could not be replaced.").arg(id));
    }

    const qint64 firstSample = std::llround(from * kCaptureSampleRate);
    const qint64 endSample = std::llround(progress.audioSeconds * kCaptureSampleRate);
    const double offset = double(firstSample) / kCaptureSampleRate;
    const std::unique_ptr<TailTranscription> transcription = transcribe(token, [&](const TranscriptEntry &heard) {
        TranscriptEntry entry = heard;
        entry.start += offset;
        for (TranscriptWord &word : entry.words) {
            word.start += offset;
            word.end += offset;
        }
        entry.phase = TranscriptEntryPhase::final;
        const bool spoken = !entry.text.trimmed().isEmpty();
        QMutexLocker lock(&progress.mutex);
        const double reached = std::clamp(entry.start + std::max(0.0, entry.duration), progress.transcribedUntil,
                                          progress.audioSeconds);
        QByteArray lines;
        if (spoken) {
            entry.id = progress.nextId;
            entry.timestamp = progress.timeBase.addMSecs(qint64(entry.start * 1000.0));
            lines += TranscriptJournal::encodeEntry(entry) + '\n';
        }
        lines += TranscriptJournal::encodeTranscribedUntil(reached) + '\n';
        // In the journal before anywhere else: what is saved is always also kept there.
        journal.append(lines);
        journal.flush();
        if (spoken) {
            ++progress.nextId;
            progress.entries.append(std::move(entry));
        }
        progress.transcribedUntil = reached;
        ++progress.version;
    });

    // Handed over a few seconds at a time, so that hours of audio are never held at once.
    constexpr size_t pieceSamples = size_t(5 * kCaptureSampleRate);
    std::vector<float> piece;
    piece.reserve(pieceSamples);
    QByteArray partial; // the bytes of a sample split between two chunks
    qint64 sample = 0;  // index of the next sample read from the file
    readEncryptedStreamFileChunks(
        progress.audioPath, key, EnvelopeCrypto::associatedData(QStringLiteral("audio"), id),
        [&](const char *data, qsizetype size) {
            partial.append(data, size);
            const qsizetype whole = partial.size() / qsizetype(sizeof(float));
            for (qsizetype i = 0; i < whole && sample < endSample; ++i, ++sample) {
                if (sample < firstSample)
                    continue;
                float value = 0;
                std::memcpy(&value, partial.constData() + i * qsizetype(sizeof(float)), sizeof(float));
                piece.push_back(value);
                if (piece.size() == pieceSamples) {
                    transcription->append(piece);
                    piece.clear();
                }
            }
            partial.remove(0, whole * qsizetype(sizeof(float)));
        },
        token);
    if (!piece.empty())
        transcription->append(piece);
    transcription->finish();
    token.checkCancellation();

    QMutexLocker lock(&progress.mutex);
    journal.append(TranscriptJournal::encodeTranscribedUntil(progress.audioSeconds) + '\n');
    journal.finish();
    progress.transcribedUntil = progress.audioSeconds;
    progress.record.transcriptionIncomplete = false;
    ++progress.version;
}

// Transcribes the end of an interrupted session on a worker and saves the session with what it
// has every little while, so that the library shows the text as it comes. Answers true when
// the end is transcribed now, false when it cannot be (the session stays as far as it got),
// none when it was stopped or not saved (the journal keeps the rest for the next recovery).
QCoro::Task<std::optional<bool>> TranscriptManager::transcribeRecoveredTail(RecoveredSession &recovered, std::shared_ptr<SessionService> store,
                                                                            std::weak_ptr<int> alive)
{
    const QString id = recovered.record.id;
    const CancellationToken token = m_recoveryTask.token();
    auto progress = std::make_shared<TailProgress>();
    progress->id = id;
    progress->journalPath = recovered.journalPath;
    progress->audioPath = recovered.audioPath;
    progress->audioSeconds = recovered.audioSeconds;
    progress->record = recovered.record;
    progress->record.transcriptionIncomplete = true; // until the end is transcribed
    progress->entries = recovered.entries;
    progress->transcribedUntil = recovered.transcribedUntil;
    // The journal's entries carry the recording's real start; the record only its second.
    progress->timeBase = recovered.record.startedAt;
    for (const TranscriptEntry &entry : std::as_const(recovered.entries)) {
        progress->nextId = std::max(progress->nextId, entry.id + 1);
        if (entry.timestamp.isValid() && std::isfinite(entry.start) && std::abs(entry.start) < 1e9)
            progress->timeBase = entry.timestamp.addMSecs(-qint64(entry.start * 1000.0));
    }
    const double started = recovered.transcribedUntil;

    auto index = m_sessionIndex;
    auto keys = m_keyProvider;
    const TailTranscriber transcribe = m_tailTranscriber;
    auto transcribing = detail::startBlocking([index, keys, transcribe, token, progress] {
        transcribeTail(*index, *keys, transcribe, token, *progress);
    });

    // Saves the session as the worker has it now, unless it is saved so already. Answers false
    // when the save failed.
    struct Changes
    {
        LibrarySession record;
        QList<TranscriptEntry> entries;
        double transcribedUntil = 0;
    };
    quint64 savedVersion = 0;
    const auto takeChanges = [progress, &savedVersion]() -> std::optional<Changes> {
        QMutexLocker lock(&progress->mutex);
        if (progress->version == savedVersion)
            return std::nullopt;
        savedVersion = progress->version;
        return Changes{progress->record, progress->entries, progress->transcribedUntil};
    };
    bool lastSaveFailed = false;
    bool saving = true;
    while (saving) {
        saving = !transcribing.isFinished();
        if (saving) {
            try {
                auto waiting = cancellableSleep(recoveredProgressSaveInterval, token);
                co_await waiting;
            } catch (const CancellationError &) {
                // Stopped: the worker ends at its next step; the journal keeps what it did.
            }
            if (alive.expired())
                co_return std::nullopt;
        } else {
            auto ending = (co_await transcribing);
            if (alive.expired())
                co_return std::nullopt;
            try {
                ending.take();
                log().info(QStringLiteral("Transcribed the last %1 seconds of interrupted session %2")
                               .arg(recovered.audioSeconds - started, 0, 'f', 1)
                               .arg(id));
            } catch (const CancellationError &) {
                log().info(QStringLiteral("The transcription of interrupted session %1 stops at %2 seconds; it goes on at the next start")
                               .arg(id)
                               .arg(progress->transcribedUntil, 0, 'f', 1));
                co_return std::nullopt;
            } catch (const std::exception &) {
                log().error(QStringLiteral("The end of interrupted session %1 could not be transcribed: %2")
                                .arg(id, errorDescription(std::current_exception())));
                QMutexLocker lock(&progress->mutex);
                progress->record.transcriptionIncomplete = true; // for good
                ++progress->version;
            }
        }
        const std::optional<Changes> changes = takeChanges();
        if (!changes)
            continue;
        try {
            auto writing = store->saveSession(changes->record, changes->entries);
            co_await writing;
            lastSaveFailed = false;
            log().info(QStringLiteral("Saved interrupted session %1 with %2 entries, transcribed up to %3 of %4 seconds")
                           .arg(id)
                           .arg(changes->entries.size())
                           .arg(changes->transcribedUntil, 0, 'f', 1)
                           .arg(recovered.audioSeconds, 0, 'f', 1));
        } catch (const OrvellaError &error) {
            lastSaveFailed = true;
            log().error(QStringLiteral("Interrupted session %1 could not be saved: %2").arg(id, error.localizedDescription()));
        }
        if (alive.expired()) {
            // A quit while the save was written. When that save held the transcription's end
            // (or its failure), the library has all there is and the journal is done with
            // (the caller removes it); only the announcement, which needs the manager, is left.
            const bool whole = !lastSaveFailed && (!changes->record.transcriptionIncomplete || !saving);
            if (!whole)
                co_return std::nullopt;
            break;
        }
        if (!lastSaveFailed && m_recoveredSessionSaved)
            m_recoveredSessionSaved(id);
    }
    QMutexLocker lock(&progress->mutex);
    recovered.record = progress->record;
    recovered.entries = progress->entries;
    recovered.transcribedUntil = progress->transcribedUntil;
    if (lastSaveFailed)
        co_return std::nullopt; // the journal holds what the library does not
    co_return !progress->record.transcriptionIncomplete ? std::optional<bool>(true) : std::optional<bool>(false);
}

QString TranscriptManager::journalFileName()
{
    return TranscriptJournal::fileName();
}

TranscriptManager::TranscriptManager(std::optional<QString> sessionsDirectory,
                                     std::shared_ptr<const SessionKeyProviding> keyProvider,
                                     std::shared_ptr<SessionIndex> sessionIndex, LiveEntryPublisher liveEntryPublisher)
    : m_sessionsDirectory(std::move(sessionsDirectory))
    , m_keyProvider(std::move(keyProvider))
    , m_sessionIndex(std::move(sessionIndex))
    , m_liveEntryPublisher(std::move(liveEntryPublisher))
    // Discarding a failed start's session is no deletion the rest of the application
    // should hear about.
    , m_privateNotifications(std::make_unique<NotificationCenter>())
{
}

TranscriptManager::~TranscriptManager()
{
    m_recoveryTask.cancel();
}

void TranscriptManager::setLiveEntryPublisher(LiveEntryPublisher publisher)
{
    m_liveEntryPublisher = std::move(publisher);
}

void TranscriptManager::setTailTranscriber(TailTranscriber transcriber)
{
    m_tailTranscriber = std::move(transcriber);
}

void TranscriptManager::setRecoveredSessionSaved(RecoveredSessionSaved saved)
{
    m_recoveredSessionSaved = std::move(saved);
}

void TranscriptManager::setRetainedAudioObserver(RetainedAudioObserver observer)
{
    m_retainedAudioObserver = std::move(observer);
}

void TranscriptManager::updateSessionIndex(std::shared_ptr<SessionIndex> sessionIndex)
{
    m_sessionIndex = std::move(sessionIndex);
    if (m_sessionIndex)
        recoverInterruptedSessions(); // runs on by itself; failures are logged
}

std::shared_ptr<SessionIndex> TranscriptManager::sessionIndex() const
{
    return m_sessionIndex;
}

std::optional<QString> TranscriptManager::currentSessionId() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->id;
}

bool TranscriptManager::canLeaveTranscriptionOwed() const
{
    const auto session = m_session;
    if (!session || !session->journal || session->journalFailed)
        return false;
    QMutexLocker lock(&session->audioMutex);
    return session->audio && !session->audioFailed;
}

QList<TranscriptEntry> TranscriptManager::entries() const
{
    return m_session ? m_session->entries : QList<TranscriptEntry>();
}

QString TranscriptManager::sessionsDirectory() const
{
    if (m_sessionsDirectory)
        return *m_sessionsDirectory;
    return m_sessionIndex ? m_sessionIndex->sessionsDirectory() : TranscriptDirectories::sessions();
}

std::shared_ptr<SessionService> TranscriptManager::makeStore() const
{
    if (!m_sessionIndex)
        throw LibraryNotOpenError();
    if (!m_keyProvider)
        throw LibraryNotOpenError(QStringLiteral("The library key is not available."));
    return std::make_shared<SessionService>(m_sessionIndex, m_keyProvider, nullptr,
                                            SessionServiceLocations{sessionsDirectory()}, m_privateNotifications.get());
}

QCoro::Task<QString> TranscriptManager::beginSession(QDateTime startedAt, bool retainAudio)
{
    if (m_session)
        throw SessionServiceError(QStringLiteral("A recording session is already being written."));
    auto session = std::make_shared<Session>();
    session->store = makeStore();
    session->startedAt = startedAt;
    auto creating = session->store->createSession(startedAt);
    session->id = co_await creating;
    m_ownSessions.insert(session->id);

    auto index = m_sessionIndex;
    auto keys = m_keyProvider;
    const QString folder = TranscriptDirectories::sessionFolder(sessionsDirectory(), session->id);
    auto opening = detail::startBlocking([session, index, keys, folder, retainAudio] {
        const QByteArray key = unwrapSessionKey(*index, *keys, session->id);
        session->journal = std::make_unique<EncryptedStreamWriter>(QDir(folder).filePath(journalFileName()), key,
                                                                   journalAssociatedData(session->id));
        if (retainAudio)
            session->audio = session->store->openRetainedAudioWriter(session->id);
    });
    std::exception_ptr failure;
    try {
        (co_await opening).take();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto store = session->store;
        const QSet<QString> ids{session->id};
        auto removal = store->deleteSessions(ids);
        try {
            co_await removal;
        } catch (const OrvellaError &error) {
            log().error(QStringLiteral("A session that could not be opened for writing could not be removed: %1")
                            .arg(error.localizedDescription()));
        }
        std::rethrow_exception(failure);
    }
    m_session = session;
    log().info(QStringLiteral("Writing session %1").arg(session->id));
    // A copy: the value of a co_return is moved from.
    QString id = session->id;
    co_return id;
}

void TranscriptManager::appendAudio(std::span<const float> samples)
{
    const auto session = m_session; // the recording service finishes the session only after capture stopped
    if (!session || samples.empty())
        return;
    QMutexLocker lock(&session->audioMutex);
    if (!session->audio || session->audioFailed || session->audioFinished)
        return;
    const auto tell = [this](RetainedAudioState state, const QString &reason) {
        if (m_retainedAudioObserver)
            m_retainedAudioObserver(state, reason);
    };
    try {
        session->audio->append(QByteArray(reinterpret_cast<const char *>(samples.data()),
                                          qsizetype(samples.size() * sizeof(float))));
    } catch (const OrvellaError &error) {
        const QString reason = storageProblemOf(error) == StorageProblem::diskFull ? storageWriteReason(ENOSPC)
                                                                                    : error.localizedDescription();
        if (!session->audioWaiting) {
            session->audioWaiting = true;
            log().error(QStringLiteral("Retained audio of session %1 could not be written; it is held until it can be: %2")
                            .arg(session->id, error.localizedDescription()));
            tell(RetainedAudioState::waiting, reason);
        }
        const qint64 limit = qint64(maximumHeldAudioSeconds * kCaptureSampleRate) * qint64(sizeof(float));
        if (session->audio->plainBytesWaiting() <= limit)
            return;
        // Holding more would take the memory the recording needs: what is on disk is kept.
        session->audioFailed = true;
        try {
            session->audio->sealWritten();
        } catch (const OrvellaError &sealing) {
            log().error(QStringLiteral("Retained audio of session %1 could not be ended; it reads up to its last whole chunk: %2")
                            .arg(session->id, sealing.localizedDescription()));
        }
        log().error(QStringLiteral("Retained audio of session %1 is given up after %2 bytes; recording continues without it")
                        .arg(session->id)
                        .arg(session->audio->plainBytesWritten()));
        tell(RetainedAudioState::givenUp, reason);
        return;
    }
    if (session->audioWaiting && session->audio->plainBytesWaiting() == 0) {
        session->audioWaiting = false;
        log().notice(QStringLiteral("Retained audio of session %1 is written again").arg(session->id));
        tell(RetainedAudioState::kept, QString());
    }
}

void TranscriptManager::appendEntry(const TranscriptEntry &entry)
{
    if (!m_session)
        return;
    m_session->entries.append(entry);
    const QByteArray json = TranscriptJournal::encodeEntry(entry);
    if (m_session->journal && !m_session->journalFailed) {
        try {
            // One entry per chunk: a killed process keeps every entry written before it.
            m_session->journal->append(json + '\n');
            m_session->journal->flush();
        } catch (const OrvellaError &error) {
            m_session->journalFailed = true;
            log().error(QStringLiteral("The transcript journal of session %1 could not be written; the transcript is kept in memory until the session is saved: %2")
                            .arg(m_session->id, error.localizedDescription()));
        }
    }
    if (m_liveEntryPublisher)
        m_liveEntryPublisher(m_session->id, QString::fromUtf8(json));
}

QCoro::Task<> TranscriptManager::finishSession(TranscriptSessionCompletion completion)
{
    const auto session = m_session;
    if (!session)
        co_return;
    auto index = m_sessionIndex;
    if (!index)
        throw LibraryNotOpenError();

    auto closing = detail::startBlocking([session, index, completion] {
        {
            QMutexLocker lock(&session->audioMutex);
            if (session->audio && !session->audioFinished) {
                // Held audio is written first; given-up audio keeps what reached the disk.
                if (session->audioFailed)
                    session->audio->sealWritten();
                else
                    session->audio->finish();
                session->audioFinished = true;
            }
        }
        std::optional<LibrarySession> record = index->session(session->id);
        if (!record)
            throw SessionNotFoundError(session->id);
        record->isActive = false;
        record->duration = completion.duration;
        record->systemAudioCaptureIncomplete = record->systemAudioCaptureIncomplete || completion.systemAudioCaptureIncomplete;
        record->transcriptionIncomplete = record->transcriptionIncomplete || completion.transcriptionIncomplete;
        return *record;
    });
    const LibrarySession record = (co_await closing).take();

    // Noted before the save: a session saved without the note would pass for transcribed.
    const bool owesTranscription = completion.transcribedUntil.has_value();
    if (owesTranscription) {
        if (!session->journal || session->journalFailed)
            throw LibraryFileError(
                QStringLiteral("The transcript journal of session %1 cannot note how far it is transcribed.").arg(session->id));
        session->journal->append(TranscriptJournal::encodeTranscribedUntil(std::max(0.0, *completion.transcribedUntil)) + '\n');
        session->journal->flush();
    }

    auto saving = session->store->saveSession(record, session->entries);
    co_await saving;

    const QString journalPath =
        QDir(TranscriptDirectories::sessionFolder(sessionsDirectory(), session->id)).filePath(journalFileName());
    session->journal.reset();
    if (!owesTranscription && QFile::exists(journalPath) && !QFile::remove(journalPath))
        log().warning(QStringLiteral("The transcript journal of saved session %1 could not be removed").arg(session->id));
    if (m_session == session)
        m_session.reset();
    if (owesTranscription)
        log().info(QStringLiteral("Saved session %1 with %2 entries, transcribed up to %3 seconds; the rest is transcribed at the next start")
                       .arg(session->id)
                       .arg(session->entries.size())
                       .arg(*completion.transcribedUntil, 0, 'f', 1));
    else
        log().info(QStringLiteral("Saved session %1 with %2 entries").arg(session->id).arg(session->entries.size()));
}

QCoro::Task<> TranscriptManager::discardSession()
{
    const auto session = m_session;
    if (!session)
        co_return;
    m_session.reset();
    {
        QMutexLocker lock(&session->audioMutex);
        session->audio.reset();
    }
    session->journal.reset();
    const QSet<QString> ids{session->id};
    try {
        auto removal = session->store->deleteSessions(ids);
        const QList<SessionDeletionResult> results = co_await removal;
        for (const auto &result : results) {
            if (result.error)
                log().error(QStringLiteral("Discarded session %1 could not be removed: %2")
                                .arg(result.sessionId, result.error->localizedDescription()));
        }
    } catch (const OrvellaError &error) {
        log().error(QStringLiteral("Discarded session %1 could not be removed: %2")
                        .arg(session->id, error.localizedDescription()));
    }
}

QCoro::Task<QStringList> TranscriptManager::recoverInterruptedSessions()
{
    if (!m_sessionIndex || !m_keyProvider || m_recovering)
        co_return QStringList();
    m_recovering = true;
    const std::weak_ptr<int> alive = m_lifetime;
    auto index = m_sessionIndex;
    auto keys = m_keyProvider;
    const QString directory = sessionsDirectory();
    const QSet<QString> own = m_ownSessions;

    auto reading = detail::startBlocking([index, keys, directory, own] {
        return scanInterruptedSessions(*index, *keys, directory, own);
    });

    QStringList recoveredIds;
    try {
        RecoveryScan scan = (co_await reading).take();
        if (alive.expired())
            co_return QStringList();
        const auto store = makeStore();
        if (!scan.empty.isEmpty()) {
            auto removal = store->deleteSessions(scan.empty);
            const QList<SessionDeletionResult> results = co_await removal;
            if (alive.expired())
                co_return QStringList();
            for (const SessionDeletionResult &result : results) {
                if (result.error)
                    log().error(QStringLiteral("Interrupted session %1 could not be removed: %2")
                                    .arg(result.sessionId, result.error->localizedDescription()));
                else
                    log().notice(QStringLiteral("Removed session %1, interrupted before it held anything").arg(result.sessionId));
            }
        }
        // First every session as far as its journal goes, so each is in the library at once;
        // then the transcription still owed.
        QList<RecoveredSession> owing;
        for (RecoveredSession &recovered : scan.sessions) {
            if (m_ownSessions.contains(recovered.record.id))
                continue; // began while the folders were read: it is recording, not interrupted
            try {
                const bool owes = recovered.owesTranscription() && m_tailTranscriber;
                // Without a transcriber nobody can tell whether the lost end held speech.
                if (!m_tailTranscriber)
                    recovered.record.transcriptionIncomplete = true;
                if (owes) {
                    auto noting = detail::startBlocking([index, keys, recovered] {
                        const QByteArray key = unwrapSessionKey(*index, *keys, recovered.record.id);
                        rewriteJournal(recovered.journalPath, recovered.record.id, key, recovered.entries,
                                       recovered.transcribedUntil);
                    });
                    (co_await noting).take();
                    if (alive.expired())
                        co_return QStringList();
                }
                auto saving = store->saveSession(recovered.record, recovered.entries);
                co_await saving;
                if (alive.expired())
                    co_return QStringList();
                recoveredIds.append(recovered.record.id);
                if (m_recoveredSessionSaved)
                    m_recoveredSessionSaved(recovered.record.id);
                log().notice(QStringLiteral("Recovered interrupted session %1 with %2 entries")
                                 .arg(recovered.record.id)
                                 .arg(recovered.entries.size()));
                if (owes)
                    owing.append(recovered);
                else
                    QFile::remove(recovered.journalPath);
            } catch (const OrvellaError &error) {
                log().error(QStringLiteral("Interrupted session %1 could not be saved: %2")
                                .arg(recovered.record.id, error.localizedDescription()));
            }
        }
        for (RecoveredSession &recovered : owing) {
            auto transcribing = transcribeRecoveredTail(recovered, store, alive);
            const std::optional<bool> transcribed = co_await transcribing;
            // Done, or never to be done: the saved session is all there is, even when the
            // program is quitting now.
            if (transcribed)
                QFile::remove(recovered.journalPath);
            if (alive.expired())
                co_return QStringList();
            if (m_recoveryTask.isCancelled())
                break;
        }
    } catch (const OrvellaError &error) {
        log().warning(QStringLiteral("Interrupted sessions are left for later: %1").arg(error.localizedDescription()));
    }
    m_recovering = false;
    co_return recoveredIds;
}

} // namespace orvella::core
