#include "core/library/CryptoLibraryLifetime.h"

#include <openssl/crypto.h>

namespace orvella::core {

void keepCryptoLibraryUntilExit()
{
    // Only the first initialisation decides whether an exit handler is registered; later ones
    // (the database's) add nothing.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace orvella::core
