#pragma once

#include "platform/TaskHandle.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace orvella::core {

// Envelope encryption of the library: every session has its own random 32-byte data key,
// wrapped by the master key; content is sealed with the data key.
//
// Formats (all integers big-endian):
//   wrapped key  "ORVK" | version 1 | nonce[24] | XChaCha20-Poly1305(data key)[48]
//   sealed blob  "ORVE" | version 1 | length u64 | nonce[24] | XChaCha20-Poly1305(plain)[length]
//   stream file  "ORVS" | version 1 | secretstream header[24] | { length u32 | chunk[length] }*
// The associated data binds each blob to its purpose and session, so a file moved to another
// session or used for another purpose fails to open.
class EnvelopeCrypto
{
public:
    static constexpr int keyBytes = 32;
    static constexpr int streamChunkBytes = 64 * 1024; // plaintext per stream chunk

    static QByteArray generateDataKey();

    static QByteArray wrapDataKey(const QByteArray &dataKey, const QByteArray &masterKey, const QString &sessionId);
    // Throws EncryptedContentTruncatedError / EncryptedContentCorruptedError (a wrong master
    // key looks like corruption: authentication fails).
    static QByteArray unwrapDataKey(const QByteArray &wrapped, const QByteArray &masterKey, const QString &sessionId);

    static QByteArray seal(const QByteArray &plain, const QByteArray &key, const QByteArray &associatedData);
    static QByteArray open(const QByteArray &sealed, const QByteArray &key, const QByteArray &associatedData);

    // Atomic write (temporary file, then rename) with mode 0600. Throws LibraryFileError.
    static void writeFileAtomically(const QString &path, const QByteArray &bytes);
    static void writeSealedFile(const QString &path, const QByteArray &plain, const QByteArray &key,
                                const QByteArray &associatedData);
    static QByteArray readSealedFile(const QString &path, const QByteArray &key, const QByteArray &associatedData);

    // Associated data for a session's file of the given purpose ("transcript", "audio", ...).
    static QByteArray associatedData(const QString &purpose, const QString &sessionId);
};

// Writes an encrypted stream chunk by chunk. Each complete chunk reaches the file when it is
// written, so a crash loses at most the chunk being filled. `finish()` writes the final tag;
// a stream without it reads back as truncated.
//
// A chunk that cannot be written (a full disk) is cut off again, so the file always ends at its
// last whole chunk, and kept: every later write tries it first, so the stream goes on where it
// stopped once the write succeeds. Throws LibraryFileError with the system's reason.
class EncryptedStreamWriter
{
public:
    // Creates (or replaces) the file at `path` with mode 0600. Throws LibraryFileError.
    EncryptedStreamWriter(const QString &path, const QByteArray &key, const QByteArray &associatedData);
    ~EncryptedStreamWriter();
    EncryptedStreamWriter(const EncryptedStreamWriter &) = delete;
    EncryptedStreamWriter &operator=(const EncryptedStreamWriter &) = delete;

    void append(const QByteArray &plain);
    // Writes what is buffered as a chunk of its own and flushes the file.
    void flush();
    // Writes what is waiting and the final tag; after a failure, a later call tries again.
    void finish();
    // Gives up what is not on disk yet and ends the stream after its last whole chunk.
    // Throws when not even the final tag can be written: the file then still ends at that
    // chunk and reads back as truncated.
    void sealWritten();
    bool isFinished() const { return m_finished; }
    // Plain bytes in the file's whole chunks.
    qint64 plainBytesWritten() const { return m_plainBytes; }
    // Plain bytes of chunks that could not be written yet.
    qint64 plainBytesWaiting() const { return m_waitingBytes; }

private:
    struct Chunk
    {
        QByteArray plain;
        unsigned char tag = 0;
    };
    void writeChunk(const char *data, qsizetype size, unsigned char tag);
    void writeWaiting();
    void closeFile();

    struct State;
    std::unique_ptr<State> m_state;
    QString m_path;
    int m_fd = -1;
    qint64 m_fileEnd = 0; // where the last whole chunk ends
    QByteArray m_associatedData;
    QByteArray m_buffer;
    std::vector<Chunk> m_waiting;
    qint64 m_waitingBytes = 0;
    qint64 m_plainBytes = 0;
    bool m_partialTagExposed = false;
    bool m_finishing = false;
    bool m_finished = false;
};

struct EncryptedStreamContents
{
    QByteArray data;
    bool truncated = false; // the final tag is missing; `data` holds every complete chunk
};

// Whole-buffer form of the stream format, for callers that hold all data at once.
QByteArray encryptStream(const QByteArray &plain, const QByteArray &key, const QByteArray &associatedData);
// Reads a stream file (or buffer). Missing trailing bytes or a missing final tag give
// `truncated`; an altered chunk, unknown header or bytes after the final tag throw
// EncryptedContentCorruptedError. Checks `token` between chunks.
EncryptedStreamContents decryptStream(const QByteArray &stream, const QByteArray &key, const QByteArray &associatedData,
                                      const CancellationToken &token = CancellationToken::none());
// The same, read chunk by chunk from a device (a file stays open while it is read, so a writer
// replacing it meanwhile does not mix versions): only the plain text is held whole.
// `progress` gets the bytes consumed after each chunk.
EncryptedStreamContents decryptStream(QIODevice &source, const QByteArray &key, const QByteArray &associatedData,
                                      const CancellationToken &token = CancellationToken::none(),
                                      const std::function<void(qint64)> &progress = {});
EncryptedStreamContents readEncryptedStreamFile(const QString &path, const QByteArray &key,
                                                const QByteArray &associatedData,
                                                const CancellationToken &token = CancellationToken::none());
// Reads a stream file chunk by chunk and keeps its plain bytes from `firstPlainByte` on, so
// that the end of hours of audio is read without holding the rest. Every chunk is still
// authenticated. Throws as above, and LibraryFileError when the file cannot be read.
EncryptedStreamContents readEncryptedStreamFileFrom(const QString &path, qint64 firstPlainByte, const QByteArray &key,
                                                    const QByteArray &associatedData,
                                                    const CancellationToken &token = CancellationToken::none());
// Reads a stream file chunk by chunk and hands each chunk's plain bytes to `consume`; only one
// chunk is held at a time. Answers whether the stream was complete (false: truncated). Throws
// as above.
bool readEncryptedStreamFileChunks(const QString &path, const QByteArray &key, const QByteArray &associatedData,
                                   const std::function<void(const char *data, qsizetype size)> &consume,
                                   const CancellationToken &token = CancellationToken::none());

} // namespace orvella::core
