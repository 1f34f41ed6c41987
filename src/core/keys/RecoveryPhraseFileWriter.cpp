/*
 * Puts the text at its destination in one step, so an earlier file there stays as it was until the
 * new one is complete. The bytes go to a randomly named hidden file, are synced and then renamed
 * onto the target; a failure after creation removes that file and ends in an exception.
 */
#include "core/keys/RecoveryPhraseFileWriter.h"

#include "platform/OrvellaError.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvella::core {

namespace {

// Reads errno, so call it before anything else can overwrite the value.
[[noreturn]] void fail(const QString &what)
{
    throw OrvellaError(QStringLiteral("The recovery key file could not be written: %1 (%2).")
                           .arg(what, QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace

void RecoveryPhraseFileWriter::write(const QString &text, const QString &path)
{
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    // It lies in the target's own folder because a rename cannot cross file systems.
    const QByteArray temporary = QFile::encodeName(
        QDir(folder).filePath(QStringLiteral(".%1.%2.tmp")
                                  .arg(target.fileName())
                                  .arg(QRandomGenerator::system()->generate64(), 0, 16)));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fail(QStringLiteral("no file can be made in the chosen folder"));
    // The umask can only remove bits; make sure nothing but the owner can read it.
    bool ok = ::fchmod(fd, 0600) == 0;
    const QByteArray bytes = text.toUtf8();
    qsizetype written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += n;
    }
    // Synced before the rename, or a crash could leave the final name on missing data.
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok || ::rename(temporary.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        // The unlink may change errno, which fail() reports.
        const int saved = errno;
        ::unlink(temporary.constData());
        errno = saved;
        fail(QStringLiteral("the file was not saved completely"));
    }
}

} // namespace orvella::core
