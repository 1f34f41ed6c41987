// Ends the application while a library master key read waits for the keyring helper, and
// reports whether the read was answered and the helper's process is gone before the program
// ends. "quit": the application's event loop ends while the read waits in a coroutine. "quit
// during a blocking read": the application is told to quit (as a termination signal does) while
// the program waits for the key inside a call. Exit status 0: both ended cleanly; otherwise a
// message on standard error.
#include "core/keys/KeyErrors.h"
#include "core/keys/KeychainJob.h"
#include "core/keys/MasterKeyStore.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <signal.h>

using namespace orvella::core;

namespace {

// The keyring helper's process under way for `store`, none when there is none.
std::optional<qint64> helperProcessOf(const MasterKeyStore &store)
{
    for (QObject *child : store.findChildren<QObject *>(Qt::FindDirectChildrenOnly)) {
        auto *process = qobject_cast<QProcess *>(child);
        if (process && child->property(kKeychainJobProperty).toBool() && process->processId() > 0)
            return process->processId();
    }
    return std::nullopt;
}

// Whether the process still exists (a zombie nobody waited for counts).
bool exists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

QCoro::Task<> readKey(MasterKeyStore &store, std::optional<QString> &outcome)
{
    try {
        co_await store.readMasterKey();
        outcome = QStringLiteral("read");
    } catch (const LockedKeychainError &) {
        outcome = QStringLiteral("locked");
    } catch (const MasterKeyMissingError &) {
        outcome = QStringLiteral("missing");
    } catch (const orvella::OrvellaError &error) {
        outcome = error.fullDescription();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (!QFileInfo::exists(keychainHelperPath())) {
        std::fprintf(stderr, "the keyring helper is not beside this program: %s\n", qPrintable(keychainHelperPath()));
        return 2;
    }
    auto store = std::make_unique<MasterKeyStore>(QStringLiteral("com.orvella.app.qa.test.exit-probe"));
    std::optional<QString> outcome;
    std::optional<qint64> helper;
    std::optional<QCoro::Task<>> read;
    if (mode == QLatin1String("quit")) {
        read.emplace(readKey(*store, outcome));
        helper = helperProcessOf(*store);
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
    } else if (mode == QLatin1String("quit during a blocking read")) {
        QTimer::singleShot(0, &application, [&] {
            // The quit below comes while the call waits for the keyring's answer.
            QTimer::singleShot(0, &application, [&] {
                helper = helperProcessOf(*store);
                QCoreApplication::quit();
            });
            try {
                store->masterKey();
                outcome = QStringLiteral("read");
            } catch (const LockedKeychainError &) {
                outcome = QStringLiteral("locked");
            } catch (const orvella::OrvellaError &error) {
                outcome = error.fullDescription();
            }
        });
    } else {
        std::fputs("usage: orvella-keyring-at-exit quit|'quit during a blocking read'\n", stderr);
        return 64;
    }
    application.exec();
    int status = 0;
    if (!helper) {
        std::fputs("no keyring helper was under way when the application was told to quit\n", stderr);
        status = 2;
    } else if (exists(*helper)) {
        std::fprintf(stderr, "the keyring helper (process %lld) outlived the application's end\n", static_cast<long long>(*helper));
        status = 3;
    }
    if (!outcome) {
        std::fputs("the read still awaits the keyring after the application's end\n", stderr);
        status = 3;
    } else if (*outcome != QLatin1String("locked")) {
        std::fprintf(stderr, "the read ended as \"%s\", not as a keyring that cannot be had\n", qPrintable(*outcome));
        status = 3;
    }
    store.reset();
    read.reset();
    return status;
}
