#include "core/library/SessionService.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/keys/BiometricSecurityManager.h"
#include "core/library/AudioFileManager.h"
#include "core/library/BlockingWork.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionSpeakerCorrections.h"
#include "core/library/SpeakerSearchNames.h"
#include "core/library/SessionSpeakerRecord.h"
#include "core/library/SessionTimelineSplit.h"
#include "core/library/TranscriptDeduplication.h"
#include "core/library/TranscriptContentReader.h"
#include "core/library/TranscriptDirectories.h"
#include "core/recording/TranscriptJournal.h"
#include "core/timeline/ActiveTimeline.h"
#include "core/timeline/SpeakerResolver.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QTimeZone>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvella::core {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("SessionStore")};
    return logger;
}

constexpr int contentFormatVersion = 1;
constexpr double kSampleRate = ActiveTimeline::kSampleRate;

// Timeline edits: {"version": 1, "exclusionRanges": [[start, end], ...]} in seconds of source
// time. A bound that is not a number reads as NaN, so the range is dropped when validated.
SessionExclusionRanges decodeExclusionRanges(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw EncryptedContentCorruptedError(QStringLiteral("The timeline edits have an unknown format."));
    auto bound = [](const QJsonValue &value) { return value.isDouble() ? value.toDouble() : std::nan(""); };
    SessionExclusionRanges ranges;
    for (const auto &value : document.object().value("exclusionRanges").toArray()) {
        const QJsonArray pair = value.toArray();
        ranges.append({bound(pair.at(0)), bound(pair.at(1))});
    }
    return ranges;
}

QByteArray encodeExclusionRanges(const SessionExclusionRanges &ranges)
{
    QJsonArray array;
    for (const auto &range : ranges)
        array.append(QJsonArray{range.start, range.end});
    return QJsonDocument(QJsonObject{{"version", contentFormatVersion}, {"exclusionRanges", array}})
        .toJson(QJsonDocument::Compact);
}

// The searchable text of a transcript: one entry per segment, as readers see it.
QString searchableTranscript(const QList<TranscriptEntry> &entries)
{
    QStringList texts;
    for (const auto &entry : deduplicateEntries(entries))
        texts.append(entry.text);
    return texts.join(QLatin1Char('\n'));
}

// The speaker reference of the person at this computer's microphone, as a speaker review that
// names the local user stores it.
QString localUserReference() { return QStringLiteral("name:") + SpeakerResolver::microphoneDisplayName(); }

bool refersToLocalUser(const QStringList &labels)
{
    const QString reference = localUserReference();
    return std::any_of(labels.cbegin(), labels.cend(),
                       [&](const QString &label) { return label.trimmed().compare(reference, Qt::CaseInsensitive) == 0; });
}

// A session heard on the microphone counts its local user among its speakers, as the viewer
// shows them: the list and its filters name them without opening the session.
QStringList withLocalUser(QStringList labels, const QList<TranscriptEntry> &entries)
{
    const bool heard = std::any_of(entries.cbegin(), entries.cend(), [](const TranscriptEntry &entry) {
        return entry.source == AudioSource::microphone && !entry.text.trimmed().isEmpty();
    });
    if (heard && !refersToLocalUser(labels))
        labels.append(localUserReference());
    return labels;
}

// One key per person a speaker reference names: a stored speaker by its identifier, anyone
// else by their name (a bare label and "name:" with the same name are one person).
QString referenceKey(const QString &reference)
{
    QString text = reference.trimmed();
    QString bare = text;
    if (bare.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
        bare = bare.mid(5).trimmed();
    if (bare.size() == 36 || bare.size() == 38) {
        const QUuid id = QUuid::fromString(bare);
        if (!id.isNull())
            return QStringLiteral("uuid:") + id.toString(QUuid::WithoutBraces);
    }
    if (text.startsWith(QLatin1String("name:"), Qt::CaseInsensitive))
        text = text.mid(5).trimmed();
    return text.isEmpty() ? QString() : QStringLiteral("name:") + text.toCaseFolded();
}

// A session's speaker references in the order its timeline's lanes take them: by the moment
// each person is first heard. The local user is heard in the microphone's speech, a stored
// speaker in the speech of the voices bound to it and in the entries naming it, a voice
// nobody named in its own speech, a name in the entries carrying it and in the voices the
// review gave it. References heard nowhere follow, in their own order.
QStringList inOrderHeard(QStringList references, const QList<TranscriptEntry> &entries,
                         const std::optional<SessionSpeakerBundle> &bundle, const QList<AttributedSpeaker> &attribution)
{
    QHash<QString, double> firstHeard;
    auto heard = [&](const QString &key, double at) {
        if (key.isEmpty() || !std::isfinite(at))
            return;
        const auto it = firstHeard.find(key);
        if (it == firstHeard.end())
            firstHeard.insert(key, at);
        else
            *it = std::min(*it, at);
    };
    const QString localUser = referenceKey(localUserReference());
    for (const auto &entry : entries) {
        if (entry.text.trimmed().isEmpty())
            continue;
        if (entry.source == AudioSource::microphone)
            heard(localUser, entry.start);
        else if (entry.speaker)
            heard(referenceKey(*entry.speaker), entry.start);
    }
    QHash<QString, QString> voices; // the analysis' label of a voice → its person
    for (const auto &speaker : attribution) {
        QString key;
        if (speaker.isLocalUser)
            key = localUser;
        else if (speaker.knownSpeakerId)
            key = referenceKey(speaker.knownSpeakerId->toString(QUuid::WithoutBraces));
        else
            key = referenceKey(speaker.name);
        if (!speaker.isManualAssignment && !speaker.sessionSpeakerId.isEmpty())
            voices.insert(speaker.sessionSpeakerId, key);
        for (const auto &segment : speaker.segments)
            heard(key, segment.start);
    }
    if (bundle) {
        for (const auto &data : bundle->speakerData) {
            QString key = voices.value(data.speakerId);
            if (key.isEmpty()) {
                if (data.source == AudioSource::microphone)
                    key = localUser;
                else if (data.knownSpeakerId)
                    key = referenceKey(data.knownSpeakerId->toString(QUuid::WithoutBraces));
                else if (data.knownSpeakerMatch && data.knownSpeakerMatch->isConfident)
                    key = referenceKey(data.knownSpeakerMatch->speakerId.toString(QUuid::WithoutBraces));
                else
                    key = referenceKey(data.speakerId);
                voices.insert(data.speakerId, key);
            }
            for (const auto &segment : data.segments)
                heard(key, segment.start);
        }
        for (const auto &interval : bundle->activityIntervals) {
            if (interval.kind == SpeakerActivityKind::speaker && voices.contains(interval.speakerId))
                heard(voices.value(interval.speakerId), interval.start);
        }
    }
    const double never = std::numeric_limits<double>::infinity();
    std::stable_sort(references.begin(), references.end(), [&](const QString &a, const QString &b) {
        return firstHeard.value(referenceKey(a), never) < firstHeard.value(referenceKey(b), never);
    });
    return references;
}

// Speech transcribed without a speaker (an imported call, say) is named after the analysed
// voice it overlaps most, on the same source: a stored speaker once the voice is identified or
// recognised, else the voice nobody has named yet ("Speaker 2", as the timeline's lane of that
// voice calls it), so that speech the analysis gave a voice is never shown as nobody's.
// Microphone speech stays its person's; a label of the entry's own stays.
void labelFromAnalysis(QList<TranscriptEntry> &entries, const SessionSpeakerBundle &bundle)
{
    QSet<QString> someone;
    for (const auto &data : bundle.speakerData)
        someone.insert(data.speakerId);
    someone.remove(QString());
    if (someone.isEmpty())
        return;
    QList<const SpeakerActivityInterval *> speech;
    double longest = 0;
    for (const auto &interval : bundle.activityIntervals) {
        if (interval.kind != SpeakerActivityKind::speaker || interval.speakerId.isEmpty()
            || !std::isfinite(interval.start) || !std::isfinite(interval.end) || !(interval.end > interval.start))
            continue;
        speech.append(&interval);
        longest = std::max(longest, interval.end - interval.start);
    }
    if (speech.isEmpty())
        return;
    std::sort(speech.begin(), speech.end(), [](const auto *a, const auto *b) { return a->start < b->start; });

    for (auto &entry : entries) {
        if (entry.speaker || entry.source == AudioSource::microphone)
            continue;
        const double start = entry.start;
        const double end = start + entry.duration;
        if (!std::isfinite(start) || !std::isfinite(end) || !(end > start))
            continue;
        // Only stretches starting after `start - longest` can reach into the entry.
        auto it = std::lower_bound(speech.cbegin(), speech.cend(), start - longest,
                                   [](const auto *interval, double time) { return interval->start < time; });
        const SpeakerActivityInterval *best = nullptr;
        double bestOverlap = 0;
        for (; it != speech.cend() && (*it)->start < end; ++it) {
            const SpeakerActivityInterval &interval = **it;
            if (interval.source && entry.source && *interval.source != *entry.source)
                continue;
            const double overlap = std::min(end, interval.end) - std::max(start, interval.start);
            if (overlap > bestOverlap) {
                bestOverlap = overlap;
                best = &interval;
            }
        }
        if (best && someone.contains(best->speakerId))
            entry.speaker = best->speakerId;
    }
}

// The speaker references of a session and its transcript's entries, each once: what its speakers
// are searched by once the stored speakers among them are read as their names.
QStringList speakerReferencesOf(const LibrarySession &session, const QList<TranscriptEntry> &entries)
{
    QStringList references = session.speakerLabels;
    for (const auto &entry : entries)
        if (entry.speaker && !references.contains(*entry.speaker))
            references.append(*entry.speaker);
    return references;
}

template<typename F> auto withContentErrors(const QString &sessionId, const QString &what, F &&work)
{
    try {
        return work();
    } catch (const EncryptedContentTruncatedError &error) {
        throw SessionContentTruncatedError(QStringLiteral("The %1 of session %2 is incomplete.").arg(what, sessionId),
                                           std::make_shared<EncryptedContentTruncatedError>(error));
    } catch (const EncryptedContentCorruptedError &error) {
        throw SessionContentCorruptedError(QStringLiteral("The %1 of session %2 is damaged.").arg(what, sessionId),
                                           std::make_shared<EncryptedContentCorruptedError>(error));
    }
}

// Associated data of retained audio: the raw float stream a recording writes, and the headered
// payload that compression writes. The purpose tells them apart, and a payload cannot be passed
// off as raw samples (or the other way round).
QByteArray rawAudioData(const QString &sessionId) { return EnvelopeCrypto::associatedData(QStringLiteral("audio"), sessionId); }
QByteArray payloadAudioData(const QString &sessionId)
{
    return EnvelopeCrypto::associatedData(QStringLiteral("audio-payload"), sessionId);
}

// Whether a stream file holds a headered payload: its first chunk opens with the payload's
// associated data. Only that chunk is decrypted.
bool isPayloadStream(const QByteArray &file, const QByteArray &key, const QString &sessionId)
{
    constexpr qsizetype firstChunkAt = 4 + 1 + 24 + 4; // magic, version, stream header, chunk length
    if (file.size() < firstChunkAt)
        return false;
    const quint32 length = qFromBigEndian<quint32>(file.constData() + firstChunkAt - 4);
    const QByteArray prefix = file.left(std::min<qint64>(file.size(), qint64(firstChunkAt) + length));
    try {
        return !decryptStream(prefix, key, payloadAudioData(sessionId)).data.isEmpty();
    } catch (const EncryptedContentCorruptedError &) {
        return false;
    }
}

QByteArray readAudioFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryFileError(QStringLiteral("The stored audio could not be read."));
    return file.readAll();
}

// One lock per session for every write of who spoke in it (the speaker record, the pending
// confirmation, the corrections, the review's save and skip, the filing of matches, a split or
// join), shared by every store of the process: stores are made per call, and each write reads,
// changes and writes a whole file, so two unserialised writes would lose one of them.
class SpeakerWriteLocks
{
public:
    static QMutex &forSession(const QString &sessionId)
    {
        static SpeakerWriteLocks locks;
        const QMutexLocker guard(&locks.m_guard);
        std::shared_ptr<QMutex> &mutex = locks.m_locks[sessionId];
        if (!mutex)
            mutex = std::make_shared<QMutex>();
        return *mutex;
    }

private:
    QMutex m_guard;
    QHash<QString, std::shared_ptr<QMutex>> m_locks; // one small entry per session written in this run
};

// Holds the speaker locks of two sessions (a split or a join), always taken in the same order.
class PairSpeakerWriteLock
{
public:
    PairSpeakerWriteLock(const QString &first, const QString &second)
        : m_first(&SpeakerWriteLocks::forSession(std::min(first, second)))
        , m_second(first == second ? nullptr : &SpeakerWriteLocks::forSession(std::max(first, second)))
    {
    }

private:
    QMutexLocker<QMutex> m_first;
    QMutexLocker<QMutex> m_second;
};

} // namespace

// The blocking side of the store, shared by the coroutines of one service. Thread-safe: the
// index serialises itself and every file is written atomically.
class SessionService::Storage
{
public:
    Storage(std::shared_ptr<SessionIndex> index, std::shared_ptr<const SessionKeyProviding> keys,
            std::shared_ptr<AudioFileManager> audioFiles, SessionServiceLocations locations)
        : index(std::move(index))
        , keys(std::move(keys))
        , audioFiles(std::move(audioFiles))
    {
        sessionsDirectory = locations.sessionsDirectory.value_or(
            this->index ? this->index->sessionsDirectory() : TranscriptDirectories::sessions());
    }

    SessionIndex &requireIndex() const
    {
        if (!index)
            throw LibraryNotOpenError();
        return *index;
    }

    const SessionKeyProviding &requireKeys() const
    {
        if (!keys)
            throw LibraryNotOpenError(QStringLiteral("The library key is not available."));
        return *keys;
    }

    QString folder(const QString &sessionId) const { return TranscriptDirectories::sessionFolder(sessionsDirectory, sessionId); }
    QString file(const QString &sessionId, const QString &name) const { return QDir(folder(sessionId)).filePath(name); }

    QByteArray dataKey(const QString &sessionId) const
    {
        SessionIndex &store = requireIndex();
        const std::optional<QByteArray> wrapped = store.wrappedKey(sessionId);
        if (!wrapped) {
            if (!store.containsSession(sessionId))
                throw SessionNotFoundError(sessionId);
            throw SessionKeyUnavailableError(QStringLiteral("The key of session %1 is missing from the library.").arg(sessionId));
        }
        const QByteArray master = requireKeys().libraryMasterKey();
        try {
            return EnvelopeCrypto::unwrapDataKey(*wrapped, master, sessionId);
        } catch (const OrvellaError &error) {
            throw SessionKeyUnavailableError(
                QStringLiteral("The key of session %1 is damaged or belongs to another library key.").arg(sessionId),
                std::make_shared<OrvellaError>(error));
        }
    }

    QString createSession(const QDateTime &startedAt)
    {
        SessionIndex &store = requireIndex();
        const QByteArray master = requireKeys().libraryMasterKey();
        const QString id = store.insertNewSession(
            startedAt,
            [&](const QString &candidate) {
                return EnvelopeCrypto::wrapDataKey(EnvelopeCrypto::generateDataKey(), master, candidate);
            },
            // A folder left by an earlier, unfinished write must not be adopted by a new session.
            [&](const QString &candidate) { return QFileInfo::exists(folder(candidate)); });
        TranscriptDirectories::ensureDirectory(folder(id));
        return id;
    }

    void saveSession(LibrarySession session, const QList<TranscriptEntry> &entries)
    {
        SessionIdentifier::validate(session.id);
        SessionIndex &store = requireIndex();
        QByteArray key;
        if (!store.containsSession(session.id)) {
            key = EnvelopeCrypto::generateDataKey();
            const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(key, requireKeys().libraryMasterKey(), session.id);
            LibrarySession placeholder = session;
            placeholder.transcriptSize = 0;
            store.upsertSession(placeholder, wrapped);
        } else {
            key = dataKey(session.id);
            // Folder, comment and retained audio have operations of their own; a save of the
            // record and transcript (e.g. by the recorder, which never saw them) keeps them.
            if (const auto stored = store.session(session.id)) {
                session.folderId = stored->folderId;
                session.comment = stored->comment;
                session.audioSize = stored->audioSize;
                session.audioExpiresAt = stored->audioExpiresAt;
                // Made from a file it stays, whoever saves it later.
                session.isImportedFile = session.isImportedFile || stored->isImportedFile;
            }
        }
        std::optional<SessionSpeakerRecord> record;
        try {
            record = loadSpeakerRecord(session.id, key);
        } catch (const SessionServiceError &error) {
            // Unreadable speakers order nothing; the transcript is still saved.
            log().warning(QStringLiteral("Speakers of session %1 left unordered: %2").arg(session.id, error.localizedDescription()));
        }
        session.speakerLabels = inOrderHeard(withLocalUser(session.speakerLabels, entries), entries,
                                             record ? record->bundle : std::nullopt,
                                             record ? record->attribution.value_or(QList<AttributedSpeaker>()) : QList<AttributedSpeaker>());
        TranscriptDirectories::ensureDirectory(folder(session.id));
        const QString path = file(session.id, transcriptFileName());
        EnvelopeCrypto::writeSealedFile(path, encodeTranscriptEntries(entries), key,
                                        EnvelopeCrypto::associatedData(QStringLiteral("transcript"), session.id));
        session.transcriptSize = QFileInfo(path).size();
        store.upsertSession(session, std::nullopt);
        store.updateSearchText(session.id, searchableTranscript(entries), searchableNames(speakerReferencesOf(session, entries)));
    }

    std::optional<LibrarySession> loadSession(const QString &sessionId) const
    {
        SessionIdentifier::validate(sessionId);
        return requireIndex().session(sessionId);
    }

    QList<TranscriptEntry> loadTranscriptEntries(const QString &sessionId, Qt::TimeSpec timeSpec = Qt::LocalTime) const
    {
        SessionIdentifier::validate(sessionId);
        const QByteArray key = dataKey(sessionId);
        const QString path = file(sessionId, transcriptFileName());
        if (!QFileInfo::exists(path))
            return {};
        return withContentErrors(sessionId, QStringLiteral("transcript"), [&] {
            return decodeTranscriptEntries(EnvelopeCrypto::readSealedFile(
                                     path, key, EnvelopeCrypto::associatedData(QStringLiteral("transcript"), sessionId)),
                                 timeSpec);
        });
    }

    QList<SessionDeletionResult> deleteSessions(const QSet<QString> &sessionIds)
    {
        QList<QString> ids(sessionIds.begin(), sessionIds.end());
        std::sort(ids.begin(), ids.end());
        QList<SessionDeletionResult> results;
        QSet<QString> valid;
        for (const QString &id : ids) {
            if (SessionIdentifier::isValid(id))
                valid.insert(id);
        }
        const QSet<QString> existed = valid.isEmpty() ? QSet<QString>() : requireIndex().deleteSessions(valid);
        for (const QString &id : ids) {
            SessionDeletionResult result{id, nullptr};
            if (!valid.contains(id)) {
                result.error = std::make_shared<InvalidSessionIdentifierError>(id);
            } else if (!existed.contains(id)) {
                result.error = std::make_shared<SessionNotFoundError>(id);
            } else {
                QDir dir(folder(id));
                if (dir.exists() && !dir.removeRecursively()) {
                    log().warning(QStringLiteral("Files of a deleted session could not be removed"));
                    result.error = std::make_shared<SessionServiceError>(
                        QStringLiteral("The files of session %1 could not be removed. Its key is destroyed, so they can no longer be read.").arg(id));
                }
            }
            results.append(result);
        }
        return results;
    }

    void writeRetainedAudio(const QString &sessionId, const QByteArray &pcm)
    {
        SessionIdentifier::validate(sessionId);
        const QByteArray key = dataKey(sessionId);
        TranscriptDirectories::ensureDirectory(folder(sessionId));
        EnvelopeCrypto::writeFileAtomically(
            file(sessionId, audioFileName()),
            encryptStream(pcm, key, EnvelopeCrypto::associatedData(QStringLiteral("audio"), sessionId)));
        requireIndex().setAudioSize(sessionId, pcm.size());
    }

    RetainedAudio readRetainedAudio(const QString &sessionId, const CancellationToken &token) const
    {
        SessionIdentifier::validate(sessionId);
        const QByteArray key = dataKey(sessionId);
        const QString path = file(sessionId, audioFileName());
        if (!QFileInfo::exists(path))
            throw RetainedAudioUnavailableError(QStringLiteral("Session %1 keeps no audio.").arg(sessionId));
        // One read of the file: a compression replacing it meanwhile cannot mix two versions.
        const QByteArray stored = readAudioFile(path);
        if (isPayloadStream(stored, key, sessionId)) {
            const EncryptedStreamContents contents = withContentErrors(sessionId, QStringLiteral("audio"), [&] {
                return decryptStream(stored, key, payloadAudioData(sessionId), token);
            });
            if (contents.truncated)
                throw SessionContentTruncatedError(QStringLiteral("The audio of session %1 is incomplete.").arg(sessionId));
            try {
                return RetainedAudio{decodeAudioPayload(contents.data, token), false};
            } catch (const AudioPayloadError &error) {
                throw SessionContentCorruptedError(QStringLiteral("The audio of session %1 is damaged.").arg(sessionId),
                                                   std::make_shared<AudioPayloadError>(error));
            }
        }
        const EncryptedStreamContents contents = withContentErrors(sessionId, QStringLiteral("audio"), [&] {
            return decryptStream(stored, key, rawAudioData(sessionId), token);
        });
        if (contents.truncated)
            log().notice(QStringLiteral("Retained audio of an interrupted recording read up to its last complete chunk"));
        // Whole float samples only: a chunk boundary never splits one, but be strict anyway.
        RetainedAudio audio{contents.data, contents.truncated};
        audio.pcm.truncate(audio.pcm.size() - audio.pcm.size() % qsizetype(sizeof(float)));
        return audio;
    }

    std::optional<AudioPayloadFormat> audioPayloadFormat(const QString &sessionId) const
    {
        SessionIdentifier::validate(sessionId);
        const QString path = file(sessionId, audioFileName());
        if (!QFileInfo::exists(path))
            return std::nullopt;
        const QByteArray key = dataKey(sessionId);
        QFile audio(path);
        if (!audio.open(QIODevice::ReadOnly))
            throw LibraryFileError(QStringLiteral("The stored audio could not be read."));
        // The first chunk holds the payload header.
        const QByteArray head = audio.read(4 + 1 + 24 + 4 + EnvelopeCrypto::streamChunkBytes + 64);
        if (!isPayloadStream(head, key, sessionId))
            return AudioPayloadFormat::pcmFloat32;
        const QByteArray plain = withContentErrors(sessionId, QStringLiteral("audio"), [&] {
            return decryptStream(head, key, payloadAudioData(sessionId)).data;
        });
        const std::optional<AudioPayloadFormat> format = headerFormat(plain);
        if (!format)
            throw SessionContentCorruptedError(QStringLiteral("The audio of session %1 is damaged.").arg(sessionId));
        return format;
    }

    std::optional<AudioCompressSkipReason> compressRetainedAudio(const QString &sessionId,
                                                                 const AudioCompressConditions &conditions,
                                                                 AudioPayloadFormat format)
    {
        SessionIdentifier::validate(sessionId);
        const std::optional<LibrarySession> session = requireIndex().session(sessionId);
        if (!session)
            return AudioCompressSkipReason::sessionNotFound;
        const QString path = file(sessionId, audioFileName());
        if (!QFileInfo::exists(path))
            return AudioCompressSkipReason::noRetainedAudio;
        if (conditions.fidelityPolicy == AudioFidelityPolicy::fullFidelity)
            return AudioCompressSkipReason::fullFidelityPolicy;
        if (conditions.isBeingRecorded)
            return AudioCompressSkipReason::sessionRecording;
        // A recording whose transcription is still owed is transcribed from its raw audio.
        if (session->isActive || QFileInfo::exists(file(sessionId, TranscriptJournal::fileName())))
            return AudioCompressSkipReason::recordingUnfinished;
        if (conditions.isBeingRefined)
            return AudioCompressSkipReason::speakerRefinementRunning;
        if (conditions.isIdentifyingSpeakers)
            return AudioCompressSkipReason::speakerIdentificationRunning;
        if (!isCompressed(format))
            throw SessionServiceError(QStringLiteral("%1 is not a compressed audio format.").arg(displayName(format)));

        const QByteArray key = dataKey(sessionId);
        const QByteArray stored = readAudioFile(path);
        if (isPayloadStream(stored, key, sessionId))
            return AudioCompressSkipReason::alreadyCompressed;
        // An interrupted recording that was recovered keeps what was complete; that is what is
        // compressed.
        const EncryptedStreamContents contents = withContentErrors(sessionId, QStringLiteral("audio"), [&] {
            return decryptStream(stored, key, rawAudioData(sessionId));
        });
        if (contents.data.size() < qsizetype(sizeof(float)))
            return AudioCompressSkipReason::noRetainedAudio;
        QByteArray payload;
        try {
            payload = encodeAudioPayload(contents.data, format);
        } catch (const AudioPayloadError &error) {
            throw SessionServiceError(QStringLiteral("The audio of session %1 could not be compressed.").arg(sessionId),
                                      std::make_shared<AudioPayloadError>(error));
        }
        // The session may have been deleted while the codec ran: never bring its folder back.
        if (!QFileInfo::exists(folder(sessionId)) || !requireIndex().containsSession(sessionId))
            return AudioCompressSkipReason::sessionNotFound;
        EnvelopeCrypto::writeFileAtomically(path, encryptStream(payload, key, payloadAudioData(sessionId)));
        try {
            requireIndex().setAudioSize(sessionId, payload.size());
        } catch (const SessionNotFoundError &) {
            QFile::remove(path);
            return AudioCompressSkipReason::sessionNotFound;
        }
        return std::nullopt;
    }

    // Removes every audio file of the session: `audio.enc` and the partial copies an
    // interrupted rewrite of it leaves beside it. True only when none is left afterwards, so a
    // file that could not go is never reported as deleted.
    bool removeAudioFiles(const QString &sessionId) const
    {
        const QDir dir(folder(sessionId));
        if (!dir.exists())
            return true;
        const QStringList patterns{audioFileName(), audioFileName() + QStringLiteral(".*")};
        const QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::System;
        for (const QString &name : dir.entryList(patterns, filters))
            QFile::remove(dir.filePath(name));
        return dir.entryList(patterns, filters | QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
    }

    QList<SessionDeletionResult> deleteRetainedAudio(const QSet<QString> &sessionIds)
    {
        QList<QString> ids(sessionIds.begin(), sessionIds.end());
        std::sort(ids.begin(), ids.end());
        QList<SessionDeletionResult> results;
        for (const QString &id : ids) {
            SessionDeletionResult result{id, nullptr};
            if (!SessionIdentifier::isValid(id)) {
                result.error = std::make_shared<InvalidSessionIdentifierError>(id);
                results.append(result);
                continue;
            }
            if (!removeAudioFiles(id)) {
                result.error = std::make_shared<SessionServiceError>(
                    QStringLiteral("The audio of session %1 could not be removed.").arg(id));
            } else if (index && index->containsSession(id)) {
                try {
                    index->setAudio(id, std::nullopt, std::nullopt);
                } catch (const SessionNotFoundError &) {
                    // Deleted meanwhile: nothing left to clear.
                } catch (const OrvellaError &error) {
                    result.error = std::make_shared<SessionServiceError>(
                        QStringLiteral("The audio of session %1 was removed, but its record could not be updated.").arg(id),
                        std::make_shared<OrvellaError>(error));
                }
            }
            results.append(result);
        }
        return results;
    }

    // `purpose` names both the file's role in the associated data and, through `fileName`,
    // where it lives: the detected speakers and the pending confirmation are separate files.
    bool persistBundle(const SessionSpeakerBundle &bundle, const QString &fileName, const QString &purpose)
    {
        SessionIdentifier::validate(bundle.sessionId);
        const QByteArray key = dataKey(bundle.sessionId);
        TranscriptDirectories::ensureDirectory(folder(bundle.sessionId));
        EnvelopeCrypto::writeSealedFile(file(bundle.sessionId, fileName), encodeSpeakerBundle(bundle), key,
                                        EnvelopeCrypto::associatedData(purpose, bundle.sessionId));
        return true;
    }

    std::optional<SessionSpeakerBundle> loadBundle(const QString &sessionId, const QString &fileName,
                                                   const QString &purpose) const
    {
        SessionIdentifier::validate(sessionId);
        const QByteArray key = dataKey(sessionId);
        const QString path = file(sessionId, fileName);
        if (!QFileInfo::exists(path))
            return std::nullopt;
        return withContentErrors(sessionId, QStringLiteral("speaker analysis"), [&]() -> std::optional<SessionSpeakerBundle> {
            QByteArray sealed;
            try {
                sealed = EnvelopeCrypto::readSealedFile(path, key, EnvelopeCrypto::associatedData(purpose, sessionId));
            } catch (const LibraryFileError &) {
                // Discarded between the look and the read (a confirmation goes once it is
                // answered): there is none, as if the look had come a moment later.
                if (!QFileInfo::exists(path))
                    return std::nullopt;
                throw;
            }
            SessionSpeakerBundle bundle = decodeSpeakerBundle(sealed);
            bundle.sessionId = sessionId;
            return bundle;
        });
    }

    // ---- The speaker record (`speakers.enc`) ----

    std::optional<SessionSpeakerRecord> loadSpeakerRecord(const QString &sessionId, const QByteArray &key) const
    {
        const QString path = file(sessionId, speakersFileName());
        if (!QFileInfo::exists(path))
            return std::nullopt;
        return withContentErrors(sessionId, QStringLiteral("speaker analysis"), [&] {
            SessionSpeakerRecord record = SessionSpeakerRecord::decode(
                EnvelopeCrypto::readSealedFile(path, key, EnvelopeCrypto::associatedData(QStringLiteral("speakers"), sessionId)));
            if (record.bundle)
                record.bundle->sessionId = sessionId;
            return record;
        });
    }

    void writeSpeakerRecord(const QString &sessionId, const QByteArray &key, const SessionSpeakerRecord &record) const
    {
        TranscriptDirectories::ensureDirectory(folder(sessionId));
        EnvelopeCrypto::writeSealedFile(file(sessionId, speakersFileName()), record.encode(), key,
                                        EnvelopeCrypto::associatedData(QStringLiteral("speakers"), sessionId));
    }

    // The stored speaker analysis.
    std::optional<SessionSpeakerBundle> loadAnalysis(const QString &sessionId) const
    {
        SessionIdentifier::validate(sessionId);
        std::optional<SessionSpeakerRecord> record = loadSpeakerRecord(sessionId, dataKey(sessionId));
        return record ? record->bundle : std::nullopt;
    }

    SpeakerAnalysisRevision currentSpeakerAnalysisRevision(const QString &sessionId) const
    {
        SessionIdentifier::validate(sessionId);
        const std::optional<SessionSpeakerRecord> record = loadSpeakerRecord(sessionId, dataKey(sessionId));
        return record ? record->revision : SpeakerAnalysisRevision();
    }

    // A detected analysis replaces the stored one unless the user has saved an attribution of
    // it: then the saved names stand and a later (refined) analysis is refused. The one
    // exception is the stored analysis itself with other stored speakers bound (a merge of
    // stored speakers): the attribution follows the new bindings.
    bool persistDetectedBundle(SessionSpeakerBundle bundle)
    {
        SessionIdentifier::validate(bundle.sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(bundle.sessionId));
        const QByteArray key = dataKey(bundle.sessionId);
        SessionSpeakerRecord record = loadSpeakerRecord(bundle.sessionId, key).value_or(SessionSpeakerRecord());
        if (record.isAttributed()) {
            if (!record.bundle || !rebindsOnly(*record.bundle, bundle))
                return false;
            QHash<QUuid, QUuid> moved;
            for (qsizetype i = 0; i < bundle.speakerData.size(); ++i) {
                const auto &before = record.bundle->speakerData.at(i).knownSpeakerId;
                const auto &after = bundle.speakerData.at(i).knownSpeakerId;
                if (before && after && before != after)
                    moved.insert(*before, *after);
            }
            for (auto &speaker : *record.attribution) {
                if (speaker.knownSpeakerId && moved.contains(*speaker.knownSpeakerId))
                    speaker.knownSpeakerId = moved.value(*speaker.knownSpeakerId);
            }
        }
        const bool attributed = record.isAttributed();
        record.replaceAnalysis(std::move(bundle));
        if (attributed) {
            writeSpeakerRecord(record.bundle->sessionId, key, record);
            return true;
        }
        // Until the voices are identified the session counts them as the viewer shows them
        // ("Speaker 2"), so its row does not read as if nobody spoke.
        const std::optional<LibrarySession> session = requireIndex().session(record.bundle->sessionId);
        if (!session)
            throw SessionNotFoundError(record.bundle->sessionId);
        SessionSpeakerReferences references;
        references.sessionId = session->id;
        references.speakerLabels = inOrderHeard(withUnnamedVoices(session->speakerLabels, *record.bundle),
                                                loadTranscriptEntries(session->id), record.bundle, {});
        references.speakerNames = searchableNames(references.speakerLabels);
        requireIndex().writeSpeakerReferences(references, [&] { writeSpeakerRecord(session->id, key, record); });
        return true;
    }

    // `labels` with the analysis' labels of `bundle`'s voices that nobody is yet, in place of
    // those of an earlier analysis. Microphone voices are the local user's, and a voice bound
    // to a stored speaker is filed under that speaker.
    static QStringList withUnnamedVoices(QStringList labels, const SessionSpeakerBundle &bundle)
    {
        labels.removeIf([](const QString &label) { return SpeakerResolver::isUnnamedVoiceLabel(label.trimmed()); });
        for (const auto &data : bundle.speakerData) {
            if (data.knownSpeakerId || data.source == AudioSource::microphone)
                continue;
            if (SpeakerResolver::isUnnamedVoiceLabel(data.speakerId) && !labels.contains(data.speakerId))
                labels.append(data.speakerId);
        }
        return labels;
    }

    // The same speakers, speech and matches, apart from which stored speaker each one is; a
    // speaker the user named stays someone.
    static bool rebindsOnly(SessionSpeakerBundle stored, SessionSpeakerBundle next)
    {
        if (stored.speakerData.size() != next.speakerData.size())
            return false;
        for (qsizetype i = 0; i < stored.speakerData.size(); ++i) {
            if (stored.speakerData.at(i).knownSpeakerId && !next.speakerData.at(i).knownSpeakerId)
                return false;
        }
        for (auto *bundle : {&stored, &next}) {
            for (auto &data : bundle->speakerData) {
                data.knownSpeakerId.reset();
                data.matchScore.reset();
                data.knownSpeakerMatch.reset();
            }
        }
        return stored == next;
    }

    // The searchable names of speaker references: a stored speaker's current name, a named
    // reference's name.
    QStringList searchableNames(const QStringList &references) const
    {
        return searchableSpeakerNames(references, [this](const QUuid &id) { return requireIndex().speaker(id); });
    }

    static std::optional<QUuid> storedSpeakerReference(const QString &label)
    {
        QString text = label.trimmed();
        if (text.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive))
            text = text.mid(5).trimmed();
        if (text.size() != 36 && text.size() != 38)
            return std::nullopt;
        const QUuid id = QUuid::fromString(text);
        return id.isNull() ? std::nullopt : std::optional<QUuid>(id);
    }

    // Stores the user's attribution (with a re-analysis in place of the analysis `revision`
    // names, checked under the session's lock): the analysis' speakers are bound as the user
    // named them, the record names the attributed speakers and finds the session by their
    // names, their last-seen dates follow, and the pending confirmation is gone. Every stored
    // speaker named must exist; otherwise nothing is written.
    bool saveAttribution(const QString &sessionId, const QList<AttributedSpeaker> &speakers,
                         const std::optional<std::pair<SessionSpeakerBundle, SpeakerAnalysisRevision>> &reanalysis)
    {
        const LibrarySession session = requireFinishedSession(sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(sessionId));
        const QByteArray key = dataKey(sessionId);
        SessionSpeakerRecord record = loadSpeakerRecord(sessionId, key).value_or(SessionSpeakerRecord());
        if (reanalysis) {
            if (record.revision != reanalysis->second)
                throw SpeakerAnalysisChangedError();
            SessionSpeakerBundle fresh = reanalysis->first;
            fresh.sessionId = sessionId;
            record.replaceAnalysis(std::move(fresh));
        }
        record.attribution = speakers;
        record.skipped = false;
        if (record.bundle)
            record.replaceAnalysis(SessionSpeakerRecord::boundTo(*record.bundle, speakers));

        SessionSpeakerReferences references;
        references.sessionId = sessionId;
        references.speakerLabels = SessionSpeakerRecord::speakerReferences(speakers);
        // The review names the speakers it was shown; the microphone's person stays one.
        if (refersToLocalUser(session.speakerLabels) && !refersToLocalUser(references.speakerLabels))
            references.speakerLabels.append(localUserReference());
        // In the order the viewer's lanes take, so the session's row reads alike open or not.
        references.speakerLabels = inOrderHeard(references.speakerLabels, loadTranscriptEntries(sessionId), record.bundle, speakers);
        references.speakerNames = searchableNames(references.speakerLabels);
        for (const auto &speaker : speakers) {
            if (speaker.knownSpeakerId)
                references.requiredSpeakers.insert(*speaker.knownSpeakerId);
        }
        references.seenSpeakers = references.requiredSpeakers;
        references.seenAt = session.startedAt;
        references.clearsPendingConfirmation = true;
        requireIndex().writeSpeakerReferences(references, [&] { writeSpeakerRecord(sessionId, key, record); });
        QFile::remove(file(sessionId, confirmationFileName()));
        return true;
    }

    // The user left the speakers as they are: the session is no longer pending. An attribution
    // already saved stays (a skip that ends after a save never undoes it).
    void skipAttribution(const QString &sessionId)
    {
        SessionIdentifier::validate(sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(sessionId));
        const QByteArray key = dataKey(sessionId);
        SessionSpeakerRecord record = loadSpeakerRecord(sessionId, key).value_or(SessionSpeakerRecord());
        if (!record.isAttributed() && !record.skipped) {
            record.skipped = true;
            writeSpeakerRecord(sessionId, key, record);
        }
        requireIndex().setPendingSpeakerConfirmation(sessionId, false);
        QFile::remove(file(sessionId, confirmationFileName()));
    }

    // Files the analysis' confident matches (speakers it bound to a stored speaker, or matched
    // confidently): the session names them and their last-seen dates follow. A session whose
    // attribution the user saved keeps the names saved. True when something was filed.
    bool fileConfidentMatches(const SessionSpeakerBundle &bundle)
    {
        SessionIdentifier::validate(bundle.sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(bundle.sessionId));
        const std::optional<LibrarySession> session = requireIndex().session(bundle.sessionId);
        if (!session)
            throw SessionNotFoundError(bundle.sessionId);
        const std::optional<SessionSpeakerRecord> record = loadSpeakerRecord(bundle.sessionId, dataKey(bundle.sessionId));
        if (record && record->isAttributed())
            return false;
        QStringList labels = session->speakerLabels;
        QSet<QUuid> named;
        for (const QString &label : labels) {
            if (const auto id = storedSpeakerReference(label))
                named.insert(*id);
        }
        QSet<QUuid> filed;
        for (const auto &data : bundle.speakerData) {
            std::optional<QUuid> id = data.knownSpeakerId;
            if (!id && data.knownSpeakerMatch && data.knownSpeakerMatch->isConfident)
                id = data.knownSpeakerMatch->speakerId;
            if (!id || filed.contains(*id))
                continue;
            const std::optional<StoredSpeaker> speaker = requireIndex().speaker(*id);
            if (!speaker || speaker->isWithdrawn)
                continue; // a match to a speaker removed or forgotten since the analysis
            filed.insert(*id);
            // The voice is named now: no longer counted as nobody's.
            labels.removeAll(data.speakerId);
            if (!named.contains(*id))
                labels.append(QStringLiteral("uuid:") + id->toString(QUuid::WithoutBraces));
        }
        if (filed.isEmpty())
            return false;
        SessionSpeakerReferences references;
        references.sessionId = bundle.sessionId;
        references.speakerLabels = inOrderHeard(labels, loadTranscriptEntries(bundle.sessionId), bundle, {});
        references.speakerNames = searchableNames(labels);
        references.requiredSpeakers = filed;
        references.seenSpeakers = filed;
        references.seenAt = session->startedAt;
        requireIndex().writeSpeakerReferences(references);
        return true;
    }

    SessionExclusionRanges loadExclusionRanges(const QString &sessionId, const QByteArray &key) const
    {
        const QString path = file(sessionId, timelineFileName());
        if (!QFileInfo::exists(path))
            return {};
        const SessionExclusionRanges stored = withContentErrors(sessionId, QStringLiteral("timeline edits"), [&] {
            return decodeExclusionRanges(
                EnvelopeCrypto::readSealedFile(path, key, EnvelopeCrypto::associatedData(QStringLiteral("timeline"), sessionId)));
        });
        int dropped = 0;
        SessionExclusionRanges valid = ActiveTimeline::validatedStoredRanges(stored, &dropped);
        if (dropped > 0)
            log().warning(QStringLiteral("Left out %1 stored timeline ranges that are not valid").arg(dropped));
        return valid;
    }

    SessionSpeakerPresentationSnapshot fetchSpeakerPresentationSnapshot(const QString &sessionId) const
    {
        // The viewer sorts thousands of entries by time stamp: UTC keeps each comparison cheap.
        QList<TranscriptEntry> entries = loadTranscriptEntries(sessionId, Qt::UTC);
        std::optional<SessionSpeakerBundle> bundle = loadAnalysis(sessionId);
        const QByteArray key = dataKey(sessionId);
        SessionExclusionRanges ranges = loadExclusionRanges(sessionId, key);
        SessionSpeakerCorrections attribution = loadCorrections(sessionId, key);
        if (bundle)
            labelFromAnalysis(entries, *bundle);
        attribution.applyTo(entries);
        if (bundle)
            attribution.applyTo(*bundle);
        return SessionSpeakerPresentationSnapshot::make(std::move(entries), bundle, attribution.localUserBinding(),
                                                        std::move(attribution.microphonePersonSegments), std::move(ranges));
    }

    // A session being recorded is still written by the recorder: timeline changes wait.
    LibrarySession requireFinishedSession(const QString &sessionId) const
    {
        SessionIdentifier::validate(sessionId);
        std::optional<LibrarySession> session = requireIndex().session(sessionId);
        if (!session)
            throw SessionNotFoundError(sessionId);
        if (session->isActive)
            throw SessionBeingRecordedError(sessionId);
        return *session;
    }

    // The sessions a stored speaker appears in, oldest first, with the segments attributed to
    // them as readers see the session (corrections applied; speech of an analysis label the
    // speaker was matched to). A session whose content cannot be read counts by its record's
    // speaker references alone.
    QList<SpeakerAppearance> speakerAppearances(const QUuid &speakerId, const std::function<void(double)> &progress) const
    {
        // References are "uuid:…" or a bare identifier, in records and entries alike.
        auto isSpeaker = [&](const QString &label) { return storedSpeakerReference(label) == speakerId; };
        const QList<LibrarySession> sessions = requireIndex().allSessions();
        QList<SpeakerAppearance> appearances;
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            const LibrarySession &session = sessions.at(i);
            bool appears = std::any_of(session.speakerLabels.cbegin(), session.speakerLabels.cend(), isSpeaker);
            QList<int> segments;
            try {
                const QByteArray key = dataKey(session.id);
                QSet<QString> labels;
                if (auto bundle = loadAnalysis(session.id)) {
                    for (const auto &data : bundle->speakerData) {
                        if (data.knownSpeakerId == speakerId)
                            labels.insert(data.speakerId);
                    }
                }
                const SessionSpeakerCorrections attribution = loadCorrections(session.id, key);
                QList<TranscriptEntry> entries = loadTranscriptEntries(session.id);
                attribution.applyTo(entries);
                for (const auto &entry : entries) {
                    if (entry.speaker && (isSpeaker(*entry.speaker) || labels.contains(*entry.speaker)))
                        segments.append(entry.id);
                }
                appears = appears || !segments.isEmpty() || !labels.isEmpty() || attribution.localUser == speakerId
                          || attribution.mergedSpeakers.contains(speakerId);
            } catch (const OrvellaError &error) {
                log().warning(QStringLiteral("Session %1 could not be read for a speaker's appearances: %2")
                                  .arg(session.id, error.localizedDescription()));
            }
            if (appears)
                appearances.append({session.id, session.startedAt, segments});
            if (progress)
                progress(double(i + 1) / double(sessions.size()));
        }
        return appearances;
    }

    // ---- Speaker corrections (`attribution.enc`) ----

    SessionSpeakerCorrections loadCorrections(const QString &sessionId, const QByteArray &key) const
    {
        const QString path = file(sessionId, correctionsFileName());
        if (!QFileInfo::exists(path))
            return {};
        return withContentErrors(sessionId, QStringLiteral("speaker corrections"), [&] {
            return SessionSpeakerCorrections::decode(EnvelopeCrypto::readSealedFile(
                path, key, EnvelopeCrypto::associatedData(QStringLiteral("attribution"), sessionId)));
        });
    }

    // The transcript as its readers see it: with the user's speaker corrections.
    QList<TranscriptEntry> loadAttributedEntries(const QString &sessionId) const
    {
        QList<TranscriptEntry> entries = loadTranscriptEntries(sessionId);
        loadCorrections(sessionId, dataKey(sessionId)).applyTo(entries);
        return entries;
    }

    // Reads the session's corrections, lets `change` edit them and writes them back in one
    // sealed, atomic write. Refuses sessions being recorded, segments the transcript does not
    // have and speakers that are not stored, before anything is written. With `givesSpeech`,
    // the speakers are given segments: the session's record names each of them from then on
    // (and is found by their names), written in one transaction with the file.
    template<typename Change>
    void changeCorrections(const QString &sessionId, const QList<int> &segmentIds, const QSet<QUuid> &speakerIds,
                           Change &&change, bool givesSpeech = false)
    {
        requireFinishedSession(sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(sessionId));
        // Read again under the lock: the speaker references written below start from these.
        const LibrarySession session = requireFinishedSession(sessionId);
        if (!segmentIds.isEmpty()) {
            QSet<int> known;
            for (const auto &entry : loadTranscriptEntries(sessionId))
                known.insert(entry.id);
            for (int segmentId : segmentIds) {
                if (!known.contains(segmentId))
                    throw SegmentNotFoundError(segmentId, sessionId);
            }
        }
        if (!speakerIds.isEmpty()) {
            QSet<QUuid> stored;
            for (const auto &speaker : requireIndex().speakers())
                stored.insert(speaker.id);
            for (const QUuid &speakerId : speakerIds) {
                if (!stored.contains(speakerId))
                    throw SpeakerNotFoundError(
                        QStringLiteral("No stored speaker has the identifier %1.").arg(SessionSpeakerCorrections::speakerLabel(speakerId)));
            }
        }
        const QByteArray key = dataKey(sessionId);
        SessionSpeakerCorrections attribution = loadCorrections(sessionId, key);
        change(attribution);
        auto write = [&] {
            EnvelopeCrypto::writeSealedFile(file(sessionId, correctionsFileName()), attribution.encode(), key,
                                            EnvelopeCrypto::associatedData(QStringLiteral("attribution"), sessionId));
        };
        QStringList labels = session.speakerLabels;
        if (givesSpeech) {
            QSet<QUuid> named;
            for (const QString &label : std::as_const(labels))
                if (const auto id = storedSpeakerReference(label))
                    named.insert(*id);
            QList<QUuid> added(speakerIds.cbegin(), speakerIds.cend());
            std::sort(added.begin(), added.end(), [](const QUuid &a, const QUuid &b) { return a.toString() < b.toString(); });
            for (const QUuid &id : std::as_const(added))
                if (!named.contains(id))
                    labels.append(QStringLiteral("uuid:") + id.toString(QUuid::WithoutBraces));
        }
        if (labels == session.speakerLabels) {
            write();
            return;
        }
        SessionSpeakerReferences references;
        references.sessionId = sessionId;
        references.speakerLabels = labels;
        references.speakerNames = searchableNames(labels);
        references.requiredSpeakers = speakerIds;
        requireIndex().writeSpeakerReferences(references, write);
    }

    void reassignSegmentSpeakers(const QString &sessionId, const QList<int> &segmentIds, const std::optional<QUuid> &speakerId)
    {
        const QSet<QUuid> speakers = speakerId ? QSet<QUuid>{*speakerId} : QSet<QUuid>();
        // A line given to a stored speaker names them in the session, as the viewer shows: the
        // session is found by their name and listed on their page.
        changeCorrections(sessionId, segmentIds, speakers, [&](SessionSpeakerCorrections &attribution) {
            for (int segmentId : segmentIds)
                attribution.segmentSpeakers.insert(segmentId, speakerId);
        }, speakerId.has_value() && !segmentIds.isEmpty());
    }

    void assignSegmentSpeakers(const QString &sessionId, const QHash<int, QUuid> &speakerBySegment)
    {
        QList<int> segmentIds = speakerBySegment.keys();
        std::sort(segmentIds.begin(), segmentIds.end());
        QSet<QUuid> speakers;
        for (const QUuid &speakerId : speakerBySegment)
            speakers.insert(speakerId);
        changeCorrections(sessionId, segmentIds, speakers, [&](SessionSpeakerCorrections &attribution) {
            for (auto it = speakerBySegment.begin(); it != speakerBySegment.end(); ++it)
                attribution.segmentSpeakers.insert(it.key(), it.value());
        }, true);
    }

    void bindLocalUser(const QString &sessionId, const QUuid &speakerId)
    {
        changeCorrections(sessionId, {}, {speakerId},
                          [&](SessionSpeakerCorrections &attribution) { attribution.localUser = speakerId; });
    }

    void markMicrophonePersonSegments(const QString &sessionId, const QList<int> &segmentIds)
    {
        changeCorrections(sessionId, segmentIds, {}, [&](SessionSpeakerCorrections &attribution) {
            for (int segmentId : segmentIds)
                attribution.microphonePersonSegments.insert(segmentId);
        });
    }

    // The merged speakers' speech in this session becomes the local user's, and so do the given
    // segments (speech of session labels or nobody); the speakers stay apart everywhere else.
    void mergeSpeakersIntoLocalUser(const QString &sessionId, const QSet<QUuid> &speakerIds, const QUuid &localUserId,
                                    const QList<int> &segmentIds)
    {
        if (speakerIds.contains(localUserId))
            throw SessionServiceError(QStringLiteral("A speaker cannot be merged into itself."));
        QSet<QUuid> speakers = speakerIds;
        speakers.insert(localUserId);
        changeCorrections(sessionId, segmentIds, speakers, [&](SessionSpeakerCorrections &attribution) {
            for (const QUuid &speakerId : speakerIds)
                attribution.mergedSpeakers.insert(speakerId, localUserId);
            // Speakers merged into one of these earlier follow them.
            for (auto it = attribution.mergedSpeakers.begin(); it != attribution.mergedSpeakers.end(); ++it) {
                if (speakerIds.contains(it.value()))
                    it.value() = localUserId;
            }
            // Segments moved by hand to a merged speaker go with it.
            for (auto it = attribution.segmentSpeakers.begin(); it != attribution.segmentSpeakers.end(); ++it) {
                if (it.value() && speakerIds.contains(*it.value()))
                    it.value() = localUserId;
            }
            for (int segmentId : segmentIds)
                attribution.segmentSpeakers.insert(segmentId, localUserId);
            attribution.localUser = localUserId;
        });
    }

    SessionSpeakerPresentationSnapshot saveExclusionRanges(const SessionExclusionRanges &ranges, const QString &sessionId)
    {
        const QMutexLocker lock(&timelineChangeMutex());
        // Only a list that is already canonical is stored: a caller that sends anything else has
        // computed its ranges wrongly, and storing a repaired list would hide that.
        if (ActiveTimeline::canonicalRanges(ranges) != ranges)
            throw SessionExclusionRangeError::invalidRange();
        requireFinishedSession(sessionId);
        const QByteArray key = dataKey(sessionId);
        TranscriptDirectories::ensureDirectory(folder(sessionId));
        EnvelopeCrypto::writeSealedFile(file(sessionId, timelineFileName()), encodeExclusionRanges(ranges), key,
                                        EnvelopeCrypto::associatedData(QStringLiteral("timeline"), sessionId));
        return fetchSpeakerPresentationSnapshot(sessionId);
    }


    // ---- Split and join ----
    //
    // Crash-safe order: the new state is written beside the old one (the new session's folder,
    // the kept session's files as staged copies), a journal in the kept session's folder names
    // the change, one index transaction commits it, and the staged files are then put in place.
    // A process that stops before the commit leaves the old state (the library's opening removes
    // the unused folder and staged files); one that stops after it leaves the new state, which
    // the opening completes from the journal.

    // One timeline change of a session at a time, across every store of the process.
    static QMutex &timelineChangeMutex()
    {
        static QMutex mutex;
        return mutex;
    }

    struct SessionContent
    {
        QList<TranscriptEntry> entries;
        std::optional<SessionSpeakerRecord> speakers;
        std::optional<SessionSpeakerBundle> confirmation;
        std::optional<SessionSpeakerCorrections> corrections;
        std::optional<SessionExclusionRanges> ranges; // none: no timeline file
    };

    // Writes the content files of `sessionId` sealed with `key` to the paths `path(name)` gives;
    // returns the transcript's size.
    static qint64 writeContent(const QString &sessionId, const QByteArray &key, const SessionContent &content,
                               const std::function<QString(const QString &)> &path)
    {
        const auto data = [&](const char *purpose) { return EnvelopeCrypto::associatedData(QLatin1String(purpose), sessionId); };
        const QString transcript = path(transcriptFileName());
        EnvelopeCrypto::writeSealedFile(transcript, encodeTranscriptEntries(content.entries), key, data("transcript"));
        if (content.speakers)
            EnvelopeCrypto::writeSealedFile(path(speakersFileName()), content.speakers->encode(), key, data("speakers"));
        if (content.confirmation)
            EnvelopeCrypto::writeSealedFile(path(confirmationFileName()), encodeSpeakerBundle(*content.confirmation), key,
                                            data("confirmation"));
        if (content.corrections)
            EnvelopeCrypto::writeSealedFile(path(correctionsFileName()), content.corrections->encode(), key, data("attribution"));
        if (content.ranges)
            EnvelopeCrypto::writeSealedFile(path(timelineFileName()), encodeExclusionRanges(*content.ranges), key, data("timeline"));
        return QFileInfo(transcript).size();
    }

    static QStringList contentFileNames()
    {
        return {transcriptFileName(), audioFileName(),       speakersFileName(),
                confirmationFileName(), correctionsFileName(), timelineFileName()};
    }

    QString stagedFile(const QString &sessionId, const QString &name) const
    {
        return file(sessionId, name + SessionTimelineJournal::stagedSuffix());
    }

    static bool audioIsPayload(const QString &path, const QByteArray &key, const QString &sessionId)
    {
        QFile audio(path);
        if (!audio.open(QIODevice::ReadOnly))
            throw LibraryFileError(QStringLiteral("The stored audio could not be read."));
        return isPayloadStream(audio.read(4 + 1 + 24 + 4 + EnvelopeCrypto::streamChunkBytes + 64), key, sessionId);
    }

    // The samples of a compressed audio file, decoded whole; `format` receives its format.
    static QByteArray decodedPayload(const QString &path, const QByteArray &key, const QString &sessionId,
                                     AudioPayloadFormat *format)
    {
        const QByteArray stored = readAudioFile(path);
        const EncryptedStreamContents contents = withContentErrors(
            sessionId, QStringLiteral("audio"), [&] { return decryptStream(stored, key, payloadAudioData(sessionId)); });
        if (contents.truncated)
            throw SessionContentTruncatedError(QStringLiteral("The audio of session %1 is incomplete.").arg(sessionId));
        try {
            if (format)
                *format = headerFormat(contents.data).value_or(AudioPayloadFormat::opusSpeech);
            return decodeAudioPayload(contents.data);
        } catch (const AudioPayloadError &error) {
            throw SessionContentCorruptedError(QStringLiteral("The audio of session %1 is damaged.").arg(sessionId),
                                               std::make_shared<AudioPayloadError>(error));
        }
    }

    static QByteArray decodedRaw(const QString &path, const QByteArray &key, const QString &sessionId)
    {
        QByteArray pcm = withContentErrors(sessionId, QStringLiteral("audio"), [&] {
                             return readEncryptedStreamFile(path, key, rawAudioData(sessionId)).data;
                         });
        pcm.truncate(pcm.size() - pcm.size() % qsizetype(sizeof(float)));
        return pcm;
    }

    // Streams the raw audio file's plain bytes to `consume`, one chunk at a time.
    static void streamRaw(const QString &path, const QByteArray &key, const QString &sessionId,
                          const std::function<void(const char *, qsizetype)> &consume)
    {
        withContentErrors(sessionId, QStringLiteral("audio"), [&] {
            return readEncryptedStreamFileChunks(path, key, rawAudioData(sessionId), consume);
        });
    }

    // Encodes `pcm` in `format` and writes it sealed for the session; none (and no file) for
    // no samples. Returns the payload's size.
    static std::optional<qint64> writePayload(const QString &path, const QByteArray &pcm, AudioPayloadFormat format,
                                              const QByteArray &key, const QString &sessionId)
    {
        if (pcm.size() < qsizetype(sizeof(float)))
            return std::nullopt;
        QByteArray payload;
        try {
            payload = encodeAudioPayload(pcm, format);
        } catch (const AudioPayloadError &error) {
            throw SessionServiceError(QStringLiteral("The audio of session %1 could not be compressed.").arg(sessionId),
                                      std::make_shared<AudioPayloadError>(error));
        }
        EnvelopeCrypto::writeFileAtomically(path, encryptStream(payload, key, payloadAudioData(sessionId)));
        return payload.size();
    }

    // A finished stream writer's size; an empty stream's file is removed (none).
    static std::optional<qint64> finishedSize(EncryptedStreamWriter &writer, const QString &path)
    {
        writer.finish();
        if (writer.plainBytesWritten() > 0)
            return writer.plainBytesWritten();
        QFile::remove(path);
        return std::nullopt;
    }

    struct AudioParts
    {
        std::optional<qint64> before;
        std::optional<qint64> after;
    };

    // Cuts the session's audio at `splitSample` into `beforePath` (the kept session's key) and
    // `afterPath` (the new session's). Raw audio is streamed chunk by chunk; compressed audio is
    // decoded and each part encoded again in its format.
    AudioParts splitAudio(const QString &sessionId, const QByteArray &key, const QString &afterId, const QByteArray &afterKey,
                          qint64 splitSample, const QString &beforePath, const QString &afterPath) const
    {
        const QString path = file(sessionId, audioFileName());
        const qint64 boundary = splitSample * qint64(sizeof(float));
        if (audioIsPayload(path, key, sessionId)) {
            AudioPayloadFormat format = AudioPayloadFormat::opusSpeech;
            const QByteArray pcm = decodedPayload(path, key, sessionId, &format);
            const qsizetype cut = qsizetype(std::min<qint64>(pcm.size(), boundary));
            return {writePayload(beforePath, pcm.left(cut), format, key, sessionId),
                    writePayload(afterPath, pcm.mid(cut), format, afterKey, afterId)};
        }
        EncryptedStreamWriter first(beforePath, key, rawAudioData(sessionId));
        EncryptedStreamWriter second(afterPath, afterKey, rawAudioData(afterId));
        qint64 position = 0;
        streamRaw(path, key, sessionId, [&](const char *data, qsizetype size) {
            const qsizetype early = qsizetype(std::clamp<qint64>(boundary - position, 0, size));
            if (early > 0)
                first.append(QByteArray::fromRawData(data, early));
            if (early < size)
                second.append(QByteArray::fromRawData(data + early, size - early));
            position += size;
        });
        return {finishedSize(first, beforePath), finishedSize(second, afterPath)};
    }

    struct JoinedAudio
    {
        std::optional<qint64> size;
        double offset = 0; // where the second session starts on the joined timeline
    };

    // The kept session's audio followed by the joined one's, written to `target` for the kept
    // session. The second part starts at the kept session's duration, or at the end of its
    // audio when that is longer; a gap before it is silence.
    JoinedAudio joinAudio(const QString &keptId, const QByteArray &key, double keptDuration, const QString &joinedId,
                          const QByteArray &joinedKey, const QString &target) const
    {
        const QString keptPath = file(keptId, audioFileName());
        const QString joinedPath = file(joinedId, audioFileName());
        const bool keptHasAudio = QFileInfo::exists(keptPath);
        const bool joinedHasAudio = QFileInfo::exists(joinedPath);
        if (!keptHasAudio && !joinedHasAudio)
            return {std::nullopt, keptDuration};
        const auto offsetAfter = [&](qint64 keptBytes) {
            const double audioSeconds = double(keptBytes / qint64(sizeof(float))) / kSampleRate;
            return keptHasAudio ? std::max(keptDuration, audioSeconds) : keptDuration;
        };
        const auto silenceBytes = [&](double offset, qint64 keptBytes) {
            return std::max<qint64>(0, qint64(std::llround(offset * kSampleRate)) * qint64(sizeof(float)) - keptBytes);
        };
        const bool keptIsPayload = keptHasAudio && audioIsPayload(keptPath, key, keptId);
        const bool joinedIsPayload = joinedHasAudio && audioIsPayload(joinedPath, joinedKey, joinedId);
        if (keptIsPayload || joinedIsPayload) {
            // Compressed audio is decoded whole and the joined samples encoded again.
            AudioPayloadFormat format = AudioPayloadFormat::opusSpeech;
            QByteArray pcm;
            if (keptHasAudio)
                pcm = keptIsPayload ? decodedPayload(keptPath, key, keptId, &format) : decodedRaw(keptPath, key, keptId);
            const double offset = offsetAfter(pcm.size());
            pcm.append(QByteArray(qsizetype(silenceBytes(offset, pcm.size())), '\0'));
            if (joinedHasAudio)
                pcm += joinedIsPayload ? decodedPayload(joinedPath, joinedKey, joinedId, keptIsPayload ? nullptr : &format)
                                       : decodedRaw(joinedPath, joinedKey, joinedId);
            return {writePayload(target, pcm, format, key, keptId), offset};
        }
        EncryptedStreamWriter writer(target, key, rawAudioData(keptId));
        qint64 keptBytes = 0;
        if (keptHasAudio) {
            streamRaw(keptPath, key, keptId, [&](const char *data, qsizetype size) {
                writer.append(QByteArray::fromRawData(data, size));
                keptBytes += size;
            });
            // Whole samples only, so the second part stays sample-aligned.
            const qint64 partial = keptBytes % qint64(sizeof(float));
            if (partial > 0) {
                writer.append(QByteArray(qsizetype(sizeof(float) - partial), '\0'));
                keptBytes += qint64(sizeof(float)) - partial;
            }
        }
        const double offset = offsetAfter(keptBytes);
        static const QByteArray silence(EnvelopeCrypto::streamChunkBytes, '\0');
        for (qint64 left = silenceBytes(offset, keptBytes); left > 0; left -= silence.size())
            writer.append(silence.left(qsizetype(std::min<qint64>(left, silence.size()))));
        if (joinedHasAudio)
            streamRaw(joinedPath, joinedKey, joinedId,
                      [&](const char *data, qsizetype size) { writer.append(QByteArray::fromRawData(data, size)); });
        return {finishedSize(writer, target), offset};
    }

    bool isPendingConfirmation(const QString &sessionId) const
    {
        return requireIndex().sessionIdsWithPendingSpeakerConfirmation().contains(sessionId);
    }

    // Puts a committed change's staged files in place. The change is committed, so a failure
    // here is not the caller's: the journal stays and the library's next opening completes it.
    void completeChange(const QString &sessionId, const SessionTimelineJournal::Entry &journal) const
    {
        try {
            SessionTimelineJournal::complete(folder(sessionId), journal);
        } catch (const OrvellaError &) {
            log().error(QStringLiteral("A stored timeline change could not be completed; the library completes it when it opens"));
        }
    }

    SessionSplitResult splitSession(const QString &sessionId, double splitTime)
    {
        const QMutexLocker lock(&timelineChangeMutex());
        const LibrarySession session = requireFinishedSession(sessionId);
        const QMutexLocker speakerLock(&SpeakerWriteLocks::forSession(sessionId));
        const QString outside = QStringLiteral("A session can only be split between its start and its end.");
        if (!std::isfinite(splitTime) || !(splitTime > 0) || !(splitTime < session.duration))
            throw SessionTimelineChangeError(outside);
        const QByteArray key = dataKey(sessionId);
        const bool hasAudio = QFileInfo::exists(file(sessionId, audioFileName()));
        // With audio the split falls on a sample: both parts' times and samples then agree, and a
        // join puts the second part back exactly where it was.
        const qint64 splitSample = std::llround(splitTime * kSampleRate);
        const double at = hasAudio ? double(splitSample) / kSampleRate : splitTime;
        if (!(at > 0) || !(at < session.duration))
            throw SessionTimelineChangeError(outside);

        const SessionExclusionRanges ranges = loadExclusionRanges(sessionId, key);
        const auto rangeParts = SessionTimelineSplit::splitRanges(ranges, at);
        if (!(ActiveTimeline::activeDuration(at, rangeParts.before) > 0)
            || !(ActiveTimeline::activeDuration(session.duration - at, rangeParts.after) > 0))
            throw SessionTimelineChangeError(QStringLiteral("Both parts of a split must keep some of the recording."));
        const auto entryParts = SessionTimelineSplit::splitEntries(loadTranscriptEntries(sessionId), at);
        const std::optional<SessionSpeakerRecord> speakerRecord = loadSpeakerRecord(sessionId, key);
        const std::optional<SessionSpeakerBundle> speakers = speakerRecord ? speakerRecord->bundle : std::nullopt;
        const std::optional<SessionSpeakerBundle> confirmation =
            loadBundle(sessionId, confirmationFileName(), QStringLiteral("confirmation"));
        const bool hasAttribution = QFileInfo::exists(file(sessionId, correctionsFileName()));
        const auto attributionParts = SessionTimelineSplit::splitCorrections(loadCorrections(sessionId, key), entryParts.after);
        const bool wasPending = isPendingConfirmation(sessionId);

        // The new session's identifier comes from its start time. Making its folder reserves it:
        // a new recording never takes an identifier whose folder exists.
        SessionIndex &store = requireIndex();
        const QDateTime afterStart = session.startedAt.addMSecs(std::llround(at * 1000));
        QString afterId;
        do {
            afterId = SessionIdentifier::nextFree(afterStart, [&](const QString &candidate) {
                return store.containsSession(candidate) || QFileInfo::exists(folder(candidate));
            });
        } while (!QDir().mkdir(folder(afterId)));
        TranscriptDirectories::ensureDirectory(folder(afterId));

        const SessionTimelineJournal::Entry journal{SessionTimelineJournal::Entry::Kind::split, afterId, contentFileNames()};
        try {
            SessionTimelineJournal::write(folder(sessionId), journal);
            const QByteArray afterKey = EnvelopeCrypto::generateDataKey();
            const QByteArray wrapped = EnvelopeCrypto::wrapDataKey(afterKey, requireKeys().libraryMasterKey(), afterId);

            LibrarySession before = session;
            LibrarySession after = session;
            after.id = afterId;
            after.startedAt = afterStart;
            after.duration = session.duration - at;
            after.comment.reset(); // a comment was written about the whole; it stays with the part that keeps its identifier
            if (hasAudio) {
                const AudioParts audio = splitAudio(sessionId, key, afterId, afterKey, splitSample,
                                                    stagedFile(sessionId, audioFileName()), file(afterId, audioFileName()));
                before.audioSize = audio.before ? audio.before : session.audioSize;
                after.audioSize = audio.after;
            } else {
                after.audioSize.reset();
            }
            if (!after.audioSize)
                after.audioExpiresAt.reset();
            before.duration = at;

            const auto bundleParts = speakers ? SessionTimelineSplit::splitBundle(*speakers, at, sessionId, afterId)
                                              : SessionTimelineSplit::Parts<std::optional<SessionSpeakerBundle>>{};
            const auto confirmationParts = confirmation
                                               ? SessionTimelineSplit::splitBundle(*confirmation, at, sessionId, afterId)
                                               : SessionTimelineSplit::Parts<std::optional<SessionSpeakerBundle>>{};
            const SessionSpeakerBundle emptyBundle{sessionId, {}, {}};
            const auto recordPart = [&](const std::optional<SessionSpeakerBundle> &analysis, double from, double to) {
                return speakerRecord ? SessionSpeakerRecord::part(*speakerRecord, analysis, from, to) : std::nullopt;
            };
            constexpr double unbounded = std::numeric_limits<double>::infinity();
            SessionContent afterContent{entryParts.after, recordPart(bundleParts.after, at, unbounded), confirmationParts.after,
                                        hasAttribution ? std::optional(attributionParts.after) : std::nullopt,
                                        rangeParts.after.isEmpty() ? std::nullopt : std::optional(rangeParts.after)};
            after.transcriptSize = writeContent(afterId, afterKey, afterContent,
                                                [&](const QString &name) { return file(afterId, name); });
            // A part left without the analysis' speakers keeps an empty analysis rather than
            // the whole session's.
            SessionContent beforeContent{
                entryParts.before,
                recordPart(speakers ? std::optional(bundleParts.before.value_or(emptyBundle)) : std::nullopt, -unbounded, at),
                confirmation ? std::optional(confirmationParts.before.value_or(emptyBundle)) : std::nullopt,
                hasAttribution ? std::optional(attributionParts.before) : std::nullopt,
                QFileInfo::exists(file(sessionId, timelineFileName())) || !rangeParts.before.isEmpty()
                    ? std::optional(rangeParts.before)
                    : std::nullopt};
            before.transcriptSize = writeContent(sessionId, key, beforeContent,
                                                 [&](const QString &name) { return stagedFile(sessionId, name); });

            store.applySessionChange({{before, std::nullopt, searchableTranscript(entryParts.before),
                                       searchableNames(speakerReferencesOf(before, entryParts.before)),
                                       wasPending && confirmationParts.before.has_value()},
                                      {after, wrapped, searchableTranscript(entryParts.after),
                                       searchableNames(speakerReferencesOf(after, entryParts.after)),
                                       wasPending && confirmationParts.after.has_value()}},
                                     {});
        } catch (...) {
            SessionTimelineJournal::discard(folder(sessionId), journal);
            QDir(folder(afterId)).removeRecursively();
            throw;
        }
        completeChange(sessionId, journal);
        return {sessionId, afterId};
    }

    void unsplitSession(const QString &keptId, const QString &joinedId)
    {
        const QMutexLocker lock(&timelineChangeMutex());
        SessionIdentifier::validate(keptId);
        SessionIdentifier::validate(joinedId);
        if (keptId == joinedId)
            throw SessionTimelineChangeError(QStringLiteral("A session cannot be joined with itself."));
        const LibrarySession kept = requireFinishedSession(keptId);
        const LibrarySession joined = requireFinishedSession(joinedId);
        const PairSpeakerWriteLock speakerLocks(keptId, joinedId);
        const QByteArray key = dataKey(keptId);
        const QByteArray joinedKey = dataKey(joinedId);
        const bool keptPending = isPendingConfirmation(keptId);
        const bool joinedPending = isPendingConfirmation(joinedId);

        const SessionTimelineJournal::Entry journal{SessionTimelineJournal::Entry::Kind::join, joinedId, contentFileNames()};
        try {
            SessionTimelineJournal::write(folder(keptId), journal);
            LibrarySession record = kept;
            // The audio goes first: where the second part starts may depend on the kept audio.
            const JoinedAudio audio =
                joinAudio(keptId, key, kept.duration, joinedId, joinedKey, stagedFile(keptId, audioFileName()));
            const double offset = audio.offset;
            if (audio.size) {
                record.audioSize = audio.size;
                record.audioExpiresAt = kept.audioExpiresAt ? kept.audioExpiresAt : joined.audioExpiresAt;
            }
            record.duration = offset + joined.duration;
            record.speakerLabels = SessionTimelineSplit::joinLabels(kept.speakerLabels, joined.speakerLabels);
            if (!kept.hasComment())
                record.comment = joined.comment;
            record.systemAudioCaptureIncomplete = kept.systemAudioCaptureIncomplete || joined.systemAudioCaptureIncomplete;
            record.transcriptionIncomplete = kept.transcriptionIncomplete || joined.transcriptionIncomplete;

            QHash<int, int> renumbered;
            SessionContent content;
            content.entries = SessionTimelineSplit::joinEntries(loadTranscriptEntries(keptId), loadTranscriptEntries(joinedId),
                                                                offset, &renumbered);
            const std::optional<SessionSpeakerRecord> keptSpeakers = loadSpeakerRecord(keptId, key);
            const std::optional<SessionSpeakerRecord> joinedSpeakers = loadSpeakerRecord(joinedId, joinedKey);
            content.speakers = SessionSpeakerRecord::joined(
                keptSpeakers, joinedSpeakers,
                SessionTimelineSplit::joinBundles(keptSpeakers ? keptSpeakers->bundle : std::nullopt,
                                                  joinedSpeakers ? joinedSpeakers->bundle : std::nullopt, offset, keptId),
                offset);
            content.confirmation = SessionTimelineSplit::joinBundles(
                loadBundle(keptId, confirmationFileName(), QStringLiteral("confirmation")),
                loadBundle(joinedId, confirmationFileName(), QStringLiteral("confirmation")), offset, keptId);
            if (QFileInfo::exists(file(keptId, correctionsFileName())) || QFileInfo::exists(file(joinedId, correctionsFileName())))
                content.corrections = SessionTimelineSplit::joinCorrections(loadCorrections(keptId, key),
                                                                             loadCorrections(joinedId, joinedKey), renumbered);
            const SessionExclusionRanges ranges = SessionTimelineSplit::joinRanges(loadExclusionRanges(keptId, key),
                                                                                   loadExclusionRanges(joinedId, joinedKey), offset);
            if (QFileInfo::exists(file(keptId, timelineFileName())) || !ranges.isEmpty())
                content.ranges = ranges;
            record.transcriptSize = writeContent(keptId, key, content,
                                                 [&](const QString &name) { return stagedFile(keptId, name); });

            // The joined session's key goes in the same transaction: its files are unreadable
            // from the commit on.
            requireIndex().applySessionChange({{record, std::nullopt, searchableTranscript(content.entries),
                                                searchableNames(speakerReferencesOf(record, content.entries)), keptPending || joinedPending}},
                                              {joinedId});
        } catch (...) {
            SessionTimelineJournal::discard(folder(keptId), journal);
            throw;
        }
        completeChange(keptId, journal);
        if (!QDir(folder(joinedId)).removeRecursively())
            log().warning(QStringLiteral("Files of a joined session could not be removed; its key is destroyed"));
    }

    std::shared_ptr<SessionIndex> index;
    std::shared_ptr<const SessionKeyProviding> keys;
    std::shared_ptr<AudioFileManager> audioFiles;
    QString sessionsDirectory;
};

// ---- RetainedAudioWriter ----

RetainedAudioWriter::RetainedAudioWriter(std::shared_ptr<SessionIndex> index, QString sessionId,
                                         std::unique_ptr<EncryptedStreamWriter> writer)
    : m_index(std::move(index))
    , m_sessionId(std::move(sessionId))
    , m_writer(std::move(writer))
{
}

RetainedAudioWriter::~RetainedAudioWriter() = default;

void RetainedAudioWriter::append(const QByteArray &pcm) { m_writer->append(pcm); }
void RetainedAudioWriter::flush() { m_writer->flush(); }

void RetainedAudioWriter::finish()
{
    m_writer->finish();
    m_index->setAudioSize(m_sessionId, m_writer->plainBytesWritten());
}

void RetainedAudioWriter::sealWritten()
{
    m_writer->sealWritten();
    m_index->setAudioSize(m_sessionId, m_writer->plainBytesWritten());
}

qint64 RetainedAudioWriter::plainBytesWritten() const { return m_writer->plainBytesWritten(); }
qint64 RetainedAudioWriter::plainBytesWaiting() const { return m_writer->plainBytesWaiting(); }

// ---- SessionService ----

SessionService::SessionService(std::shared_ptr<SessionIndex> index, std::shared_ptr<const SessionKeyProviding> keyProvider,
                               std::shared_ptr<AudioFileManager> audioFileManager, SessionServiceLocations locations,
                               NotificationCenter *notificationCenter)
    : m_storage(std::make_shared<Storage>(std::move(index), std::move(keyProvider), std::move(audioFileManager),
                                          std::move(locations)))
    , m_notificationCenter(notificationCenter)
{
}

SessionService::~SessionService() = default;

std::shared_ptr<SessionIndex> SessionService::sessionIndex() const { return m_storage->index; }
QString SessionService::sessionsDirectory() const { return m_storage->sessionsDirectory; }

QCoro::Task<QString> SessionService::createSession(QDateTime startedAt)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, startedAt] { return storage->createSession(startedAt); });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::saveSession(LibrarySession session, QList<TranscriptEntry> entries)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, session, entries] { storage->saveSession(session, entries); });
    (co_await future).take();
}

QCoro::Task<std::optional<LibrarySession>> SessionService::loadSession(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { return storage->loadSession(sessionId); });
    co_return (co_await future).take();
}

QCoro::Task<QList<TranscriptEntry>> SessionService::loadTranscriptEntries(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { return storage->loadAttributedEntries(sessionId); });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::renameSession(QString sessionId, std::optional<QString> title)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, title] {
        SessionIdentifier::validate(sessionId);
        std::optional<QString> cleaned = title;
        if (cleaned) {
            *cleaned = cleaned->trimmed();
            if (cleaned->isEmpty())
                cleaned.reset();
        }
        storage->requireIndex().setTitle(sessionId, cleaned);
    });
    (co_await future).take();
}

QCoro::Task<QList<SpeakerAppearance>> SessionService::speakerAppearances(QUuid speakerId, std::function<void(double)> progress)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, speakerId, progress] { return storage->speakerAppearances(speakerId, progress); });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::setSessionComment(QString sessionId, std::optional<QString> comment)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, comment] {
        SessionIdentifier::validate(sessionId);
        storage->requireIndex().setComment(sessionId, comment);
    });
    (co_await future).take();
}

QCoro::Task<> SessionService::assignSessions(QSet<QString> sessionIds, std::optional<QString> folderId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionIds, folderId] {
        for (const QString &id : sessionIds)
            SessionIdentifier::validate(id);
        storage->requireIndex().assignSessions(sessionIds, folderId);
    });
    (co_await future).take();
}

QCoro::Task<QList<SessionDeletionResult>> SessionService::deleteSessions(QSet<QString> sessionIds)
{
    auto storage = m_storage;
    // The deletion finishes and is announced even when the service is gone by then (a window
    // closed, a library locked): nothing of `this` is read after the wait.
    const bool toDefaultCenter = m_notificationCenter == nullptr;
    const QPointer<NotificationCenter> notificationCenter = m_notificationCenter;
    auto future = detail::startBlocking([storage, sessionIds] { return storage->deleteSessions(sessionIds); });
    const QList<SessionDeletionResult> results = (co_await future).take();
    QStringList deleted;
    for (const auto &result : results) {
        // A session whose files could not be removed is still gone: its key is destroyed.
        const bool neverExisted = std::dynamic_pointer_cast<const InvalidSessionIdentifierError>(result.error)
                                  || std::dynamic_pointer_cast<const SessionNotFoundError>(result.error);
        if (!neverExisted)
            deleted.append(result.sessionId);
    }
    NotificationCenter *center = toDefaultCenter ? &NotificationCenter::defaultCenter() : notificationCenter.data();
    if (!deleted.isEmpty() && center) {
        center->post(NotificationNames::sessionsDeleted(), {}, {{QStringLiteral("sessionIds"), deleted}});
    }
    co_return results;
}

QCoro::Task<QList<LibraryFolder>> SessionService::listFolders()
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage] { return storage->requireIndex().folders(); });
    co_return (co_await future).take();
}

QCoro::Task<LibraryFolder> SessionService::createFolder(QString name, std::optional<QString> parentId, LibraryFolderDomain domain)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, name, parentId, domain] { return storage->requireIndex().createFolder(name, parentId, domain); });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::renameFolder(QString folderId, QString name)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, folderId, name] { storage->requireIndex().renameFolder(folderId, name); });
    (co_await future).take();
}

QCoro::Task<> SessionService::moveFolder(QString folderId, std::optional<QString> parentId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, folderId, parentId] { storage->requireIndex().moveFolder(folderId, parentId); });
    (co_await future).take();
}

QCoro::Task<> SessionService::deleteFolder(QString folderId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, folderId] { storage->requireIndex().deleteFolder(folderId); });
    (co_await future).take();
}

QCoro::Task<> SessionService::writeRetainedAudio(QString sessionId, QByteArray pcm)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, pcm] { storage->writeRetainedAudio(sessionId, pcm); });
    (co_await future).take();
}

QCoro::Task<RetainedAudio> SessionService::readRetainedAudio(QString sessionId, CancellationToken token)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, sessionId, token] { return storage->readRetainedAudio(sessionId, token); });
    co_return (co_await future).take();
}

QCoro::Task<bool> SessionService::hasRetainedAudio(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] {
        SessionIdentifier::validate(sessionId);
        return QFileInfo::exists(storage->file(sessionId, audioFileName()));
    });
    co_return (co_await future).take();
}

QCoro::Task<std::optional<AudioCompressSkipReason>> SessionService::compressRetainedAudio(QString sessionId,
                                                                                          AudioCompressConditions conditions)
{
    auto task = compressRetainedAudio(sessionId, conditions, AudioPayloadFormat::opusSpeech);
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<AudioCompressSkipReason>>
SessionService::compressRetainedAudio(QString sessionId, AudioCompressConditions conditions, AudioPayloadFormat format)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, conditions, format] {
        return storage->compressRetainedAudio(sessionId, conditions, format);
    });
    co_return (co_await future).take();
}

QCoro::Task<std::optional<AudioPayloadFormat>> SessionService::audioPayloadFormat(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { return storage->audioPayloadFormat(sessionId); });
    co_return (co_await future).take();
}

QCoro::Task<QList<SessionDeletionResult>> SessionService::deleteRetainedAudio(QSet<QString> sessionIds)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionIds] { return storage->deleteRetainedAudio(sessionIds); });
    co_return (co_await future).take();
}

QCoro::Task<bool> SessionService::persistDetectedSpeakerBundle(SessionSpeakerBundle bundle)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, bundle] { return storage->persistDetectedBundle(bundle); });
    co_return (co_await future).take();
}

QCoro::Task<std::optional<SessionSpeakerBundle>> SessionService::loadSpeakerBundle(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { return storage->loadAnalysis(sessionId); });
    co_return (co_await future).take();
}

QCoro::Task<SpeakerAnalysisRevision> SessionService::currentSpeakerAnalysisRevision(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { return storage->currentSpeakerAnalysisRevision(sessionId); });
    co_return (co_await future).take();
}

QCoro::Task<SessionSpeakerBundle> SessionService::speakerAnalysisPreview(SessionSpeakerBundle bundle,
                                                                         SpeakerAnalysisRevision replacing)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, bundle, replacing] {
        if (storage->currentSpeakerAnalysisRevision(bundle.sessionId) != replacing)
            throw SpeakerAnalysisChangedError();
        return bundle;
    });
    co_return (co_await future).take();
}

QCoro::Task<bool> SessionService::saveSpeakerAttributions(QString sessionId, QList<AttributedSpeaker> speakers)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, sessionId, speakers] { return storage->saveAttribution(sessionId, speakers, std::nullopt); });
    co_return (co_await future).take();
}

QCoro::Task<bool> SessionService::saveReanalyzedSpeakerAttributions(SessionSpeakerBundle bundle,
                                                                    SpeakerAnalysisRevision replacing,
                                                                    QList<AttributedSpeaker> speakers)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, bundle, replacing, speakers] {
        return storage->saveAttribution(bundle.sessionId, speakers, std::pair(bundle, replacing));
    });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::skipSpeakerAttribution(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { storage->skipAttribution(sessionId); });
    (co_await future).take();
}

QCoro::Task<bool> SessionService::autoPersistConfidentSpeakerMappings(SessionSpeakerBundle bundle)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, bundle] { return storage->fileConfidentMatches(bundle); });
    co_return (co_await future).take();
}

QCoro::Task<std::optional<QList<AttributedSpeaker>>> SessionService::loadSpeakerAttributions(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] {
        SessionIdentifier::validate(sessionId);
        const std::optional<SessionSpeakerRecord> record = storage->loadSpeakerRecord(sessionId, storage->dataKey(sessionId));
        return record ? record->attribution : std::nullopt;
    });
    co_return (co_await future).take();
}

QCoro::Task<SessionSpeakerPresentationSnapshot> SessionService::fetchSpeakerPresentationSnapshot(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] { return storage->fetchSpeakerPresentationSnapshot(sessionId); });
    co_return (co_await future).take();
}

// ---- Speaker corrections ----

QCoro::Task<> SessionService::reassignSegmentSpeakers(QString sessionId, QList<int> segmentIds, std::optional<QUuid> speakerId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, sessionId, segmentIds, speakerId] { storage->reassignSegmentSpeakers(sessionId, segmentIds, speakerId); });
    (co_await future).take();
}

QCoro::Task<> SessionService::assignSegmentSpeakers(QString sessionId, QHash<int, QUuid> speakerBySegment)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, sessionId, speakerBySegment] { storage->assignSegmentSpeakers(sessionId, speakerBySegment); });
    (co_await future).take();
}

QCoro::Task<> SessionService::bindLocalUser(QString sessionId, QUuid speakerId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, speakerId] { storage->bindLocalUser(sessionId, speakerId); });
    (co_await future).take();
}

QCoro::Task<> SessionService::markMicrophonePersonSegments(QString sessionId, QList<int> segmentIds)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, sessionId, segmentIds] { storage->markMicrophonePersonSegments(sessionId, segmentIds); });
    (co_await future).take();
}

QCoro::Task<> SessionService::mergeSpeakersIntoLocalUser(QString sessionId, QSet<QUuid> speakerIds, QUuid localUserId,
                                                         QList<int> segmentIds)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, speakerIds, localUserId, segmentIds] {
        storage->mergeSpeakersIntoLocalUser(sessionId, speakerIds, localUserId, segmentIds);
    });
    (co_await future).take();
}

QCoro::Task<SessionSpeakerPresentationSnapshot> SessionService::saveExclusionRanges(SessionExclusionRanges ranges,
                                                                                   QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, ranges, sessionId] { return storage->saveExclusionRanges(ranges, sessionId); });
    co_return (co_await future).take();
}

QCoro::Task<SessionSplitResult> SessionService::splitSession(QString sessionId, double splitTime)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId, splitTime] { return storage->splitSession(sessionId, splitTime); });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::unsplitSession(QString beforeSessionId, QString afterSessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking(
        [storage, beforeSessionId, afterSessionId] { storage->unsplitSession(beforeSessionId, afterSessionId); });
    (co_await future).take();
}

QCoro::Task<bool> SessionService::persistSpeakerConfirmation(SessionSpeakerBundle bundle)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, bundle] {
        SessionIdentifier::validate(bundle.sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(bundle.sessionId));
        // A saved attribution is the user's answer: a later analysis asks nothing again.
        const auto record = storage->loadSpeakerRecord(bundle.sessionId, storage->dataKey(bundle.sessionId));
        if (record && record->isAttributed())
            return false;
        storage->persistBundle(bundle, confirmationFileName(), QStringLiteral("confirmation"));
        storage->requireIndex().setPendingSpeakerConfirmation(bundle.sessionId, true);
        return true;
    });
    co_return (co_await future).take();
}

QCoro::Task<std::optional<SessionSpeakerBundle>> SessionService::loadSpeakerConfirmation(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] {
        return storage->loadBundle(sessionId, confirmationFileName(), QStringLiteral("confirmation"));
    });
    co_return (co_await future).take();
}

QCoro::Task<> SessionService::discardSpeakerConfirmation(QString sessionId)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, sessionId] {
        SessionIdentifier::validate(sessionId);
        const QMutexLocker lock(&SpeakerWriteLocks::forSession(sessionId));
        // The flag goes first: a confirmation whose file outlives it is never offered again.
        // A session deleted meanwhile has no flag left (it went with the session's record), so
        // for it there is nothing pending: a discard after a delete is done, not failed.
        try {
            storage->requireIndex().setPendingSpeakerConfirmation(sessionId, false);
        } catch (const SessionNotFoundError &) {
        }
        QFile::remove(storage->file(sessionId, confirmationFileName()));
    });
    (co_await future).take();
}

QCoro::Task<QStringList> SessionService::sessionIdsWithPendingSpeakerConfirmation()
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage] { return storage->requireIndex().sessionIdsWithPendingSpeakerConfirmation(); });
    co_return (co_await future).take();
}

namespace {

QThreadPool *boundedQueryPool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool; // lives as long as the process: a query may outlast its caller
        made->setMaxThreadCount(2 * SessionSearchBounds::maximumReaders);
        return made;
    }();
    return pool;
}

} // namespace

QCoro::Task<LibrarySessionPage> SessionService::sessionPage(SessionQuery query, std::optional<quint64> searchRevision)
{
    Q_UNUSED(searchRevision); // every page is read fresh; the page reports the revision it saw
    auto storage = m_storage;
    if (!storage->index)
        throw SessionQueriesUnavailableError();
    // A bounded query (an agent's) waits on threads of its own: were it on the shared pool, a few
    // of them could hold every thread of a small machine and the window's searches would queue
    // behind them. Twice the readers, so that a query beyond them is refused at once.
    QThreadPool *pool = query.bounded ? boundedQueryPool() : QThreadPool::globalInstance();
    auto future = detail::startBlocking([storage, query] { return storage->index->sessionPage(query); }, pool);
    co_return (co_await future).take();
}

QCoro::Task<LibrarySessionListing> SessionService::allSessions()
{
    auto storage = m_storage;
    if (!storage->index)
        throw SessionQueriesUnavailableError();
    auto future = detail::startBlocking([storage] {
        LibrarySessionListing listing;
        // Page by page, so that a write waits for one page, not for the whole library.
        while (const std::optional<SessionQuery> query = listing.nextQuery())
            listing.append(storage->index->sessionPage(*query));
        listing.finish();
        return listing;
    });
    co_return (co_await future).take();
}

QCoro::Task<QSet<QString>> SessionService::matchingSessionIds(QString text)
{
    auto storage = m_storage;
    if (!storage->index)
        throw SessionQueriesUnavailableError();
    auto future = detail::startBlocking([storage, text] { return storage->index->matchingSessionIds(text); });
    co_return (co_await future).take();
}

std::unique_ptr<RetainedAudioWriter> SessionService::openRetainedAudioWriter(const QString &sessionId)
{
    SessionIdentifier::validate(sessionId);
    const QByteArray key = m_storage->dataKey(sessionId);
    TranscriptDirectories::ensureDirectory(m_storage->folder(sessionId));
    auto writer = std::make_unique<EncryptedStreamWriter>(m_storage->file(sessionId, audioFileName()), key,
                                                          EnvelopeCrypto::associatedData(QStringLiteral("audio"), sessionId));
    return std::unique_ptr<RetainedAudioWriter>(new RetainedAudioWriter(m_storage->index, sessionId, std::move(writer)));
}

} // namespace orvella::core

// ---- Folder repair ----------------------------------------------------------------------------

namespace orvella::core {

QCoro::Task<QSet<LibraryFolderDomain>> SessionService::foldersNeedingRepair()
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage] { return core::foldersNeedingRepair(storage->requireIndex().folderRepairRows()); });
    co_return (co_await future).take();
}

QCoro::Task<FolderRepairPreview> SessionService::previewFolderRepair(LibraryFolderDomain domain)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, domain] {
        const SessionIndex &index = storage->requireIndex();
        return folderRepairPreview(domain, index.folderRepairRows(), index.filedFolderIds(domain));
    });
    co_return (co_await future).take();
}

QCoro::Task<QSet<LibraryFolderDomain>> SessionService::repairFolders(FolderRepairPreview preview)
{
    auto storage = m_storage;
    auto future = detail::startBlocking([storage, preview] {
        SessionIndex &index = storage->requireIndex();
        const QList<FolderRepairRow> rows = index.folderRepairRows();
        // What was reviewed is what is repaired.
        if (folderRepairPreview(preview.domain, rows, index.filedFolderIds(preview.domain)) != preview)
            throw FolderRepairStaleError();

        // The originals first, sealed with a key of their own derived from the library's.
        const QByteArray key = BiometricSecurityManager::deriveKey(storage->requireKeys().libraryMasterKey(),
                                                                   QByteArrayLiteral("folder-repair-archive"));
        const QString domainName = preview.domain == LibraryFolderDomain::sessions ? QStringLiteral("sessions")
                                                                                   : QStringLiteral("speakers");
        const QByteArray sealed = encryptStream(index.folderRepairArchive(preview.domain), key,
                                                QByteArrayLiteral("orvella-folder-repair:") + domainName.toUtf8());
        QDir directory(QDir(index.dataDirectory()).filePath(repairArchiveDirectoryName()));
        if (!directory.mkpath(QStringLiteral(".")))
            throw SessionServiceError(QStringLiteral("The repair archive folder could not be made."));
        QString path;
        for (int attempt = 0; path.isEmpty() || QFileInfo::exists(path); ++attempt) {
            path = directory.filePath(QStringLiteral("folders-%1-%2%3.enc")
                                          .arg(domainName, QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                               attempt ? QStringLiteral("-%1").arg(attempt) : QString()));
        }
        EnvelopeCrypto::writeFileAtomically(path, sealed);

        index.applyFolderRepair(folderRepairPlan(preview.domain, rows));
        return core::foldersNeedingRepair(index.folderRepairRows());
    });
    co_return (co_await future).take();
}

} // namespace orvella::core
