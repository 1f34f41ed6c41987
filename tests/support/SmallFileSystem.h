#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace orvella::test {

// A small file system (a tmpfs of `bytes`) mounted at an existing folder for one test, which
// the test fills to a given free space and frees again: the disk the program writes to really
// runs full. Mounting needs the right to mount (root, as in the test session's container);
// `isMounted()` says whether it worked and `error()` why not.
class SmallFileSystem
{
public:
    SmallFileSystem(const QString &path, qint64 bytes)
        : m_path(path)
    {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }

    qint64 freeBytes() const
    {
        struct statvfs info {};
        if (::statvfs(QFile::encodeName(m_path).constData(), &info) != 0)
            return -1;
        return qint64(info.f_bavail) * qint64(info.f_frsize);
    }

    // Takes space with a file of its own until about `bytes` are left (whole pages).
    bool fillLeaving(qint64 bytes)
    {
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const qint64 take = freeBytes() - bytes;
        if (take > 0 && filler.write(QByteArray(qsizetype(take), '\0')) != take)
            return false;
        return true;
    }

    // Gives the space taken by `fillLeaving` back.
    bool freeUp() { return !QFile::exists(fillerPath()) || QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return QDir(m_path).filePath(QStringLiteral(".filler")); }

    QString m_path;
    bool m_mounted = false;
    QString m_error;
};

} // namespace orvella::test
