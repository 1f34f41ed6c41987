// The configuration file as the store reads it: any bytes give a configuration, and what the
// store keeps of them reads back unchanged from the file it would write (it never holds a value
// the next launch would reject as damage).
#include "core/config/OrvellaConfiguration.h"

#include <QJsonDocument>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using orvella::core::OrvellaConfiguration;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!document.isObject())
        return 0;
    const auto decoded = OrvellaConfiguration::fromJson(document.object());
    const auto again = OrvellaConfiguration::fromJson(decoded.configuration.toJson());
    if (!again.invalidKeyPaths.isEmpty() || !(again.configuration == decoded.configuration))
        std::abort();
    return 0;
}
