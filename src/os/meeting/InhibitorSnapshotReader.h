#pragma once

#include "platform/PowerAssertions.h"

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace orvella::os {

// Reads the inhibitor locks that processes hold: the login manager's (`ListInhibitors` of
// systemd-logind on the system bus) and, where the desktop runs one, the GNOME session
// manager's. Each becomes one assertion of its process: "AssertType" is the holder's
// application name, "AssertName" its reason, "GlobalUniqueID" an identifier that stays the
// same for as long as that one lock is held. A session-manager lock whose process cannot be
// told is listed under process 0, which no identity check accepts. Thread-safe (blocking
// D-Bus calls).
class InhibitorSnapshotReader final : public PowerAssertionSnapshotReading
{
public:
    struct Options
    {
        QDBusConnection loginBus = QDBusConnection::systemBus();
        QString loginService = QStringLiteral("org.freedesktop.login1");
        // None: the session manager is not asked.
        std::optional<QDBusConnection> sessionManagerBus = QDBusConnection::sessionBus();
        QString sessionManagerService = QStringLiteral("org.gnome.SessionManager");
        // Where process start times are read, so that a reused process identifier never
        // continues an earlier lock's identity.
        QString procRoot = QStringLiteral("/proc");
        int timeoutMilliseconds = 2000;
    };

    InhibitorSnapshotReader();
    explicit InhibitorSnapshotReader(Options options);

    PowerAssertionSnapshot readSnapshot(CancellationToken token) override;

private:
    QString startTime(quint32 processIdentifier) const;

    Options m_options;
};

} // namespace orvella::os
