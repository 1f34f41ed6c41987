#pragma once

#include "platform/LaunchServiceControlling.h"
#include "platform/ProcessRunner.h"

#include <QString>

namespace orvella::os {

// The application's systemd user unit: written to "<config home>/systemd/user/<name>.service"
// and enabled with `systemctl --user`, so that the user's service manager starts the
// application with the graphical session and restarts it after a failure.
class SystemdUserService : public LaunchServiceControlling
{
public:
    // `serviceName` is the unit name without ".service"; `executablePath` the absolute path
    // the unit starts; `configHome` the folder systemd reads user units from (XDG_CONFIG_HOME).
    SystemdUserService(ProcessRunner &runner, QString serviceName, QString executablePath, QString configHome);

    // $XDG_CONFIG_HOME when it is an absolute path, otherwise ~/.config.
    static QString defaultConfigHome();

    QString unitName() const;
    QString unitFilePath() const;
    // The unit file's text. Throws OrvellaError when the executable path cannot be expressed
    // on an ExecStart line (not absolute, or holding control characters).
    QString unitFileContent() const;

    bool isLoaded() override;
    bool load() override;
    void unload() override;

private:
    ProcessResult systemctl(const QStringList &arguments);

    ProcessRunner &m_runner;
    QString m_serviceName;
    QString m_executablePath;
    QString m_configHome;
};

// One ExecStart word, quoted so systemd reads it back verbatim: backslashes and double quotes
// escaped, "%" and "$" doubled so no specifier or variable is expanded. Throws OrvellaError
// for text systemd cannot carry on one line.
QString quoteSystemdExecArgument(const QString &argument);

} // namespace orvella::os
