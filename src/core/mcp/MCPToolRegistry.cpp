/*
 * Turns tools and their results into the JSON agents read, keeps the tools in one ordered list,
 * and checks call arguments against a tool's input schema. Tools enter through `add`, are looked
 * up by `find`, and are listed by `page`, which hands out an opaque cursor that encodes the offset
 * of the next page. The list carries no lock, and both lookups return pointers into it, so it
 * should be filled before such pointers are held. `validateMCPArguments` keeps no state and
 * reports only the first problem it meets.
 */
#include "core/mcp/MCPToolRegistry.h"

#include "core/mcp/MCPProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace orvella::core {

MCPToolResult MCPToolResult::success(QString text, QJsonObject structuredContent)
{
    return MCPToolResult{std::move(text), std::move(structuredContent), false};
}

// Text and structured content come from one object, so they cannot disagree: {"a": 1} gives the
// text {"a":1}.
MCPToolResult MCPToolResult::success(const QJsonObject &structuredContent)
{
    return success(QString::fromUtf8(QJsonDocument(structuredContent).toJson(QJsonDocument::Compact)), structuredContent);
}

MCPToolResult MCPToolResult::error(QString message)
{
    return MCPToolResult{std::move(message), {}, true};
}

QJsonObject MCPToolResult::toJson() const
{
    QJsonObject result{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}, {"isError", isError}};
    // An error carries only its message; a success has the key even when the object is empty.
    if (!isError)
        result.insert(QStringLiteral("structuredContent"), structuredContent);
    return result;
}

// Access level, token requirement and handler stay out of the definition. An empty title or output
// schema is left out rather than sent as an empty value.
QJsonObject MCPTool::definition() const
{
    QJsonObject object{{"name", name}, {"description", description}, {"inputSchema", inputSchema}};
    if (!title.isEmpty())
        object.insert(QStringLiteral("title"), title);
    if (!outputSchema.isEmpty())
        object.insert(QStringLiteral("outputSchema"), outputSchema);
    // Hints for clients; the server enforces what a tool may do by itself. The destructive and
    // idempotent hints only mean something for a tool that changes things.
    QJsonObject annotations{{"readOnlyHint", readOnly}, {"openWorldHint", false}};
    if (!readOnly) {
        annotations.insert(QStringLiteral("destructiveHint"), destructive);
        annotations.insert(QStringLiteral("idempotentHint"), idempotent);
    }
    object.insert(QStringLiteral("annotations"), annotations);
    return object;
}

// Names stay unique: a second tool of the same name replaces the first and moves to the end, so
// adding a, b, a leaves b, a. Changing the list can invalidate pointers obtained earlier from
// `find` or `page`.
void MCPToolRegistry::add(MCPTool tool)
{
    m_tools.removeIf([&](const MCPTool &existing) { return existing.name == tool.name; });
    m_tools.append(std::move(tool));
}

const MCPTool *MCPToolRegistry::find(const QString &name) const
{
    for (const MCPTool &tool : m_tools)
        if (tool.name == name)
            return &tool;
    return nullptr;
}

namespace {
const QByteArray kCursorPrefix = QByteArrayLiteral("tools:");

// Offset 20 becomes "tools:20" and then "dG9vbHM6MjA", which needs no escaping in a URL.
QString encodeCursor(int offset)
{
    return QString::fromLatin1((kCursorPrefix + QByteArray::number(offset))
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<int> decodeCursor(const QString &cursor)
{
    // Bounds the work before decoding. A cursor made by `encodeCursor` is far shorter: six prefix
    // bytes and at most ten digits encode to 22 characters.
    if (cursor.size() > 64)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(cursor.toLatin1(), QByteArray::Base64UrlEncoding
                                                                               | QByteArray::AbortOnBase64DecodingErrors);
    // The abort option makes foreign characters fail the decoding, where the default would skip
    // over them.
    if (!decoded || !decoded.decoded.startsWith(kCursorPrefix))
        return std::nullopt;
    bool ok = false;
    const int offset = decoded.decoded.mid(kCursorPrefix.size()).toInt(&ok);
    if (!ok)
        return std::nullopt;
    return offset;
}
} // namespace

// No cursor means the first page, which is empty for an empty registry. A cursor that does not
// decode or points outside the list gives none, so callers can tell it from an empty page.
std::optional<MCPToolRegistry::Page> MCPToolRegistry::page(const std::optional<QString> &cursor, int pageSize) const
{
    int offset = 0;
    if (cursor) {
        const std::optional<int> decoded = decodeCursor(*cursor);
        // Zero is refused because the first page is asked for without a cursor, and the list's
        // size because a page that reaches the end gives no next cursor.
        if (!decoded || *decoded <= 0 || *decoded >= m_tools.size())
            return std::nullopt;
        offset = *decoded;
    }
    // With a size of zero the next cursor would repeat the current offset and a client following
    // it would never finish.
    pageSize = qMax(1, pageSize);
    Page page;
    for (int i = offset; i < m_tools.size() && i < offset + pageSize; ++i)
        page.tools.append(&m_tools[i]);
    // With 45 tools and a page size of 20, pages start at 0, 20 and 40; the last holds five tools
    // and has no cursor, since 60 is not below 45.
    if (offset + pageSize < m_tools.size())
        page.nextCursor = encodeCursor(offset + pageSize);
    return page;
}

// Missing required names are reported before any wrong value. Only the top level is checked, plus
// the items of lists; the contents of a nested object are not looked at.
std::optional<QString> validateMCPArguments(const QJsonObject &schema, const QJsonObject &arguments)
{
    const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
    for (const QJsonValue &required : schema.value(QStringLiteral("required")).toArray())
        if (!arguments.contains(required.toString()))
            return QStringLiteral("Invalid arguments: \"%1\" is required.").arg(required.toString());
    // Only a literal false closes the schema. When the key is absent, unknown arguments pass
    // through unchecked.
    const bool closed = schema.value(QStringLiteral("additionalProperties")) == QJsonValue(false);
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!properties.contains(it.key())) {
            if (closed)
                // The name is the agent's own text: only its length is bounded, never its content echoed back whole.
                return QStringLiteral("Invalid arguments: \"%1\" is not a parameter of this tool.").arg(it.key().left(64));
            continue;
        }
        const QJsonObject property = properties.value(it.key()).toObject();
        const QString type = property.value(QStringLiteral("type")).toString();
        const QJsonValue value = it.value();
        // Stays true for a property whose type is absent or not listed below, so such a value
        // passes this step.
        bool ok = true;
        if (type == QLatin1String("string"))
            ok = value.isString();
        else if (type == QLatin1String("integer"))
            ok = value.isDouble() && isValidMCPRequestId(value); // an exact integer
        else if (type == QLatin1String("number"))
            ok = value.isDouble();
        else if (type == QLatin1String("boolean"))
            ok = value.isBool();
        else if (type == QLatin1String("array"))
            ok = value.isArray();
        if (!ok)
            return QStringLiteral("Invalid arguments: \"%1\" must be a %2.")
                .arg(it.key(), type == QLatin1String("integer") ? QStringLiteral("whole number")
                               : type == QLatin1String("array") ? QStringLiteral("list")
                                                                : type);
        // A number below its least value (a page of no rows, a place before the first) would
        // answer an empty page that names itself as the next one.
        if (value.isDouble() && property.contains(QStringLiteral("minimum"))
            && value.toDouble() < property.value(QStringLiteral("minimum")).toDouble())
            return QStringLiteral("Invalid arguments: \"%1\" must be at least %2.")
                .arg(it.key(), QString::number(property.value(QStringLiteral("minimum")).toDouble()));
        if (value.isArray()) {
            // Lists hold strings only, each bounded like a string property.
            const QJsonArray items = value.toArray();
            if (property.contains(QStringLiteral("minItems")) && items.size() < property.value(QStringLiteral("minItems")).toInt())
                return QStringLiteral("Invalid arguments: \"%1\" has too few items.").arg(it.key());
            if (property.contains(QStringLiteral("maxItems")) && items.size() > property.value(QStringLiteral("maxItems")).toInt())
                return QStringLiteral("Invalid arguments: \"%1\" has too many items.").arg(it.key());
            const QJsonObject itemSchema = property.value(QStringLiteral("items")).toObject();
            // -1 stands for no limit, so that a maxLength of 0 can still mean that items must be
            // empty.
            const int itemMaxLength = itemSchema.value(QStringLiteral("maxLength")).toInt(-1);
            for (const QJsonValue &item : items) {
                if (!item.isString())
                    return QStringLiteral("Invalid arguments: every item of \"%1\" must be a string.").arg(it.key());
                if (itemMaxLength >= 0 && item.toString().size() > itemMaxLength)
                    return QStringLiteral("Invalid arguments: an item of \"%1\" is too long.").arg(it.key());
            }
        }
        if (value.isString()) {
            // Counts UTF-16 units, so an emoji outside the basic plane counts as two towards both
            // limits.
            const qsizetype length = value.toString().size();
            if (property.contains(QStringLiteral("minLength")) && length < property.value(QStringLiteral("minLength")).toInt())
                return QStringLiteral("Invalid arguments: \"%1\" is too short.").arg(it.key());
            if (property.contains(QStringLiteral("maxLength")) && length > property.value(QStringLiteral("maxLength")).toInt())
                return QStringLiteral("Invalid arguments: \"%1\" is too long.").arg(it.key());
        }
    }
    return std::nullopt;
}

} // namespace orvella::core
