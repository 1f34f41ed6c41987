#pragma once

#include "core/library/MCPAuditEvent.h"
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPPeerVerifier.h"
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPToolRegistry.h"
#include "platform/TaskHandle.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace orvella::core {

class MCPService;

// The agent server's socket and connections; lives on the server's own thread and is only
// touched there. One connection is one client: it authenticates once (with its token, or by
// its code-signing identity), initializes, and then lists and calls tools.
class MCPSocketServer : public QObject
{
public:
    // The shim's first request on a connection: {"token": "..."}.
    static QString authenticateMethod() { return QStringLiteral("orvella/authenticate"); }

    explicit MCPSocketServer(MCPService *service);
    ~MCPSocketServer() override;

    // Listens on the service's socket; the reason when it cannot.
    QString listen();
    // Answers every request in flight with an error, closes the connections and the socket,
    // then calls `drained` once the running calls have come back (or after `timeoutMs`).
    void shutdown(std::function<void()> drained, int timeoutMs);
    void disconnectTokenClient(const QString &clientID);

private:
    enum class AuthState { none, authenticating, accepted, refused };

    struct InFlight
    {
        TaskHandle handle;
        bool answered = false;
    };

    // A tool call's answer, and the audit row that records it.
    struct GatedCall
    {
        MCPToolResult result;
        MCPAuditEvent event;
    };

    struct Connection
    {
        quint64 id = 0;
        QLocalSocket *socket = nullptr;
        std::unique_ptr<MCPLineReader> reader;
        MCPPeerCredentials peer;
        AuthState auth = AuthState::none;
        QString refusal;
        std::optional<MCPClientIdentity> client;
        bool initialized = false;
        bool closing = false;
        QList<QByteArray> waitingLines; // read while the authentication ran
        QHash<QString, InFlight> inFlight;
    };

    void acceptConnections();
    void readFrom(quint64 connectionId);
    void handleLine(Connection &connection, const QByteArray &line);
    void handleRequest(Connection &connection, const MCPMessage &message);
    void handleNotification(Connection &connection, const MCPMessage &message);
    void authenticate(Connection &connection, const MCPMessage &message);
    void admitWithoutToken(Connection &connection);
    void accept(Connection &connection, const MCPClientIdentity &identity);
    void refuse(Connection &connection, QString message);
    void startToolCall(Connection &connection, const MCPMessage &message);
    void send(Connection &connection, const QByteArray &line);
    void drop(quint64 connectionId);
    Connection *connection(quint64 id);
    void finishRunning();

    static QString requestKey(const QJsonValue &id);
    static QCoro::Task<> runAuthentication(QPointer<MCPSocketServer> self, quint64 connectionId, QJsonValue id,
                                           QByteArray token);
    static QCoro::Task<> runToolCall(QPointer<MCPSocketServer> self, quint64 connectionId, QJsonValue id,
                                     MCPToolCall call, QString toolName);
    QCoro::Task<GatedCall> gateAndCall(MCPToolCall call, QString toolName);
    static QCoro::Task<> audit(MCPService *service, MCPAuditEvent event);

    MCPService *m_service;
    QLocalServer *m_server = nullptr;
    std::map<quint64, std::unique_ptr<Connection>> m_connections;
    quint64 m_nextConnectionId = 1;
    int m_running = 0; // authentications and tool calls not yet come back, or not yet audited
    bool m_stopping = false;
    std::function<void()> m_drained;
};

} // namespace orvella::core
