/*
 * Derives the audio key afresh on each request by passing a fixed label to the key manager.
 */
#include "core/keys/AudioEncryptionKeyManager.h"

namespace orvella::core {

AudioEncryptionKeyManager::AudioEncryptionKeyManager(MasterKeyStoring *masterKeyStore)
    : m_keys(masterKeyStore)
{
}

QByteArray AudioEncryptionKeyManager::retentionKey() const
{
    return m_keys.deriveKey(QByteArray(kContext));
}

} // namespace orvella::core
