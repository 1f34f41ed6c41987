#pragma once

// Shared by the fuzz targets and the seed maker: the fixed keys the targets open content with,
// and a file made of the fuzzer's bytes for the readers that take a path.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace orvella::fuzz {

// The library master key and data key the targets decrypt with (bytes 0x42 and 0x24).
QByteArray masterKey();
QByteArray dataKey();
// The session whose content the targets read.
inline const char *sessionId() { return "20240305-093000"; }

// The Ed25519 key pair that signs the seed appcasts; the target verifies with its public half.
QByteArray appcastPublicKey();
QByteArray signAppcastFeed(const QByteArray &feed);

// An anonymous in-memory file holding `size` bytes of `data`, readable by path for as long as
// the object lives. Aborts when the system refuses one (nothing could be fuzzed then).
class MemoryFile
{
public:
    MemoryFile(const std::uint8_t *data, std::size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    const QString &path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

} // namespace orvella::fuzz
