#pragma once

#include <QByteArray>
#include <QString>

// The library's key envelope: a small file in the data directory, sealed with a key derived
// from the master key, that proves which master key the library is under. A candidate key
// (restored from recovery words, or found in the keyring) is checked against it before it may
// replace or open anything.
namespace orvella::core::LibraryKeyEnvelope {

inline constexpr const char *kFileName = "library-key.envelope";

QString filePath(const QString &dataDirectory);
bool exists(const QString &dataDirectory);

// The envelope's content for `masterKey` (a new random nonce each time).
QByteArray seal(const QByteArray &masterKey);
// Whether `masterKey` opens the envelope `content`. Throws KeyEnvelopeError(unreadable) when it
// is not an envelope of this format.
bool opensContent(const QByteArray &content, const QByteArray &masterKey);

// Writes the envelope for `masterKey` atomically, readable by the owner only.
// Throws KeyEnvelopeError(writeFailed).
void write(const QString &dataDirectory, const QByteArray &masterKey);

// Whether `masterKey` opens the envelope. Throws KeyEnvelopeError(unreadable) when the file is
// missing or damaged.
bool opens(const QString &dataDirectory, const QByteArray &masterKey);

// As opens(), throwing KeyEnvelopeError(keyMismatch) when the key does not open it.
void verify(const QString &dataDirectory, const QByteArray &masterKey);

} // namespace orvella::core::LibraryKeyEnvelope
