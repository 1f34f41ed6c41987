#include "BuildConfig.h"
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/OrvellaApp.h"
#include "core/models/WhisperModel.h"
#include "os/LoginItemManager.h"
#include "os/SingleInstanceGuard.h"
#include "os/SystemProcessRunner.h"
#include "os/SystemdUserService.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/StartupWarmUp.h"
#include "platform/SymbolImage.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT are turned into a byte on this pair, read by the event loop, so the
// application ends through its ordinary quit path instead of inside a signal handler.
int g_signalPair[2] = {-1, -1};

void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPair[0], &byte, 1);
}

bool installTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPair) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Start-up measurement: one line when the event loop first waits for events. A function of its
// own so that a profiler can stop counting where it is called (scripts/measure-startup.py).
[[gnu::noinline]] void reportEventLoopIdle()
{
    std::fputs("orvella: event loop idle\n", stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    const orvella::AppRuntimeIdentity &identity = orvella::AppRuntimeIdentity::current();
    QApplication::setOrganizationName(QStringLiteral(ORVELLA_PRODUCT_NAME));
    QApplication::setApplicationName(identity.productName);
    QApplication::setApplicationVersion(QStringLiteral(ORVELLA_VERSION));
    QApplication::setDesktopFileName(identity.bundleIdentifier);

    // Help, the version and a mistaken call are answered before anything starts: no window,
    // no hand-over to a running instance.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const orvella::CommandLineRequest request = orvella::CommandLineRequest::read(arguments);
    if (!request.starts) {
        std::fputs(request.standardOutput.toLocal8Bit().constData(), stdout);
        std::fputs(request.standardError.toLocal8Bit().constData(), stderr);
        return request.exitCode;
    }

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Before any window asks for an icon: without a desktop theme the symbols come from the
    // installed fallback theme rather than the style's few pictures.
    orvella::installFallbackIconTheme();

    orvella::os::SystemProcessRunner processRunner;
    orvella::os::SingleInstanceGuard instanceGuard(orvella::os::SingleInstanceGuard::defaultFolder(),
                                                   identity.bundleIdentifier);
    orvella::AppDelegate delegate;
    delegate.setInstanceGuard(&instanceGuard);
    const QString configHome = orvella::os::SystemdUserService::defaultConfigHome();
    auto launchService = std::make_shared<orvella::os::SystemdUserService>(
        processRunner, identity.launchServiceName, QCoreApplication::applicationFilePath(), configHome);
    delegate.setLaunchService(launchService);
    delegate.setLoginItem(std::make_shared<orvella::os::LoginItemManager>(
        configHome, identity.bundleIdentifier, identity.productName, QCoreApplication::applicationFilePath(), launchService));

    // A second instance or a crash loop ends here, before anything is built; status 0 so that
    // the service manager does not count it as a failure.
    if (!delegate.applicationDidFinishLaunching())
        return 0;

    // The first window's fonts and pictures are read beside the building of the application, and
    // before them the transcription model catalog that the application state's engine is
    // configured from (parsed once, behind the catalog's lock).
    const orvella::StartupWarmUp warmUp([] { orvella::core::WhisperModelCatalog::shared(); });

    if (installTerminationSignals()) {
        auto *notifier = new QSocketNotifier(g_signalPair[1], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [&delegate] {
            char byte = 0;
            [[maybe_unused]] const ssize_t got = ::read(g_signalPair[1], &byte, 1);
            // A recording is saved before the process ends.
            delegate.requestTermination();
        });
    } else {
        std::perror("Orvella: cannot install the termination signal handlers");
    }
    QObject::connect(&delegate, &orvella::AppDelegate::terminationApproved, &application, &QCoreApplication::quit);

    if (qEnvironmentVariableIsSet("ORVELLA_REPORT_IDLE")) {
        auto *dispatcher = QAbstractEventDispatcher::instance();
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [connection] {
            QObject::disconnect(*connection);
            reportEventLoopIdle();
        });
    }

    orvella::OrvellaApp app(&delegate);
    app.start();

    return application.exec();
}
