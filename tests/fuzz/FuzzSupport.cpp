/*
 * Rebuilds its keys from constant bytes on each call, so separate runs agree on them, and copies
 * input into memory-backed files. Signing and the public-key getter share one derivation, so a
 * signature made here verifies with the key returned here.
 */
#include "FuzzSupport.h"

#include <sodium.h>

#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace orvella::fuzz {

QByteArray masterKey()
{
    return QByteArray(32, char(0x42));
}

QByteArray dataKey()
{
    return QByteArray(32, char(0x24));
}

namespace {
void appcastKeyPair(unsigned char *publicKey, unsigned char *secretKey)
{
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned char &byte : seed)
        byte = 0x5a;
    // sodium_init gives 1 when already initialised, so only a negative result is failure and
    // repeated calls are fine.
    if (sodium_init() < 0 || crypto_sign_seed_keypair(publicKey, secretKey, seed) != 0)
        std::abort();
}
} // namespace

QByteArray appcastPublicKey()
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    appcastKeyPair(publicKey, secretKey);
    return QByteArray(reinterpret_cast<const char *>(publicKey), sizeof publicKey);
}

QByteArray signAppcastFeed(const QByteArray &feed)
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    appcastKeyPair(publicKey, secretKey);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(feed.constData()),
                         static_cast<unsigned long long>(feed.size()), secretKey);
    return QByteArray(reinterpret_cast<const char *>(signature), sizeof signature);
}

MemoryFile::MemoryFile(const std::uint8_t *data, std::size_t size)
{
    m_fd = ::memfd_create("orvella-fuzz-input", MFD_CLOEXEC);
    if (m_fd < 0)
        std::abort();
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so each pass resumes at the offset reached; size 0
    // leaves an empty file.
    while (written < size) {
        const ssize_t n = ::write(m_fd, data + written, size - written);
        if (n <= 0)
            std::abort();
        written += std::size_t(n);
    }
    // Opening this path starts reading at offset 0, although m_fd itself now stands at the end.
    m_path = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
}

MemoryFile::~MemoryFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace orvella::fuzz
