/*
 * Runs a program through QProcess, either to its end with its output captured or detached from
 * this process.
 */
#include "os/SystemProcessRunner.h"

#include <QProcess>

namespace orvella::os {

ProcessResult SystemProcessRunner::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // Reads end of file at once, so a program that asks for input does not wait for it.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // The limit applies to starting and to finishing separately, so a call can last about twice
    // timeoutMs, plus up to 1000 ms after a kill.
    if (!process.waitForStarted(timeoutMs))
        throw ProcessStartError(QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Gives the killed child time to be reaped before the exception destroys the QProcess.
        process.waitForFinished(1000);
        throw ProcessStartError(QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(timeoutMs));
    }
    ProcessResult result;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // The exit code is not valid after a crash, so -1 is reported.
    result.exitCode = result.crashed ? -1 : process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

void SystemProcessRunner::startDetached(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached())
        throw ProcessStartError(QStringLiteral("Could not start %1").arg(program));
}

} // namespace orvella::os
