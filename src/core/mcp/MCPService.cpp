/*
 * Runs the agent server on its own thread and holds what outlasts a connection: the tools, the
 * live transcript, the permission manager and the client counts. Starting creates the server,
 * moves it to the new thread and waits for it to listen; stopping lets it drain, deletes it on its
 * thread and then ends the thread. A mutex guards the server pointer, the thread and the counts,
 * and is released before each wait. Token calls go to the token store first and then bring
 * permissions into line.
 */
#include "core/mcp/MCPService.h"

#include "core/mcp/MCPAgentTools.h"
#include "core/mcp/MCPPeerVerifier.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPProtocol.h"
#include "core/mcp/MCPRateLimiter.h"
#include "core/mcp/MCPReadTools.h"
#include "core/mcp/MCPServiceError.h"
#include "core/mcp/MCPSocketServer.h"
#include "core/mcp/MCPTokenStore.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/ThreadHop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QThread>

namespace orvella::core {

namespace {

QString defaultShimPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(AppRuntimeIdentity::current().mcpShimIdentifier);
}

} // namespace

MCPService::MCPService(Dependencies dependencies)
    : MCPService(std::move(dependencies), Options())
{
}

// The initializers read m_dependencies and m_options, as the parameters have been moved from.
// Members are initialized in the order of their declaration, so those two must be declared before
// the ones that use them.
MCPService::MCPService(Dependencies dependencies, Options options)
    : m_dependencies(std::move(dependencies))
    , m_options(std::move(options))
    , m_socketPath(m_options.socketPath.isEmpty() ? AppRuntimeIdentity::current().mcpSocketPath() : m_options.socketPath)
    , m_log(m_dependencies.logger ? *m_dependencies.logger : Logger(QStringLiteral("MCPService")))
    , m_liveTranscript(m_options.liveEntryCapacity)
{
    // "None" means the standard check and the standard limits, never no check.
    if (!m_dependencies.peerVerifier)
        m_dependencies.peerVerifier = std::make_shared<MCPPeerVerifier>(MCPPeerVerifier::Options{
            m_options.codeIdentityReader, m_options.shimPath.isEmpty() ? defaultShimPath() : m_options.shimPath});
    if (!m_dependencies.rateLimiter)
        m_dependencies.rateLimiter = std::make_shared<MCPRateLimiter>();
    if (!m_dependencies.permissionManager)
        m_dependencies.permissionManager = std::make_shared<MCPPermissionManager>();
    // Comes after the defaults are filled in. The read tools copy their callbacks here, so later
    // changes to m_dependencies do not reach them.
    addMCPReadTools(m_tools, m_dependencies, &m_liveTranscript);
    addMCPAgentTools(m_tools, m_dependencies);
}

// Ends a running server without the drain that stop gives it. Must not run on the server's thread,
// where the blocking call would wait for itself. After a completed stop there is no thread left
// and nothing to do.
MCPService::~MCPService()
{
    std::unique_ptr<QThread> thread;
    MCPSocketServer *server = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        thread = std::move(m_thread);
        server = m_server;
        m_server = nullptr;
    }
    if (!thread)
        return;
    // The server belongs to its thread and is deleted there. The thread's event loop has to be
    // running for that, so quit comes afterwards.
    if (server)
        QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
}

bool MCPService::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    // The pointer is set while the server is still starting, so it alone does not mean that
    // clients can connect.
    return m_server != nullptr && m_listening;
}

std::optional<QString> MCPService::lastStartFailure() const
{
    QMutexLocker lock(&m_mutex);
    return m_lastStartFailure;
}

QCoro::Task<> MCPService::start(QString dataDirectory)
{
    QMutexLocker lock(&m_mutex);
    // Also true while an earlier start is still waiting; this call then returns without waiting
    // for its outcome.
    if (m_server)
        co_return;
    if (!dataDirectory.isEmpty() && !QFileInfo(dataDirectory).isDir()) {
        m_lastStartFailure = QStringLiteral("The library folder %1 does not exist.").arg(dataDirectory);
        throw MCPServiceError(*m_lastStartFailure);
    }
    auto thread = std::make_unique<QThread>();
    thread->setObjectName(QStringLiteral("MCPService"));
    auto *server = new MCPSocketServer(this);
    server->moveToThread(thread.get());
    thread->start();
    // Set before the lock is released, so a second start during the wait finds the server.
    m_thread = std::move(thread);
    m_server = server;
    lock.unlock();

    auto listening = runOnThreadOf(
        server, [server]() -> QCoro::Task<QString> { co_return server->listen(); },
        [] { return std::make_exception_ptr(MCPServiceError(QStringLiteral("The agent server did not start."))); });
    // The mutex is not held here: others would block for the whole wait, and a coroutine may
    // resume on another thread than the one that locked it.
    const QString failure = co_await std::move(listening);

    lock.relock();
    if (failure.isEmpty()) {
        m_lastStartFailure.reset();
        // If stop took the server during the wait, m_server differs and the service is not marked
        // as listening.
        m_listening = m_server == server;
        m_log.info(QStringLiteral("Agent server listening on %1").arg(m_socketPath));
        co_return;
    }
    m_lastStartFailure = failure;
    std::unique_ptr<QThread> failed = std::move(m_thread);
    m_server = nullptr;
    lock.unlock();
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    failed->quit();
    failed->wait();
    throw MCPServiceError(failure);
}

QCoro::Task<> MCPService::stop()
{
    QMutexLocker lock(&m_mutex);
    MCPSocketServer *server = m_server;
    if (!server)
        co_return;
    // Taken out before the wait, so isRunning is false at once and a second stop returns
    // immediately.
    m_server = nullptr;
    m_listening = false;
    std::unique_ptr<QThread> thread = std::move(m_thread);
    lock.unlock();

    // A QPromise can only be moved; the shared pointer lets the callback be copied and still
    // finish this promise.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> drained = promise->future();
    const int timeout = m_options.stopDrainTimeoutMs;
    QMetaObject::invokeMethod(
        server, [server, promise, timeout] { server->shutdown([promise] { promise->finish(); }, timeout); },
        Qt::QueuedConnection);
    co_await drained;
    // Only after the drain has reported back, as shutdown uses the server until then.
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    {
        QMutexLocker relock(&m_mutex);
        // m_clientsSeenThisRun is kept, so a client seen before the stop counts as idle
        // afterwards.
        m_connectedClients.clear();
    }
    m_log.info(QStringLiteral("Agent server stopped"));
}

void MCPService::publishLiveEntry(const QString &entryJson, const QString &sessionId)
{
    m_liveTranscript.publish(entryJson, sessionId);
}

QCoro::Task<> MCPService::resetLiveSession()
{
    m_liveTranscript.reset();
    co_return;
}

QCoro::Task<MCPIssuedClientToken> MCPService::issueClientToken(QString name)
{
    if (!m_dependencies.tokenStore)
        throw MCPServiceError(QStringLiteral("Token store unavailable"));
    auto issuing = m_dependencies.tokenStore->issueClientToken(name);
    MCPIssuedClientToken issued = co_await std::move(issuing);
    // Reached only once the token is issued; if the store throws, no client is admitted.
    if (const auto identity = MCPClientIdentity::token(issued.clientID, issued.name))
        m_dependencies.permissionManager->admitClient(*identity);
    co_return issued;
}

QList<MCPTokenClientSummary> MCPService::clientTokenSummaries() const
{
    // Without a store this gives an empty list, while activeClientTokenSummaries throws.
    return m_dependencies.tokenStore ? m_dependencies.tokenStore->clientTokenSummaries() : QList<MCPTokenClientSummary>();
}

QCoro::Task<QList<MCPTokenClientSummary>> MCPService::activeClientTokenSummaries()
{
    if (!m_dependencies.tokenStore)
        throw MCPServiceError(QStringLiteral("Token store unavailable"));
    auto listing = m_dependencies.tokenStore->activeClientTokenSummaries();
    co_return co_await std::move(listing);
}

QCoro::Task<> MCPService::revokeClientToken(QString clientID)
{
    if (!m_dependencies.tokenStore)
        throw MCPServiceError(QStringLiteral("Token store unavailable"));
    // The store blocks the token before its first wait; the open connections go now too.
    QCoro::Task<> revoking = m_dependencies.tokenStore->revokeClientToken(clientID);
    {
        QMutexLocker lock(&m_mutex);
        // Queued under the lock, so stop cannot take and delete the server between reading the
        // pointer and posting the call.
        if (MCPSocketServer *server = m_server)
            QMetaObject::invokeMethod(server, [server, clientID] { server->disconnectTokenClient(clientID); },
                                      Qt::QueuedConnection);
    }
    // A failure of the store is held back so that the permissions are forgotten in either case,
    // and is rethrown at the end.
    std::exception_ptr failure;
    try {
        co_await std::move(revoking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto identity = MCPClientIdentity::token(clientID, QString()))
        m_dependencies.permissionManager->forgetClient(*identity);
    if (failure)
        std::rethrow_exception(failure);
}

// Accepts a full row identifier, known by its separator, or a bare token client id, which is
// turned into one. If no identity can be made, the text is used as it is.
QString MCPService::rowIdentifierOf(const QString &client) const
{
    if (client.contains(MCPClientIdentity::kSeparator))
        return client;
    const auto identity = MCPClientIdentity::token(client, QString());
    return identity ? identity->rowIdentifier() : client;
}

bool MCPService::isClientConnected(const QString &client) const
{
    QMutexLocker lock(&m_mutex);
    return m_connectedClients.value(rowIdentifierOf(client)) > 0;
}

bool MCPService::isClientIdle(const QString &client) const
{
    const QString row = rowIdentifierOf(client);
    QMutexLocker lock(&m_mutex);
    // A client that has not connected yet is neither connected nor idle.
    return m_connectedClients.value(row) == 0 && m_clientsSeenThisRun.contains(row);
}

void MCPService::noteConnected(const QString &rowIdentifier, int delta)
{
    QMutexLocker lock(&m_mutex);
    int &count = m_connectedClients[rowIdentifier];
    // A client may hold several connections, hence a count. It stops at 0, so a disconnect
    // reported after stop cleared the counts does not make the next connection add up to 0.
    count = qMax(0, count + delta);
    if (delta > 0)
        m_clientsSeenThisRun.insert(rowIdentifier);
}

} // namespace orvella::core
