/*
 * Manages the systemd user unit that runs the program: renders its text, installs or removes the
 * file, and drives the user's service manager through systemctl. The rendered text doubles as the
 * test of ownership, because isLoaded() compares it with the file before it asks systemd anything.
 * Changes to the file are followed by a daemon-reload, since systemd works from what it has
 * already read. load() only installs the unit; startCommand() supplies the command that starts it.
 */
#include "os/SystemdUserService.h"

#include "platform/OrvellaError.h"
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace orvella::os {

namespace {
const QString kSystemctl = QStringLiteral("systemctl");
}

// The result is quoted even when nothing in it needs quoting. A percent sign would start a
// specifier, so it is doubled: /opt/a b/50% becomes "/opt/a b/50%%".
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

// A negative processId selects the current process; unload() compares the id with the unit's main
// process.
SystemdUserService::SystemdUserService(ProcessRunner &runner, QString serviceName, QString executablePath,
                                       QString configHome, qint64 processId)
    : m_runner(runner)
    , m_serviceName(std::move(serviceName))
    , m_executablePath(std::move(executablePath))
    , m_configHome(std::move(configHome))
    , m_processId(processId >= 0 ? processId : QCoreApplication::applicationPid())
{
}

QString SystemdUserService::defaultConfigHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value counts as unset, since the unit's place would otherwise depend on the
    // working directory.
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

// isLoaded() compares this text byte for byte, so changing a line here makes units already
// installed count as not loaded until load() rewrites them.
QString SystemdUserService::unitFileContent() const
{
    if (!QDir::isAbsolutePath(m_executablePath))
        throw OrvellaError(QStringLiteral("The application's path is not absolute: ") + m_executablePath);
    QString text;
    text += QStringLiteral("[Unit]\n");
    text += QStringLiteral("Description=") + m_serviceName + QLatin1Char('\n');
    // PartOf stops this unit along with the graphical session; After only sets the order and
    // starts nothing.
    text += QStringLiteral("PartOf=graphical-session.target\n");
    text += QStringLiteral("After=graphical-session.target\n\n");
    text += QStringLiteral("[Service]\n");
    text += QStringLiteral("ExecStart=") + quoteSystemdExecArgument(m_executablePath) + QLatin1Char('\n');
    // A normal quit leaves the program stopped; only a failure brings it back.
    text += QStringLiteral("Restart=on-failure\n");
    return text;
}

ProcessResult SystemdUserService::systemctl(const QStringList &arguments)
{
    // With --user the command reaches the user's own service manager instead of the system's.
    return m_runner.run(kSystemctl, QStringList{QStringLiteral("--user")} + arguments);
}

namespace {
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

bool SystemdUserService::isLoaded()
{
    // A unit written for another place of the program (or by an earlier version) is not ours.
    if (fileContents(unitFilePath()) != unitFileContent().toUtf8())
        return false;
    const ProcessResult shown = systemctl({QStringLiteral("show"), QStringLiteral("--property=LoadState"),
                                           QStringLiteral("--value"), unitName()});
    // A matching file is not enough, as systemd may not have read it yet. The text is checked
    // besides the exit code, because "show" also succeeds for a unit that systemd does not know.
    return shown.succeeded() && shown.standardOutput.trimmed() == "loaded";
}

bool SystemdUserService::load()
{
    // Rendered first, so that an unusable path throws before the existing unit is disabled or
    // replaced.
    const QString content = unitFileContent();
    const QString path = unitFilePath();
    // An earlier version enabled the unit with the graphical session; from now on only the
    // login item starts the program at login.
    if (fileContents(path).contains("[Install]")
        && systemctl({QStringLiteral("is-enabled"), QStringLiteral("--quiet"), unitName()}).succeeded())
        systemctl({QStringLiteral("disable"), unitName()});

    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw OrvellaError(QStringLiteral("Could not create the folder for ") + path);
    if (fileContents(path) != content.toUtf8()) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit())
            throw OrvellaError(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());
    }
    // Reloads even when the file was already right, which makes up for an earlier write whose
    // reload failed.
    return systemctl({QStringLiteral("daemon-reload")}).succeeded();
}

bool SystemdUserService::remove()
{
    const QString path = unitFilePath();
    const QFileInfo unit(path);
    // A dangling link still counts as something to remove, although exists() reports false for it.
    if (!unit.exists() && !unit.isSymLink())
        return false;
    // A unit an earlier version enabled would leave its link behind.
    if (fileContents(path).contains("[Install]")
        && systemctl({QStringLiteral("is-enabled"), QStringLiteral("--quiet"), unitName()}).succeeded())
        systemctl({QStringLiteral("disable"), unitName()});
    // Deleted only after the check above, which needs the file's text to tell whether the unit
    // could have been enabled.
    if (!QFile::remove(path))
        throw OrvellaError(QStringLiteral("Could not remove ") + path);
    // The result is not consulted: the file is gone by now, and that is what true reports.
    systemctl({QStringLiteral("daemon-reload")});
    return true;
}

bool SystemdUserService::unload()
{
    // Only the instance that systemd itself started may stop the unit; a copy started by hand gets
    // false and leaves the job running.
    const ProcessResult shown = systemctl({QStringLiteral("show"), QStringLiteral("--property=MainPID"),
                                           QStringLiteral("--value"), unitName()});
    bool isNumber = false;
    // MainPID is 0 for a unit that is not running, which matches no ordinary process. Text that is
    // not a number also converts to 0, so isNumber tells the two apart.
    const qint64 mainProcess = shown.standardOutput.trimmed().toLongLong(&isNumber);
    if (!shown.succeeded() || !isNumber || mainProcess != m_processId)
        return false;
    // Not waited for: stopping the unit ends this very process, which is quitting anyway and
    // must not block on its own end.
    return systemctl({QStringLiteral("stop"), QStringLiteral("--no-block"), unitName()}).succeeded();
}

// Kept as separate words, so that a caller can quote each one for its own format. Starting a unit
// that is already active does nothing.
QStringList SystemdUserService::startCommand() const
{
    return {kSystemctl, QStringLiteral("--user"), QStringLiteral("start"), unitName()};
}

} // namespace orvella::os
