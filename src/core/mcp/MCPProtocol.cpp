/*
 * Turns a byte stream into lines, lines into classified JSON-RPC messages, and answers back into
 * lines. Bytes go through feed, which keeps an unfinished line between calls, so a reader belongs
 * to a single stream. Each completed line can then be parsed alone, as parsing keeps no state. Bad
 * input does not throw: it comes back as an event or message that carries the failure, with the id
 * to echo where a usable one was read. The writers share one function that adds the newline the
 * reader splits on.
 */
#include "core/mcp/MCPProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace orvella::core {

MCPLineReader::MCPLineReader(qsizetype maximumLineBytes)
    : m_maximum(maximumLineBytes)
{
}

QList<MCPLineReader::Event> MCPLineReader::feed(QByteArrayView data)
{
    QList<Event> events;
    while (!data.isEmpty()) {
        const qsizetype newline = data.indexOf('\n');
        // Without a newline the rest of the data is the start or middle of a line; it waits in
        // m_buffer for a later call.
        const QByteArrayView chunk = newline < 0 ? data : data.first(newline);
        if (m_discarding) {
            // Nothing of an oversized line is kept; it ends at its newline.
        } else if (m_buffer.size() + chunk.size() > m_maximum) {
            m_buffer.clear();
            m_buffer.squeeze();
            // The limit counts a carriage return but not the newline: with a maximum of 4,
            // "abcd\n" passes and "abcd\r\n" is oversized. The event goes out at once, before the
            // end of the line has arrived.
            m_discarding = true;
            events.append(Event{true, {}});
        } else {
            m_buffer.append(chunk);
        }
        if (newline < 0)
            break;
        if (!m_discarding) {
            // Checked on the whole buffer, not on the chunk, because the carriage return may have
            // come in an earlier call than its newline.
            if (m_buffer.endsWith('\r'))
                m_buffer.chop(1);
            events.append(Event{false, m_buffer});
        }
        // Runs for kept and dropped lines alike, so the line after an oversized one starts empty
        // and is read normally.
        m_buffer.clear();
        m_discarding = false;
        data = data.sliced(newline + 1);
    }
    return events;
}

bool isValidMCPRequestId(const QJsonValue &id)
{
    if (id.isString())
        return true;
    if (!id.isDouble())
        return false;
    // JSON numbers arrive as doubles. Up to 2^53 - 1 each whole number has its own double, so the
    // echoed id equals the one sent; above that, neighbours merge. Thus 7 and 7.0 pass, 7.5 does
    // not.
    const double value = id.toDouble();
    return std::isfinite(value) && std::floor(value) == value && std::fabs(value) <= 9007199254740991.0;
}

namespace {
MCPMessage invalid(int code, QString message, QJsonValue id = QJsonValue::Null)
{
    MCPMessage result;
    result.kind = MCPMessage::Kind::invalid;
    result.errorCode = code;
    result.errorMessage = std::move(message);
    result.id = std::move(id);
    return result;
}
} // namespace

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. (The JSON reader
// would quietly replace what is invalid.)
static bool isValidUtf8(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        // Range of the second byte, narrowed by some leads. E0 80 80 is overlong and fails because
        // low is A0; ED A0 80 is a surrogate and fails because high is 9F. Later bytes take the
        // full 80 to BF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            // Reached by a continuation byte in lead position, by C0 and C1, which could only
            // start overlong forms, and by F5 and above.
            return false;
        }
        // A sequence cut off by the end of the line; this must come before the reads of data[i +
        // 1] and beyond.
        if (i + length > size)
            return false;
        if (data[i + 1] < low || data[i + 1] > high)
            return false;
        for (int k = 2; k < length; ++k)
            if (data[i + k] < 0x80 || data[i + k] > 0xBF)
                return false;
        i += length;
    }
    return true;
}

MCPMessage parseMCPMessage(const QByteArray &line)
{
    // A blank line is its own kind, not an error, so the caller can tell it from broken input.
    if (line.trimmed().isEmpty()) {
        MCPMessage empty;
        empty.kind = MCPMessage::Kind::empty;
        return empty;
    }
    if (!isValidUtf8(line))
        return invalid(MCPErrorCode::parseError, QStringLiteral("Parse error: the message is not valid UTF-8"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // A lone string or number is valid JSON, just not a message.
        QJsonParseError scalarError;
        QJsonDocument::fromJson('[' + line + ']', &scalarError);
        if (scalarError.error == QJsonParseError::NoError)
            return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: a message must be an object"));
        return invalid(MCPErrorCode::parseError, QStringLiteral("Parse error"));
    }
    if (document.isArray())
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: batches are not supported"));
    if (!document.isObject())
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: a message must be an object"));

    const QJsonObject object = document.object();
    const bool hasId = object.contains(QStringLiteral("id"));
    const QJsonValue id = object.value(QStringLiteral("id"));
    // Errors found below carry the id only if it is valid, so the client can match them to its
    // request; otherwise they carry null.
    const QJsonValue echoedId = hasId && isValidMCPRequestId(id) ? id : QJsonValue(QJsonValue::Null);
    // A missing member reads as undefined, which is unequal to the string too, so absence and a
    // wrong version end here alike.
    if (object.value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0")))
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: \"jsonrpc\" must be \"2.0\""), echoedId);
    if (hasId && !isValidMCPRequestId(id))
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: \"id\" must be a string or an integer"));

    if (!object.contains(QStringLiteral("method"))) {
        // Only the id of a response is kept; its result or error is not passed on. A result
        // without an id falls through to the missing method error.
        if (hasId && (object.contains(QStringLiteral("result")) || object.contains(QStringLiteral("error")))) {
            MCPMessage response;
            response.kind = MCPMessage::Kind::response;
            response.id = id;
            return response;
        }
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: \"method\" is missing"), echoedId);
    }
    const QJsonValue method = object.value(QStringLiteral("method"));
    if (!method.isString() || method.toString().isEmpty())
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: \"method\" must be a string"), echoedId);
    if (object.contains(QStringLiteral("params")) && !object.value(QStringLiteral("params")).isObject())
        return invalid(MCPErrorCode::invalidRequest, QStringLiteral("Invalid Request: \"params\" must be an object"), echoedId);

    MCPMessage message;
    // The presence of "id" alone decides. An explicit null id was refused above, so a notification
    // has no "id" member at all.
    message.kind = hasId ? MCPMessage::Kind::request : MCPMessage::Kind::notification;
    message.id = hasId ? id : QJsonValue(QJsonValue::Null);
    message.method = method.toString();
    message.params = object.value(QStringLiteral("params")).toObject();
    return message;
}

QByteArray mcpMessageLine(const QJsonObject &message)
{
    // JSON escapes line breaks inside strings and the compact form adds none, so the one raw
    // newline is the end of the message.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray mcpResultLine(const QJsonValue &id, const QJsonObject &result)
{
    return mcpMessageLine(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

QByteArray mcpErrorLine(const QJsonValue &id, int code, const QString &message, const QJsonObject &data)
{
    QJsonObject error{{"code", code}, {"message", message}};
    if (!data.isEmpty())
        error.insert(QStringLiteral("data"), data);
    return mcpMessageLine(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}});
}

} // namespace orvella::core
