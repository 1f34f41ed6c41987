/*
 * Fails the running test when Qt's message handler receives a warning about an unmapped symbol
 * that is not allowed, then still passes the message on.
 */
#include "support/SymbolShapes.h"

#include <cstdio>

namespace orvella::test {

namespace {

QtMessageHandler g_previousHandler = nullptr;

void unmappedSymbolGuard(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("No icon is mapped for the symbol")) && !unmappedSymbolsAllowedFlag())
        ADD_FAILURE() << message.toStdString();
    if (g_previousHandler) {
        g_previousHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

// Call once per process: a second call would make the guard its own previous handler, recursing
// without end.
void installUnmappedSymbolGuard() { g_previousHandler = qInstallMessageHandler(unmappedSymbolGuard); }

} // namespace orvella::test
