#pragma once

#include "core/mcp/MCPClientIdentity.h"
#include "platform/TaskHandle.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace orvella::core {

// What a tool's handler receives: its checked arguments and who asks.
struct MCPToolCall
{
    QJsonObject arguments;
    MCPClientIdentity client;
    MCPClientAccessLevel accessLevel = MCPClientAccessLevel::disabled;
    CancellationToken cancellation;
};

// A tool's answer: the compact JSON text and the same value as structured content, or an
// error result carrying a message for the agent.
struct MCPToolResult
{
    QString text;
    QJsonObject structuredContent;
    bool isError = false;

    static MCPToolResult success(QString text, QJsonObject structuredContent);
    static MCPToolResult success(const QJsonObject &structuredContent); // text is its compact JSON
    static MCPToolResult error(QString message);
    QJsonObject toJson() const;
};

// One tool: its description for agents, what it needs of the client, and its handler. Tools
// that change the library declare a higher level or a token client; the server's gate checks
// both before the handler runs.
struct MCPTool
{
    QString name;
    QString title;
    QString description;
    QJsonObject inputSchema;
    QJsonObject outputSchema;
    MCPClientAccessLevel minimumLevel = MCPClientAccessLevel::enabled;
    bool requiresTokenClient = false;
    // What the tool does, for the hints agent apps read to decide whether to ask their user:
    // it changes nothing; what it changes cannot be had back; calling it again with the same
    // arguments changes nothing more.
    bool readOnly = true;
    bool destructive = false;
    bool idempotent = true;
    std::function<QCoro::Task<MCPToolResult>(MCPToolCall)> handler;

    QJsonObject definition() const;
};

// The server's tools in the order they were added; listed in pages.
class MCPToolRegistry
{
public:
    static constexpr int kDefaultPageSize = 20;

    struct Page
    {
        QList<const MCPTool *> tools;
        std::optional<QString> nextCursor;
    };

    void add(MCPTool tool);
    const MCPTool *find(const QString &name) const;
    const QList<MCPTool> &tools() const { return m_tools; }
    // None for a cursor this registry did not give out.
    std::optional<Page> page(const std::optional<QString> &cursor, int pageSize = kDefaultPageSize) const;

private:
    QList<MCPTool> m_tools;
};

// Checks arguments against the small part of JSON Schema the tools use: an object of typed
// properties ("string", "integer", "number", "boolean", and "array" of strings), "required",
// "additionalProperties" false, "minLength"/"maxLength" of strings and of a list's items,
// "minItems"/"maxItems" of lists and "minimum" of numbers. Returns the message for the agent, or none.
std::optional<QString> validateMCPArguments(const QJsonObject &schema, const QJsonObject &arguments);

} // namespace orvella::core
