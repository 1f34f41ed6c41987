#pragma once

#include "platform/LaunchServiceControlling.h"
#include "platform/LoginItemManaging.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace orvella::os {

// The application's login item: an XDG autostart entry "<config home>/autostart/<name>.desktop",
// which the desktop runs when the user logs in. The entry starts the program through the
// service manager's job when that job is installed, so that the program is kept running
// there; otherwise it starts the program itself.
class LoginItemManager : public LoginItemManaging
{
public:
    // `entryName`: the file name without ".desktop" (the application's identifier);
    // `displayName`: the entry's name in the desktop's list of start-up programs;
    // `launchService`: the job to start through (none: the program itself).
    LoginItemManager(QString configHome, QString entryName, QString displayName, QString executablePath,
                     std::shared_ptr<LaunchServiceControlling> launchService);

    QString entryPath() const;
    // The entry's text as it would be written now. Throws OrvellaError when the program's
    // path cannot be written on an Exec line.
    QString entryContent() const;

    // True while the entry exists and the desktop would run it.
    bool isEnabled() override;
    // Writes the entry (when it is missing or differs) or removes it.
    void setEnabled(bool enabled) override;

private:
    QString m_configHome;
    QString m_entryName;
    QString m_displayName;
    QString m_executablePath;
    std::shared_ptr<LaunchServiceControlling> m_launchService;
};

// One word of a desktop entry's Exec line, as the desktop reads it back verbatim: quoted when
// it holds a reserved character, "%" doubled, and the backslashes of the quoting escaped once
// more for the entry's string syntax. Throws OrvellaError for control characters.
QString desktopExecArgument(const QString &argument);

// Whether the program at `executablePath` is one built in a CMake build folder (an ancestor
// folder holds "CMakeCache.txt"). Such a program is never registered to start at login, and
// never becomes what the service manager's job starts.
bool runsFromBuildTree(const QString &executablePath);

} // namespace orvella::os
