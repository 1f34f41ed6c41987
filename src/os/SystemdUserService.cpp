#include "os/SystemdUserService.h"

#include "platform/OrvellaError.h"
#include "platform/ProcessRunner.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace orvella::os {

namespace {
const QString kSystemctl = QStringLiteral("systemctl");
}

QString quoteSystemdExecArgument(const QString &argument)
{
    QString quoted;
    quoted.reserve(argument.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : argument) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw OrvellaError(QStringLiteral("The path contains a control character and cannot be started by the service manager."));
        switch (c.unicode()) {
        case '\\': quoted += QStringLiteral("\\\\"); break;
        case '"': quoted += QStringLiteral("\\\""); break;
        case '%': quoted += QStringLiteral("%%"); break;
        case '$': quoted += QStringLiteral("$$"); break;
        default: quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return quoted;
}

SystemdUserService::SystemdUserService(ProcessRunner &runner, QString serviceName, QString executablePath,
                                       QString configHome)
    : m_runner(runner)
    , m_serviceName(std::move(serviceName))
    , m_executablePath(std::move(executablePath))
    , m_configHome(std::move(configHome))
{
}

QString SystemdUserService::defaultConfigHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

QString SystemdUserService::unitName() const
{
    return m_serviceName + QStringLiteral(".service");
}

QString SystemdUserService::unitFilePath() const
{
    return m_configHome + QStringLiteral("/systemd/user/") + unitName();
}

QString SystemdUserService::unitFileContent() const
{
    if (!QDir::isAbsolutePath(m_executablePath))
        throw OrvellaError(QStringLiteral("The application's path is not absolute: ") + m_executablePath);
    QString text;
    text += QStringLiteral("[Unit]\n");
    text += QStringLiteral("Description=") + m_serviceName + QLatin1Char('\n');
    text += QStringLiteral("PartOf=graphical-session.target\n");
    text += QStringLiteral("After=graphical-session.target\n\n");
    text += QStringLiteral("[Service]\n");
    text += QStringLiteral("ExecStart=") + quoteSystemdExecArgument(m_executablePath) + QLatin1Char('\n');
    text += QStringLiteral("Restart=on-failure\n\n");
    text += QStringLiteral("[Install]\n");
    text += QStringLiteral("WantedBy=graphical-session.target\n");
    return text;
}

ProcessResult SystemdUserService::systemctl(const QStringList &arguments)
{
    return m_runner.run(kSystemctl, QStringList{QStringLiteral("--user")} + arguments);
}

bool SystemdUserService::isLoaded()
{
    return systemctl({QStringLiteral("is-enabled"), QStringLiteral("--quiet"), unitName()}).succeeded();
}

bool SystemdUserService::load()
{
    const QString content = unitFileContent();
    const QString path = unitFilePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw OrvellaError(QStringLiteral("Could not create the folder for ") + path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit())
        throw OrvellaError(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());

    systemctl({QStringLiteral("daemon-reload")});
    return systemctl({QStringLiteral("enable"), unitName()}).succeeded();
}

void SystemdUserService::unload()
{
    // Only disabled, not stopped: the running instance is the one quitting, and a clean exit
    // is never restarted.
    systemctl({QStringLiteral("disable"), unitName()});
}

} // namespace orvella::os
