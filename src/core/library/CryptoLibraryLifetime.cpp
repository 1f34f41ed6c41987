#include "core/library/CryptoLibraryLifetime.h"

#include "platform/Logger.h"

#include <openssl/crypto.h>

#include <mutex>

#include <dlfcn.h>

namespace orvella::core {

namespace {

// The library's versioned name, as Qt's secure connections and the database library load it.
constexpr const char *kCryptoLibraryFileName = "libcrypto.so.3";

bool initialiseWithoutExitHandler(void *handle)
{
    using Initialise = decltype(&::OPENSSL_init_crypto);
    const auto initialise = reinterpret_cast<Initialise>(::dlsym(handle, "OPENSSL_init_crypto"));
    if (!initialise)
        return false;
    initialise(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return true;
}

} // namespace

bool keepCryptoLibraryUntilExit()
{
    static bool kept = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // Lazy binding: only the one function is looked up now; the library stays loaded.
        void *handle = ::dlopen(kCryptoLibraryFileName, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            const char *reason = ::dlerror();
            Logger(QStringLiteral("CryptoLibrary"))
                .warning(QStringLiteral("%1 could not be loaded: %2")
                             .arg(QLatin1String(kCryptoLibraryFileName), QString::fromLocal8Bit(reason ? reason : "")));
            return;
        }
        kept = initialiseWithoutExitHandler(handle);
    });
    return kept;
}

bool keepCryptoLibraryUntilExit(void *dependentLibrary)
{
    // dlsym on a handle searches the library and then its dependencies.
    return dependentLibrary && initialiseWithoutExitHandler(dependentLibrary);
}

} // namespace orvella::core
