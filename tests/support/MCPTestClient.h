#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTest>

#include <optional>

namespace orvella::test {

// A plain JSON-RPC client on the agent server's socket. Every wait runs the test thread's
// event loop, so that work the server hands to the main thread goes on meanwhile.
class MCPTestClient
{
public:
    explicit MCPTestClient(QString socketPath)
        : m_path(std::move(socketPath))
    {
    }

    bool connect()
    {
        m_socket.connectToServer(m_path);
        return m_socket.waitForConnected(5000);
    }
    bool isConnected() const { return m_socket.state() == QLocalSocket::ConnectedState; }
    QLocalSocket &socket() { return m_socket; }

    void sendRaw(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    void send(const QJsonObject &message) { sendRaw(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'); }
    void sendRequest(const QJsonValue &id, const QString &method, const QJsonObject &params = {})
    {
        QJsonObject message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.isEmpty())
            message.insert(QStringLiteral("params"), params);
        send(message);
    }

    // The next message, or none within `timeoutMs`.
    std::optional<QJsonObject> next(int timeoutMs = 10000)
    {
        (void)QTest::qWaitFor(
            [&] {
                m_buffer.append(m_socket.readAll());
                return m_buffer.contains('\n') || m_socket.state() != QLocalSocket::ConnectedState;
            },
            timeoutMs);
        m_buffer.append(m_socket.readAll());
        const qsizetype newline = m_buffer.indexOf('\n');
        if (newline < 0)
            return std::nullopt;
        const QByteArray line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        return QJsonDocument::fromJson(line).object();
    }

    // Sends a request and waits for its answer; other messages are skipped.
    QJsonObject request(const QJsonValue &id, const QString &method, const QJsonObject &params = {}, int timeoutMs = 10000)
    {
        sendRequest(id, method, params);
        return answerTo(id, timeoutMs);
    }
    QJsonObject answerTo(const QJsonValue &id, int timeoutMs = 10000)
    {
        while (auto message = next(timeoutMs))
            if (message->value(QStringLiteral("id")) == id)
                return *message;
        return {};
    }

    QJsonObject authenticate(const QString &token)
    {
        return request(QStringLiteral("auth"), QStringLiteral("orvella/authenticate"), {{"token", token}});
    }
    QJsonObject initialize(const QString &version = QStringLiteral("2025-11-25"))
    {
        const QJsonObject answer = request(QStringLiteral("init"), QStringLiteral("initialize"),
                                           {{"protocolVersion", version},
                                            {"capabilities", QJsonObject{}},
                                            {"clientInfo", QJsonObject{{"name", "test"}, {"version", "1"}}}});
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        return answer;
    }
    QJsonObject callTool(const QJsonValue &id, const QString &name, const QJsonObject &arguments = {})
    {
        return request(id, QStringLiteral("tools/call"), {{"name", name}, {"arguments", arguments}});
    }
    bool waitForDisconnected(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QLocalSocket::UnconnectedState; }, timeoutMs);
    }

    static int errorCode(const QJsonObject &answer) { return answer.value("error").toObject().value("code").toInt(); }
    static QString errorMessage(const QJsonObject &answer)
    {
        return answer.value("error").toObject().value("message").toString();
    }
    static QJsonObject result(const QJsonObject &answer) { return answer.value("result").toObject(); }
    static bool isToolError(const QJsonObject &answer) { return result(answer).value("isError").toBool(); }
    static QString toolText(const QJsonObject &answer)
    {
        return result(answer).value("content").toArray().first().toObject().value("text").toString();
    }

private:
    QString m_path;
    QLocalSocket m_socket;
    QByteArray m_buffer;
};

} // namespace orvella::test
