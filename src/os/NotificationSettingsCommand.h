#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvella::os {

struct ProgramCall
{
    QString program;
    QStringList arguments;
    friend bool operator==(const ProgramCall &, const ProgramCall &) = default;
};

// The program that opens the desktop's notification settings: GNOME's settings on its
// Notifications page, or KDE's System Settings on its notifications module. The running
// desktop (`currentDesktop`, as XDG_CURRENT_DESKTOP names it) is preferred where both exist;
// none where neither is installed. `findExecutable` answers a program's path, or "" when
// it is missing.
std::optional<ProgramCall> notificationSettingsCommand(const QString &currentDesktop,
                                                       const std::function<QString(const QString &)> &findExecutable);

} // namespace orvella::os
