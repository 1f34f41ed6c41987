#pragma once

#include "support/SmallFileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvella::test {

// An existing folder that refuses the program's writes for a while, the ways a user's library
// folder does, and then takes them again (`release()`, or when it goes). Files the program
// already holds open stay writable, as on a disk remounted read-only or run full.
class RefusingFolder
{
public:
    enum class Way {
        // A read-only bind mount over the folder: the file system refuses (EROFS). Needs root.
        readOnlyMount,
        // The folder may not be changed by this user. Permissions do not stop root, so as root
        // the folder is made immutable (EPERM); otherwise its parent folder loses every
        // permission (EACCES): a folder of the user's own would only be made writable again.
        withoutPermission,
        // A small file system over the folder, filled (ENOSPC). Needs root.
        fullDisk,
    };

    RefusingFolder(const QString &path, Way way)
        : m_path(path)
    {
        const QByteArray encoded = QFile::encodeName(path);
        switch (way) {
        case Way::readOnlyMount:
            if (::mount(encoded.constData(), encoded.constData(), nullptr, MS_BIND, nullptr) != 0) {
                m_error = systemError();
                return;
            }
            m_mounted = true;
            if (::mount(nullptr, encoded.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                m_error = systemError();
                release();
                return;
            }
            break;
        case Way::withoutPermission:
            if (::geteuid() == 0) {
                if (!setImmutable(true))
                    return;
                m_immutable = true;
            } else {
                const QByteArray parent = QFile::encodeName(QFileInfo(path).absolutePath());
                struct stat info {};
                if (::stat(parent.constData(), &info) != 0 || ::chmod(parent.constData(), 0) != 0) {
                    m_error = systemError();
                    return;
                }
                m_parentMode = int(info.st_mode & 07777);
            }
            break;
        case Way::fullDisk:
            m_disk = std::make_unique<SmallFileSystem>(path, 256 * 1024);
            if (!m_disk->isMounted()) {
                m_error = m_disk->error();
                m_disk.reset();
                return;
            }
            if (!m_disk->fillLeaving(0)) {
                m_error = QStringLiteral("the small file system could not be filled");
                m_disk.reset();
                return;
            }
            break;
        }
        m_inEffect = true;
    }
    ~RefusingFolder() { release(); }
    RefusingFolder(const RefusingFolder &) = delete;
    RefusingFolder &operator=(const RefusingFolder &) = delete;

    bool isInEffect() const { return m_inEffect; }
    QString error() const { return m_error; }

    void release()
    {
        m_inEffect = false;
        if (m_mounted) {
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
            m_mounted = false;
        }
        if (m_immutable) {
            setImmutable(false);
            m_immutable = false;
        }
        if (m_parentMode >= 0) {
            ::chmod(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(), mode_t(m_parentMode));
            m_parentMode = -1;
        }
        m_disk.reset();
    }

private:
    static QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

    bool setImmutable(bool on)
    {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            m_error = systemError();
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done)
            m_error = systemError();
        ::close(fd);
        return done;
    }

    QString m_path;
    QString m_error;
    bool m_inEffect = false;
    bool m_mounted = false;
    bool m_immutable = false;
    int m_parentMode = -1;
    std::unique_ptr<SmallFileSystem> m_disk;
};

} // namespace orvella::test
