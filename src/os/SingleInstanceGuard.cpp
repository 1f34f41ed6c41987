#include "os/SingleInstanceGuard.h"

#include "os/SingleInstanceRequest.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/Logger.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>


namespace orvella::os {

namespace {

const Logger &log()
{
    static const Logger logger{QStringLiteral("Lifecycle")};
    return logger;
}

constexpr int kConnectTimeoutMs = 3000;
constexpr int kRequestTimeoutMs = 2000;

} // namespace

SingleInstanceGuard::SingleInstanceGuard(QString folder, QString name, QObject *parent)
    : SingleInstanceGuarding(parent)
    , m_folder(std::move(folder))
    , m_name(std::move(name))
{
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (m_server)
        m_server->close();
}

QString SingleInstanceGuard::defaultFolder()
{
    return AppRuntimeIdentity::runtimeDirectory();
}

QString SingleInstanceGuard::lockFilePath() const
{
    return m_folder + QLatin1Char('/') + m_name + QStringLiteral(".lock");
}

QString SingleInstanceGuard::socketPath() const
{
    // A deep runtime folder cannot hold a socket: the agent server's short folder is used then.
    return AppRuntimeIdentity::socketPathIn(m_folder, m_name + QStringLiteral(".socket"));
}

bool SingleInstanceGuard::acquire()
{
    // The folders must be this user's own and private; otherwise another user could hold our
    // lock or answer on our socket.
    if (const QString problem = AppRuntimeIdentity::preparePrivateSocketFolder(m_folder); !problem.isEmpty()) {
        log().warning(problem + QStringLiteral(" Running without the single-instance lock."));
        return true;
    }

    m_lock = std::make_unique<QLockFile>(lockFilePath());
    // Age never makes the lock stale: only a holder that is no longer running does.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError)
            return false;
        log().warning(QStringLiteral("Cannot take the instance lock %1; running without it").arg(lockFilePath()));
        m_lock.reset();
        return true;
    }

    const QString socketFolder = QFileInfo(socketPath()).absolutePath();
    if (socketFolder != QFileInfo(m_folder).absoluteFilePath()) {
        if (const QString problem = AppRuntimeIdentity::preparePrivateSocketFolder(socketFolder); !problem.isEmpty()) {
            log().warning(problem + QStringLiteral(" Later launches cannot reach this instance."));
            return true;
        }
    }
    // A socket left behind by a crashed holder is ours to replace now that we hold the lock.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        log().warning(QStringLiteral("Cannot listen for later launches on %1: %2").arg(socketPath(), m_server->errorString()));
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceGuard::acceptConnections);
    return true;
}

void SingleInstanceGuard::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        socket->setReadBufferSize(kMaxRequestBytes + 1);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its request is dropped.
        QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
    }
}

void SingleInstanceGuard::readRequest(QLocalSocket *socket)
{
    if (socket->bytesAvailable() > kMaxRequestBytes) {
        log().warning(QStringLiteral("Dropped an oversized request from a later launch"));
        socket->abort();
        return;
    }
    if (!socket->canReadLine())
        return;
    const QByteArray line = socket->readLine(kMaxRequestBytes);
    socket->disconnectFromServer();

    const std::optional<QStringList> filePaths = SingleInstanceRequest::decode(line);
    if (!filePaths) {
        log().warning(QStringLiteral("Dropped a malformed request from a later launch"));
        return;
    }
    log().info(QStringLiteral("A later launch handed over to this instance"));
    emit activationRequested(*filePaths);
}

bool SingleInstanceGuard::forwardToRunningInstance(const QStringList &filePaths)
{
    const QByteArray line = SingleInstanceRequest::encode(filePaths);
    if (line.size() > kMaxRequestBytes)
        return false;

    // The holder may have taken the lock a moment ago and not be listening yet.
    const QDeadlineTimer deadline(kConnectTimeoutMs);
    QLocalSocket socket;
    while (true) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired())
            return false;
        socket.abort();
        QThread::msleep(50);
    }
    socket.write(line);
    if (!socket.waitForBytesWritten(kRequestTimeoutMs))
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kRequestTimeoutMs);
    return true;
}

} // namespace orvella::os
