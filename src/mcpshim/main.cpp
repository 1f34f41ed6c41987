// The agent applications' entry to Orvella: started by the application (Claude, Codex,
// Cursor, any MCP client) with the token in ORVELLA_MCP_TOKEN, it relays the protocol to the
// agent server of the running Orvella.
#include "mcpshim/MCPShim.h"
#include "platform/AppRuntimeIdentity.h"

#include <QCoreApplication>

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
    orvella::shim::MCPShim shim(orvella::AppRuntimeIdentity::current().mcpSocketPath(), qgetenv("ORVELLA_MCP_TOKEN"));
    shim.start();
    return application.exec();
}
