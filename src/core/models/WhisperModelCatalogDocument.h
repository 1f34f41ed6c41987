#pragma once

#include <QByteArray>
#include <QString>

namespace orvella::core {

// A model identifier that can name a folder of the models folder: a letter or digit, then up
// to 63 letters, digits, dots, dashes or underscores, never "..".
bool isSafeModelIdentifier(const QString &identifier);

// The catalog document shipped with the application, as `WhisperModelCatalog::builtIn` reads it.
QByteArray builtInModelCatalogDocument();

} // namespace orvella::core
