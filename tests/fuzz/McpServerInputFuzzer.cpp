// What the agent server reads from a client, as it reads it: the byte stream cut into lines in
// pieces of any size, each line parsed as a message, the answer written for it, the arguments of
// a tool call checked against a tool's schema, and a listing cursor followed. Checked:
// - the lines are exactly those of a plain split of the stream, none longer than the limit,
//   a longer one reported once as oversized, and nothing beyond the limit is ever held;
// - every answer is one line holding one JSON object that carries the request's id;
// - arguments the check accepts do meet the schema, and a refusal says so in its own words;
// - a cursor either names a page of the listing or is refused, and the cursors the listing gives
//   out walk it whole, each tool once.
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPToolRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>
#include <set>

namespace {

using namespace orvella::core;

constexpr qsizetype kLineLimit = 512;

// A schema using every check the tools use.
const QJsonObject &schema()
{
    static const QJsonObject value{
        {"type", "object"},
        {"properties",
         QJsonObject{{"sessionId", QJsonObject{{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}},
                     {"limit", QJsonObject{{"type", "integer"}}},
                     {"threshold", QJsonObject{{"type", "number"}}},
                     {"confirmed", QJsonObject{{"type", "boolean"}}},
                     {"names", QJsonObject{{"type", "array"},
                                           {"minItems", 1},
                                           {"maxItems", 4},
                                           {"items", QJsonObject{{"type", "string"}, {"maxLength", 8}}}}}}},
        {"required", QJsonArray{"sessionId"}},
        {"additionalProperties", false}};
    return value;
}

// The schema's promise, checked independently of the validator.
bool meetsSchema(const QJsonObject &arguments)
{
    if (!arguments.value(QStringLiteral("sessionId")).isString())
        return false;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const QString &key = it.key();
        const QJsonValue value = it.value();
        if (key == QLatin1String("sessionId")) {
            const qsizetype length = value.toString().size();
            if (length < 1 || length > 64)
                return false;
        } else if (key == QLatin1String("limit")) {
            const double number = value.toDouble();
            if (!value.isDouble() || double(qint64(number)) != number)
                return false;
        } else if (key == QLatin1String("threshold")) {
            if (!value.isDouble())
                return false;
        } else if (key == QLatin1String("confirmed")) {
            if (!value.isBool())
                return false;
        } else if (key == QLatin1String("names")) {
            const QJsonArray items = value.toArray();
            if (!value.isArray() || items.size() < 1 || items.size() > 4)
                return false;
            for (const QJsonValue &item : items)
                if (!item.isString() || item.toString().size() > 8)
                    return false;
        } else {
            return false;
        }
    }
    return true;
}

const MCPToolRegistry &registry()
{
    static const MCPToolRegistry tools = [] {
        MCPToolRegistry made;
        for (int i = 0; i < 45; ++i) {
            MCPTool tool;
            tool.name = QStringLiteral("tool_%1").arg(i);
            made.add(std::move(tool));
        }
        return made;
    }();
    return tools;
}

// One answer line: a single JSON object whose id is `id`.
void checkAnswer(const QByteArray &line, const QJsonValue &id)
{
    if (!line.endsWith('\n') || line.count('\n') != 1)
        std::abort();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        std::abort();
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0")) || object.value(QStringLiteral("id")) != id)
        std::abort();
}

void checkMessage(const QByteArray &line)
{
    const MCPMessage message = parseMCPMessage(line);
    switch (message.kind) {
    case MCPMessage::Kind::empty:
    case MCPMessage::Kind::response:
    case MCPMessage::Kind::notification:
        return;
    case MCPMessage::Kind::invalid:
        if (message.errorCode != MCPErrorCode::parseError && message.errorCode != MCPErrorCode::invalidRequest)
            std::abort();
        if (!message.id.isNull() && !isValidMCPRequestId(message.id))
            std::abort();
        checkAnswer(mcpErrorLine(message.id, message.errorCode, message.errorMessage), message.id);
        return;
    case MCPMessage::Kind::request:
        break;
    }
    if (!isValidMCPRequestId(message.id) || message.method.isEmpty())
        std::abort();
    checkAnswer(mcpResultLine(message.id, message.params), message.id);

    const QJsonValue arguments = message.params.value(QStringLiteral("arguments"));
    if (arguments.isObject()) {
        const std::optional<QString> refusal = validateMCPArguments(schema(), arguments.toObject());
        if (!refusal && !meetsSchema(arguments.toObject()))
            std::abort();
        if (refusal && !refusal->startsWith(QLatin1String("Invalid arguments: ")))
            std::abort();
        if (refusal)
            checkAnswer(mcpErrorLine(message.id, MCPErrorCode::invalidParams, *refusal), message.id);
    }
    const QJsonValue cursor = message.params.value(QStringLiteral("cursor"));
    if (cursor.isString()) {
        const auto page = registry().page(cursor.toString());
        if (page && (page->tools.isEmpty() || page->tools.size() > MCPToolRegistry::kDefaultPageSize))
            std::abort();
    }
}

// The listing walked by its own cursors: every tool once, in order.
void checkListingWalk()
{
    static const bool walked = [] {
        std::optional<QString> cursor;
        int seen = 0;
        for (;;) {
            const auto page = registry().page(cursor);
            if (!page)
                std::abort();
            for (const MCPTool *tool : page->tools)
                if (tool != &registry().tools().at(seen++))
                    std::abort();
            if (!page->nextCursor)
                break;
            cursor = page->nextCursor;
        }
        return seen == registry().tools().size();
    }();
    if (!walked)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkListingWalk();
    if (size == 0)
        return 0;
    // The first byte says how the stream arrives: in pieces of 1 to 64 bytes, or whole.
    const qsizetype piece = data[0] == 0 ? qsizetype(size) : qsizetype(data[0] % 64 + 1);
    const QByteArrayView stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    MCPLineReader reader(kLineLimit);
    QList<MCPLineReader::Event> events;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        events += reader.feed(stream.sliced(at, qMin(piece, stream.size() - at)));
        if (reader.pendingBytes() > kLineLimit)
            std::abort();
    }

    // The same stream split at once.
    QList<MCPLineReader::Event> expected;
    qsizetype start = 0;
    for (;;) {
        const qsizetype newline = stream.indexOf('\n', start);
        const QByteArrayView segment = stream.sliced(start, (newline < 0 ? stream.size() : newline) - start);
        if (segment.size() > kLineLimit) {
            expected.append(MCPLineReader::Event{true, {}});
        } else if (newline >= 0) {
            QByteArray line = segment.toByteArray();
            if (line.endsWith('\r'))
                line.chop(1);
            expected.append(MCPLineReader::Event{false, line});
        }
        if (newline < 0)
            break;
        start = newline + 1;
    }
    if (events.size() != expected.size())
        std::abort();
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events[i].oversized != expected[i].oversized || events[i].line != expected[i].line)
            std::abort();
        if (!events[i].oversized)
            checkMessage(events[i].line);
    }
    return 0;
}
