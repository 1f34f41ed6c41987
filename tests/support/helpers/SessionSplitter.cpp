// Splits a session and joins it again, over and over, until it is killed: the crash test of the
// session store kills it at arbitrary moments and checks that the library it leaves is whole.
//
//   orvella-session-splitter <data folder> <session identifier> <split time in seconds>
//
// The library's master key comes hex-encoded in ORVELLA_TEST_MASTER_KEY. Prints "ready" once
// the library is open and "round" after every split and join.

#include "support/FixedKeyProvider.h"

#include "core/library/LibraryStartup.h"
#include "core/library/SessionService.h"

#include <QCoreApplication>
#include <QTimer>

#include <QCoroTask>

#include <cstdio>

using namespace orvella;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: orvella-session-splitter <data folder> <session> <seconds>\n", stderr);
        return 2;
    }
    const QString directory = QString::fromLocal8Bit(argv[1]);
    const QString sessionId = QString::fromLocal8Bit(argv[2]);
    const double splitTime = QByteArray(argv[3]).toDouble();
    auto keys = std::make_shared<test::FixedKeyProvider>(QByteArray::fromHex(qgetenv("ORVELLA_TEST_MASTER_KEY")));
    const core::EncryptedLibraryStores stores = core::LibraryStartup::openBlocking(directory, *keys, nullptr);
    auto service = std::make_shared<core::SessionService>(stores.sessionIndex, keys);
    std::puts("ready");
    std::fflush(stdout);

    auto run = [&]() -> QCoro::Task<> {
        try {
            for (;;) {
                auto splitting = service->splitSession(sessionId, splitTime);
                const core::SessionSplitResult result = co_await std::move(splitting);
                std::puts("round");
                std::fflush(stdout);
                auto joining = service->unsplitSession(result.beforeSessionId, result.afterSessionId);
                co_await std::move(joining);
                std::puts("round");
                std::fflush(stdout);
            }
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            app.exit(1);
        }
    };
    QTimer::singleShot(0, &app, [&] {
        auto running = run();
        Q_UNUSED(running);
    });
    return app.exec();
}
