#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace orvella {

struct ProcessResult
{
    int exitCode = -1;       // -1 when the process crashed
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return !crashed && exitCode == 0; }
};

// The program could not be started, or did not finish in time (it is killed then).
class ProcessStartError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Runs a helper program with a fixed argument list and waits for it. No shell is involved:
// every argument reaches the program exactly as given.
class ProcessRunner
{
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    virtual ~ProcessRunner() = default;

    // Blocks until the program exits. Throws ProcessStartError when it cannot be started or
    // runs longer than `timeoutMs`.
    virtual ProcessResult run(const QString &program, const QStringList &arguments,
                              int timeoutMs = kDefaultTimeoutMs) = 0;

    // Starts a program that lives on by itself (a settings window) and returns at once.
    // Throws ProcessStartError when it cannot be started.
    virtual void startDetached(const QString &program, const QStringList &arguments) = 0;
};

} // namespace orvella
