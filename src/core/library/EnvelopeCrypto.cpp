/*
 * Encrypts keys, files and audio with libsodium in three binary forms, each marked by its own
 * magic and a version byte. Keys and whole files are sealed in one piece; audio is a chain of
 * length-prefixed chunks, so a file cut off during writing can be read up to its last whole chunk.
 * Associated data must be the same for sealing and opening. The stream writer queues chunks and
 * advances its cipher state only after a chunk is completely written, which lets a failed write be
 * repeated. The stream readers share one pull loop and differ in where bytes come from and go.
 */
#include "core/library/EnvelopeCrypto.h"

#include "core/library/LibraryErrors.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace orvella::core {

namespace {

// The magics differ so that one kind of data is refused where another is expected. Only the first
// four characters are used, not the terminating zero.
constexpr char wrappedKeyMagic[] = "ORVK";
constexpr char sealedMagic[] = "ORVE";
constexpr char streamMagic[] = "ORVS";
constexpr unsigned char formatVersion = 1;
constexpr int magicBytes = 4;
constexpr int headerBytes = magicBytes + 1;
constexpr int nonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int macBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int streamHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr int streamOverhead = crypto_secretstream_xchacha20poly1305_ABYTES;
// Largest chunk a reader accepts: anything bigger is a damaged length field, not audio.
constexpr quint32 maximumChunkBytes = 4 * 1024 * 1024;

void ensureSodium()
{
    // Initialised once, even when several threads arrive together. sodium_init answers 1 when it
    // had already run, so only a negative value is a failure; that result is kept and each later
    // call throws too.
    static const int ready = sodium_init();
    if (ready < 0)
        throw OrvellaError(QStringLiteral("The encryption library could not be initialised."));
}

// libsodium takes keys as bare pointers without a length, so a shorter array would be read past
// its end. Each entry point that takes a key checks it first.
void requireKey(const QByteArray &key)
{
    if (key.size() != EnvelopeCrypto::keyBytes)
        throw OrvellaError(QStringLiteral("An encryption key has the wrong length."));
}

QByteArray header(const char *magic)
{
    QByteArray bytes(magic, magicBytes);
    bytes.append(char(formatVersion));
    return bytes;
}

// The const overload reads the shared buffer. The other goes through data(), which detaches it, so
// writing does not change other copies of the array.
const unsigned char *u8(const QByteArray &bytes) { return reinterpret_cast<const unsigned char *>(bytes.constData()); }
unsigned char *u8(QByteArray &bytes) { return reinterpret_cast<unsigned char *>(bytes.data()); }

// Tells data that stops early from data of another kind, since callers receive different
// exceptions for the two.
void checkHeader(const QByteArray &bytes, const char *magic, const QString &what)
{
    if (bytes.size() < headerBytes) {
        // Input too short for a header counts as cut off if what is there fits the magic: "OR" or
        // nothing at all is truncated, while "PK" is an unknown format.
        if (QByteArray(magic, magicBytes).startsWith(bytes.left(magicBytes)))
            throw EncryptedContentTruncatedError(QStringLiteral("The %1 ends before its header.").arg(what));
        throw EncryptedContentCorruptedError(QStringLiteral("The %1 has an unknown format.").arg(what));
    }
    if (std::memcmp(bytes.constData(), magic, magicBytes) != 0)
        throw EncryptedContentCorruptedError(QStringLiteral("The %1 has an unknown format.").arg(what));
    if (quint8(bytes.at(magicBytes)) != formatVersion)
        throw EncryptedContentCorruptedError(QStringLiteral("The %1 was written in an unsupported format version.").arg(what));
}

// Answers the ciphertext with its 16-byte tag at the end and hands the nonce back separately,
// because the caller must store it for decryption.
QByteArray aeadEncrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &ad, QByteArray &nonceOut)
{
    nonceOut.resize(nonceBytes);
    // A nonce must not repeat under one key. At 24 bytes it is long enough to be drawn at random,
    // so no counter has to be stored.
    randombytes_buf(nonceOut.data(), nonceBytes);
    QByteArray cipher(plain.size() + macBytes, Qt::Uninitialized);
    unsigned long long cipherLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(u8(cipher), &cipherLength, u8(plain), plain.size(), u8(ad), ad.size(),
                                               nullptr, u8(nonceOut), u8(key));
    cipher.resize(qsizetype(cipherLength));
    return cipher;
}

QByteArray aeadDecrypt(const char *cipher, qsizetype cipherSize, const QByteArray &key, const QByteArray &ad,
                       const char *nonce, const QString &what)
{
    // Without this check the subtraction below could give a negative size.
    if (cipherSize < macBytes)
        throw EncryptedContentTruncatedError(QStringLiteral("The %1 is incomplete.").arg(what));
    QByteArray plain(cipherSize - macBytes, Qt::Uninitialized);
    unsigned long long plainLength = 0;
    // The tag covers ciphertext, nonce and associated data together, so a failure cannot tell
    // damage from a wrong key or a different context.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(u8(plain), &plainLength, nullptr,
                                                   reinterpret_cast<const unsigned char *>(cipher), cipherSize, u8(ad),
                                                   ad.size(), reinterpret_cast<const unsigned char *>(nonce), u8(key))
        != 0)
        throw EncryptedContentCorruptedError(QStringLiteral("The %1 is damaged or was encrypted with another key.").arg(what));
    plain.resize(qsizetype(plainLength));
    return plain;
}

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryFileError(QStringLiteral("The file %1 could not be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    return file.readAll();
}

} // namespace

QByteArray EnvelopeCrypto::generateDataKey()
{
    ensureSodium();
    QByteArray key(keyBytes, Qt::Uninitialized);
    // Fills as many bytes as the cipher's key has, so keyBytes must stay equal to that size.
    crypto_aead_xchacha20poly1305_ietf_keygen(u8(key));
    return key;
}

QByteArray EnvelopeCrypto::associatedData(const QString &purpose, const QString &sessionId)
{
    // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
    // give the same bytes. This holds as long as the purpose contains no zero byte itself.
    return purpose.toUtf8() + '\0' + sessionId.toUtf8();
}

// Encrypts one key under another. The layout is header, nonce, then the encrypted key with its
// tag. The session id is authenticated but not stored, so a wrapped key moved to another session's
// record does not open there.
QByteArray EnvelopeCrypto::wrapDataKey(const QByteArray &dataKey, const QByteArray &masterKey, const QString &sessionId)
{
    ensureSodium();
    requireKey(dataKey);
    requireKey(masterKey);
    const QByteArray head = header(wrappedKeyMagic);
    const QByteArray ad = head + sessionId.toUtf8();
    QByteArray nonce;
    const QByteArray cipher = aeadEncrypt(dataKey, masterKey, ad, nonce);
    return head + nonce + cipher;
}

QByteArray EnvelopeCrypto::unwrapDataKey(const QByteArray &wrapped, const QByteArray &masterKey, const QString &sessionId)
{
    ensureSodium();
    requireKey(masterKey);
    const QString what = QStringLiteral("session key");
    checkHeader(wrapped, wrappedKeyMagic, what);
    // A wrapped key has one possible size, so anything shorter was cut off and anything longer is
    // not this format.
    const qsizetype expected = headerBytes + nonceBytes + keyBytes + macBytes;
    if (wrapped.size() < expected)
        throw EncryptedContentTruncatedError(QStringLiteral("The session key is incomplete."));
    if (wrapped.size() > expected)
        throw EncryptedContentCorruptedError(QStringLiteral("The session key has an unknown format."));
    // Rebuilt from the stored header exactly as wrapDataKey formed it; a different order of the
    // parts would make each key fail to open.
    const QByteArray ad = wrapped.left(headerBytes) + sessionId.toUtf8();
    QByteArray key = aeadDecrypt(wrapped.constData() + headerBytes + nonceBytes, keyBytes + macBytes, masterKey, ad,
                                 wrapped.constData() + headerBytes, what);
    return key;
}

// The layout is header, 8-byte length, nonce, ciphertext with tag. The length lets open() tell a
// file that was cut short from one that was altered.
QByteArray EnvelopeCrypto::seal(const QByteArray &plain, const QByteArray &key, const QByteArray &associatedData)
{
    ensureSodium();
    requireKey(key);
    QByteArray head = header(sealedMagic);
    QByteArray length(8, Qt::Uninitialized);
    // The length counts the tag: 100 plain bytes store 116, and empty content stores 16.
    qToBigEndian<quint64>(quint64(plain.size() + macBytes), length.data());
    head += length;
    QByteArray nonce;
    // Header and length are authenticated with the caller's data, so they must be complete before
    // this call.
    const QByteArray cipher = aeadEncrypt(plain, key, head + associatedData, nonce);
    return head + nonce + cipher;
}

QByteArray EnvelopeCrypto::open(const QByteArray &sealed, const QByteArray &key, const QByteArray &associatedData)
{
    ensureSodium();
    requireKey(key);
    const QString what = QStringLiteral("encrypted file");
    checkHeader(sealed, sealedMagic, what);
    // With 5 header bytes, 8 for the length and 24 for the nonce, the ciphertext starts at byte
    // 37.
    const qsizetype fixed = headerBytes + 8 + nonceBytes;
    if (sealed.size() < fixed)
        throw EncryptedContentTruncatedError(QStringLiteral("The encrypted file ends before its header."));
    // This number is not authenticated yet, so it is compared as an unsigned value with the bytes
    // really present. Only an exact match goes on, which also makes the later cast to a signed
    // size fit.
    const quint64 cipherLength = qFromBigEndian<quint64>(sealed.constData() + headerBytes);
    const quint64 available = quint64(sealed.size() - fixed);
    if (cipherLength < quint64(macBytes))
        throw EncryptedContentCorruptedError(QStringLiteral("The encrypted file has an unknown format."));
    if (available < cipherLength)
        throw EncryptedContentTruncatedError(QStringLiteral("The encrypted file is incomplete."));
    if (available > cipherLength)
        throw EncryptedContentCorruptedError(QStringLiteral("The encrypted file has unexpected bytes at its end."));
    return aeadDecrypt(sealed.constData() + fixed, qsizetype(cipherLength), key,
                       sealed.left(headerBytes + 8) + associatedData, sealed.constData() + headerBytes + 8, what);
}

// QSaveFile collects the bytes in a temporary file and replaces the target at commit. If an
// exception leaves this method before that, the temporary file is discarded and an earlier file
// keeps its content.
void EnvelopeCrypto::writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    const auto failed = [&](const QString &reason, StorageProblem problem) {
        return LibraryFileError(QStringLiteral("The file %1 could not be written: %2").arg(QFileInfo(path).fileName(), reason), problem);
    };
    QSaveFile file(path);
    // Unbuffered, so that a short write reaches the system again and brings back its reason
    // (a full disk); a buffered one reports none.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // Creating the temporary file needs write access to the folder, so the folder decides
        // which kind of problem is reported.
        const bool folderWritable = QFileInfo(QFileInfo(path).absolutePath()).isWritable();
        throw failed(file.errorString(), folderWritable ? StorageProblem::other : StorageProblem::notWritable);
    }
    // Set before the first byte is written, so the content does not sit under wider permissions.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + written, bytes.size() - written);
        if (n <= 0)
            break;
        written += n;
    }
    // The commit is tried only when every byte was taken; a short file must not replace the old
    // one.
    if (written != bytes.size() || !file.commit()) {
        if (file.error() == QFileDevice::ResourceError)
            throw failed(storageWriteReason(ENOSPC), StorageProblem::diskFull);
        throw failed(file.errorString(), StorageProblem::other);
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void EnvelopeCrypto::writeSealedFile(const QString &path, const QByteArray &plain, const QByteArray &key,
                                     const QByteArray &associatedData)
{
    // Sealing comes first, so a key of the wrong length throws before the path is touched.
    writeFileAtomically(path, seal(plain, key, associatedData));
}

QByteArray EnvelopeCrypto::readSealedFile(const QString &path, const QByteArray &key, const QByteArray &associatedData)
{
    return open(readWholeFile(path), key, associatedData);
}

// ---- streams ----

struct EncryptedStreamWriter::State
{
    // As it was after the last whole chunk on disk: a chunk is encrypted from it again until
    // it is written. Encryption is deterministic, so a retried chunk is the same bytes.
    crypto_secretstream_xchacha20poly1305_state state;
};

namespace {

// Writes `bytes` at `offset`; answers 0 or the system's error number. `written` gets how many
// bytes reached the file.
int writeAt(int fd, const QByteArray &bytes, qint64 offset, qsizetype &written)
{
    written = 0;
    while (written < bytes.size()) {
        // Writes at an explicit position, so a retry does not depend on where an earlier attempt
        // left the file. When only part is taken, the next round asks for the rest and then
        // receives the system's error, if there is one.
        const ssize_t n = ::pwrite(fd, bytes.constData() + written, size_t(bytes.size() - written), off_t(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of zero sets no errno; EIO stands in so that the loop ends with an error.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += n;
    }
    return 0;
}

} // namespace

QString storageWriteReason(int errorNumber)
{
    if (storageProblemOfErrno(errorNumber) == StorageProblem::diskFull)
        return QStringLiteral("The disk is full.");
    return QString::fromLocal8Bit(std::strerror(errorNumber)) + QLatin1Char('.');
}

StorageProblem storageProblemOfErrno(int errorNumber)
{
    switch (errorNumber) {
    case ENOSPC:
    // A used-up quota is treated like a full disk, and storageWriteReason gives the same text for
    // both.
    case EDQUOT:
        return StorageProblem::diskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return StorageProblem::notWritable;
    default:
        return StorageProblem::other;
    }
}

EncryptedStreamWriter::EncryptedStreamWriter(const QString &path, const QByteArray &key, const QByteArray &associatedData)
    : m_state(std::make_unique<State>())
    , m_path(path)
    , m_associatedData(associatedData)
{
    ensureSodium();
    // Checked before the file is opened, because opening empties an existing file.
    requireKey(key);
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // Kept at once, since building the message may change errno.
        const int error = errno;
        throw LibraryFileError(QStringLiteral("The file %1 could not be created: %2").arg(QFileInfo(path).fileName(), storageWriteReason(error)),
                               storageProblemOfErrno(error));
    }
    ::fchmod(m_fd, 0600); // an existing file keeps its mode through O_CREAT
    QByteArray head = header(streamMagic);
    QByteArray streamHeader(streamHeaderBytes, Qt::Uninitialized);
    crypto_secretstream_xchacha20poly1305_init_push(&m_state->state, u8(streamHeader), u8(key));
    head += streamHeader;
    qsizetype written = 0;
    if (const int error = writeAt(m_fd, head, 0, written)) {
        // A constructor that throws does not run the destructor, so the descriptor has to be
        // closed here.
        closeFile();
        throw LibraryFileError(QStringLiteral("The file %1 could not be written: %2").arg(QFileInfo(path).fileName(), storageWriteReason(error)),
                               storageProblemOfErrno(error));
    }
    // From here on this is the end of the last whole record, and the place where the next one
    // goes. The first record starts at 29: 5 header bytes and 24 of the stream's own header.
    m_fileEnd = head.size();
}

// Does not end the stream: buffered and waiting bytes are lost and no final tag is written. Call
// finish() or sealWritten() first if the file is to read back as complete.
EncryptedStreamWriter::~EncryptedStreamWriter()
{
    closeFile();
    sodium_memzero(&m_state->state, sizeof m_state->state);
}

void EncryptedStreamWriter::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second call harmless and lets writeWaiting() recognise a closed file.
    m_fd = -1;
}

// Only queues the chunk; writeWaiting() encrypts and writes it. The bytes are copied, so the
// caller may clear its buffer right afterwards.
void EncryptedStreamWriter::writeChunk(const char *data, qsizetype size, unsigned char tag)
{
    m_waiting.push_back(Chunk{QByteArray(data, size), tag});
    m_waitingBytes += size;
}

// Writes the queued chunks in order and stops with an exception at the first failure. The failed
// chunk stays in front with the cipher state and file end unchanged, so the next call produces the
// same record at the same position.
void EncryptedStreamWriter::writeWaiting()
{
    while (!m_waiting.empty()) {
        const Chunk &chunk = m_waiting.front();
        // Encryption advances a copy. Advancing the real state before the write succeeded would
        // leave a gap in the chain that no reader could pass.
        crypto_secretstream_xchacha20poly1305_state next = m_state->state;
        // A record is a 4-byte length, the ciphertext and 17 bytes of overhead. For 1000 plain
        // bytes the length field says 1017 and the record takes 1021.
        QByteArray record(4 + chunk.plain.size() + streamOverhead, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(chunk.plain.size() + streamOverhead), record.data());
        unsigned long long cipherLength = 0;
        crypto_secretstream_xchacha20poly1305_push(&next, reinterpret_cast<unsigned char *>(record.data() + 4), &cipherLength,
                                                   u8(chunk.plain), chunk.plain.size(), u8(m_associatedData),
                                                   m_associatedData.size(), chunk.tag);
        // Filled in even on failure. The tag is the last 16 bytes of the record, so in a record of
        // 1021 bytes more than 1005 written means that part of the tag got out.
        qsizetype written = 0;
        const int error = m_fd < 0 ? EBADF : writeAt(m_fd, record, m_fileEnd, written);
        if (error) {
            sodium_memzero(&next, sizeof next);
            // The file ends at its last whole chunk again; the chunk waits for the next write.
            if (m_fd >= 0)
                (void)::ftruncate(m_fd, off_t(m_fileEnd));
            // Its authentication tag reached the disk: the stream may not be ended here with
            // another chunk from the same state (see sealWritten).
            if (written > record.size() - qsizetype(crypto_onetimeauth_poly1305_BYTES))
                m_partialTagExposed = true;
            throw LibraryFileError(QStringLiteral("The encrypted stream could not be written: %1").arg(storageWriteReason(error)),
                                   storageProblemOfErrno(error));
        }
        m_state->state = next;
        sodium_memzero(&next, sizeof next);
        m_partialTagExposed = false;
        m_fileEnd += record.size();
        m_plainBytes += chunk.plain.size();
        m_waitingBytes -= chunk.plain.size();
        // Read before the erase, which ends the life of the chunk this refers to.
        const bool final = chunk.tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
        m_waiting.erase(m_waiting.begin());
        if (final) {
            m_finished = true;
            closeFile();
        }
    }
}

// Cuts the input into chunks of fixed size and keeps the rest for later: 0.6 of a chunk in the
// buffer plus 1.7 new ones gives two chunks and leaves 0.3. If writing throws, the bytes have
// already been taken over, so the caller must not append them again.
void EncryptedStreamWriter::append(const QByteArray &plain)
{
    if (m_finished || m_finishing)
        throw OrvellaError(QStringLiteral("The encrypted stream is already finished."));
    m_buffer.append(plain);
    qsizetype offset = 0;
    while (m_buffer.size() - offset >= EnvelopeCrypto::streamChunkBytes) {
        writeChunk(m_buffer.constData() + offset, EnvelopeCrypto::streamChunkBytes, 0);
        offset += EnvelopeCrypto::streamChunkBytes;
    }
    // Must come before writeWaiting(), which may throw; otherwise the next append would queue the
    // same bytes twice.
    m_buffer.remove(0, offset);
    if (offset > 0)
        writeWaiting();
}

// Writes what is buffered as a shorter chunk, which readers accept because each record carries its
// own length. Every such chunk costs 21 extra bytes. With an empty buffer it still retries chunks
// left by a failed write.
void EncryptedStreamWriter::flush()
{
    if (m_finished || m_finishing)
        return;
    if (!m_buffer.isEmpty()) {
        writeChunk(m_buffer.constData(), m_buffer.size(), 0);
        m_buffer.clear();
    }
    writeWaiting();
}

// Ends the stream with the remaining bytes, possibly none, under the final tag. After an exception
// it can be called again.
void EncryptedStreamWriter::finish()
{
    if (m_finished)
        return;
    // Keeps a repeated call from queueing a second final chunk; it then only retries the writing.
    if (!m_finishing) {
        writeChunk(m_buffer.constData(), m_buffer.size(), crypto_secretstream_xchacha20poly1305_TAG_FINAL);
        m_buffer.clear();
        m_finishing = true;
    }
    writeWaiting();
}

// Gives up whatever has not been written and ends the stream after its last whole chunk, for when
// the rest cannot be stored.
void EncryptedStreamWriter::sealWritten()
{
    if (m_finished)
        return;
    m_buffer.clear();
    m_waiting.clear();
    m_waitingBytes = 0;
    // Refuses further appends, and lets finish() retry the final chunk if writing it fails below.
    m_finishing = true;
    if (m_partialTagExposed) {
        // A final chunk from this state would give a second tag under the same one-time key
        // as the chunk that was cut off: the stream stays without its final tag (it reads
        // back as truncated, every whole chunk intact).
        m_finished = true;
        closeFile();
        return;
    }
    // The final chunk is empty: from the state of the chunk that was cut off, only its tag's
    // key stream is used again, and that chunk's own tag never reached the disk.
    writeChunk(nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    writeWaiting();
}

// Builds in memory the format that EncryptedStreamWriter writes to a file, so the same readers
// open both.
QByteArray encryptStream(const QByteArray &plain, const QByteArray &key, const QByteArray &associatedData)
{
    ensureSodium();
    requireKey(key);
    crypto_secretstream_xchacha20poly1305_state state;
    QByteArray out = header(streamMagic);
    QByteArray streamHeader(streamHeaderBytes, Qt::Uninitialized);
    crypto_secretstream_xchacha20poly1305_init_push(&state, u8(streamHeader), u8(key));
    out += streamHeader;
    const qsizetype chunk = EnvelopeCrypto::streamChunkBytes;
    // Content of exactly two chunks gives three, the last one empty; two and a half also give
    // three, the last one half full.
    const qsizetype chunks = plain.size() / chunk + 1; // the last (possibly empty) chunk carries the final tag
    out.reserve(out.size() + plain.size() + chunks * (4 + streamOverhead));
    for (qsizetype i = 0; i < chunks; ++i) {
        const qsizetype offset = i * chunk;
        const qsizetype size = qMin(chunk, plain.size() - offset);
        const bool last = i == chunks - 1;
        const qsizetype at = out.size();
        // Grown before the pointers below are taken, because a resize may move the buffer.
        out.resize(at + 4 + size + streamOverhead);
        qToBigEndian<quint32>(quint32(size + streamOverhead), out.data() + at);
        crypto_secretstream_xchacha20poly1305_push(&state, reinterpret_cast<unsigned char *>(out.data() + at + 4), nullptr,
                                                   u8(plain) + offset, size, u8(associatedData), associatedData.size(),
                                                   last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0);
    }
    sodium_memzero(&state, sizeof state);
    return out;
}

namespace {

// Pulls the chunks of a stream, read through `read(n)` (at most n bytes; fewer only at the
// end). Each chunk's plain bytes are decrypted into `prepare(size)` and confirmed with
// `commit(size)`. Answers whether the final tag was read; a stream that stops early (a crash
// while writing) is not an error.
bool pullStream(const std::function<QByteArray(qsizetype)> &read, const QByteArray &key, const QByteArray &associatedData,
                const CancellationToken &token, const std::function<char *(qsizetype)> &prepare,
                const std::function<void(qsizetype)> &commit)
{
    ensureSodium();
    requireKey(key);
    const QByteArray head = read(headerBytes + streamHeaderBytes);
    checkHeader(head, streamMagic, QStringLiteral("encrypted audio"));
    // From 5 to 28 bytes the writer stopped inside the stream header: there is no content, but no
    // error either. Fewer than 5 already threw above.
    if (head.size() < headerBytes + streamHeaderBytes)
        return false;
    crypto_secretstream_xchacha20poly1305_state state;
    if (crypto_secretstream_xchacha20poly1305_init_pull(&state, u8(head) + headerBytes, u8(key)) != 0)
        throw EncryptedContentCorruptedError(QStringLiteral("The encrypted audio has a damaged header."));
    bool finished = false;
    for (;;) {
        token.checkCancellation();
        const QByteArray lengthBytes = read(4);
        // The data ends between two records. Whether that is a proper end depends on the tag of
        // the chunk before, so the loop reads on even after a final tag, to notice extra bytes.
        if (lengthBytes.isEmpty())
            break;
        if (finished) {
            sodium_memzero(&state, sizeof state);
            throw EncryptedContentCorruptedError(QStringLiteral("The encrypted audio has unexpected bytes after its end."));
        }
        if (lengthBytes.size() < 4)
            break; // a length field cut short: the writer stopped here
        const quint32 length = qFromBigEndian<quint32>(lengthBytes.constData());
        // Checked before memory is requested for the chunk. The lower bound is an empty chunk and
        // keeps the size below from going negative; the upper one includes the overhead, so a
        // chunk holds at most 4194287 plain bytes.
        if (length < quint32(streamOverhead) || length > maximumChunkBytes) {
            sodium_memzero(&state, sizeof state);
            throw EncryptedContentCorruptedError(QStringLiteral("The encrypted audio has a damaged chunk."));
        }
        const QByteArray cipher = read(qsizetype(length));
        if (cipher.size() < qsizetype(length))
            break; // the last chunk was not written completely
        // The pointer has to stay valid until commit. Commit follows only after the tag was
        // verified, so the receiver does not count unverified bytes as content.
        char *plain = prepare(qsizetype(length) - streamOverhead);
        unsigned long long plainLength = 0;
        unsigned char tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&state, reinterpret_cast<unsigned char *>(plain), &plainLength, &tag,
                                                       u8(cipher), length, u8(associatedData), associatedData.size())
            != 0) {
            sodium_memzero(&state, sizeof state);
            throw EncryptedContentCorruptedError(QStringLiteral("The encrypted audio is damaged or was encrypted with another key."));
        }
        commit(qsizetype(plainLength));
        finished = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    }
    sodium_memzero(&state, sizeof state);
    return finished;
}

} // namespace

EncryptedStreamContents decryptStream(const QByteArray &stream, const QByteArray &key, const QByteArray &associatedData,
                                      const CancellationToken &token)
{
    qsizetype offset = 0;
    // Views into the caller's buffer: nothing is copied but the decrypted bytes.
    const auto read = [&](qsizetype bytes) {
        // Near the end this gives fewer bytes than asked, which is how pullStream notices that the
        // stream stops.
        const qsizetype size = std::min(bytes, stream.size() - offset);
        const QByteArray view = QByteArray::fromRawData(stream.constData() + offset, size);
        offset += size;
        return view;
    };
    EncryptedStreamContents contents;
    contents.data.reserve(std::max<qsizetype>(0, stream.size() - headerBytes - streamHeaderBytes));
    qsizetype at = 0;
    // Decrypts straight into the end of the result. The start is remembered so that commit can cut
    // the array to the length really decrypted.
    const auto prepare = [&](qsizetype bytes) {
        at = contents.data.size();
        contents.data.resize(at + bytes);
        return contents.data.data() + at;
    };
    const auto commit = [&](qsizetype bytes) { contents.data.resize(at + bytes); };
    // Without a final tag the data still holds every whole chunk before the break.
    contents.truncated = !pullStream(read, key, associatedData, token, prepare, commit);
    return contents;
}

EncryptedStreamContents decryptStream(QIODevice &source, const QByteArray &key, const QByteArray &associatedData,
                                      const CancellationToken &token, const std::function<void(qint64)> &progress)
{
    qint64 consumed = 0;
    const auto read = [&](qsizetype bytes) {
        QByteArray block = source.read(bytes);
        // Progress counts encrypted bytes, headers included: after one chunk of 1000 plain bytes
        // it reports 1050.
        consumed += block.size();
        return block;
    };
    EncryptedStreamContents contents;
    // The plain text is a little shorter than what is left of the source: one allocation.
    if (!source.isSequential())
        contents.data.reserve(qsizetype(std::max<qint64>(0, source.size() - source.pos())));
    qsizetype at = 0;
    const auto prepare = [&](qsizetype bytes) {
        at = contents.data.size();
        contents.data.resize(at + bytes);
        return contents.data.data() + at;
    };
    const auto commit = [&](qsizetype bytes) {
        contents.data.resize(at + bytes);
        if (progress)
            progress(consumed);
    };
    contents.truncated = !pullStream(read, key, associatedData, token, prepare, commit);
    // A read error looks like an early end to pullStream. Without this check it would pass for a
    // truncated recording.
    if (const auto *file = qobject_cast<const QFileDevice *>(&source); file && file->error() != QFileDevice::NoError)
        throw LibraryFileError(QStringLiteral("The encrypted audio could not be read: %1").arg(file->errorString()));
    return contents;
}

EncryptedStreamContents readEncryptedStreamFile(const QString &path, const QByteArray &key,
                                                const QByteArray &associatedData, const CancellationToken &token)
{
    return decryptStream(readWholeFile(path), key, associatedData, token);
}

// Each chunk depends on the ones before it, so decryption starts at the beginning even for a late
// position; only the copying is skipped. A position past the end gives empty data.
EncryptedStreamContents readEncryptedStreamFileFrom(const QString &path, qint64 firstPlainByte, const QByteArray &key,
                                                    const QByteArray &associatedData, const CancellationToken &token)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryFileError(QStringLiteral("The file %1 could not be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    const auto read = [&](qsizetype bytes) { return file.read(bytes); };
    EncryptedStreamContents contents;
    QByteArray chunk;
    qint64 position = 0; // plain bytes before the current chunk
    const auto prepare = [&](qsizetype bytes) {
        chunk.resize(bytes);
        return chunk.data();
    };
    const auto commit = [&](qsizetype bytes) {
        // With a first byte of 1500 and chunks of 1000, the first chunk skips 1000, the second 500
        // and later ones nothing.
        const qint64 skip = std::clamp<qint64>(firstPlainByte - position, 0, bytes);
        contents.data.append(chunk.constData() + skip, bytes - qsizetype(skip));
        position += bytes;
    };
    contents.truncated = !pullStream(read, key, associatedData, token, prepare, commit);
    if (file.error() != QFileDevice::NoError)
        throw LibraryFileError(QStringLiteral("The file %1 could not be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    return contents;
}

// Hands out one decrypted chunk at a time, so memory use does not grow with the recording. The
// pointer is valid only during the call, since the next chunk reuses the buffer. Damage further on
// throws after earlier chunks were already consumed, so the receiver must be able to drop them.
bool readEncryptedStreamFileChunks(const QString &path, const QByteArray &key, const QByteArray &associatedData,
                                   const std::function<void(const char *data, qsizetype size)> &consume,
                                   const CancellationToken &token)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LibraryFileError(QStringLiteral("The file %1 could not be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    const auto read = [&](qsizetype bytes) { return file.read(bytes); };
    QByteArray chunk;
    const auto prepare = [&](qsizetype bytes) {
        chunk.resize(bytes);
        return chunk.data();
    };
    const auto commit = [&](qsizetype bytes) { consume(chunk.constData(), bytes); };
    const bool complete = pullStream(read, key, associatedData, token, prepare, commit);
    sodium_memzero(chunk.data(), size_t(chunk.size()));
    if (file.error() != QFileDevice::NoError)
        throw LibraryFileError(QStringLiteral("The file %1 could not be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    return complete;
}

} // namespace orvella::core
