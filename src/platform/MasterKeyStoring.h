#pragma once

#include <QByteArray>
#include <QCoroTask>

#include <optional>

namespace orvella {

// Keyring store of the library master key (32 bytes). The asynchronous calls run on the
// store's own thread (the main thread); the synchronous ones may be called from any thread.
// Errors: orvella::core::LockedKeychainError (keyring locked, refused, or no keyring service),
// orvella::core::MasterKeyMissingError (no key stored), orvella::core::MasterKeyStoreError
// (anything else).
class MasterKeyStoring
{
public:
    virtual ~MasterKeyStoring() = default;

    virtual QCoro::Task<QByteArray> readMasterKey() = 0;
    virtual QCoro::Task<> writeMasterKey(QByteArray key) = 0;
    // Deleting a key that is not there succeeds.
    virtual QCoro::Task<> deleteMasterKey() = 0;

    // The key last read or written in this process, or none when the last answer was "no key"
    // or nothing has been asked yet. Never blocks, never fails.
    virtual std::optional<QByteArray> cachedMasterKey() const = 0;

    // The cached key, else the key read from the keyring now, blocking the calling thread
    // until the keyring answers. Throws like readMasterKey().
    virtual QByteArray masterKey() const = 0;

    // Asks the keyring again in the background, so that a key that appeared elsewhere (the
    // keyring was unlocked, a restore in another process) reaches the cache. Never fails.
    virtual void refreshCachedMasterKey() = 0;
};

} // namespace orvella
