/*
 * Packs file paths into a JSON object on one line and unpacks them again.
 */
#include "os/SingleInstanceRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvella::os::SingleInstanceRequest {

QByteArray encode(const QStringList &filePaths)
{
    const QJsonObject request{{QStringLiteral("files"), QJsonArray::fromStringList(filePaths)}};
    // JSON escapes a line feed inside a path, so the one appended here is the only raw one and
    // marks the request's end.
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QStringList> decode(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QStringList filePaths;
    // A missing "files", or one that is not an array, gives an empty list, so {} decodes as a
    // request without files.
    for (const QJsonValue &value : document.object().value(QStringLiteral("files")).toArray()) {
        if (value.isString())
            filePaths.append(value.toString());
    }
    return filePaths;
}

} // namespace orvella::os::SingleInstanceRequest
