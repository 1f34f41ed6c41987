// The agent applications' entry to Orvella: started by the application (Claude, Codex,
// Cursor, any MCP client) with the token in ORVELLA_MCP_TOKEN, it relays the protocol to the
// agent server of the running Orvella.
#include "mcpshim/MCPShim.h"
#include "platform/AppRuntimeIdentity.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    const QByteArray program = argc > 0 ? QByteArray(argv[0]) : QByteArrayLiteral("orvella-mcp");
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--token" || argument.startsWith("--token=")) {
            // A token on the command line is visible to every process of the computer.
            std::fprintf(stderr, "%s: a token is not accepted on the command line; set the environment variable "
                                 "ORVELLA_MCP_TOKEN instead.\n", program.constData());
            return 2;
        }
        std::fprintf(stderr, "%s: unknown argument %s. The token comes from the environment variable ORVELLA_MCP_TOKEN.\n",
                     program.constData(), argument.constData());
        return 2;
    }
    QCoreApplication application(argc, argv);
    const QString socketPath = orvella::AppRuntimeIdentity::current().mcpSocketPath();
    // The token goes to whoever answers on the socket: only a folder of this user's own, which
    // nobody else can write to, is trusted to hold the server's socket.
    const QString folderProblem =
        orvella::AppRuntimeIdentity::privateSocketFolderProblem(socketPath.left(socketPath.lastIndexOf(QLatin1Char('/'))));
    if (!folderProblem.isEmpty() && QFileInfo::exists(socketPath.left(socketPath.lastIndexOf(QLatin1Char('/'))))) {
        std::fprintf(stderr, "%s: %s\n", program.constData(), folderProblem.toLocal8Bit().constData());
        return 2;
    }
    orvella::shim::MCPShim shim(socketPath, qgetenv("ORVELLA_MCP_TOKEN"));
    shim.start();
    return application.exec();
}
