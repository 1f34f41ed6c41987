#pragma once

#include "platform/ProcessRunner.h"

#include <QHash>
#include <QList>

#include <optional>

namespace orvella {

// Records every program run and answers from a script: a result per argument list (program
// and arguments joined by spaces), else the default result; `failToStart` makes every run
// throw as if the program were missing.
class FakeProcessRunner : public ProcessRunner
{
public:
    struct Call
    {
        QString program;
        QStringList arguments;
    };

    ProcessResult run(const QString &program, const QStringList &arguments, int timeoutMs = kDefaultTimeoutMs) override;

    // Recorded in `detached`; throws like `run` under `failToStart`.
    void startDetached(const QString &program, const QStringList &arguments) override;

    void setResult(const QString &commandLine, int exitCode, const QByteArray &standardOutput = {});

    QList<Call> calls;
    QList<Call> detached;
    ProcessResult defaultResult{0, false, {}, {}};
    bool failToStart = false;

private:
    QHash<QString, ProcessResult> m_results;
};

} // namespace orvella
