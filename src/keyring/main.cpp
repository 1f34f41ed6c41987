// The keyring helper: runs one keyring job through QtKeychain and ends, so that the keyring's
// client library and the GLib stack behind it are never mapped into the long-running program
// (core/keys/KeychainJob.h).
//
//   orvella-keyring read|write|remove SERVICE KEY
//
// A write takes the item's bytes on standard input; a read writes them on standard output. The
// exit status is QtKeychain's error code (0: none); the keyring's text of an error goes to
// standard error.
#include "keyringclient/QtKeychainJob.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <cstdio>

using namespace orvella::core;

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QStringList kinds{QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("remove")};
    if (arguments.size() != 4 || !kinds.contains(arguments[1])) {
        std::fputs("usage: orvella-keyring read|write|remove SERVICE KEY\n", stderr);
        return 64;
    }
    const auto kind = KeychainJobKind(kinds.indexOf(arguments[1]));
    QByteArray data;
    if (kind == KeychainJobKind::write) {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly)) {
            std::fputs("the item's bytes cannot be read from standard input\n", stderr);
            return QKeychain::OtherError;
        }
        data = input.readAll();
    }
    int status = QKeychain::OtherError;
    startQtKeychainJob(arguments[2], kind, arguments[3], data, nullptr, [&](KeychainJobOutcome outcome) {
        status = outcome.error;
        if (outcome.error == QKeychain::NoError) {
            if (std::fwrite(outcome.data.constData(), 1, size_t(outcome.data.size()), stdout) != size_t(outcome.data.size())
                || std::fflush(stdout) != 0)
                status = QKeychain::OtherError;
        } else {
            std::fputs(outcome.errorString.toUtf8().constData(), stderr);
        }
        // The job may answer inside its start, before the event loop runs.
        QTimer::singleShot(0, &application, [&] { application.exit(status); });
    });
    return application.exec();
}
