#pragma once

#include <QString>
#include <QStringList>

namespace orvella {

// What the command line asks of this launch. The program takes no files and no options of
// its own besides help and its version; Qt's own options (-platform, -session, -style, ...)
// are accepted and left for the application object.
struct CommandLineRequest
{
    // Whether the program goes on to start; otherwise it ends with `exitCode` after writing
    // `standardOutput` and `standardError`.
    bool starts = true;
    int exitCode = 0;
    QString standardOutput;
    QString standardError;

    // `arguments` as the process received them, the program's own name first.
    static CommandLineRequest read(const QStringList &arguments);

    // A mistaken call: the exit status of a command-line error.
    static constexpr int kUsageError = 2;
};

} // namespace orvella
