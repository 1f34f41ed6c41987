#pragma once

#include "platform/ProcessRunner.h"

namespace orvella::os {

// Runs helper programs as child processes through QProcess, with an argument list only.
class SystemProcessRunner : public ProcessRunner
{
public:
    ProcessResult run(const QString &program, const QStringList &arguments,
                      int timeoutMs = kDefaultTimeoutMs) override;
    void startDetached(const QString &program, const QStringList &arguments) override;
};

} // namespace orvella::os
