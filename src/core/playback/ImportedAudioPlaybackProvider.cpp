#include "core/playback/ImportedAudioPlaybackProvider.h"

#include "core/compression/AudioPayloadDecoder.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "core/library/SessionService.h"
#include "core/library/TranscriptDirectories.h"

#include <QCoroFuture>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace orvella::core {

namespace {

using Kind = AudioPlaybackError::Kind;

// Associated data of the two stream kinds in `audio.enc`: the raw float stream a recording or
// an import writes, and the headered payload compression writes.
QByteArray rawAudioData(const QString &sessionId) { return EnvelopeCrypto::associatedData(QStringLiteral("audio"), sessionId); }
QByteArray payloadAudioData(const QString &sessionId)
{
    return EnvelopeCrypto::associatedData(QStringLiteral("audio-payload"), sessionId);
}

// The stream's first chunk, enough to tell its kind and read a payload header.
constexpr qint64 kHeadBytes = 4 + 1 + 24 + 4 + EnvelopeCrypto::streamChunkBytes + 64;
constexpr qint64 kReadBlock = 1 << 20;

std::optional<QByteArray> openPrefix(const QByteArray &head, const QByteArray &key, const QByteArray &associatedData)
{
    try {
        return decryptStream(head, key, associatedData).data;
    } catch (const EncryptedContentCorruptedError &) {
        return std::nullopt;
    } catch (const EncryptedContentTruncatedError &) {
        return std::nullopt;
    }
}

} // namespace

ImportedAudioPlaybackProvider::ImportedAudioPlaybackProvider(std::shared_ptr<const SessionKeyProviding> keyProvider,
                                                             std::shared_ptr<SessionIndex> sessionIndex,
                                                             std::optional<QString> sessionsDirectory)
    : m_keyProvider(std::move(keyProvider))
    , m_sessionsDirectory(std::move(sessionsDirectory))
    , m_sessionIndex(std::move(sessionIndex))
{
}

void ImportedAudioPlaybackProvider::updateSessionIndex(std::shared_ptr<SessionIndex> sessionIndex)
{
    QMutexLocker locker(&m_mutex);
    m_sessionIndex = std::move(sessionIndex);
}

std::optional<QString> ImportedAudioPlaybackProvider::audioFile(const QString &sessionId) const
{
    if (!SessionIdentifier::isValid(sessionId))
        return std::nullopt;
    QString folder;
    {
        QMutexLocker locker(&m_mutex);
        if (m_sessionsDirectory)
            folder = *m_sessionsDirectory;
        else if (m_sessionIndex)
            folder = m_sessionIndex->sessionsDirectory();
    }
    if (folder.isEmpty())
        return std::nullopt;
    return QDir(TranscriptDirectories::sessionFolder(folder, sessionId)).filePath(SessionService::audioFileName());
}

QByteArray ImportedAudioPlaybackProvider::dataKey(const QString &sessionId) const
{
    std::shared_ptr<SessionIndex> index;
    {
        QMutexLocker locker(&m_mutex);
        index = m_sessionIndex;
    }
    if (!index || !m_keyProvider)
        throw AudioPlaybackError(Kind::libraryUnavailable, QStringLiteral("The library is not open yet."));
    const std::optional<QByteArray> wrapped = index->wrappedKey(sessionId);
    if (!wrapped)
        throw AudioPlaybackError(Kind::audioUnavailable, QStringLiteral("The session does not exist."));
    QByteArray master;
    try {
        master = m_keyProvider->libraryMasterKey();
    } catch (const OrvellaError &error) {
        throw AudioPlaybackError(Kind::libraryUnavailable, QStringLiteral("The library key is not available."),
                                 std::make_shared<OrvellaError>(error));
    }
    try {
        return EnvelopeCrypto::unwrapDataKey(*wrapped, master, sessionId);
    } catch (const OrvellaError &error) {
        throw AudioPlaybackError(Kind::decryptionFailed, QStringLiteral("The session's key could not be opened."),
                                 std::make_shared<OrvellaError>(error));
    }
}

std::optional<QString> ImportedAudioPlaybackProvider::audioRevision(const QString &sessionId) const
{
    const auto path = audioFile(sessionId);
    if (!path)
        return std::nullopt;
    const QFileInfo file(*path);
    if (!file.exists() || file.size() == 0)
        return std::nullopt;
    // Every writer replaces or extends the file, so its size and change time name its content.
    return QStringLiteral("%1-%2-%3")
        .arg(file.size())
        .arg(file.lastModified().toMSecsSinceEpoch())
        .arg(file.metadataChangeTime().toMSecsSinceEpoch());
}

bool ImportedAudioPlaybackProvider::hasAudio(const QString &sessionId) const
{
    const auto path = audioFile(sessionId);
    return path && QFileInfo(*path).size() > 0;
}

std::optional<AudioPayloadFormat> ImportedAudioPlaybackProvider::payloadFormat(const QString &sessionId) const
{
    const auto path = audioFile(sessionId);
    if (!path || !QFileInfo::exists(*path))
        return std::nullopt;
    try {
        const QByteArray key = dataKey(sessionId);
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray head = file.read(kHeadBytes);
        if (openPrefix(head, key, rawAudioData(sessionId)))
            return AudioPayloadFormat::pcmFloat32;
        if (const auto plain = openPrefix(head, key, payloadAudioData(sessionId)))
            return headerFormat(*plain);
    } catch (const AudioPlaybackError &) {
    }
    return std::nullopt;
}

QByteArray ImportedAudioPlaybackProvider::retrieveAudio(const QString &sessionId, const ProgressHandler &progress,
                                                        const CancellationToken &token) const
{
    auto report = [&](double value) {
        if (progress)
            progress(value);
    };
    report(0);
    const auto path = audioFile(sessionId);
    if (!path || !QFileInfo::exists(*path))
        throw AudioPlaybackError(Kind::audioUnavailable, QStringLiteral("The session keeps no audio."));
    const QByteArray key = dataKey(sessionId);

    // The file stays open while it is read, so a compression replacing it meanwhile cannot mix
    // versions. Raw audio is decrypted chunk by chunk as it is read: only the samples are ever
    // held whole, never the encrypted file besides them.
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be read."));
    const qint64 size = file.size();
    const QByteArray head = file.read(kHeadBytes);
    try {
        if (openPrefix(head, key, rawAudioData(sessionId))) {
            if (!file.seek(0))
                throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be read."));
            EncryptedStreamContents contents = decryptStream(file, key, rawAudioData(sessionId), token, [&](qint64 consumed) {
                report(size > 0 ? double(consumed) / double(size) : 1.0);
            });
            QByteArray pcm = std::move(contents.data);
            pcm.truncate(pcm.size() - pcm.size() % qsizetype(sizeof(float)));
            report(1);
            return pcm;
        }
        if (openPrefix(head, key, payloadAudioData(sessionId))) {
            // A compressed payload is small: read it whole, then decode it.
            if (!file.seek(0))
                throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be read."));
            QByteArray stored;
            stored.reserve(qsizetype(size));
            while (!file.atEnd()) {
                token.checkCancellation();
                const QByteArray block = file.read(kReadBlock);
                if (block.isEmpty())
                    break;
                stored.append(block);
                report(size > 0 ? 0.4 * double(stored.size()) / double(size) : 0.4);
            }
            const EncryptedStreamContents contents = decryptStream(stored, key, payloadAudioData(sessionId), token);
            if (contents.truncated)
                throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio is incomplete."));
            report(0.7);
            QByteArray pcm = decodeAudioPayload(contents.data, token);
            report(1);
            return pcm;
        }
    } catch (const EncryptedContentCorruptedError &error) {
        throw AudioPlaybackError(Kind::decryptionFailed, QStringLiteral("The stored audio could not be decrypted."),
                                 std::make_shared<OrvellaError>(error));
    } catch (const LibraryFileError &error) {
        throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be read."),
                                 std::make_shared<OrvellaError>(error));
    } catch (const AudioPlaybackError &) {
        throw;
    } catch (const AudioPayloadError &error) {
        throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be decoded."),
                                 std::make_shared<OrvellaError>(error));
    }
    throw AudioPlaybackError(Kind::decryptionFailed, QStringLiteral("The stored audio could not be decrypted."));
}

void ImportedAudioPlaybackProvider::readAudioBlocks(const QString &sessionId, const BlockHandler &consume,
                                                    const ProgressHandler &progress, const CancellationToken &token) const
{
    const auto path = audioFile(sessionId);
    if (!path || !QFileInfo::exists(*path))
        throw AudioPlaybackError(Kind::audioUnavailable, QStringLiteral("The session keeps no audio."));
    const QByteArray key = dataKey(sessionId);
    bool raw = false;
    bool payload = false;
    qint64 size = 0;
    {
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be read."));
        size = file.size();
        const QByteArray head = file.read(kHeadBytes);
        raw = openPrefix(head, key, rawAudioData(sessionId)).has_value();
        payload = !raw && openPrefix(head, key, payloadAudioData(sessionId)).has_value();
    }
    if (!raw && !payload) {
        AudioPlaybackProviding::readAudioBlocks(sessionId, consume, progress, token);
        return;
    }
    qint64 consumed = 0;
    bool handedOn = false;
    const auto report = [&](qsizetype bytes) {
        consumed += bytes;
        if (progress)
            progress(size > 0 ? std::min(1.0, double(consumed) / double(size)) : 1.0);
    };
    // Chunks need not end on a whole sample: the bytes of a split one wait for the next chunk.
    std::vector<float> block;
    char partial[sizeof(float)];
    size_t partialBytes = 0;
    const auto readRaw = [&](const char *data, qsizetype bytes) {
        block.clear();
        qsizetype at = 0;
        if (partialBytes > 0) {
            const size_t missing = std::min(sizeof(float) - partialBytes, size_t(bytes));
            std::memcpy(partial + partialBytes, data, missing);
            partialBytes += missing;
            at = qsizetype(missing);
            if (partialBytes == sizeof(float)) {
                float sample = 0;
                std::memcpy(&sample, partial, sizeof(float));
                block.push_back(sample);
                partialBytes = 0;
            }
        }
        const size_t whole = size_t(bytes - at) / sizeof(float);
        const size_t before = block.size();
        block.resize(before + whole);
        std::memcpy(block.data() + before, data + at, whole * sizeof(float));
        at += qsizetype(whole * sizeof(float));
        partialBytes = size_t(bytes - at);
        std::memcpy(partial, data + at, partialBytes);
        if (!block.empty()) {
            handedOn = true;
            consume(block);
        }
        report(bytes);
    };
    // A compressed payload is decoded as it is decrypted: neither the payload nor its samples
    // are ever held whole.
    AudioPayloadDecoder decoder(
        [&](std::span<const float> samples) {
            handedOn = true;
            consume(samples);
        },
        token);
    const auto readPayload = [&](const char *data, qsizetype bytes) {
        decoder.append(data, bytes);
        report(bytes);
    };
    try {
        if (raw) {
            readEncryptedStreamFileChunks(*path, key, rawAudioData(sessionId), readRaw, token);
        } else {
            if (!readEncryptedStreamFileChunks(*path, key, payloadAudioData(sessionId), readPayload, token))
                throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio is incomplete."));
            decoder.finish();
        }
    } catch (const EncryptedContentCorruptedError &error) {
        if (!handedOn) {
            // The file was replaced (compressed) between the look at its head and the read.
            AudioPlaybackProviding::readAudioBlocks(sessionId, consume, progress, token);
            return;
        }
        throw AudioPlaybackError(Kind::decryptionFailed, QStringLiteral("The stored audio could not be decrypted."),
                                 std::make_shared<OrvellaError>(error));
    } catch (const LibraryFileError &error) {
        throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be read."),
                                 std::make_shared<OrvellaError>(error));
    } catch (const AudioPayloadError &error) {
        throw AudioPlaybackError(Kind::readFailed, QStringLiteral("The stored audio could not be decoded."),
                                 std::make_shared<OrvellaError>(error));
    }
    if (progress)
        progress(1);
}

namespace {

struct RetrievalOutcome
{
    QByteArray data;
    std::exception_ptr error;
};

// A result on its way to the main thread. Qt discards a queued call that never ran (the
// application ended first) while it holds the main thread's event queue, and ending an awaited
// promise there posts to that same queue: the program would hang at exit. So a result that was
// never delivered keeps its promise unfinished for the rest of the process; nothing can await it
// any more.
struct QueuedResult
{
    QueuedResult(std::shared_ptr<QPromise<RetrievalOutcome>> p, RetrievalOutcome o)
        : promise(std::move(p))
        , outcome(std::move(o))
    {
    }
    // Built in place and never moved or copied: a copy's destructor would park a promise that
    // the other copy delivers, and the parked promise keeps the whole audio for good.
    QueuedResult(const QueuedResult &) = delete;
    QueuedResult &operator=(const QueuedResult &) = delete;

    std::shared_ptr<QPromise<RetrievalOutcome>> promise;
    RetrievalOutcome outcome;

    void deliver()
    {
        const auto delivered = std::exchange(promise, nullptr);
        delivered->addResult(outcome);
        delivered->finish();
    }

    ~QueuedResult()
    {
        if (!promise)
            return;
        static QMutex mutex;
        static auto *undelivered = new std::vector<std::shared_ptr<QPromise<RetrievalOutcome>>>();
        const QMutexLocker locker(&mutex);
        undelivered->push_back(std::move(promise));
    }
};

QFuture<RetrievalOutcome> startRetrieval(std::shared_ptr<const AudioPlaybackProviding> provider, QString sessionId,
                                         QPointer<QObject> context, std::function<void(double)> progress,
                                         CancellationToken token)
{
    auto promise = std::make_shared<QPromise<RetrievalOutcome>>();
    promise->start();
    QFuture<RetrievalOutcome> result = promise->future();
    // The job's own future is not needed: its outcome comes through the promise. The shared pool
    // is waited for when the application object goes, so the job does not outlive the program.
    std::ignore = QtConcurrent::run([provider, sessionId, context, progress, token, promise] {
        RetrievalOutcome outcome;
        try {
            // Reports are posted to the main thread at most every half per cent: a long
            // recording has thousands of chunks, and the main thread has better things to do.
            double posted = -1;
            auto relay = [&](double value) {
                if (!progress || (value < 1.0 && value - posted < 0.005))
                    return;
                posted = value;
                // The context is only looked at on the main thread.
                QMetaObject::invokeMethod(
                    qApp, [context, progress, value] {
                        if (context)
                            progress(value);
                    },
                    Qt::QueuedConnection);
            };
            outcome.data = provider->retrieveAudio(sessionId, relay, token);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        // The result is handed over through the same queue as the reports, behind them: the
        // caller has seen every report before it sees the result, even when the reading was
        // over before the caller began to wait for it.
        const auto queued = std::make_shared<QueuedResult>(promise, std::move(outcome));
        const auto finish = [queued] { queued->deliver(); };
        if (!qApp || !QMetaObject::invokeMethod(qApp, finish, Qt::QueuedConnection))
            finish();
    });
    return result;
}

} // namespace

QCoro::Task<QByteArray> ImportedAudioPlaybackProvider::retrieveInBackground(
    std::shared_ptr<const AudioPlaybackProviding> provider, QString sessionId, QPointer<QObject> context,
    std::function<void(double)> progress, CancellationToken token)
{
    auto future = startRetrieval(std::move(provider), std::move(sessionId), std::move(context), std::move(progress),
                                 std::move(token));
    RetrievalOutcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    QByteArray data = outcome.data;
    co_return data;
}

} // namespace orvella::core
