/*
 * Seals a fixed, known text under a key derived from the master key, and later tests a candidate
 * key by trying to open it. seal() builds the JSON content and write() puts it on disk;
 * opensContent() reverses seal(), opens() feeds it the file and verify() turns a false answer into
 * an exception. No state is kept between calls, so both directions must agree on the constants,
 * the key derivation and the associated data. Content that is no envelope throws unreadable, while
 * a well-formed envelope that the key does not open gives false.
 */
#include "core/keys/LibraryKeyEnvelope.h"

#include "core/keys/BiometricSecurityManager.h"
#include "core/keys/KeyErrors.h"
#include "core/library/LibraryErrors.h"
#include "core/library/TranscriptDirectories.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sodium.h>

namespace orvella::core::LibraryKeyEnvelope {

namespace {

constexpr const char *kFormat = "orvella-library-key-envelope";
constexpr int kVersion = 1;
// Goes into the key derivation in both seal() and opensContent(): with another value, existing
// envelopes would no longer open with their own master key.
constexpr const char *kSealContext = "library-key-envelope";
// What the envelope seals. Its content is not secret; opening it proves the key.
constexpr const char *kSealedText = "orvella library master key check v1";

// Authenticated with the sealed text but not encrypted; for version 1 it is
// "orvella-library-key-envelope/1". Raising kVersion therefore changes what the tag covers, not
// just the version field.
QByteArray associatedData()
{
    return QByteArray(kFormat) + '/' + QByteArray::number(kVersion);
}

KeyEnvelopeError unreadable(const QString &why)
{
    return KeyEnvelopeError(KeyEnvelopeError::Case::unreadable,
                            QStringLiteral("The library's key envelope cannot be read: %1").arg(why));
}

} // namespace

QString filePath(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QString::fromLatin1(kFileName));
}

bool exists(const QString &dataDirectory)
{
    return QFile::exists(filePath(dataDirectory));
}

QByteArray seal(const QByteArray &masterKey)
{
    const QByteArray sealKey = BiometricSecurityManager::deriveKey(masterKey, kSealContext);
    // The derived key is the same each time one master key is sealed, so the nonce has to differ.
    // It is stored in the clear because opening needs it.
    QByteArray nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, Qt::Uninitialized);
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    const QByteArray plain(kSealedText);
    const QByteArray ad = associatedData();
    // The cipher adds a 16-byte tag to a ciphertext as long as its input: the 35 bytes of
    // kSealedText become 51.
    QByteArray sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(sealed.data()), &sealedLength,
        reinterpret_cast<const unsigned char *>(plain.constData()), size_t(plain.size()),
        reinterpret_cast<const unsigned char *>(ad.constData()), size_t(ad.size()), nullptr,
        reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(sealKey.constData()));
    sealed.resize(qsizetype(sealedLength));

    QJsonObject object{
        {QStringLiteral("format"), QString::fromLatin1(kFormat)},
        {QStringLiteral("version"), kVersion},
        {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
        {QStringLiteral("sealed"), QString::fromLatin1(sealed.toBase64())},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void write(const QString &dataDirectory, const QByteArray &masterKey)
{
    const QByteArray content = seal(masterKey);
    try {
        // QSaveFile does not create folders, so the directory has to exist first. Its error is
        // translated so that callers meet writeFailed for this step too.
        TranscriptDirectories::ensureDirectory(dataDirectory);
    } catch (const LibraryFileError &error) {
        throw KeyEnvelopeError(KeyEnvelopeError::Case::writeFailed, error.localizedDescription());
    }
    // The content goes to a temporary file that commit() renames into place, so an earlier
    // envelope stays whole if any of the three steps fails.
    QSaveFile file(filePath(dataDirectory));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) < 0 || !file.commit())
        throw KeyEnvelopeError(KeyEnvelopeError::Case::writeFailed,
                               QStringLiteral("The library's key envelope cannot be written: %1").arg(file.errorString()));
    QFile::setPermissions(filePath(dataDirectory), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool opens(const QString &dataDirectory, const QByteArray &masterKey)
{
    QFile file(filePath(dataDirectory));
    // A missing file ends here as unreadable, not as false, so that it cannot pass for a wrong
    // key.
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable(file.errorString());
    // The envelope is a few hundred bytes; anything much larger is not one.
    return opensContent(file.read(64 * 1024), masterKey);
}

bool opensContent(const QByteArray &content, const QByteArray &masterKey)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw unreadable(QStringLiteral("not a key envelope"));
    const QJsonObject object = document.object();
    // toInt() gives 0 for a version that is missing or not a number, so such content is refused
    // here as well.
    if (object.value(QStringLiteral("format")).toString() != QLatin1String(kFormat)
        || object.value(QStringLiteral("version")).toInt() != kVersion)
        throw unreadable(QStringLiteral("unknown format"));
    const QByteArray nonce = QByteArray::fromBase64(object.value(QStringLiteral("nonce")).toString().toLatin1());
    const QByteArray sealed = QByteArray::fromBase64(object.value(QStringLiteral("sealed")).toString().toLatin1());
    // fromBase64() skips characters it does not know, so damage can show as a wrong length.
    // Decryption reads a full nonce regardless of the array's size, and the lower bound keeps the
    // size of `plain` below from going negative.
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
        || sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        throw unreadable(QStringLiteral("damaged"));

    const QByteArray sealKey = BiometricSecurityManager::deriveKey(masterKey, kSealContext);
    const QByteArray ad = associatedData();
    QByteArray plain(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, Qt::Uninitialized);
    unsigned long long plainLength = 0;
    const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char *>(plain.data()), &plainLength, nullptr,
        reinterpret_cast<const unsigned char *>(sealed.constData()), size_t(sealed.size()),
        reinterpret_cast<const unsigned char *>(ad.constData()), size_t(ad.size()),
        reinterpret_cast<const unsigned char *>(nonce.constData()),
        reinterpret_cast<const unsigned char *>(sealKey.constData()));
    // A nonzero result means that the tag did not match, through another key or altered bytes; the
    // two cannot be told apart here.
    return result == 0 && plain.left(qsizetype(plainLength)) == QByteArray(kSealedText);
}

void verify(const QString &dataDirectory, const QByteArray &masterKey)
{
    if (!opens(dataDirectory, masterKey))
        throw KeyEnvelopeError(KeyEnvelopeError::Case::keyMismatch,
                               QStringLiteral("The key does not open this library's key envelope."));
}

} // namespace orvella::core::LibraryKeyEnvelope
