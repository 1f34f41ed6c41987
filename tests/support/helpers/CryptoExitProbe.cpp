// Reports whether OpenSSL's libcrypto tore itself down when the process exited: an exit handler
// registered with the library prints "torn down" when the library's own exit handler runs.
//
//   orvella-crypto-exit-probe <how the library is first used> [data folder]
//
//   plain                   an ordinary first use of the library (random bytes)
//   kept                    keepCryptoLibraryUntilExit, then the same ordinary use
//   library <folder>        an encrypted library opened and written in <folder>
//   secure-connection       Qt's secure connections set up
//   kept-secure-connection  keepCryptoLibraryUntilExit, then Qt's secure connections set up
//
// Prints "ready" once the library has been used; exits with 2 on a usage or set-up error.

#include "support/FixedKeyProvider.h"

#include "core/library/CryptoLibraryLifetime.h"
#include "core/library/LibraryStartup.h"

#include <QCoreApplication>
#include <QSslSocket>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>

#include <dlfcn.h>
#include <unistd.h>

using namespace orvella;

namespace {

void reportTornDown()
{
    constexpr char kMessage[] = "torn down\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
}

int fail(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return fail("usage: orvella-crypto-exit-probe <plain|kept|library|secure-connection|kept-secure-connection> [folder]");
    const QByteArray mode = argv[1];
    if (mode.startsWith("kept"))
        core::keepCryptoLibraryUntilExit();

    if (mode == "plain" || mode == "kept") {
        // Random bytes, as any user of the library might first ask for: the library sets itself
        // up on the way, exit handler included unless told otherwise before.
        void *crypto = ::dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_LOCAL);
        const auto randomBytes = crypto ? reinterpret_cast<decltype(&::RAND_bytes)>(::dlsym(crypto, "RAND_bytes")) : nullptr;
        unsigned char bytes[16];
        if (!randomBytes || randomBytes(bytes, int(sizeof bytes)) != 1)
            return fail("libcrypto gave no random bytes");
    } else if (mode == "library") {
        if (argc != 3)
            return fail("library needs a data folder");
        test::FixedKeyProvider keys;
        core::LibraryStartup::openBlocking(QString::fromLocal8Bit(argv[2]), keys, nullptr);
    } else if (mode.endsWith("secure-connection")) {
        if (!QSslSocket::supportsSsl())
            return fail("Qt's secure connections are not available");
    } else {
        return fail("unknown mode");
    }

    // The library is in the process now, loaded by whoever used it.
    void *crypto = ::dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    const auto atExit = crypto ? reinterpret_cast<decltype(&::OPENSSL_atexit)>(::dlsym(crypto, "OPENSSL_atexit")) : nullptr;
    if (!atExit || !atExit(&reportTornDown))
        return fail("libcrypto is not loaded");
    std::puts("ready");
    std::fflush(stdout);
    return 0;
}
