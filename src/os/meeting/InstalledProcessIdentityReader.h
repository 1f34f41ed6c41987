#pragma once

#include "platform/PowerAssertions.h"

#include <QList>
#include <QString>

#include <sys/types.h>

namespace orvella::os {

// Proves which application a process is from the file it runs (`/proc/PID/exe`): the running
// file must be, inode for inode, a file inside one of the vendor's install locations, or inside
// the system Flatpak deployment of one of the vendor's Flatpak applications. Every folder from
// the root down to that file and the file itself must belong to the administrator and be
// writable by nobody else, so that no user can place a file there. A copy of a vendor's program
// anywhere else, or any other program that holds a lock with the vendor's texts, is refused.
// Thread-safe.
class InstalledProcessIdentityReader final : public ProcessCodeIdentityReading
{
public:
    struct Options
    {
        QList<VendorInstallation> vendors;
        QString procRoot = QStringLiteral("/proc");
        QString flatpakSystemRoot = QStringLiteral("/var/lib/flatpak");
        // Owner the install folders must have besides root.
        uid_t trustedOwner = 0;
    };

    explicit InstalledProcessIdentityReader(Options options);

    std::optional<ProcessIdentity> identity(qint32 processIdentifier) override;

private:
    Options m_options;
};

// Whether `path` (absolute, free of symbolic links) and every folder above it are owned by root
// or `trustedOwner` and are writable by no one else; a root-owned folder with the sticky bit
// (such as /tmp) may be writable by all, since nobody can replace another owner's entry there.
bool isAdministratorControlledPath(const QString &path, uid_t trustedOwner);

} // namespace orvella::os
