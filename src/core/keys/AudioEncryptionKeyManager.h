#pragma once

#include "core/keys/BiometricSecurityManager.h"

namespace orvella::core {

// Key of retained audio: a purpose-bound key derived from the library master key, so that
// audio retention never holds a key of its own that could outlive the master key.
// Thread-safe.
class AudioEncryptionKeyManager
{
public:
    explicit AudioEncryptionKeyManager(MasterKeyStoring *masterKeyStore);

    static constexpr const char *kContext = "audio-retention";

    // Throws like BiometricSecurityManager::libraryMasterKey().
    QByteArray retentionKey() const;

private:
    BiometricSecurityManager m_keys;
};

} // namespace orvella::core
