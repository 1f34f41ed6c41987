/*
 * Keeps sealed pieces of data in an unnamed temporary file and hands them back by place. write()
 * appends at m_end and returns the place, which take() needs to read and open the piece. Each
 * piece must be given up exactly once, by take() or forget(), because the count of held pieces
 * decides when the file is emptied and offsets restart at zero. One mutex guards the file, the end
 * offset and the count.
 */
#include "core/library/SealedSpoolFile.h"

#include "core/library/EnvelopeCrypto.h"

#include <QDir>
#include <QTemporaryFile>

#include <sodium.h>
#include <unistd.h>

namespace orvella::core {

SealedSpoolFile::SealedSpoolFile(const QString &directory, QString what)
    : m_what(std::move(what))
    , m_key(EnvelopeCrypto::generateDataKey())
{
    QDir().mkpath(directory);
    QString prefix = m_what;
    prefix.replace(QLatin1Char(' '), QLatin1Char('-'));
    QTemporaryFile file(QDir(directory).filePath(prefix + QStringLiteral("-XXXXXX")));
    if (!file.open())
        throw SpoolFileError(QStringLiteral("The %1 cannot be set aside in %2: %3").arg(m_what, directory, file.errorString()));
    // The descriptor stays ours after the name goes.
    const int descriptor = dup(file.handle());
    file.remove();
    if (descriptor < 0 || !m_file.open(descriptor, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        // m_file owns the descriptor only once open() succeeds, so until then it has to be closed
        // here.
        if (descriptor >= 0)
            ::close(descriptor);
        throw SpoolFileError(QStringLiteral("The %1 cannot be set aside in %2.").arg(m_what, directory));
    }
}

SealedSpoolFile::~SealedSpoolFile()
{
    sodium_memzero(m_key.data(), size_t(m_key.size()));
}

SealedSpoolFile::Place SealedSpoolFile::write(const QByteArray &plain)
{
    QMutexLocker lock(&m_mutex);
    const qint64 offset = m_end;
    // The offset is bound into the seal, so a piece opens only with the place it was written at.
    const QByteArray sealed = EnvelopeCrypto::seal(plain, m_key, associatedData(offset));
    // Flushed at once: a file that cannot take the piece says so here, not at a later write.
    if (!m_file.seek(offset) || m_file.write(sealed) != sealed.size() || !m_file.flush())
        throw SpoolFileError(QStringLiteral("The %1 could not be set aside: %2").arg(m_what, m_file.errorString()));
    // Advanced only after success, so the next write starts over the remains of a failed one.
    m_end += sealed.size();
    ++m_held;
    return {offset, sealed.size()};
}

QByteArray SealedSpoolFile::take(Place place)
{
    QMutexLocker lock(&m_mutex);
    QByteArray sealed;
    if (m_file.seek(place.offset))
        sealed = m_file.read(place.bytes);
    // The piece counts as gone even if reading or opening it fails.
    forgetLocked();
    if (sealed.size() != place.bytes)
        throw SpoolFileError(QStringLiteral("The %1 could not be read back: %2").arg(m_what, m_file.errorString()));
    try {
        return EnvelopeCrypto::open(sealed, m_key, associatedData(place.offset));
    } catch (const OrvellaError &error) {
        throw SpoolFileError(QStringLiteral("The %1 could not be read back: %2").arg(m_what, error.localizedDescription()));
    }
}

void SealedSpoolFile::forget()
{
    QMutexLocker lock(&m_mutex);
    forgetLocked();
}

size_t SealedSpoolFile::waitingPieces() const
{
    QMutexLocker lock(&m_mutex);
    return m_held;
}

qint64 SealedSpoolFile::fileBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_file.size();
}

QByteArray SealedSpoolFile::associatedData(qint64 offset) const
{
    return EnvelopeCrypto::associatedData(m_what, QString::number(offset));
}

void SealedSpoolFile::forgetLocked()
{
    // The check for zero keeps the unsigned count from wrapping. If truncation fails, m_end stays
    // and writing continues behind the old data.
    if (m_held > 0 && --m_held == 0 && m_file.resize(0))
        m_end = 0;
}

} // namespace orvella::core
