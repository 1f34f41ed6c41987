/*
 * Answers program runs from scripted results without launching anything, recording each request
 * before it decides to throw so that failed starts are counted too.
 */
#include "support/FakeProcessRunner.h"

namespace orvella {

ProcessResult FakeProcessRunner::run(const QString &program, const QStringList &arguments, int)
{
    calls.append({program, arguments});
    if (failToStart)
        throw ProcessStartError(QStringLiteral("Could not start %1: No such file or directory").arg(program));
    // Joining loses argument boundaries: an argument "a b" and the two arguments "a", "b" find the
    // same result.
    const QString commandLine = (QStringList{program} + arguments).join(QLatin1Char(' '));
    return m_results.value(commandLine, defaultResult);
}

void FakeProcessRunner::startDetached(const QString &program, const QStringList &arguments)
{
    detached.append({program, arguments});
    if (failToStart)
        throw ProcessStartError(QStringLiteral("Could not start %1: No such file or directory").arg(program));
}

void FakeProcessRunner::setResult(const QString &commandLine, int exitCode, const QByteArray &standardOutput)
{
    m_results.insert(commandLine, ProcessResult{exitCode, false, standardOutput, {}});
}

} // namespace orvella
