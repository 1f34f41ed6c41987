#pragma once

#include "platform/LaunchServiceControlling.h"
#include "platform/ProcessRunner.h"

#include <QString>

namespace orvella::os {

// The application's systemd user unit, written to "<config home>/systemd/user/<name>.service"
// and read by the user's service manager (`systemctl --user daemon-reload`), which restarts the
// application after a failure. The unit has no [Install] section and is never enabled: it runs
// only when something starts it (the login item, at login, when the user wants that). It is
// written only while Launch at Login is on, and removed when it is turned off.
class SystemdUserService : public LaunchServiceControlling
{
public:
    // `serviceName` is the unit name without ".service"; `executablePath` the absolute path
    // the unit starts; `configHome` the folder systemd reads user units from (XDG_CONFIG_HOME);
    // `processId` this process, which `unload()` stops only when it is the unit's.
    SystemdUserService(ProcessRunner &runner, QString serviceName, QString executablePath, QString configHome,
                       qint64 processId = -1);

    // $XDG_CONFIG_HOME when it is an absolute path, otherwise ~/.config.
    static QString defaultConfigHome();

    QString unitName() const;
    QString unitFilePath() const;
    // The unit file's text. Throws OrvellaError when the executable path cannot be expressed
    // on an ExecStart line (not absolute, or holding control characters).
    QString unitFileContent() const;

    bool isLoaded() override;
    bool load() override;
    bool remove() override;
    bool unload() override;
    QStringList startCommand() const override;

private:
    ProcessResult systemctl(const QStringList &arguments);

    ProcessRunner &m_runner;
    QString m_serviceName;
    QString m_executablePath;
    QString m_configHome;
    qint64 m_processId;
};

// One ExecStart word, quoted so systemd reads it back verbatim: backslashes and double quotes
// escaped, "%" and "$" doubled so no specifier or variable is expanded. Throws OrvellaError
// for text systemd cannot carry on one line.
QString quoteSystemdExecArgument(const QString &argument);

} // namespace orvella::os
