#pragma once

#include <QString>

namespace orvella::core {

// Hands an engine's warning or error to the program's log (see the module's entry point).
void logEngineWarning(const QString &message);

} // namespace orvella::core
