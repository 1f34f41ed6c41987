#pragma once

#include "core/library/KeyProviding.h"
#include "platform/MasterKeyStoring.h"

#include <QCoroTask>

#include <memory>

namespace orvella::core {

// Key manager of the encrypted library: hands out the master key and the sub-keys derived
// from it. Every key comes from the master-key store; nothing of its own is stored.
// libraryMasterKey() and deriveKey() are thread-safe.
class BiometricSecurityManager : public SessionKeyProviding, public KeyDerivationProviding
{
public:
    explicit BiometricSecurityManager(MasterKeyStoring *masterKeyStore);
    // Shares the store: store work still running on the thread pool when the application's
    // services are released keeps reading keys through it.
    explicit BiometricSecurityManager(std::shared_ptr<MasterKeyStoring> masterKeyStore);

    // Throws LockedKeychainError, MasterKeyMissingError or BiometricSecurityError(invalidMasterKey).
    QByteArray libraryMasterKey() const override;
    // BLAKE2b-256 keyed with the master key over the context label. Same errors, plus
    // BiometricSecurityError(invalidContext) for an empty label.
    QByteArray deriveKey(const QByteArray &context) const override;

    // The derivation itself, for a key that is not (yet) the stored one.
    static QByteArray deriveKey(const QByteArray &masterKey, const QByteArray &context);

    // Reads the master key from the keyring, so that later synchronous calls find it cached.
    // Throws like libraryMasterKey().
    QCoro::Task<> initialize();

    // Whether the keyring holds a library master key. Throws LockedKeychainError when the
    // keyring cannot be asked.
    QCoro::Task<bool> hasLibraryKeys();

private:
    std::shared_ptr<MasterKeyStoring> m_sharedStore; // empty when the caller keeps the store
    MasterKeyStoring *m_masterKeyStore;
};

} // namespace orvella::core
