// Ends the application's event loop while a permission check waits for a sound check helper that
// never answers (the program named by the first argument, which writes its process id to the
// file named by the second and sleeps), and reports whether the check ended and the helper's
// process was gone before the application went. Exit status 0: both; otherwise a message on
// standard error.
#include "os/permissions/PermissionManager.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <signal.h>

using namespace orvella::os;

namespace {

QCoro::Task<> check(PermissionManager &permissions, bool &ended)
{
    co_await permissions.checkPermissions();
    ended = true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fputs("usage: orvella-sound-check-at-exit HELPER PID-FILE\n", stderr);
        return 64;
    }
    const QString helperPath = QString::fromLocal8Bit(argv[1]);
    const QString pidFile = QString::fromLocal8Bit(argv[2]);
    PermissionManager permissions([helperPath] { return PermissionManager::probeSoundServerThrough(helperPath); });
    bool ended = false;
    std::optional<QCoro::Task<>> running;
    // The event loop ends once the helper runs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &application, [&] {
        if (QFile::exists(pidFile))
            QCoreApplication::quit();
    });
    poll.start(10);
    QTimer::singleShot(0, &application, [&] { running.emplace(check(permissions, ended)); });
    application.exec();
    int status = 0;
    QFile file(pidFile);
    const qint64 helper = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    if (helper <= 0) {
        std::fputs("the sound check helper did not start\n", stderr);
        status = 2;
    } else if (::kill(pid_t(helper), 0) == 0 || errno != ESRCH) {
        std::fprintf(stderr, "the sound check helper (process %lld) outlived the application's event loop\n",
                     static_cast<long long>(helper));
        status = 3;
    }
    if (!ended) {
        std::fputs("the permission check still awaits the sound check helper after the application's event loop\n", stderr);
        status = 3;
    } else if (permissions.permissionStatus() != PermissionStatus::notDetermined) {
        std::fprintf(stderr, "the stopped check changed the permission status to %d\n", permissions.status());
        status = 3;
    }
    // Without a stop the helper would keep the program's end waiting for it.
    if (helper > 0)
        ::kill(pid_t(helper), SIGKILL);
    return status;
}
