/*
 * Serves JSON-RPC lines from agents over a local socket: accepted sockets become Connection
 * entries keyed by a number, and readFrom splits their bytes into lines that handleLine routes. A
 * client is admitted by token or by signing identity and must send initialize before it can list
 * or call tools. Token checks and tool calls run as coroutines that refer back through the
 * connection's number and a QPointer, since either object may be gone when they resume. m_running
 * counts them, and shutdown reports drained once it reaches zero or a timeout passes.
 */
#include "core/mcp/MCPSocketServer.h"

#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPRateLimiter.h"
#include "core/mcp/MCPService.h"
#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/ThreadHop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvella::core {

namespace {

// A client that reads nothing back is cut off before its replies fill the memory.
constexpr qint64 kMaximumPendingWriteBytes = 16 * 1024 * 1024;
// Lines read while the authentication runs; a client has no reason to send many.
constexpr int kMaximumWaitingLines = 64;

const QString kSettingsPlace = QStringLiteral("Settings > AI Apps");

QString noTokenMessage()
{
    return QStringLiteral("No access token. Set ORVELLA_MCP_TOKEN to a token made in %1 of %2.")
        .arg(kSettingsPlace, AppRuntimeIdentity::current().productName);
}

// Turns a failed authentication into the text the agent is shown. The accepted outcome yields an
// empty string, so callers ask only for the others.
QString refusalFor(MCPTokenStore::Authentication::Outcome outcome)
{
    switch (outcome) {
    case MCPTokenStore::Authentication::Outcome::accepted:
        break;
    case MCPTokenStore::Authentication::Outcome::invalid:
        return QStringLiteral("The access token is not valid. Make a new token in %1.").arg(kSettingsPlace);
    case MCPTokenStore::Authentication::Outcome::revoked:
        return QStringLiteral("The access token was revoked. Make a new token in %1.").arg(kSettingsPlace);
    case MCPTokenStore::Authentication::Outcome::unavailable:
        return QStringLiteral("Access tokens cannot be checked now: the keyring is locked or unavailable. Unlock it and retry.");
    }
    return QString();
}

QString revokedMessage() { return refusalFor(MCPTokenStore::Authentication::Outcome::revoked); }

// Asks the kernel who is at the other end, so the answer does not rest on anything the client
// sends. Gives nullopt when the descriptor is gone or the query fails; acceptConnections then
// refuses the peer.
std::optional<MCPPeerCredentials> peerCredentials(QLocalSocket *socket)
{
    struct ucred credentials = {};
    socklen_t length = sizeof(credentials);
    const int descriptor = int(socket->socketDescriptor());
    if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return MCPPeerCredentials{qint32(credentials.pid), credentials.uid, credentials.gid};
}

QString auditClientId(const MCPClientIdentity &client)
{
    return client.recordKind().isToken() ? client.recordKind().tokenClientID : client.rowIdentifier();
}

} // namespace

MCPSocketServer::MCPSocketServer(MCPService *service)
    : m_service(service)
{
}

// Takes back the counts that accept added. Signals are cut before abort, because abort can emit
// disconnected, whose handler calls drop and would erase from m_connections while this loop walks
// it.
MCPSocketServer::~MCPSocketServer()
{
    for (auto &[id, connection] : m_connections) {
        for (auto &flight : connection->inFlight)
            flight.handle.cancel();
        if (connection->client && connection->auth == AuthState::accepted)
            m_service->noteConnected(connection->client->rowIdentifier(), -1);
        connection->socket->disconnect(this);
        connection->socket->abort();
    }
    m_connections.clear();
    if (m_server)
        m_server->close();
}

// Returns an empty string on success and otherwise the reason for the failure. A leftover socket
// has to be removed before the listen call, which cannot bind to a name that already exists.
QString MCPSocketServer::listen()
{
    const QString path = m_service->socketPath();
    const qsizetype pathBytes = QFile::encodeName(path).size();
    if (pathBytes > AppRuntimeIdentity::kMaximumSocketPathBytes)
        return QStringLiteral("The socket path %1 is %2 bytes long; a socket address holds at most %3.")
            .arg(path, QString::number(pathBytes), QString::number(AppRuntimeIdentity::kMaximumSocketPathBytes));
    // The runtime folder must be this user's own and private, or another user could answer on
    // the socket's path.
    const QString folderProblem = AppRuntimeIdentity::preparePrivateSocketFolder(QFileInfo(path).absolutePath());
    if (!folderProblem.isEmpty())
        return folderProblem;

    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket, even when it points to one.
    if (::lstat(native.constData(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            return QStringLiteral("%1 exists and is not a socket; it was left alone.").arg(path);
        QLocalSocket probe;
        probe.connectToServer(path);
        // A server that answers within 500 ms keeps its socket; unlinking it would cut new clients
        // off from a server that is still running.
        if (probe.waitForConnected(500)) {
            probe.abort();
            return QStringLiteral("Another agent server is already listening on %1.").arg(path);
        }
        // Nobody answers: a socket left behind by a process that ended.
        if (::unlink(native.constData()) != 0)
            return QStringLiteral("The stale socket %1 cannot be removed.").arg(path);
    }

    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(m_service->m_options.maximumConnections);
    if (!m_server->listen(path)) {
        const QString reason = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return QStringLiteral("The agent server cannot listen on %1: %2").arg(path, reason);
    }
    ::chmod(native.constData(), 0600);
    connect(m_server, &QLocalServer::newConnection, this, &MCPSocketServer::acceptConnections);
    return QString();
}

void MCPSocketServer::acceptConnections()
{
    // Drains the queue, because one newConnection signal may stand for several waiting sockets.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        const std::optional<MCPPeerCredentials> peer = peerCredentials(socket);
        // Another user's process never gets an answer, whatever verifier is installed.
        if (!peer || peer->userIdentifier != ::getuid() || !m_service->m_dependencies.peerVerifier->acceptsPeer(*peer)) {
            m_service->m_log.warning(QStringLiteral("Agent connection from another user refused"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // With the default limit of 16, a seventeenth connection is turned away. The reply carries
        // a null id, because no request has been read that it could answer.
        if (m_stopping || int(m_connections.size()) >= m_service->m_options.maximumConnections) {
            socket->write(mcpErrorLine(QJsonValue::Null, MCPErrorCode::serverBusy,
                                       QStringLiteral("Too many agent connections are open. Close one and retry.")));
            socket->flush();
            socket->disconnectFromServer();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = m_nextConnectionId++;
        connection->socket = socket;
        connection->reader = std::make_unique<MCPLineReader>(m_service->m_options.maximumLineBytes);
        connection->peer = *peer;
        // The handlers capture the number and not a pointer: a signal that arrives after the
        // connection was dropped then finds nothing in m_connections instead of touching freed
        // memory.
        const quint64 id = connection->id;
        m_connections.emplace(id, std::move(connection));
        connect(socket, &QLocalSocket::readyRead, this, [this, id] { readFrom(id); });
        connect(socket, &QLocalSocket::disconnected, this, [this, id] { drop(id); });
        // Bytes that arrived before readyRead was connected raised no signal here, so they are
        // read now.
        if (socket->bytesAvailable() > 0)
            readFrom(id);
    }
}

MCPSocketServer::Connection *MCPSocketServer::connection(quint64 id)
{
    const auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second.get();
}

// Forgets a connection; a second call for the same number does nothing. Running tool calls are
// asked to cancel but not waited for: runToolCall later finds no connection and skips the reply.
// The count is lowered only in the accepted state, since refuse has already lowered it for a
// connection turned away after acceptance.
void MCPSocketServer::drop(quint64 connectionId)
{
    const auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return;
    Connection &closing = *it->second;
    for (auto &flight : closing.inFlight)
        flight.handle.cancel();
    if (closing.client && closing.auth == AuthState::accepted)
        m_service->noteConnected(closing.client->rowIdentifier(), -1);
    closing.socket->disconnect(this);
    // The socket may be the sender of the signal being handled, so its deletion is left to the
    // event loop.
    closing.socket->deleteLater();
    m_connections.erase(it);
}

void MCPSocketServer::send(Connection &connection, const QByteArray &line)
{
    if (connection.closing || connection.socket->state() != QLocalSocket::ConnectedState)
        return;
    // The backlog is tested before the write, so a single reply may push it past the limit; the
    // connection is closed at the next send that still finds more than 16 MiB waiting.
    if (connection.socket->bytesToWrite() > kMaximumPendingWriteBytes) {
        m_service->m_log.warning(QStringLiteral("An agent connection that reads no replies was closed"));
        // Closed from the event loop: the caller may still hold this connection.
        connection.closing = true;
        const quint64 id = connection.id;
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                if (Connection *current = this->connection(id)) {
                    current->socket->disconnect(this);
                    current->socket->abort();
                    drop(id);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    connection.socket->write(line);
}

// Feeds what has arrived to the line reader. The connection is looked up again before each event,
// because handling the previous one may have dropped it.
void MCPSocketServer::readFrom(quint64 connectionId)
{
    Connection *current = connection(connectionId);
    if (!current)
        return;
    const QByteArray data = current->socket->readAll();
    const QList<MCPLineReader::Event> events = current->reader->feed(data);
    for (const MCPLineReader::Event &event : events) {
        current = connection(connectionId);
        if (!current)
            return;
        if (event.oversized) {
            send(*current, mcpErrorLine(QJsonValue::Null, MCPErrorCode::invalidRequest,
                                        QStringLiteral("Invalid Request: a message is longer than %1 bytes")
                                            .arg(m_service->m_options.maximumLineBytes)));
            continue;
        }
        // While the token is being checked, lines are kept unparsed for runAuthentication to
        // replay, so a client may send initialize without waiting for the authentication's reply.
        if (current->auth == AuthState::authenticating) {
            // With 64 lines waiting, a further request is answered as busy, while a notification
            // or response is dropped, as neither expects a reply.
            if (current->waitingLines.size() >= kMaximumWaitingLines) {
                const MCPMessage message = parseMCPMessage(event.line);
                if (message.isRequest())
                    send(*current, mcpErrorLine(message.id, MCPErrorCode::serverBusy,
                                                QStringLiteral("The connection is still being authenticated; retry.")));
                continue;
            }
            current->waitingLines.append(event.line);
            continue;
        }
        handleLine(*current, event.line);
    }
}

void MCPSocketServer::handleLine(Connection &connection, const QByteArray &line)
{
    const MCPMessage message = parseMCPMessage(line);
    switch (message.kind) {
    case MCPMessage::Kind::empty:
    case MCPMessage::Kind::response:
        return;
    case MCPMessage::Kind::invalid:
        send(connection, mcpErrorLine(message.id, message.errorCode, message.errorMessage));
        return;
    case MCPMessage::Kind::notification:
        handleNotification(connection, message);
        return;
    case MCPMessage::Kind::request:
        handleRequest(connection, message);
        return;
    }
}

// Builds the key under which a request is tracked. The prefix keeps the string "7" and the number
// 7 apart, as s:7 and n:7, and shutdown uses it to rebuild the id. Format f without decimals
// avoids exponents, so 1000000 becomes n:1000000.
QString MCPSocketServer::requestKey(const QJsonValue &id)
{
    if (id.isString())
        return QStringLiteral("s:") + id.toString();
    return QStringLiteral("n:") + QString::number(id.toDouble(), 'f', 0);
}

void MCPSocketServer::handleNotification(Connection &connection, const MCPMessage &message)
{
    if (message.method != QLatin1String("notifications/cancelled"))
        return; // notifications/initialized and any other notification need nothing
    const QJsonValue requestId = message.params.value(QStringLiteral("requestId"));
    if (!isValidMCPRequestId(requestId))
        return;
    const auto it = connection.inFlight.find(requestKey(requestId));
    if (it == connection.inFlight.end())
        return;
    // A cancelled request gets no answer.
    it->handle.cancel();
    // The entry stays until runToolCall removes it, so the id remains taken and the call counts
    // against the in-flight limit until the tool comes back.
    it->answered = true;
}

// Works through its gates in a fixed order: ping is answered in any state, then come the stop
// check, authentication, admission, the token block, initialize and the tool methods. A method
// moved further up would skip the checks that now precede it.
void MCPSocketServer::handleRequest(Connection &connection, const MCPMessage &message)
{
    const QString &method = message.method;
    if (method == QLatin1String("ping")) {
        send(connection, mcpResultLine(message.id, {}));
        return;
    }
    if (m_stopping) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::serverBusy, QStringLiteral("The agent server is stopping.")));
        return;
    }
    if (method == authenticateMethod()) {
        authenticate(connection, message);
        return;
    }
    // The first request to get this far settles admission. A client with a token must therefore
    // authenticate before it sends initialize; afterwards the connection is already accepted or
    // refused, and authenticate gets an error.
    if (connection.auth == AuthState::none)
        admitWithoutToken(connection);
    // Asked again after admission, because a token can be blocked while its connection stays open.
    if (connection.auth == AuthState::accepted && connection.client && connection.client->recordKind().isToken()
        && m_service->m_dependencies.tokenStore
        && m_service->m_dependencies.tokenStore->isBlocked(connection.client->recordKind().tokenClientID))
        refuse(connection, revokedMessage());
    if (connection.auth == AuthState::refused) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::accessRefused, connection.refusal));
        return;
    }

    if (method == QLatin1String("initialize")) {
        // A requested version that the server supports is echoed; otherwise the reply offers the
        // first of the supported list, and the client decides whether to go on.
        const QString requested = message.params.value(QStringLiteral("protocolVersion")).toString();
        const QString version = mcpSupportedProtocolVersions().contains(requested) ? requested
                                                                                   : mcpSupportedProtocolVersions().first();
        const AppRuntimeIdentity &identity = AppRuntimeIdentity::current();
        const QJsonObject result{
            {"protocolVersion", version},
            {"capabilities", QJsonObject{{"tools", QJsonObject{{"listChanged", false}}}}},
            {"serverInfo", QJsonObject{{"name", identity.bundleIdentifier},
                                       {"title", identity.productName},
                                       {"version", QCoreApplication::applicationVersion()}}},
            {"instructions", QStringLiteral("Reads the recordings and transcripts of %1, this computer's meeting recorder.")
                                 .arg(identity.productName)}};
        connection.initialized = true;
        send(connection, mcpResultLine(message.id, result));
        return;
    }
    if (!connection.initialized) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidRequest,
                                      QStringLiteral("Invalid Request: the session has not been initialized")));
        return;
    }
    if (method == QLatin1String("tools/list")) {
        const QJsonValue cursor = message.params.value(QStringLiteral("cursor"));
        // An absent cursor is passed on as nullopt. An explicit JSON null is not the same as
        // absent and is rejected like any other non-string.
        if (!cursor.isUndefined() && !cursor.isString()) {
            send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidParams, QStringLiteral("Invalid params: bad cursor")));
            return;
        }
        const auto page = m_service->m_tools.page(cursor.isString() ? std::optional<QString>(cursor.toString()) : std::nullopt,
                                                  m_service->m_options.toolPageSize);
        if (!page) {
            send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidParams, QStringLiteral("Invalid params: bad cursor")));
            return;
        }
        QJsonArray tools;
        for (const MCPTool *tool : page->tools)
            tools.append(tool->definition());
        QJsonObject result{{"tools", tools}};
        if (page->nextCursor)
            result.insert(QStringLiteral("nextCursor"), *page->nextCursor);
        send(connection, mcpResultLine(message.id, result));
        return;
    }
    if (method == QLatin1String("tools/call")) {
        startToolCall(connection, message);
        return;
    }
    send(connection, mcpErrorLine(message.id, MCPErrorCode::methodNotFound, QStringLiteral("Method not found")));
}

// Starts the token check at most once per connection. A missing token leaves the state at none, so
// the client may try again, while a missing token store refuses the connection for good.
void MCPSocketServer::authenticate(Connection &connection, const MCPMessage &message)
{
    // A refused connection stays refused, and says why: it was never authenticated.
    if (connection.auth == AuthState::refused) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::accessRefused, connection.refusal));
        return;
    }
    if (connection.auth != AuthState::none) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidRequest,
                                      QStringLiteral("Invalid Request: the connection is already authenticated")));
        return;
    }
    const QJsonValue token = message.params.value(QStringLiteral("token"));
    if (!token.isString()) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidParams, QStringLiteral("Invalid params: a token is required")));
        return;
    }
    if (!m_service->m_dependencies.tokenStore) {
        refuse(connection, refusalFor(MCPTokenStore::Authentication::Outcome::unavailable));
        send(connection, mcpErrorLine(message.id, MCPErrorCode::accessRefused, connection.refusal));
        return;
    }
    // State and count are set before the coroutine starts, since it may run to its end before the
    // call returns: the state makes readFrom hold back lines, the count makes a stop wait.
    connection.auth = AuthState::authenticating;
    ++m_running;
    runAuthentication(QPointer<MCPSocketServer>(this), connection.id, message.id, token.toString().toUtf8());
}

// Checks the token and finishes the handshake when the result is in. Server and connection are
// both tested after the wait, as the client may have hung up or the server may have been deleted
// meanwhile.
QCoro::Task<> MCPSocketServer::runAuthentication(QPointer<MCPSocketServer> self, quint64 connectionId, QJsonValue id,
                                                 QByteArray token)
{
    std::shared_ptr<MCPTokenStore> store = self->m_service->m_dependencies.tokenStore;
    auto authenticating = awaitOnCurrentThread(store->authenticate(token));
    MCPTokenStore::Authentication result = co_await std::move(authenticating);
    if (!self)
        co_return;
    // Called before the connection is looked up, so that the count goes down even when the client
    // has left.
    self->finishRunning();
    Connection *current = self->connection(connectionId);
    if (!current)
        co_return;
    if (result.outcome == MCPTokenStore::Authentication::Outcome::accepted) {
        // A token the store accepts, but whose identifier or name makes no client identity,
        // becomes invalid here and takes the refusal path below.
        if (const auto identity = MCPClientIdentity::token(result.clientID, result.name)) {
            self->accept(*current, *identity);
            self->send(*current, mcpResultLine(id, QJsonObject{{"client", result.name}}));
        } else {
            result.outcome = MCPTokenStore::Authentication::Outcome::invalid;
        }
    }
    if (result.outcome != MCPTokenStore::Authentication::Outcome::accepted) {
        self->refuse(*current, refusalFor(result.outcome));
        self->send(*current, mcpErrorLine(id, MCPErrorCode::accessRefused, current->refusal));
    }
    // What the client sent meanwhile is read now, in order.
    const QList<QByteArray> waiting = std::exchange(current->waitingLines, {});
    for (const QByteArray &line : waiting) {
        current = self->connection(connectionId);
        if (!current)
            co_return;
        self->handleLine(*current, line);
    }
}

// Admits a client that sent no token by its signing identity. Without one the connection is
// refused for good, and a token sent later on it no longer helps.
void MCPSocketServer::admitWithoutToken(Connection &connection)
{
    const std::optional<MCPClientIdentity> identity = m_service->m_dependencies.peerVerifier->signingIdentity(connection.peer);
    if (!identity) {
        refuse(connection, noTokenMessage());
        return;
    }
    accept(connection, *identity);
}

// The permission manager learns of the client first, before the connection can make a tool call
// that gateAndCall checks against it. The +1 here is matched by a single -1 in refuse, drop or the
// destructor, which all test for the accepted state.
void MCPSocketServer::accept(Connection &connection, const MCPClientIdentity &identity)
{
    m_service->m_dependencies.permissionManager->admitClient(identity);
    connection.client = identity;
    connection.auth = AuthState::accepted;
    m_service->noteConnected(identity.rowIdentifier(), +1);
}

// Uncounts a connection that had been accepted. The client stays set, so disconnectTokenClient
// still finds the connection, and the state change keeps drop from uncounting it twice.
void MCPSocketServer::refuse(Connection &connection, QString message)
{
    if (connection.auth == AuthState::accepted && connection.client)
        m_service->noteConnected(connection.client->rowIdentifier(), -1);
    connection.auth = AuthState::refused;
    connection.refusal = std::move(message);
}

void MCPSocketServer::startToolCall(Connection &connection, const MCPMessage &message)
{
    const QJsonValue name = message.params.value(QStringLiteral("name"));
    if (!name.isString()) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidParams, QStringLiteral("Invalid params: \"name\" must be a string")));
        return;
    }
    const MCPTool *tool = m_service->m_tools.find(name.toString());
    if (!tool) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidParams, QStringLiteral("Unknown tool")));
        return;
    }
    const QString key = requestKey(message.id);
    if (connection.inFlight.contains(key)) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::invalidRequest,
                                      QStringLiteral("Invalid Request: a request with this id is still running")));
        return;
    }
    // With the default of 8, a ninth call is turned away while eight are running; cancelled calls
    // count until their tool returns.
    if (connection.inFlight.size() >= m_service->m_options.maximumRequestsInFlight) {
        send(connection, mcpErrorLine(message.id, MCPErrorCode::serverBusy,
                                      QStringLiteral("Too many requests in flight; retry when one has finished.")));
        return;
    }
    const QJsonValue arguments = message.params.value(QStringLiteral("arguments"));
    if (!arguments.isUndefined() && !arguments.isObject()) {
        // Sent as a tool result marked as an error and not as a protocol error, so the agent can
        // read the text and correct its call.
        send(connection, mcpResultLine(message.id, MCPToolResult::error(QStringLiteral("Invalid arguments: \"arguments\" must be an object.")).toJson()));
        return;
    }
    // The entry must exist before the coroutine starts, as the call carries its cancel token and
    // runToolCall looks for it to decide whether to answer.
    InFlight &flight = connection.inFlight[key];
    // The disabled level is only a starting value; gateAndCall sets the client's real level before
    // a tool handler sees the call.
    MCPToolCall call{arguments.toObject(), *connection.client, MCPClientAccessLevel::disabled, flight.handle.token()};
    ++m_running;
    runToolCall(QPointer<MCPSocketServer>(this), connection.id, message.id, std::move(call), tool->name);
}

// Runs one call from gate to audit. The reply is sent only if the entry is still there and
// unanswered, so a cancelled call gets none; its audit event is written all the same while the
// server exists.
QCoro::Task<> MCPSocketServer::runToolCall(QPointer<MCPSocketServer> self, quint64 connectionId, QJsonValue id,
                                           MCPToolCall call, QString toolName)
{
    MCPService *service = self->m_service;
    auto calling = self->gateAndCall(std::move(call), std::move(toolName));
    GatedCall done = co_await std::move(calling);
    if (!self)
        co_return;
    // The answer goes out before the audit row is written: every call is still audited (and
    // counts as running until it is, so that a stop waits for it), but the agent does not wait
    // for the library's disk.
    if (Connection *current = self->connection(connectionId)) {
        const QString key = requestKey(id);
        const auto it = current->inFlight.find(key);
        const bool answer = it != current->inFlight.end() && !it->answered;
        if (it != current->inFlight.end())
            current->inFlight.erase(it);
        if (answer)
            self->send(*current, mcpResultLine(id, done.result.toJson()));
    }
    auto auditing = audit(service, std::move(done.event));
    co_await std::move(auditing);
    if (self)
        self->finishRunning();
}

// Hands one event to the sink and waits for it. A failing sink is logged and goes no further, so
// runToolCall still reaches finishRunning.
QCoro::Task<> MCPSocketServer::audit(MCPService *service, MCPAuditEvent event)
{
    // The service outlives the server thread's work, so it is safe to hold while waiting.
    const MCPService::Dependencies &dependencies = service->m_dependencies;
    if (!dependencies.auditSink)
        co_return;
    std::exception_ptr auditFailure;
    try {
        auto auditing = awaitOnCurrentThread(dependencies.auditSink(std::move(event)));
        co_await std::move(auditing);
    } catch (...) {
        auditFailure = std::current_exception();
    }
    if (auditFailure)
        service->m_log.warning(QStringLiteral("An agent request could not be audited: %1").arg(errorDescription(auditFailure)));
}

// Decides whether the call may run, runs it and records the outcome. The first failing check sets
// the denial, and later checks are skipped. Past the first wait it works through the local service
// pointer and its own call, not through members of the server, which may be gone by then.
QCoro::Task<MCPSocketServer::GatedCall> MCPSocketServer::gateAndCall(MCPToolCall call, QString toolName)
{
    // The service outlives the server thread's work, so it is safe to hold while waiting.
    MCPService *service = m_service;
    const MCPService::Dependencies &dependencies = service->m_dependencies;
    const MCPTool *tool = service->m_tools.find(toolName);
    const MCPClientIdentity &client = call.client;

    MCPAuditEvent event;
    event.occurredAt = QDateTime::currentDateTimeUtc();
    event.clientId = auditClientId(client);
    event.clientName = client.displayName();
    event.action = toolName;
    const QJsonValue sessionArgument = call.arguments.value(QStringLiteral("sessionId"));
    if (sessionArgument.isString())
        event.sessionId = sessionArgument.toString().left(64);

    std::optional<QString> denial;
    // denial is the text for the agent, denialDetail the short reason for the audit event.
    QString denialDetail;
    const std::optional<MCPClientPermissions> permissions = dependencies.permissionManager->permissions(client);
    // Without a permission record a token client counts as enabled, while a client known by its
    // signing identity alone counts as disabled.
    call.accessLevel = permissions ? permissions->accessLevel
                                   : (client.recordKind().isToken() ? MCPClientAccessLevel::enabled : MCPClientAccessLevel::disabled);
    if (client.recordKind().isToken() && dependencies.tokenStore
        && dependencies.tokenStore->isBlocked(client.recordKind().tokenClientID)) {
        denial = revokedMessage();
        denialDetail = QStringLiteral("token revoked");
    } else if (call.accessLevel == MCPClientAccessLevel::disabled) {
        denial = QStringLiteral("Access for this app is turned off. Turn it on in %1 of %2.")
                     .arg(kSettingsPlace, AppRuntimeIdentity::current().productName);
        denialDetail = QStringLiteral("access disabled");
    } else if (tool && int(call.accessLevel) < int(tool->minimumLevel)) {
        // The levels are compared as numbers, which needs the enumerators to run from the lowest
        // access to the highest.
        denial = QStringLiteral("This tool needs the Trusted access level. Raise it in %1.").arg(kSettingsPlace);
        denialDetail = QStringLiteral("access level too low");
    } else if (tool && tool->requiresTokenClient && !client.recordKind().isToken()) {
        denial = QStringLiteral("This tool needs an app connected with an access token from %1.").arg(kSettingsPlace);
        denialDetail = QStringLiteral("token client required");
    }
    if (!denial && dependencies.requireLibraryReady) {
        std::exception_ptr notReady;
        try {
            auto checking = awaitOnCurrentThread(dependencies.requireLibraryReady());
            co_await std::move(checking);
        } catch (...) {
            notReady = std::current_exception();
        }
        if (notReady) {
            denial = QStringLiteral("The library is not open yet: %1").arg(errorDescription(notReady));
            denialDetail = QStringLiteral("library not ready");
        }
    }
    if (!denial) {
        // Calls denied above use up none of the allowance, whereas calls with invalid arguments
        // do, as those are checked later. The allowance goes by row identifier, so connections of
        // one client share it.
        const MCPRateLimiter::Decision decision = dependencies.rateLimiter->consume(client.rowIdentifier());
        if (!decision.allowed) {
            // Milliseconds are rounded up to whole seconds, at least one: 1500 gives 2499 / 1000 =
            // 2, and 0 gives 1. Rounding down would invite a retry that comes too early.
            const qint64 seconds = qMax<qint64>(1, (decision.retryAfter.count() + 999) / 1000);
            denial = QStringLiteral("Too many requests. Retry after %1 second%2.").arg(seconds).arg(seconds == 1 ? QString() : QStringLiteral("s"));
            denialDetail = QStringLiteral("rate limited");
        }
    }

    MCPToolResult result;
    if (denial) {
        result = MCPToolResult::error(*denial);
        event.outcome = QStringLiteral("denied");
        event.detail = denialDetail;
    } else if (!tool) {
        result = MCPToolResult::error(QStringLiteral("Unknown tool"));
        event.outcome = QStringLiteral("failed");
    } else if (const std::optional<QString> invalid = validateMCPArguments(tool->inputSchema, call.arguments)) {
        result = MCPToolResult::error(*invalid);
        event.outcome = QStringLiteral("failed");
        event.detail = QStringLiteral("invalid arguments");
    } else {
        std::exception_ptr failure;
        try {
            // call stays in this coroutine's frame until the handler's task has finished, so the
            // handler may refer to it while it waits.
            auto handling = awaitOnCurrentThread(tool->handler(call));
            result = co_await std::move(handling);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            result = MCPToolResult::error(errorDescription(failure, QStringLiteral("The tool failed.")));
            event.outcome = QStringLiteral("failed");
            // Rethrown only to learn its type: a request the user did not allow is recorded as
            // declined, and other exceptions keep failed.
            try {
                std::rethrow_exception(failure);
            } catch (const MCPConsentDeclinedError &) {
                event.outcome = QStringLiteral("declined");
            } catch (...) {
            }
            // The app's own fixed texts; never the agent's arguments or the library's content.
            event.detail = result.text.left(200);
        } else {
            // A handler may also report failure without throwing, through isError; the audit event
            // then has no detail.
            event.outcome = result.isError ? QStringLiteral("failed") : QStringLiteral("allowed");
        }
    }

    GatedCall done{std::move(result), std::move(event)};
    co_return done;
}

// Ends one unit counted in m_running. During a stop the last one calls m_drained, which is emptied
// first so that the timeout cannot call it again.
void MCPSocketServer::finishRunning()
{
    m_running = qMax(0, m_running - 1);
    if (m_stopping && m_running == 0 && m_drained)
        std::exchange(m_drained, {})();
}

// Closes the connections of one token client, including those already refused, since their client
// stays set. The numbers are collected first because drop erases from the map being walked.
void MCPSocketServer::disconnectTokenClient(const QString &clientID)
{
    QList<quint64> closing;
    for (auto &[id, connection] : m_connections)
        if (connection->client && connection->client->recordKind().isToken()
            && connection->client->recordKind().tokenClientID == clientID)
            closing.append(id);
    for (quint64 id : closing) {
        if (Connection *current = connection(id)) {
            for (auto it = current->inFlight.begin(); it != current->inFlight.end(); ++it) {
                it->answered = true;
                it->handle.cancel();
            }
            // Cut first, or the disconnected signal could call drop and free the connection while
            // current is still in use.
            current->socket->disconnect(this);
            current->socket->disconnectFromServer();
        }
        drop(id);
    }
}

// Closes the listening socket, answers open calls with an error and then closes the connections.
// drained is called once: at once if nothing is running, otherwise by finishRunning or by the
// timeout, whichever comes first. Cancelled calls still run on until their audit is written, which
// is what the wait is for.
void MCPSocketServer::shutdown(std::function<void()> drained, int timeoutMs)
{
    m_stopping = true;
    m_drained = std::move(drained);
    if (m_server)
        m_server->close();
    QList<quint64> ids;
    for (const auto &entry : m_connections)
        ids.append(entry.first);
    for (quint64 id : ids) {
        Connection *connection = this->connection(id);
        if (!connection)
            continue;
        for (auto it = connection->inFlight.begin(); it != connection->inFlight.end(); ++it) {
            if (it->answered)
                continue;
            it->answered = true;
            it->handle.cancel();
            // Reverses requestKey, because the reply must carry the id in its original type: s:7
            // gives the string "7" and n:7 the number 7.
            const QJsonValue requestId = it.key().startsWith(QLatin1String("s:"))
                ? QJsonValue(it.key().mid(2))
                : QJsonValue(it.key().mid(2).toDouble());
            send(*connection, mcpErrorLine(requestId, MCPErrorCode::serverBusy,
                                           QStringLiteral("The agent server stopped before the request finished.")));
        }
        connection->socket->disconnect(this);
        // Pushes the queued errors out before the socket is closed and drop releases it.
        connection->socket->flush();
        connection->socket->disconnectFromServer();
        drop(id);
    }
    // m_running also counts token checks and audits still being written, not just tools.
    if (m_running == 0) {
        std::exchange(m_drained, {})();
        return;
    }
    // The timer is bound to this object and lapses if the server is deleted first. If
    // finishRunning was quicker, m_drained is empty and nothing happens.
    QTimer::singleShot(timeoutMs, this, [this] {
        if (m_drained) {
            m_service->m_log.warning(QStringLiteral("Agent requests still running when the server stopped were let go"));
            std::exchange(m_drained, {})();
        }
    });
}

} // namespace orvella::core
