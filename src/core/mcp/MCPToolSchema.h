#pragma once
// Pieces of the JSON Schemas that the agent tools declare for their arguments and results.
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace orvella::core::tool_schema {

// {"type": name}, with a description when given.
inline QJsonObject type(const char *name, const char *description = nullptr)
{
    QJsonObject object{{"type", name}};
    if (description)
        object.insert(QStringLiteral("description"), QString::fromUtf8(description));
    return object;
}

// An object with these properties; closed: no others are accepted.
inline QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required = {}, bool closed = true)
{
    QJsonObject schema{{"type", "object"}, {"properties", properties}};
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    if (closed)
        schema.insert(QStringLiteral("additionalProperties"), false);
    return schema;
}

} // namespace orvella::core::tool_schema
