#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>

namespace orvella::core {

// The keyring is locked, or no Secret Service answers. Recording start and the library
// bootstrap recognise this error by its type and retry; its text is never matched.
class LockedKeychainError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// No master key is stored (a fresh installation, or a keyring that lost it).
class MasterKeyMissingError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Supplies the library master key (32 bytes) to the stores that wrap and unwrap per-session
// data keys. Implemented by `BiometricSecurityManager`; tests may pass a fixed key.
// Throws LockedKeychainError or MasterKeyMissingError. Thread-safe.
class SessionKeyProviding
{
public:
    virtual ~SessionKeyProviding() = default;
    virtual QByteArray libraryMasterKey() const = 0;
};

// Derives purpose-bound sub-keys from the master key (index key, audit key, ...), so the
// master key itself never keys a cipher directly. Thread-safe; same errors as above.
class KeyDerivationProviding
{
public:
    virtual ~KeyDerivationProviding() = default;
    // 32-byte key for the given context label (e.g. "library-index").
    virtual QByteArray deriveKey(const QByteArray &context) const = 0;
};

} // namespace orvella::core
