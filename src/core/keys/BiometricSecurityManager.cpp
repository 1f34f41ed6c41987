/*
 * Fetches the master key from the store, checks its length and hashes a context label under it to
 * make a sub-key. The synchronous calls go through the store's masterKey(), while the coroutines
 * await readMasterKey(). No key is kept here between calls, so each derivation asks the store
 * again.
 */
#include "core/keys/BiometricSecurityManager.h"

#include "core/keys/KeyErrors.h"

#include <sodium.h>

namespace orvella::core {

BiometricSecurityManager::BiometricSecurityManager(MasterKeyStoring *masterKeyStore)
    : m_masterKeyStore(masterKeyStore)
{
    Q_ASSERT(masterKeyStore);
}

// The raw pointer is taken from m_sharedStore, not from the moved-from parameter; this relies on
// m_sharedStore being declared, and so initialised, first.
BiometricSecurityManager::BiometricSecurityManager(std::shared_ptr<MasterKeyStoring> masterKeyStore)
    : m_sharedStore(std::move(masterKeyStore))
    , m_masterKeyStore(m_sharedStore.get())
{
    Q_ASSERT(m_masterKeyStore);
}

QByteArray BiometricSecurityManager::libraryMasterKey() const
{
    QByteArray key = m_masterKeyStore->masterKey();
    if (key.size() != crypto_generichash_KEYBYTES)
        throw BiometricSecurityError(BiometricSecurityError::Case::invalidMasterKey,
                                     QStringLiteral("The library master key has the wrong length."));
    return key;
}

QByteArray BiometricSecurityManager::deriveKey(const QByteArray &context) const
{
    // The master key is fetched before the label is checked, so a missing key is reported ahead of
    // an empty label.
    return deriveKey(libraryMasterKey(), context);
}

QByteArray BiometricSecurityManager::deriveKey(const QByteArray &masterKey, const QByteArray &context)
{
    if (context.isEmpty())
        throw BiometricSecurityError(BiometricSecurityError::Case::invalidContext,
                                     QStringLiteral("A derived key needs a context label."));
    // Repeated here because callers of the static overload can pass a key that did not come
    // through libraryMasterKey().
    if (masterKey.size() != crypto_generichash_KEYBYTES)
        throw BiometricSecurityError(BiometricSecurityError::Case::invalidMasterKey,
                                     QStringLiteral("The library master key has the wrong length."));
    // sodium_init() returns 1 when the library is already initialised, so repeated calls pass and
    // a negative result alone is a failure.
    if (sodium_init() < 0)
        throw OrvellaError(QStringLiteral("The cryptography library could not start."));
    QByteArray derived(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(derived.data()), size_t(derived.size()),
                       reinterpret_cast<const unsigned char *>(context.constData()), size_t(context.size()),
                       reinterpret_cast<const unsigned char *>(masterKey.constData()), size_t(masterKey.size()));
    return derived;
}

QCoro::Task<> BiometricSecurityManager::initialize()
{
    const QByteArray key = co_await m_masterKeyStore->readMasterKey();
    if (key.size() != crypto_generichash_KEYBYTES)
        throw BiometricSecurityError(BiometricSecurityError::Case::invalidMasterKey,
                                     QStringLiteral("The library master key has the wrong length."));
}

QCoro::Task<bool> BiometricSecurityManager::hasLibraryKeys()
{
    try {
        // The key is kept in a named local: a discarded temporary with a destructor in a
        // co_await expression is destroyed twice by this compiler, which frees the key's
        // bytes under the store's own copy.
        const QByteArray key = co_await m_masterKeyStore->readMasterKey();
        Q_UNUSED(key);
    } catch (const MasterKeyMissingError &) {
        // Just a missing key becomes false; other errors reach the caller. The length is not
        // checked, so a key of the wrong size still yields true here, though initialize() rejects
        // it.
        co_return false;
    }
    co_return true;
}

} // namespace orvella::core
