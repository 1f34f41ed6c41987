#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

namespace orvella::core {

// JSON-RPC 2.0 as the agent server speaks it: one message per line, objects only (no batches),
// ids that are strings or integers.
namespace MCPErrorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
// The server's own errors lie in the range JSON-RPC leaves to servers (-32000 to -32099), away
// from the codes agent clients give their own meanings there (-32000 the connection closed,
// -32001 the request timed out, -32002 a resource not found, -32042 a link to open).
// The server cannot take the request now (too many in flight, stopping, not running).
inline constexpr int serverBusy = -32010;
// The client is not allowed to use the server (no, wrong or revoked token).
inline constexpr int accessRefused = -32011;
} // namespace MCPErrorCode

// The protocol revisions the server speaks, newest first.
inline const QStringList &mcpSupportedProtocolVersions()
{
    static const QStringList versions{QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18")};
    return versions;
}

// Splits a byte stream into lines of at most `maximumLineBytes`. A longer line is reported
// once as oversized and the rest of it, up to its newline, is dropped without being kept.
class MCPLineReader
{
public:
    static constexpr qsizetype kDefaultMaximumLineBytes = 1024 * 1024;

    struct Event
    {
        bool oversized = false;
        QByteArray line; // without the newline (and a trailing carriage return)
    };

    explicit MCPLineReader(qsizetype maximumLineBytes = kDefaultMaximumLineBytes);

    QList<Event> feed(QByteArrayView data);
    // Bytes of an unfinished line held now.
    qsizetype pendingBytes() const { return m_buffer.size(); }

private:
    qsizetype m_maximum;
    QByteArray m_buffer;
    bool m_discarding = false;
};

struct MCPMessage
{
    enum class Kind { request, notification, response, invalid, empty };

    Kind kind = Kind::invalid;
    QJsonValue id;            // requests and responses; null when unknown
    QString method;
    QJsonObject params;
    int errorCode = 0;        // invalid messages
    QString errorMessage;

    bool isRequest() const { return kind == Kind::request; }
};

// Reads one line. Invalid JSON, a batch, a non-object, a wrong-typed member or an id that is
// neither a string nor an integer give an invalid message with its error code.
MCPMessage parseMCPMessage(const QByteArray &line);

bool isValidMCPRequestId(const QJsonValue &id);

// One response line, newline included.
QByteArray mcpResultLine(const QJsonValue &id, const QJsonObject &result);
QByteArray mcpErrorLine(const QJsonValue &id, int code, const QString &message, const QJsonObject &data = {});
QByteArray mcpMessageLine(const QJsonObject &message);

} // namespace orvella::core
